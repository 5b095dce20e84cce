/*
 * Uploads and the tests that watch them meet in the handler's list of upload records. Accepting a
 * store adds a record and yields a sink that holds the record's index; each write and the finish
 * then update that record under the handler's mutex and wake waiting tests. A test drives the
 * traffic with the raw client and a separate data socket, or with an external program, then waits
 * for the upload to finish before it compares a snapshot of the records or the file on disk with
 * what it sent. Sinks refer back to their handler, so it must outlive them.
 */
#pragma once
// Shared fixtures of the FTP engine tests: a handler whose sinks write real files in a
// temporary folder and record how each upload ended, a raw control-connection client
// for checking reply texts byte for byte, and a runner for the real command-line clients.

#include "ftp/FtpServer.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ftptest {

// TestHandler::login accepts exactly this pair and RawClient::login sends it, so the two sides
// stay in step.
inline const char* kUser = "rec";
inline const char* kPassword = "pw";

// How one upload went, as the engine told its sink.
struct Upload {
    std::string path;
    bool append = false;
    // Stays empty unless a FileSink was made for the upload.
    std::string file; // where the sink wrote
    // FileSink adds a block only after writing it whole; FailingSink also counts the block it
    // refuses.
    uint64_t bytes = 0;
    size_t largestWrite = 0;
    bool finished = false;
    // What the engine passed to finish(), whatever error the sink itself then returned.
    bool completed = false;
    // Counted rather than flagged, so a test can tell one finish from a repeated one.
    int finishCalls = 0;
};

class TestHandler;

class FileSink : public ftp::Sink {
public:
    FileSink(TestHandler& owner, size_t index, const std::string& file);
    ~FileSink() override;
    std::error_code write(const char* data, size_t size) override;
    std::error_code finish(bool completed) override;

private:
    TestHandler& owner_;
    // An index and not a pointer, because the uploads vector may move its elements when another
    // upload is added.
    size_t index_;
    FILE* fp_ = nullptr;
};

// A sink that fails: write() after failAfter bytes with writeError, finish() with finishError.
class FailingSink : public ftp::Sink {
public:
    // A default-constructed error code turns that failure off. With failAfter 1000 and blocks of
    // 600 bytes, the first passes (600) and the second fails (1200 > 1000).
    FailingSink(TestHandler& owner, size_t index, uint64_t failAfter, std::error_code writeError,
                std::error_code finishError)
        : owner_(owner), index_(index), failAfter_(failAfter), writeError_(writeError), finishError_(finishError)
    {
    }
    std::error_code write(const char* data, size_t size) override;
    std::error_code finish(bool completed) override;

private:
    TestHandler& owner_;
    size_t index_;
    uint64_t failAfter_;
    uint64_t seen_ = 0;
    std::error_code writeError_;
    std::error_code finishError_;
};

class TestHandler : public ftp::Handler {
public:
    explicit TestHandler(const QString& folder) : folder_(folder.toStdString()) {}

    bool login(const ftp::SessionInfo& session, const std::string& user, const std::string& password) override
    {
        // Failed attempts are recorded too, as the credentials are compared only afterwards.
        std::lock_guard<std::mutex> lock(mutex);
        peers.push_back(session.peerAddress);
        ++logins;
        return user == kUser && password == kPassword;
    }

    std::unique_ptr<ftp::Sink> store(const ftp::SessionInfo& session, const std::string& path, bool append,
                                     ftp::Refusal& refusal) override
    {
        // The hooks replace everything below, including the record: with either one set, an upload
        // is listed only if the hook calls addUpload itself.
        if (refusingHook)
            return refusingHook(path, refusal);
        if (storeHook)
            return storeHook(session, path, append);
        // Recorded before the refusal is looked at, so a refused store still shows in uploads,
        // with finished left false.
        const size_t index = addUpload(path, append);
        if (refuse)
            return nullptr;
        // Drops the leading slash and flattens the rest, so no subfolders are needed: "/a/b.wav"
        // becomes "a_b.wav". The path must not be empty, or substr throws.
        std::string flat = path.substr(1);
        for (char& c : flat)
            if (c == '/')
                c = '_';
        return std::make_unique<FileSink>(*this, index, folder_ + "/" + flat);
    }

