#pragma once
// A small FTP server engine for upload intake (RFC 959, 2428, 2389, 3659 subset).
// Standalone Asio, no Qt. One thread per control connection; the owner decides logins
// and, for every STOR/APPE, returns a sink to write into or refuses (550 unless the owner
// chooses another code, e.g. 451 or 452).
//
// What a client gets:
// - login with USER/PASS; until then the known commands other than SYST, FEAT, OPTS, NOOP
//   and QUIT answer 530; an unknown command answers 500 "Unknown Command" at any time;
// - a virtual directory tree: CWD accepts any path, PWD shows it; nothing on disk is
//   listed, read, deleted, renamed or created by the engine: LIST, RETR, DELE, MKD, SIZE,
//   ... answer 502 with a plain refusal;
// - uploads with STOR/APPE over passive (PASV, EPSV) or active (PORT, EPRT) data
//   connections. TYPE A and TYPE I both store the bytes exactly as received: recordings
//   are binary, and converting line ends would corrupt a seat's file sent in ASCII type;
// - REST 0 is accepted; a non-zero REST is refused at once with 504, because the owner
//   takes only whole files (it is told whether an upload is an append, and may refuse it);
// - ABOR (with or without the Telnet IP/Synch prefix) ends a transfer with 426 + 226;
//   STAT during a transfer is answered at once, other commands after the transfer's reply.
//   Each PASV/EPSV/PORT/EPRT serves one transfer;
// - the data connection's bytes go to the sink in blocks of at most blockSize; one such
//   buffer per transfer is all the memory an upload takes, whatever the file's size.
//
// Safety: PORT/EPRT only to the client's own address and a port >= 1024; a passive data
// connection only from the client's address (else 425); a growing delay after each
// failed login and a disconnect after maxLoginFailures; an address that fails
// loginFailuresPerAddress logins within loginFailureWindowSeconds is refused (421) for
// addressLockoutSeconds; at most concurrentLoginChecks login() calls run at once, the
// others wait their turn up to loginWaitSeconds (then 421); at most
// maxConnectionsPerAddress control connections per client address and maxConnections
// in all (421), where the login budgets and the per-address cap count an IPv6 client by
// its /64 network; a connection not logged in within loginTimeoutSeconds is closed (421); running out of descriptors, threads or memory for one connection or
// transfer gives that client an error reply (421, 425, or the owner's refusal) and the
// server goes on; command lines longer than
// maxCommandLength are refused (500) and their rest is discarded, never buffered; an idle
// control connection is closed (421); a data connection silent for idleTimeoutSeconds
// aborts its transfer (426). Client text is never echoed with control characters in it.
//
// Explicit TLS (AUTH TLS, RFC 4217) when a certificate and key are configured: AUTH TLS
// (or AUTH SSL) turns the control connection into TLS, PBSZ 0 and PROT P make every data
// connection TLS too, in passive and active mode; PROT C returns to clear data, CCC is
// refused. With requireTls, USER/PASS before AUTH TLS get 530 and STOR/APPE without
// PROT P get 521. Data connections may resume the TLS session of their control connection
// (and of no other); every passive data connection, resuming or not, must still come from
// the control connection's address. A handshake is bounded by dataConnectTimeoutSeconds.
// On a protected data connection only TLS's own close (close_notify) completes an upload;
// a bare TCP close is an aborted transfer (426), its sink finished as not completed.
// Without a certificate the TLS commands are unknown commands, as before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace ftp {

// What the owner learns about a control connection.
struct SessionInfo {
    uint64_t id = 0;            // unique per connection
    std::string peerAddress;    // client's address as text
    std::string userName;       // after a successful login
};

// Why a connection was refused for not using TLS while TLS is required.
enum class InsecureUse {
    Login,    // USER/PASS before AUTH TLS
    Transfer, // STOR/APPE without PROT P
};

// What the engine tells its owner about pressure on the server.
enum class Warning {
    ConnectionCap,    // the overall connection cap (number) was reached: 421 to new ones;
                      // told again only after the count fell well below the cap
    OutOfResources,   // a connection could not be taken or set up (detail: the error);
                      // told again only after a connection was set up normally
    AddressLocked,    // address failed too many logins: refused for number seconds
    LoginsQueued,     // a login waited loginWaitSeconds for its turn and got 421 (address);
                      // told again only after a login found its turn in time
};

struct WarningInfo {
    Warning what = Warning::ConnectionCap;
    std::string address;
    int number = 0;
    std::string detail;
};

