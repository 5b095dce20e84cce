#pragma once
// Explicit TLS for the engine: the server's certificate and key, loaded and checked once
// at start, and the TLS stream that replaces a plain one after AUTH TLS or under PROT P.
// TLS 1.2 and 1.3 only, with OpenSSL's default ciphers. Sessions can be resumed (session
// cache and tickets), but only by a connection of the same control connection: each
// control connection gives its TLS sessions a context of its own.

#include "ftp/Certificate.h"
#include "ftp/Stream.h"

#include "ftp/Asio.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <asio/ssl.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <string>

namespace ftp {

class TlsContext {
public:
    // Loads the certificate (chain) and key; throws TlsError when a file cannot be read,
    // holds no usable certificate or key, the key does not belong to the certificate, or
    // the certificate has expired.
    TlsContext(const std::string& certificateFile, const std::string& keyFile);
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    asio::ssl::context& native() { return context_; }

private:
    asio::ssl::context context_;
};

class TlsStream final : public Stream {
public:
    // Takes over a connected socket. sessionContext binds the sessions made on this
    // stream to one control connection (at most 32 bytes).
    TlsStream(asio::ip::tcp::socket socket, TlsContext& tls, const std::string& sessionContext);

    // Starts the server side of the handshake.
    void handshake(Done done);
    // Sends no TLS 1.3 session tickets after the handshake (call before it).
    void issueNoTickets();
    // True when the handshake resumed an earlier session of the same control connection.
    bool resumed();

    void readSome(asio::mutable_buffer buffer, Done done) override;
    void write(asio::const_buffer buffer, Done done) override;
    void closeCleanly(Done done) override;
    bool peerClosedCleanly() const override { return peerClosed_; }
    asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }
    bool secure() const override { return true; }

private:
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    bool peerClosed_ = false; // the peer's close_notify arrived
};

// True for a handshake error that means the peer speaks another protocol or version
// (plain text, SSLv3, TLS 1.0/1.1) rather than a broken or silent connection.
bool IsProtocolMismatch(const std::error_code& ec);

} // namespace ftp
