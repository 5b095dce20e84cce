#include "ftp/FtpServer.h"

#include "ftp/Protocol.h"

#include "ftp/Asio.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace ftp {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Outcome of one asynchronous operation driven by a session's own io_context.
struct Op {
    bool pending = false;
    bool done = false;
    std::error_code ec;
    size_t bytes = 0;

    void begin()
    {
        pending = true;
        done = false;
        ec.clear();
        bytes = 0;
    }
    auto handler()
    {
        return [this](std::error_code e, size_t n = 0) {
            ec = e;
            bytes = n;
            done = true;
        };
    }
    bool outstanding() const { return pending && !done; }
};

bool IsQuotaError(const std::error_code& ec)
{
    const bool errnoValue = ec.category() == std::generic_category() || ec.category() == std::system_category();
    return errnoValue && (ec.value() == EDQUOT || ec.value() == EFBIG);
}

// A client's text as it may appear inside a reply: control characters (a CR could start
// a forged reply line) become '?'.
std::string Printable(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

Clock::time_point After(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1);
}

// Owns the sink of one upload and makes sure finish() is called exactly once.
class SinkHolder {
public:
    explicit SinkHolder(std::unique_ptr<Sink> sink) : sink_(std::move(sink)) {}
    ~SinkHolder()
    {
        if (!finished_) {
            try {
                sink_->finish(false);
            } catch (...) {
            }
        }
    }
    SinkHolder(const SinkHolder&) = delete;
    SinkHolder& operator=(const SinkHolder&) = delete;

    std::error_code write(const char* data, size_t size)
    {
        try {
            return sink_->write(data, size);
        } catch (...) {
            return std::make_error_code(std::errc::io_error);
        }
    }
    std::error_code finish(bool completed)
    {
        finished_ = true;
        try {
            return sink_->finish(completed);
        } catch (...) {
            return std::make_error_code(std::errc::io_error);
        }
    }

private:
    std::unique_ptr<Sink> sink_;
    bool finished_ = false;
};

} // namespace

class Session;

struct Engine {
    Engine(Handler& h, Options o) : handler(h), options(std::move(o)) {}

    Handler& handler;
    const Options options;

    std::atomic<bool> stopping{false};
    asio::io_context acceptContext{1};
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::thread acceptThread;
    uint16_t boundPort = 0;
    bool isRunning = false;

    std::mutex mutex; // guards sessions, perAddress, nextId
    std::list<std::shared_ptr<Session>> sessions;
    std::map<std::string, int> perAddress;
    uint64_t nextId = 1;

    void acceptNext(tcp::acceptor& acceptor);
    void onAccepted(std::shared_ptr<asio::io_context> context, tcp::socket socket);
    void sessionEnded(Session& session);
    void reapFinished();
};

struct Server::Impl : Engine {
    using Engine::Engine;
};

// One control connection, served on its own thread with its own io_context. Every socket
// operation is asynchronous and driven by this thread with a deadline, so a timeout or
// stop() (which posts closeAll() to the io_context) ends any wait.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Engine& server, std::shared_ptr<asio::io_context> context, tcp::socket socket, SessionInfo info)
        : server_(server), context_(std::move(context)), control_(std::move(socket)), passive_(*context_),
          data_(*context_), timer_(*context_), info_(std::move(info))
    {
    }

    void start()
    {
        thread_ = std::thread([self = shared_from_this()] {
            try {
                self->run();
            } catch (...) {
                // Never let one connection end the process; its sockets close below.
            }
            self->closeAll();
            self->server_.sessionEnded(*self);
        });
    }
    // From any thread: closes every socket of this connection. The control connection is
    // shut down at once, so the client learns of it even while this connection's thread is
    // busy in a callback; the sockets themselves are closed on the connection's thread.
    void requestClose()
    {
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            if (controlFd_ >= 0)
                ::shutdown(controlFd_, SHUT_RDWR);
        }
        // Weak: a handler that never runs must not keep the session (and its io_context) alive.
        asio::post(*context_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->closeAll();
        });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const SessionInfo& info() const { return info_; }
    // Closes every socket; only on the connection's thread, or when it has none.
    void closeAll();
    bool finished = false; // guarded by Engine::mutex