    void afterBind(uint16_t port) override { boundPort = port; }

    size_t addUpload(const std::string& path, bool append)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uploads.push_back({path, append, {}, 0, 0, false, false, 0});
        return uploads.size() - 1;
    }
    // The change runs with the mutex held, so it must not call other methods here that lock it.
    // The index must come from addUpload.
    void update(size_t index, const std::function<void(Upload&)>& change)
    {
        std::lock_guard<std::mutex> lock(mutex);
        change(uploads[index]);
        changed.notify_all();
    }
    std::vector<Upload> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return uploads;
    }
    // Waits (bounded) until the upload with this index has been finished by the engine.
    bool waitFinished(size_t index, int ms = 20000)
    {
        // The upload need not exist yet: the predicate checks the size before indexing, and the
        // wait releases the mutex so that addUpload and update can get in. A timeout returns
        // false.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return index < uploads.size() && uploads[index].finished; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Upload> uploads;
    std::vector<std::string> peers;
    int logins = 0;
    std::atomic<bool> refuse{false};
    // Zero until afterBind has run.
    std::atomic<uint16_t> boundPort{0};
    std::function<std::unique_ptr<ftp::Sink>(const ftp::SessionInfo&, const std::string&, bool)> storeHook;
    // Takes precedence over storeHook; may set the refusal's reply.
    std::function<std::unique_ptr<ftp::Sink>(const std::string&, ftp::Refusal&)> refusingHook;

private:
    std::string folder_;
};

// Opens with "wb" whether or not the store was an append, so the file starts empty; append is only
// noted in the record.
inline FileSink::FileSink(TestHandler& owner, size_t index, const std::string& file)
    : owner_(owner), index_(index), fp_(std::fopen(file.c_str(), "wb"))
{
    owner_.update(index_, [&](Upload& u) { u.file = file; });
}
inline FileSink::~FileSink()
{
    // Reached with an open file only when finish() was not called; the record then stays
    // unfinished.
    if (fp_)
        std::fclose(fp_);
}
inline std::error_code FileSink::write(const char* data, size_t size)
{
    // EIO stands in when errno is zero, since a zero code would read as success.
    if (!fp_ || std::fwrite(data, 1, size, fp_) != size)
        return {errno ? errno : EIO, std::generic_category()};
    owner_.update(index_, [&](Upload& u) {
        u.bytes += size;
        u.largestWrite = std::max(u.largestWrite, size);
    });
    return {};
}
inline std::error_code FileSink::finish(bool completed)
{
    // fclose flushes buffered data, so a late disk error may appear only here. Closing also comes
    // before the update, so a test woken by waitFinished reads the whole file.
    const bool closed = fp_ && std::fclose(fp_) == 0;
    fp_ = nullptr;
    owner_.update(index_, [&](Upload& u) {
        u.finished = true;
        u.completed = completed;
        ++u.finishCalls;
    });
    return closed ? std::error_code() : std::error_code(EIO, std::generic_category());
}

inline std::error_code FailingSink::write(const char*, size_t size)
{
    seen_ += size;
    owner_.update(index_, [&](Upload& u) { u.bytes += size; });
    // The limit is exclusive: reaching failAfter_ exactly still succeeds.
    if (writeError_ && seen_ > failAfter_)
        return writeError_;
    return {};
}
inline std::error_code FailingSink::finish(bool completed)
{
    owner_.update(index_, [&](Upload& u) {
        u.finished = true;
        u.completed = completed;
        ++u.finishCalls;
    });
    // An upload that ended incomplete gets no error from here, even when finishError_ is set.
    return completed ? finishError_ : std::error_code();
}

// Bytes that are not all alike, so a lost or reordered block shows.
inline QByteArray Pattern(qsizetype size, uint32_t seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    // A xorshift state of zero would stay zero; the added 1 makes seed 0 start at 1. Equal seeds
    // repeat the same bytes, so a test can rebuild the expected content.
    uint32_t x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x & 0xFF);
    }
    return data;
}