// Receives the bytes of one upload. Created by the owner, driven and destroyed by the
// engine on the connection's thread.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes one block. A returned error aborts the transfer: ENOSPC -> 452,
    // EFBIG/EDQUOT -> 552, anything else -> 451.
    virtual std::error_code write(const char* data, size_t size) = 0;
    // Called once when the transfer ends; completed is false when it was aborted or
    // the data connection failed. A returned error turns the 226 into 451/452.
    virtual std::error_code finish(bool completed) = 0;
};

// How store() refused an upload: the reply the client gets. A code outside 400-599 is
// taken as 550; an empty text becomes "Cannot store <path>.". Control characters in the
// text are shown as '?'.
struct Refusal {
    int code = 550;
    std::string text;
};

class Handler {
public:
    virtual ~Handler() = default;
    // One call per login attempt (USER + PASS). Runs on the connection's thread.
    virtual bool login(const SessionInfo& session, const std::string& user, const std::string& password) = 0;
    // STOR/APPE: path is the client's argument resolved against the connection's
    // current directory ("/"-rooted, "." and ".." resolved, never above "/").
    // Returns the sink to write into, or nullptr to refuse with the reply set in refusal
    // (left as it is: 550 "Cannot store <path>."; 451 asks the client to try again later,
    // 452 says there is no room).
    virtual std::unique_ptr<Sink> store(const SessionInfo& session, const std::string& path, bool append,
                                        Refusal& refusal) = 0;
    // Runs once the server listens, on the thread that called start().
    virtual void afterBind(uint16_t /*port*/) {}
    // Resource trouble and guessing, for the owner's log (see Warning). Runs on any of
    // the engine's threads; each condition is reported once, not per connection.
    virtual void warn(const WarningInfo& /*info*/) {}
    // With Options::requireTls: the first refusal of a connection for not using TLS
    // (once per connection, so the owner can log why). Runs on the connection's thread.
    virtual void insecureRefused(const SessionInfo& /*session*/, InsecureUse /*what*/) {}
};

struct Options {
    std::string greeting = "Indy FTP Server ready.";
    int maxConnectionsPerAddress = 64; // 0 or less: no cap
    int maxConnections = 0;            // all addresses; 0 or less: from the open-files limit
    // Failed logins of one address within the window that lock the address out; 0 or
    // less: no budget. A lockout long enough to make guessing hopeless, short enough for a
    // seat with a mistyped password to recover by itself.
    int loginFailuresPerAddress = 10;
    int loginFailureWindowSeconds = 60;
    int addressLockoutSeconds = 300;
    // Password checks are costly: at most this many login() calls at once across all
    // connections; a login waits for its turn at most loginWaitSeconds.
    int concurrentLoginChecks = 2;
    int loginWaitSeconds = 20;
    int idleTimeoutSeconds = 300;      // idle control connection, and a silent data connection
    // A control connection that has not logged in this long after it was accepted is
    // closed (421): connections that never log in must not hold the caps' places.
    int loginTimeoutSeconds = 30;
    int maxLoginFailures = 3;          // then the connection is closed
    size_t maxCommandLength = 4096;
    size_t blockSize = 256 * 1024;     // data connection read size
    int loginFailureDelayMs = 1000;    // the n-th failed login of a connection waits n times this
    int dataConnectTimeoutSeconds = 30; // for the data connection to be accepted or connected,
                                        // and for a TLS handshake to complete
    // Explicit TLS: PEM files of the server's certificate (chain) and private key. Without
    // a certificate file no TLS is offered.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    bool requireTls = false; // logins only after AUTH TLS, uploads only under PROT P
};

class Server {
public:
    explicit Server(Handler& handler, Options options = {});
    ~Server(); // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on port (0 picks a free one) on all local IPv4 and IPv6 addresses.
    // Throws std::system_error when the port cannot be bound, and TlsError (Certificate.h)
    // when the TLS certificate or key cannot serve or TLS is required without them;
    // nothing listens then.
    void start(uint16_t port);
    // Stops listening, closes every connection and joins their threads.
    //
    // Contract with the owner: a connection thread may be inside login() or store() when
    // stop() is called. stop() closes that connection's sockets at once, but it can only
    // join the thread after the callback has returned, so the owner must make a blocking
    // callback return (e.g. cancel its wait for another thread) before or while calling
    // stop(), and must not wait inside a callback for the thread that calls stop().
    // Whatever a late store() returns is finished with completed == false and destroyed;
    // a connection that has seen stop() starts no further callback. Never call stop() from
    // a callback.
    // Calling start() on a running server stops it first.
    void stop();
    uint16_t port() const;
    bool running() const;
    // The overall connection cap in force while running.
    int connectionCap() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace ftp
