/*
 * Loads a PEM certificate and key into an OpenSSL server context and runs TLS on single
 * connections through Asio. The helpers at the top give OpenSSL objects an owner and turn its
 * error queue into exception text; DescribeCertificate and the TlsContext constructor share them,
 * so both reject an unreadable certificate alike. A TlsStream takes its settings from a TlsContext
 * and must finish handshake() before it reads or writes. Its readSome() notes how the peer ended,
 * which peerClosedCleanly() later reports.
 */
#include "ftp/Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace ftp {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The reason of the most recent OpenSSL failure, or fallback when there is none.
std::string SslReason(const char* fallback)
{
    // One failure can queue several errors: the newest gives the text, and the rest are dropped so
    // that a later call doesn't report them as its own.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    // Null for codes without a registered text, hence the second use of fallback.
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : fallback;
}

std::unique_ptr<FILE, FileCloser> OpenOrThrow(const std::string& file, const char* what)
{
    // Checked before fopen, so a missing setting reads differently from a missing file.
    if (file.empty())
        throw TlsError(std::string(what) + " file is not set");
    std::unique_ptr<FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
    if (!f)
        throw TlsError(file + ": cannot read the " + what + " file: " + std::strerror(errno));
    return f;
}

std::unique_ptr<X509, X509Free> ReadCertificate(const std::string& file)
{
    auto f = OpenOrThrow(file, "certificate");
    // Errors left by earlier calls on this thread would otherwise end up in the message below.
    ERR_clear_error();
    // Reads the first certificate in the file only; the rest of a chain is loaded by the
    // TlsContext constructor.
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert)
        throw TlsError(file + ": no PEM certificate in the file (" + SslReason("unreadable") + ")");
    return cert;
}

// Expiry as seconds since 1970, or 0 when the certificate's time can't be converted.
int64_t NotAfter(const X509* cert)
{
    struct tm t {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1)
        return 0;
    // The broken-down time is UTC; mktime would shift it by the local time zone.
    return static_cast<int64_t>(timegm(&t));
}

} // namespace

CertificateInfo DescribeCertificate(const std::string& certificateFile)
{
    const auto cert = ReadCertificate(certificateFile);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert.get(), EVP_sha256(), digest, &length) != 1)
        throw TlsError(certificateFile + ": cannot compute the fingerprint (" + SslReason("digest failed") + ")");
    CertificateInfo info;
    static const char hex[] = "0123456789ABCDEF";
    // Two hex digits per byte with colons between: 0x3F gives "3F", and the 32 bytes of SHA-256
    // give 95 characters.
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0)
            info.sha256 += ':';
        info.sha256 += hex[digest[i] >> 4];
        info.sha256 += hex[digest[i] & 0xF];
    }
    info.notAfter = NotAfter(cert.get());
    return info;
}

TlsContext::TlsContext(const std::string& certificateFile, const std::string& keyFile)
    : context_(asio::ssl::context::tls_server)
{
    SSL_CTX* ctx = context_.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Renegotiation is refused, and the server's cipher order wins over the client's.
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    // Seconds: a session can be resumed for up to an hour.
    SSL_CTX_set_timeout(ctx, 3600);

    // The certificate: readable, a certificate, still valid.
    const auto cert = ReadCertificate(certificateFile);
    // The comparison gives 0 for a time it can't read, so <= 0 rejects that as well as a past
    // date.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0)
        throw TlsError(certificateFile + ": the certificate has expired");
    ERR_clear_error();
    // Reads the file again, this time with the intermediate certificates that follow the server's
    // own.
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1)
        throw TlsError(certificateFile + ": the certificate cannot be used (" + SslReason("invalid") + ")");

    // The key: readable, a private key, the certificate's own.
    if (keyFile.empty())
        throw TlsError(certificateFile + ": no key file is configured for the certificate");
    {
        auto f = OpenOrThrow(keyFile, "key");
        ERR_clear_error();
        std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
        if (!key)
            throw TlsError(keyFile + ": no PEM private key in the file (" + SslReason("unreadable") + ")");
        // Compared before the key is installed, so a mismatch gets a message that names both
        // files.
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            ERR_clear_error();
            throw TlsError(keyFile + ": the key does not match the certificate " + certificateFile);
        }
        ERR_clear_error();
        // The context takes its own reference to the key, so freeing ours at the end of the block
        // is fine.
        if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
            throw TlsError(keyFile + ": the key cannot be used (" + SslReason("invalid") + ")");
    }
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, TlsContext& tls, const std::string& sessionContext)
    : stream_(std::move(socket), tls.native())
{
    // OpenSSL refuses a longer context, so the excess is cut: two contexts must differ within
    // their first 32 bytes to keep their sessions apart.
    const size_t length = std::min<size_t>(sessionContext.size(), SSL_MAX_SID_CTX_LENGTH);
    SSL_set_session_id_context(stream_.native_handle(), reinterpret_cast<const unsigned char*>(sessionContext.data()),
                               static_cast<unsigned int>(length));
}

void TlsStream::handshake(Done done)
{
    // Asio reports only an error code here; the lambda adds a size of 0 to fit Done.
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [done = std::move(done)](std::error_code ec) { done(ec, 0); });
}

void TlsStream::issueNoTickets()
{
    SSL_set_num_tickets(stream_.native_handle(), 0);
}

bool TlsStream::resumed()
{
    // Meaningful only once the handshake is over.
    return SSL_session_reused(stream_.native_handle()) == 1;
}

void TlsStream::readSome(asio::mutable_buffer buffer, Done done)
{
    // The handler captures this, so the stream must outlive the read; the caller's buffer must
    // too.
    stream_.async_read_some(buffer, [this, done = std::move(done)](std::error_code ec, size_t n) {
        // A connection ended without TLS's close_notify reads as an end of data too;
        // peerClosedCleanly() tells the two apart (an upload needs the clean one).
        if (ec == asio::error::eof)
            peerClosed_ = true;
        else if (ec == asio::ssl::error::stream_truncated)
            ec = asio::error::eof;
        done(ec, n);
    });
}

void TlsStream::closeCleanly(Done done)
{
    // After the peer's close_notify this only sends ours: nothing more is read.
    stream_.async_shutdown([done = std::move(done)](std::error_code ec) { done(ec, 0); });
}

void TlsStream::write(asio::const_buffer buffer, Done done)
{
    // Repeats partial writes until the whole buffer is sent or an error occurs; the bytes must
    // stay in place until done runs.
    asio::async_write(stream_, buffer, std::move(done));
}

bool IsProtocolMismatch(const std::error_code& ec)
{
    // Reason numbers mean something only in the SSL category; a system error could share the same
    // value.
    if (ec.category() != asio::error::get_ssl_category())
        return false;
    // The error value is OpenSSL's packed code, of which only the reason part is compared.
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    // Plain text taken for a record header can yield an impossible length.
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return true;
    default:
        return false;
    }
}

} // namespace ftp