inline QByteArray ReadFile(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    // A file that cannot be opened gives the same empty result as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

struct ProcessResult {
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

// Runs a real client program to its end (bounded by timeoutMs).
inline ProcessResult Run(const QString& program, const QStringList& args, int timeoutMs = 60000)
{
    // Check finished before exitCode: a program that did not start leaves the defaults (false,
    // -1), and one killed at the timeout also has finished false, though its output so far is
    // kept.
    QProcess p;
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted(10000))
        return r;
    // Gives the program end-of-file on its input, so it cannot sit waiting for typed text.
    p.closeWriteChannel();
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QString PythonClient()
{
    // The macro must expand to a string literal, as it is joined to the path by literal
    // concatenation.
    return QStringLiteral(KORVEL_SOURCE_DIR "/tests/ftp/ftp_client.py");
}

// A plain TCP client of the control connection, with a receive timeout so a missing
// reply fails the test instead of hanging it.
class RawClient {
public:
    RawClient() = default;
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The optional source address is bound with port 0, so the system picks the port. After a
    // failure the socket stays in fd_ until close() or the destructor releases it.
    bool connectTo(uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            return false;
        // Twenty seconds for each recv, not for a whole reply.
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &src.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
                return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &a.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool sendRaw(const std::string& bytes, int flags = 0)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // connection into an error return instead of a SIGPIPE that would end the test
            // program.
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, flags | MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool sendLine(const std::string& line) { return sendRaw(line + "\r\n"); }
    // One complete reply (multi-line replies joined with "\n"); empty on EOF or timeout.
    std::string reply()
    {
        std::string all = readLine();
        if (all.size() < 4 || all[3] != '-')
            return all;
        // "ddd-" opens a multi-line reply that ends with a line "ddd text".
        const std::string end = all.substr(0, 3) + ' ';
        for (;;) {
            const std::string line = readLine();
            // readLine gives an empty string on EOF or timeout, so a multi-line reply cut short
            // returns the lines that did arrive.
            if (line.empty())
                return all;
            all += '\n' + line;
            if (line.rfind(end, 0) == 0)
                return all;
        }
    }
    std::string command(const std::string& line)
    {
        // Replies come back in order, so earlier ones must have been read, or this returns an
        // older reply.
        sendLine(line);
        return reply();
    }
    bool login()
    {
        // Reads the greeting first, so it belongs directly after connectTo. The first unexpected
        // reply stops the sequence.
        return reply().rfind("220 ", 0) == 0 && command(std::string("USER ") + kUser).rfind("331", 0) == 0
            && command(std::string("PASS ") + kPassword).rfind("230", 0) == 0;
    }
    // True when the server has closed the connection (EOF before the timeout).
    bool closedByPeer()
    {
        // Reads the socket past buffer_ and consumes a byte if one is there, so read outstanding
        // replies first. Pending data or a timeout gives false.
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    int fd() const { return fd_; }

private:
    std::string readLine()
    {
        std::string line;
        for (;;) {
            // One recv may bring several lines or part of one; whatever follows the first CRLF
            // waits in buffer_ for the next call.
            const size_t nl = buffer_.find("\r\n");
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 2);
                return line;
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_ = -1;
    std::string buffer_;
};

// The port of a 227 or 229 reply.
inline uint16_t PassivePort(const std::string& reply)
{
    if (reply.rfind("229", 0) == 0) {
        const size_t a = reply.find("(|||");
        // "(|||50000|)" gives 50000: the offset of 4 skips "(|||" and stoi stops at the closing
        // bar.
        return static_cast<uint16_t>(std::stoi(reply.substr(a + 4)));
    }
    const size_t open = reply.find('(');
    const size_t close = reply.find(')');
    const QStringList f = QString::fromStdString(reply.substr(open + 1, close - open - 1)).split(',');
    if (f.size() != 6)
        return 0;
    // The last two of the six fields are the high and low byte: "(127,0,0,1,195,80)" gives 195 *
    // 256 + 80 = 50000.
    return static_cast<uint16_t>(f[4].toInt() * 256 + f[5].toInt());
}

inline bool HasIpv6Loopback()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Creating the socket is not enough, as the loopback address may be missing; binding to it, on
    // a port the system picks, tests that as well.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A data connection to 127.0.0.1:port, optionally from another loopback source address.
inline int ConnectData(uint16_t port, const char* from = nullptr)
{
    // The caller owns the returned descriptor and must close it; a failed connect returns -1 with
    // nothing left open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace ftptest
