#pragma once
// The server's TLS certificate as the owner sees it: the error that names a certificate
// or key file that cannot serve, and the facts shown to the operator.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ftp {

// A certificate or key that cannot serve. what() names the file and the reason.
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CertificateInfo {
    std::string sha256;   // fingerprint of the DER form, "AB:CD:..." (upper-case hex)
    int64_t notAfter = 0; // end of validity, seconds since 1970 (UTC)
};

// Reads the first certificate of a PEM file. Throws TlsError.
CertificateInfo DescribeCertificate(const std::string& certificateFile);

} // namespace ftp