private:
    enum class DataMode { None, Passive, Active };
    enum class Flow { Continue, Close };
    using CommandFn = Flow (Session::*)(const std::string& arg);
    struct CommandEntry {
        CommandFn fn;
        bool needsLogin;
    };

    const Options& opt() const { return server_.options; }
    bool stopping() const { return server_.stopping.load(); }

    void run();
    void closeControl();
    Flow dispatch(const std::string& line);

    // Runs the io_context until op is done. At the deadline, onTimeout() is called to
    // cancel the operation and the wait goes on until its handler has run.
    bool drive(Op& op, Clock::time_point deadline, const std::function<void()>& onTimeout);
    bool send(const std::string& text);
    bool reply(int code, const std::string& text) { return send(std::to_string(code) + ' ' + text + "\r\n"); }
    std::optional<std::string> readLine();
    void resetData();
    bool openData(std::string& refusal);

    enum class Outcome { Completed, SinkFailed, Aborted, DataFailed, ControlLost };
    Outcome transfer(SinkHolder& sink, std::error_code& sinkError);
    bool abortRequested(bool& controlBlocked);

    Flow cmdUser(const std::string& arg);
    Flow cmdPass(const std::string& arg);
    Flow cmdQuit(const std::string& arg);
    Flow cmdSyst(const std::string& arg);
    Flow cmdFeat(const std::string& arg);
    Flow cmdOpts(const std::string& arg);
    Flow cmdNoop(const std::string& arg);
    Flow cmdPwd(const std::string& arg);
    Flow cmdCwd(const std::string& arg);
    Flow cmdCdup(const std::string& arg);
    Flow cmdType(const std::string& arg);
    Flow cmdMode(const std::string& arg);
    Flow cmdStru(const std::string& arg);
    Flow cmdPasv(const std::string& arg);
    Flow cmdEpsv(const std::string& arg);
    Flow cmdPort(const std::string& arg);
    Flow cmdEprt(const std::string& arg);
    Flow cmdRest(const std::string& arg);
    Flow cmdStor(const std::string& arg) { return store(arg, false); }
    Flow cmdAppe(const std::string& arg) { return store(arg, true); }
    Flow cmdAbor(const std::string& arg);
    Flow cmdAllo(const std::string& arg);
    Flow cmdStat(const std::string& arg);
    Flow cmdSite(const std::string& arg);
    Flow cmdNotOffered(const std::string& arg);
    Flow store(const std::string& arg, bool append);
    Flow setActive(const proto::HostPort& target);
    Flow openPassive(bool extended);

    static const std::map<std::string, CommandEntry>& commands();

    Engine& server_;
    std::shared_ptr<asio::io_context> context_;
    tcp::socket control_;
    tcp::acceptor passive_;
    tcp::socket data_;
    asio::steady_timer timer_;
    std::thread thread_;
    std::mutex controlMutex_; // guards controlFd_ against the control socket's closing
    int controlFd_ = -1;

    SessionInfo info_;
    std::string input_;       // control bytes received and not yet consumed
    bool discarding_ = false; // inside an over-long command line
    std::string verb_;        // verb of the command being handled
    std::string pendingUser_;
    bool haveUser_ = false;
    bool loggedIn_ = false;
    int failures_ = 0;
    std::string cwd_ = "/";
    DataMode mode_ = DataMode::None;
    tcp::endpoint activeTarget_;
    bool epsvAll_ = false;
};

const std::map<std::string, Session::CommandEntry>& Session::commands()
{
    static const std::map<std::string, CommandEntry> table = {
        {"USER", {&Session::cmdUser, false}},       {"PASS", {&Session::cmdPass, false}},
        {"QUIT", {&Session::cmdQuit, false}},       {"SYST", {&Session::cmdSyst, false}},
        {"FEAT", {&Session::cmdFeat, false}},       {"OPTS", {&Session::cmdOpts, false}},
        {"NOOP", {&Session::cmdNoop, false}},       {"PWD", {&Session::cmdPwd, true}},
        {"XPWD", {&Session::cmdPwd, true}},         {"CWD", {&Session::cmdCwd, true}},
        {"XCWD", {&Session::cmdCwd, true}},         {"CDUP", {&Session::cmdCdup, true}},
        {"XCUP", {&Session::cmdCdup, true}},        {"TYPE", {&Session::cmdType, true}},
        {"MODE", {&Session::cmdMode, true}},        {"STRU", {&Session::cmdStru, true}},
        {"PASV", {&Session::cmdPasv, true}},        {"EPSV", {&Session::cmdEpsv, true}},
        {"PORT", {&Session::cmdPort, true}},        {"EPRT", {&Session::cmdEprt, true}},
        {"REST", {&Session::cmdRest, true}},        {"STOR", {&Session::cmdStor, true}},
        {"APPE", {&Session::cmdAppe, true}},        {"ABOR", {&Session::cmdAbor, true}},
        {"ALLO", {&Session::cmdAllo, true}},        {"STAT", {&Session::cmdStat, true}},
        {"SITE", {&Session::cmdSite, true}},
        // Known commands this upload-only server does not offer.
        {"LIST", {&Session::cmdNotOffered, true}},  {"NLST", {&Session::cmdNotOffered, true}},
        {"MLSD", {&Session::cmdNotOffered, true}},  {"MLST", {&Session::cmdNotOffered, true}},
        {"RETR", {&Session::cmdNotOffered, true}},  {"SIZE", {&Session::cmdNotOffered, true}},
        {"MDTM", {&Session::cmdNotOffered, true}},  {"DELE", {&Session::cmdNotOffered, true}},
        {"RNFR", {&Session::cmdNotOffered, true}},  {"RNTO", {&Session::cmdNotOffered, true}},
        {"MKD", {&Session::cmdNotOffered, true}},   {"XMKD", {&Session::cmdNotOffered, true}},
        {"RMD", {&Session::cmdNotOffered, true}},   {"XRMD", {&Session::cmdNotOffered, true}},
        {"STOU", {&Session::cmdNotOffered, true}},  {"MFMT", {&Session::cmdNotOffered, true}},
        {"REIN", {&Session::cmdNotOffered, true}},  {"SMNT", {&Session::cmdNotOffered, true}},
        {"ACCT", {&Session::cmdNotOffered, true}},
    };
    return table;
}

void Session::run()
{
    {
        std::lock_guard<std::mutex> lock(controlMutex_);
        controlFd_ = control_.native_handle();
    }
    std::error_code ignored;
    // Clients send ABOR as urgent data; keep it in the normal byte stream.
    control_.set_option(asio::socket_base::out_of_band_inline(true), ignored);
    control_.set_option(tcp::no_delay(true), ignored);
    if (!stopping() && reply(220, opt().greeting)) {
        while (!stopping()) {
            auto line = readLine();
            if (!line)
                break;
            if (dispatch(*line) == Flow::Close)
                break;
        }
    }
    closeAll();
}

void Session::closeControl()
{
    std::error_code ignored;
    std::lock_guard<std::mutex> lock(controlMutex_);
    controlFd_ = -1; // before the descriptor can be reused by anyone else
    control_.shutdown(tcp::socket::shutdown_both, ignored);
    control_.close(ignored);
}

void Session::closeAll()
{
    std::error_code ignored;
    closeControl();
    passive_.close(ignored);
    data_.close(ignored);
    timer_.cancel();
}

Session::Flow Session::dispatch(const std::string& line)
{
    const proto::Command cmd = proto::ParseCommand(proto::StripTelnet(line));
    verb_ = cmd.verb;
    const auto& table = commands();
    const auto it = table.find(cmd.verb);
    if (it == table.end())
        return reply(500, "Unknown Command") ? Flow::Continue : Flow::Close;
    if (it->second.needsLogin && !loggedIn_)
        return reply(530, "Please login with USER and PASS.") ? Flow::Continue : Flow::Close;
    if (cmd.arg.find('\0') != std::string::npos)
        return reply(501, "Invalid character in argument.") ? Flow::Continue : Flow::Close;
    try {
        return (this->*(it->second.fn))(cmd.arg);
    } catch (...) {
        resetData();
        return reply(500, "Unknown Internal Error") ? Flow::Continue : Flow::Close;
    }
}

bool Session::drive(Op& op, Clock::time_point deadline, const std::function<void()>& onTimeout)
{
    bool timedOut = false;
    if (context_->stopped())
        context_->restart();
    while (!op.done) {
        const size_t ran = timedOut ? context_->run_one() : context_->run_one_until(deadline);
        if (op.done)
            break;
        if (ran == 0) {
            if (context_->stopped()) { // no work left: cannot happen while op is pending
                op.ec = asio::error::operation_aborted;
                op.done = true;
                break;
            }
            if (!timedOut && Clock::now() >= deadline) {
                timedOut = true;
                onTimeout();
            }
        }
    }
    op.pending = false;
    return !timedOut;
}

bool Session::send(const std::string& text)
{
    Op op;
    op.begin();
    asio::async_write(control_, asio::buffer(text), op.handler());
    drive(op, After(opt().idleTimeoutSeconds), [&] { closeControl(); });
    return !op.ec;
}

std::optional<std::string> Session::readLine()
{
    const size_t maxLine = opt().maxCommandLength;
    char chunk[4096];
    for (;;) {
        const size_t nl = input_.find('\n');
        if (discarding_) {
            if (nl == std::string::npos) {
                input_.clear();
            } else {
                input_.erase(0, nl + 1);
                discarding_ = false;
                continue;
            }
        } else if (nl != std::string::npos) {
            const size_t length = nl > 0 && input_[nl - 1] == '\r' ? nl - 1 : nl;
            if (length > maxLine) {
                input_.erase(0, nl + 1);
                if (!reply(500, "Command line too long."))
                    return std::nullopt;
                continue;
            }
            std::string line = input_.substr(0, nl);
            input_.erase(0, nl + 1);
            return line;
        } else if (input_.size() > maxLine + 1) { // + 1: room for the CR of a full-length line
            // Refuse now and drop the rest of the line as it arrives.
            input_.clear();
            discarding_ = true;
            if (!reply(500, "Command line too long."))
                return std::nullopt;
        }
        if (stopping())
            return std::nullopt;
        Op op;
        op.begin();
        control_.async_read_some(asio::buffer(chunk), op.handler());
        std::error_code ignored;
        const bool inTime = drive(op, After(opt().idleTimeoutSeconds), [&] { control_.cancel(ignored); });
        if (!inTime) {
            reply(421, "Timeout: closing control connection.");
            return std::nullopt;
        }
        if (op.ec && op.bytes == 0)
            return std::nullopt;
        input_.append(chunk, op.bytes);
    }
}

void Session::resetData()
{
    std::error_code ignored;
    passive_.close(ignored);
    data_.close(ignored);
    mode_ = DataMode::None;
}

// --- login and simple commands ------------------------------------------------------

Session::Flow Session::cmdUser(const std::string& arg)
{
    if (arg.empty())
        return reply(501, "Missing user name.") ? Flow::Continue : Flow::Close;
    loggedIn_ = false;
    info_.userName.clear();
    pendingUser_ = arg;
    haveUser_ = true;
    return reply(331, "Password required.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdPass(const std::string& arg)
{
    if (loggedIn_)
        return reply(230, "Already logged in.") ? Flow::Continue : Flow::Close;
    if (!haveUser_)
        return reply(503, "Login with USER first.") ? Flow::Continue : Flow::Close;
    haveUser_ = false;
    if (stopping())
        return Flow::Close;
    if (server_.handler.login(info_, pendingUser_, arg)) {
        loggedIn_ = true;
        info_.userName = pendingUser_;
        return reply(230, "User logged in, proceed.") ? Flow::Continue : Flow::Close;
    }
    ++failures_;
    // Each failure of this connection waits longer before the answer, so guessing is slow.
    Op op;
    op.begin();
    timer_.expires_after(std::chrono::milliseconds(static_cast<int64_t>(opt().loginFailureDelayMs) * failures_));
    timer_.async_wait(op.handler());
    drive(op, Clock::time_point::max(), [] {});
    if (stopping() || op.ec)
        return Flow::Close;
    if (!reply(530, "Login incorrect."))
        return Flow::Close;
    return failures_ >= opt().maxLoginFailures ? Flow::Close : Flow::Continue;
}

Session::Flow Session::cmdQuit(const std::string&)
{
    reply(221, "Goodbye.");
    return Flow::Close;
}

Session::Flow Session::cmdSyst(const std::string&)
{
    return reply(215, "UNIX Type: L8") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdFeat(const std::string&)
{
    return send("211-Features:\r\n EPRT\r\n EPSV\r\n UTF8\r\n211 End\r\n") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdOpts(const std::string& arg)
{
    const proto::Command o = proto::ParseCommand(arg);
    bool ok = true;
    if (o.verb != "UTF8" && o.verb != "UTF-8")
        ok = reply(501, "Option not understood.");
    else if (o.arg.empty() || proto::ParseCommand(o.arg).verb == "ON")
        ok = reply(200, "UTF8 mode is always on.");
    else
        ok = reply(504, "UTF8 mode cannot be turned off.");
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdNoop(const std::string&)
{
    return reply(200, "NOOP ok.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdPwd(const std::string&)
{
    return reply(257, proto::QuotedPath(cwd_) + " is the current directory.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdCwd(const std::string& arg)
{
    if (arg.empty())
        return reply(501, "Missing directory name.") ? Flow::Continue : Flow::Close;
    cwd_ = proto::ResolvePath(cwd_, arg);
    return reply(250, "Directory successfully changed.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdCdup(const std::string&)
{
    cwd_ = proto::ResolvePath(cwd_, "..");
    return reply(250, "Directory successfully changed.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdType(const std::string& arg)
{
    const proto::Command t = proto::ParseCommand(arg);
    const std::string form = proto::ParseCommand(t.arg).verb;
    bool ok;
    if (t.verb == "I" && t.arg.empty())
        ok = reply(200, "Type set to I.");
    else if (t.verb == "A" && (t.arg.empty() || form == "N"))
        ok = reply(200, "Type set to A.");
    else if (t.verb == "L" && t.arg == "8")
        ok = reply(200, "Type set to L 8.");
    else if (t.verb == "A" || t.verb == "E" || t.verb == "L")
        ok = reply(504, "Type not supported.");
    else
        ok = reply(501, "Unknown type.");
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdMode(const std::string& arg)
{
    const std::string m = proto::ParseCommand(arg).verb;
    bool ok;
    if (m == "S")
        ok = reply(200, "Mode set to S.");
    else if (m == "B" || m == "C")
        ok = reply(504, "Only stream mode is supported.");
    else
        ok = reply(501, "Unknown mode.");
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdStru(const std::string& arg)
{
    const std::string s = proto::ParseCommand(arg).verb;
    bool ok;
    if (s == "F")
        ok = reply(200, "Structure set to F.");
    else if (s == "R" || s == "P")
        ok = reply(504, "Only file structure is supported.");
    else
        ok = reply(501, "Unknown structure.");
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdRest(const std::string& arg)
{
    const bool numeric = !arg.empty() && arg.size() <= 20
                      && arg.find_first_not_of("0123456789") == std::string::npos;
    bool ok;
    if (!numeric)
        ok = reply(501, "REST needs a byte offset.");
    else if (arg.find_first_not_of('0') == std::string::npos)
        ok = reply(350, "Restarting at 0.");
    else
        ok = reply(504, "Restarting at an offset is not supported: every upload replaces the whole file.");
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdAbor(const std::string&)
{
    resetData();
    return reply(226, "ABOR command successful.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdAllo(const std::string&)
{
    return reply(202, "ALLO command ignored.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdStat(const std::string& arg)
{
    if (!arg.empty())
        return cmdNotOffered(arg);
    return reply(211, "Logged in as " + info_.userName + "; no transfer in progress.") ? Flow::Continue
                                                                                         : Flow::Close;
}

Session::Flow Session::cmdSite(const std::string&)
{
    return reply(500, "Invalid SITE command.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdNotOffered(const std::string&)
{
    return reply(502, verb_ + " is not offered: this server only receives uploads.") ? Flow::Continue
                                                                                       : Flow::Close;
}

// --- data connections ---------------------------------------------------------------

Session::Flow Session::openPassive(bool extended)
{
    resetData();
    std::error_code ec;
    const tcp::endpoint local = control_.local_endpoint(ec);
    if (ec)
        return Flow::Close;
    passive_.open(local.protocol(), ec);
    if (!ec)
        passive_.bind(tcp::endpoint(local.address(), 0), ec);
    if (!ec)
        passive_.listen(1, ec);
    const tcp::endpoint bound = ec ? tcp::endpoint() : passive_.local_endpoint(ec);
    if (ec) {
        resetData();
        return reply(425, "Cannot open passive connection.") ? Flow::Continue : Flow::Close;
    }
    mode_ = DataMode::Passive;
    bool ok;
    if (extended)
        ok = reply(229, "Entering Extended Passive Mode (|||" + std::to_string(bound.port()) + "|)");
    else
        ok = reply(227, proto::PasvReply(proto::CanonicalAddress(local.address().to_string()), bound.port()));
    return ok ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdPasv(const std::string&)
{
    if (epsvAll_)
        return reply(503, "PASV not allowed after EPSV ALL.") ? Flow::Continue : Flow::Close;
    std::error_code ec;
    const auto local = control_.local_endpoint(ec);
    if (ec)
        return Flow::Close;
    const auto addr = local.address();
    if (addr.is_v6() && !addr.to_v6().is_v4_mapped())
        return reply(522, "PASV cannot describe an IPv6 address; use EPSV.") ? Flow::Continue : Flow::Close;
    return openPassive(false);
}

Session::Flow Session::cmdEpsv(const std::string& arg)
{
    const std::string a = proto::ParseCommand(arg).verb;
    if (a == "ALL") {
        epsvAll_ = true;
        return reply(200, "EPSV ALL ok.") ? Flow::Continue : Flow::Close;
    }
    if (!a.empty()) {
        std::error_code ec;
        const auto local = control_.local_endpoint(ec);
        const bool v4 = !ec && (local.address().is_v4() || local.address().to_v6().is_v4_mapped());
        if ((a == "1" && !v4) || (a == "2" && v4) || (a != "1" && a != "2"))
            return reply(522, v4 ? "Network protocol not supported, use (1)" : "Network protocol not supported, use (2)")
                     ? Flow::Continue
                     : Flow::Close;
    }
    return openPassive(true);
}

Session::Flow Session::setActive(const proto::HostPort& target)
{
    if (target.address != info_.peerAddress || target.port < 1024)
        return reply(500, "Illegal PORT command: only your own address and a port of 1024 or above.")
                 ? Flow::Continue
                 : Flow::Close;
    resetData();
    std::error_code ec;
    activeTarget_ = tcp::endpoint(asio::ip::make_address(target.address, ec), target.port);
    if (ec)
        return reply(501, "Bad address.") ? Flow::Continue : Flow::Close;
    mode_ = DataMode::Active;
    return reply(200, verb_ + " command successful.") ? Flow::Continue : Flow::Close;
}

Session::Flow Session::cmdPort(const std::string& arg)
{
    if (epsvAll_)
        return reply(503, "PORT not allowed after EPSV ALL.") ? Flow::Continue : Flow::Close;
    const auto target = proto::ParsePort(arg);
    if (!target)
        return reply(501, "Syntax error in PORT arguments.") ? Flow::Continue : Flow::Close;
    return setActive(*target);
}

Session::Flow Session::cmdEprt(const std::string& arg)
{
    if (epsvAll_)
        return reply(503, "EPRT not allowed after EPSV ALL.") ? Flow::Continue : Flow::Close;
    proto::HostPort target;
    switch (proto::ParseEprt(arg, target)) {
    case proto::EprtStatus::Syntax:
        return reply(501, "Syntax error in EPRT arguments.") ? Flow::Continue : Flow::Close;
    case proto::EprtStatus::Protocol:
        return reply(522, "Network protocol not supported, use (1,2)") ? Flow::Continue : Flow::Close;
    case proto::EprtStatus::Ok:
        break;
    }
    return setActive(target);
}

// Establishes the data connection announced by PASV/EPSV/PORT/EPRT. On failure the
// refusal text of the 425 reply is set.
bool Session::openData(std::string& refusal)
{
    std::error_code ignored;
    const auto deadline = After(opt().dataConnectTimeoutSeconds);
    if (mode_ == DataMode::Passive) {
        Op op;
        op.begin();
        passive_.async_accept(data_, op.handler());
        const bool inTime = drive(op, deadline, [&] { passive_.close(ignored); });
        passive_.close(ignored);
        if (!inTime || op.ec) {
            refusal = "Can't open data connection.";
            return false;
        }
        std::error_code ec;
        const auto remote = data_.remote_endpoint(ec);
        if (ec || proto::CanonicalAddress(remote.address().to_string()) != info_.peerAddress) {
            data_.close(ignored);
            refusal = "Data connection from another address refused.";
            return false;
        }
        return true;
    }
    Op op;
    op.begin();
    data_.async_connect(activeTarget_, op.handler());
    const bool inTime = drive(op, deadline, [&] { data_.close(ignored); });
    if (!inTime || op.ec) {
        data_.close(ignored);
        refusal = "Can't open data connection.";
        return false;
    }
    return true;
}

// Looks at the control lines that arrived during a transfer: ABOR ends it, STAT is
// answered at once, anything else waits until the transfer is over (control reading
// pauses so a chatty client cannot make the buffer grow).
bool Session::abortRequested(bool& controlBlocked)
{
    for (;;) {
        const size_t nl = input_.find('\n');
        if (nl == std::string::npos || nl > opt().maxCommandLength) {
            controlBlocked = input_.size() > opt().maxCommandLength;
            return false;
        }
        const proto::Command cmd = proto::ParseCommand(proto::StripTelnet(std::string_view(input_).substr(0, nl)));
        if (cmd.verb == "ABOR") {
            input_.erase(0, nl + 1);
            return true;
        }
        if (cmd.verb == "STAT" && cmd.arg.empty()) {
            input_.erase(0, nl + 1);
            reply(211, "Receiving data.");
            continue;
        }
        controlBlocked = true;
        return false;
    }
}

Session::Outcome Session::transfer(SinkHolder& sink, std::error_code& sinkError)
{
    std::vector<char> block(opt().blockSize > 0 ? opt().blockSize : 256 * 1024);
    char chunk[1024];
    Op dataOp;
    Op controlOp;
    bool controlBlocked = false;
    std::optional<Outcome> outcome;
    std::error_code ignored;

    size_t filled = 0; // bytes of block received and not yet handed to the sink
    auto readData = [&] {
        dataOp.begin();
        data_.async_read_some(asio::buffer(block.data() + filled, block.size() - filled), dataOp.handler());
    };
    auto readControl = [&] {
        controlOp.begin();
        control_.async_read_some(asio::buffer(chunk), controlOp.handler());
    };
    auto flush = [&] {
        if (filled == 0)
            return true;
        sinkError = sink.write(block.data(), filled);
        filled = 0;
        return !sinkError;
    };

    if (abortRequested(controlBlocked)) {
        outcome = Outcome::Aborted;
    } else {
        readData();
        if (!controlBlocked)
            readControl();
    }
    auto deadline = After(opt().idleTimeoutSeconds);
    if (context_->stopped())
        context_->restart();
    while (!outcome) {
        // A reply sent meanwhile (STAT) runs the io_context too, so a completion may
        // already be waiting here.
        if (!dataOp.done && !controlOp.done) {
            if (context_->stopped())
                context_->restart();
            const size_t ran = context_->run_one_until(deadline);
            if (ran == 0 && !dataOp.done && !controlOp.done) {
                if (Clock::now() >= deadline || !dataOp.outstanding()) {
                    outcome = Outcome::DataFailed; // the data connection went silent
                    break;
                }
                continue;
            }
        }
        if (dataOp.done) {
            // Collect whole blocks before writing, so the sink sees few large writes; the
            // silence deadline restarts with every arrival, however small.
            dataOp.pending = dataOp.done = false;
            filled += dataOp.bytes;
            if (dataOp.bytes > 0)
                deadline = After(opt().idleTimeoutSeconds);
            if ((filled == block.size() || dataOp.ec) && !flush()) {
                outcome = Outcome::SinkFailed;
                break;
            }
            if (dataOp.ec == asio::error::eof) {
                outcome = Outcome::Completed;
                break;
            }
            if (dataOp.ec) {
                outcome = Outcome::DataFailed;
                break;
            }
            readData();
        }
        if (controlOp.done) {
            controlOp.pending = controlOp.done = false;
            input_.append(chunk, controlOp.bytes);
            if (controlOp.ec) {
                outcome = Outcome::ControlLost;
                break;
            }
            if (abortRequested(controlBlocked)) {
                outcome = Outcome::Aborted;
                break;
            }
            if (!controlBlocked)
                readControl();
        }
    }

    // Cancel what is still outstanding and let its handlers run before the buffers go.
    data_.close(ignored);
    if (controlOp.outstanding())
        control_.cancel(ignored);
    while (dataOp.outstanding() || controlOp.outstanding()) {
        if (context_->run_one() == 0)
            break;
    }
    if (controlOp.done && !controlOp.ec)
        input_.append(chunk, controlOp.bytes);
    return *outcome;
}

namespace {

std::pair<int, std::string> WriteFailureReply(const std::error_code& ec)
{
    if (ec == std::errc::no_space_on_device)
        return {452, "Insufficient storage space; transfer failed."};
    if (IsQuotaError(ec))
        return {552, "Exceeded storage allocation; transfer failed."};
    return {451, "Local error in processing; transfer failed."};
}

} // namespace

Session::Flow Session::store(const std::string& arg, bool append)
{
    if (arg.empty())
        return reply(501, "Missing file name.") ? Flow::Continue : Flow::Close;
    if (mode_ == DataMode::None)
        return reply(425, "Use PORT, EPRT, PASV or EPSV first.") ? Flow::Continue : Flow::Close;
    std::string path = proto::ResolvePath(cwd_, arg);
    // An argument naming a folder ("sub/", ".", "..") is reported with a trailing "/",
    // so its last component is empty and the owner sees that no file was named.
    const size_t slash = arg.find_last_of('/');
    const std::string_view last = std::string_view(arg).substr(slash == std::string::npos ? 0 : slash + 1);
    if ((last.empty() || last == "." || last == "..") && path.back() != '/')
        path.push_back('/');
    if (stopping())
        return Flow::Close;
    std::unique_ptr<Sink> created = server_.handler.store(info_, path, append);
    if (!created) {
        resetData();
        return reply(550, "Cannot store " + Printable(path) + ".") ? Flow::Continue : Flow::Close;
    }
    SinkHolder sink(std::move(created));
    if (stopping())
        return Flow::Close; // the holder finishes the sink as not completed

    std::string refusal;
    if (!openData(refusal)) {
        sink.finish(false);
        resetData();
        if (stopping())
            return Flow::Close;
        return reply(425, refusal) ? Flow::Continue : Flow::Close;
    }
    if (!reply(150, "Ok to send data.")) {
        resetData();
        return Flow::Close;
    }
    std::error_code sinkError;
    const Outcome outcome = transfer(sink, sinkError);
    resetData();

    switch (outcome) {
    case Outcome::Completed: {
        // Every byte arrived: keep it even when the server is stopping meanwhile.
        const std::error_code ec = sink.finish(true);
        if (ec) {
            const auto [code, text] = WriteFailureReply(ec);
            return reply(code, text) ? Flow::Continue : Flow::Close;
        }
        return reply(226, "Transfer complete.") ? Flow::Continue : Flow::Close;
    }
    case Outcome::SinkFailed: {
        sink.finish(false);
        const auto [code, text] = WriteFailureReply(sinkError);
        return reply(code, text) ? Flow::Continue : Flow::Close;
    }
    case Outcome::Aborted:
        sink.finish(false);
        if (!reply(426, "Transfer aborted."))
            return Flow::Close;
        return reply(226, "ABOR command successful.") ? Flow::Continue : Flow::Close;
    case Outcome::DataFailed:
        sink.finish(false);
        if (stopping())
            return Flow::Close;
        return reply(426, "Data connection failed; transfer aborted.") ? Flow::Continue : Flow::Close;
    case Outcome::ControlLost:
        sink.finish(false);
        return Flow::Close;
    }
    return Flow::Close;
}

// --- server -------------------------------------------------------------------------

void Engine::acceptNext(tcp::acceptor& acceptor)
{
    auto context = std::make_shared<asio::io_context>(1);
    acceptor.async_accept(*context, [this, &acceptor, context](std::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            onAccepted(context, std::move(socket));
            acceptNext(acceptor);
            return;
        }
        // Out of descriptors or a similar passing failure: try again shortly, don't spin.
        auto timer = std::make_shared<asio::steady_timer>(acceptContext, std::chrono::milliseconds(100));
        timer->async_wait([this, &acceptor, timer](std::error_code e) {
            if (!e && !stopping)
                acceptNext(acceptor);
        });
    });
}

void Engine::onAccepted(std::shared_ptr<asio::io_context> context, tcp::socket socket)
{
    reapFinished();
    std::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    SessionInfo info;
    info.peerAddress = proto::CanonicalAddress(remote.address().to_string());
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        auto it = perAddress.find(info.peerAddress);
        const int count = it == perAddress.end() ? 0 : it->second;
        if (options.maxConnectionsPerAddress <= 0 || count < options.maxConnectionsPerAddress) {
            ++perAddress[info.peerAddress];
            info.id = nextId++;
            session = std::make_shared<Session>(*this, context, std::move(socket), info);
            sessions.push_back(session);
        }
    }
    if (session) {
        try {
            session->start();
        } catch (const std::system_error&) { // no thread could be made: drop this client
            session->closeAll();
            sessionEnded(*session);
        }
        return;
    }
    {
        static const std::string full = "421 Too many connections from your address; try again later.\r\n";
        asio::write(socket, asio::buffer(full), ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }
}

void Engine::sessionEnded(Session& session)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAddress.find(session.info().peerAddress);
    if (it != perAddress.end() && --it->second <= 0)
        perAddress.erase(it);
    session.finished = true;
}

void Engine::reapFinished()
{
    std::list<std::shared_ptr<Session>> done;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            auto next = std::next(it);
            if ((*it)->finished)
                done.splice(done.end(), sessions, it);
            it = next;
        }
    }
    for (auto& s : done)
        s->join();
}

Server::Server(Handler& handler, Options options) : d(std::make_unique<Impl>(handler, std::move(options))) {}

Server::~Server()
{
    stop();
}

void Server::start(uint16_t port)
{
    if (d->isRunning)
        stop();
    d->stopping = false;
    d->acceptContext.restart();

    for (int attempt = 0;; ++attempt) {
        std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
        auto v4 = std::make_unique<tcp::acceptor>(d->acceptContext);
        v4->open(tcp::v4());
        v4->set_option(tcp::acceptor::reuse_address(true));
        v4->bind(tcp::endpoint(tcp::v4(), port)); // throws when the port is taken
        v4->listen(asio::socket_base::max_listen_connections);
        const uint16_t bound = v4->local_endpoint().port();
        acceptors.push_back(std::move(v4));

        // The same port on IPv6, so clients reach the server by either family.
        auto v6 = std::make_unique<tcp::acceptor>(d->acceptContext);
        std::error_code ec;
        v6->open(tcp::v6(), ec);
        if (!ec)
            v6->set_option(asio::ip::v6_only(true), ec);
        if (!ec)
            v6->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            v6->bind(tcp::endpoint(tcp::v6(), bound), ec);
        if (!ec)
            v6->listen(asio::socket_base::max_listen_connections, ec);
        if (ec == asio::error::address_in_use) {
            if (port == 0 && attempt < 20)
                continue; // the free IPv4 port is taken on IPv6: pick another pair
            throw std::system_error(ec, "cannot listen on IPv6 port " + std::to_string(bound));
        }
        if (!ec)
            acceptors.push_back(std::move(v6));
        // Any other IPv6 failure means this host has no IPv6: serve IPv4 alone.
        d->acceptors = std::move(acceptors);
        d->boundPort = bound;
        break;
    }
    for (auto& a : d->acceptors)
        d->acceptNext(*a);
    d->acceptThread = std::thread([impl = d.get()] { impl->acceptContext.run(); });
    d->isRunning = true;
    d->handler.afterBind(d->boundPort);
}

void Server::stop()
{
    if (!d->isRunning)
        return;
    d->stopping = true;
    asio::post(d->acceptContext, [impl = d.get()] {
        std::error_code ignored;
        for (auto& a : impl->acceptors)
            a->close(ignored);
    });
    d->acceptThread.join();
    d->acceptors.clear();

    std::list<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        all.swap(d->sessions);
    }
    for (auto& s : all)
        s->requestClose();
    for (auto& s : all)
        s->join(); // waits for a callback still running; see the contract in the header
    d->isRunning = false;
    d->stopping = false;
}

uint16_t Server::port() const
{
    return d->boundPort;
}

bool Server::running() const
{
    return d->isRunning;
}

} // namespace ftp
