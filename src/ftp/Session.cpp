/*
 * Runs one FTP control connection from greeting to close on a thread of its own. run() loops over
 * readLine(), dispatch() and respond(): bytes collect in input_, a complete line is looked up in
 * the commands() table, and the handler's Reply goes out before the next line is taken. Socket
 * work is started with an Op and waited for in Drive() under a deadline, so the code reads
 * sequentially. During an upload abortRequested() examines the same input_. requestClose() may
 * come from another thread, so it touches the socket only through controlFd_ under controlMutex_
 * and posts the rest to the io_context.
 */
#include "ftp/Session.h"

#include "ftp/Driver.h"

#include <sys/socket.h>

namespace ftp {

using asio::ip::tcp;

// transfer_ and timer_ are built from *context_, not from the parameter, which has been moved from
// by then. This relies on context_ being declared before them in the class; the same order
// destroys them before the context they use.
Session::Session(Engine& server, std::shared_ptr<asio::io_context> context, tcp::socket socket, SessionInfo info)
    : server_(server), context_(std::move(context)), control_(std::make_unique<PlainStream>(std::move(socket))),
      transfer_(*context_, server.options), timer_(*context_), info_(std::move(info))
{
}

// The session must already be owned by a shared_ptr, or shared_from_this() throws. The lambda's
// copy keeps the object alive until the thread's last step, even if the owner lets go earlier.
void Session::start()
{
    thread_ = std::thread([self = shared_from_this()] {
        try {
            self->run();
        } catch (...) {
            // Never let one connection end the process; its sockets close below.
        }
        // Also reached when run() threw, so the sockets are closed before the engine hears that
        // the session ended. After a normal run() this is a second closeAll(), which therefore has
        // to tolerate repetition.
        self->closeAll();
        self->server_.sessionEnded(*self);
    });
}

void Session::requestClose()
{
    {
        // Under the lock the descriptor cannot be closed, and its number reused, between the test
        // and the shutdown. A value of -1 means run() has not published it yet or closeControl()
        // has withdrawn it; then only the posted closeAll() remains.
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

void Session::join()
{
    // Does nothing if start() was never called or the thread was joined before. Must not be called
    // on the session's own thread, which cannot join itself.
    if (thread_.joinable())
        thread_.join();
}

void Session::closeControl()
{
    std::error_code ignored;
    std::lock_guard<std::mutex> lock(controlMutex_);
    controlFd_ = -1; // before the descriptor can be reused by anyone else
    // Errors are ignored because the peer may already have gone, or the socket may have been
    // closed by an earlier call.
    control_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    control_->socket().close(ignored);
}

void Session::closeAll()
{
    closeControl();
    transfer_.close(); // a transfer in progress may be what is running this
    timer_.cancel();
}

// Built once, on first use, and then only read, so all session threads can share it without a
// lock. The flags are needsLogin and needsTls, both checked by dispatch(), so handlers need not
// repeat them.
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
        {"AUTH", {&Session::cmdAuth, false, true}}, {"PBSZ", {&Session::cmdPbsz, false, true}},
        {"PROT", {&Session::cmdProt, false, true}}, {"CCC", {&Session::cmdCcc, false, true}},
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
        // Publishes the descriptor for requestClose(), which runs on other threads and must not
        // touch control_ itself.
        std::lock_guard<std::mutex> lock(controlMutex_);
        controlFd_ = control_->socket().native_handle();
    }
    loginDeadline_ = After(opt().loginTimeoutSeconds);
    std::error_code ignored;
    // Clients send ABOR as urgent data; keep it in the normal byte stream.
    control_->socket().set_option(asio::socket_base::out_of_band_inline(true), ignored);
    // Replies are short; without this the system could hold one back to merge it with later data.
    control_->socket().set_option(tcp::no_delay(true), ignored);
    if (!stopping() && respond(Reply(220, opt().greeting))) {
        while (!stopping()) {
            auto line = readLine();
            if (!line || !respond(dispatch(*line)))
                break;
        }
    }
    closeAll();
}

// Turns one line into one Reply. The checks run in a fixed order: known verb, login, argument,
// handler. A client that is not logged in thus gets 530 for STOR but 500 for a verb that is not in
// the table.
Reply Session::dispatch(const std::string& line)
{
    const proto::Command cmd = proto::ParseCommand(proto::StripTelnet(line));
    // Stored before the handler runs, because cmdNotOffered() and setActive() put the verb in
    // their replies.
    verb_ = cmd.verb;
    const auto& table = commands();
    const auto it = table.find(cmd.verb);
    // Without TLS on the server, AUTH, PBSZ, PROT and CCC are answered exactly like verbs that do
    // not exist.
    if (it == table.end() || (it->second.needsTls && !server_.tls))
        return Reply(500, "Unknown Command");
    if (it->second.needsLogin && !loggedIn_)
        return Reply(530, "Please login with USER and PASS.");
    if (cmd.arg.find('\0') != std::string::npos)
        return Reply(501, "Invalid character in argument.");
    try {
        return (this->*(it->second.fn))(cmd.arg);
    } catch (...) {
        // An exception costs the client this command, not the connection. The reset drops any data
        // connection the handler left half set up, so the next transfer starts from nothing.
        transfer_.reset();
        return Reply(500, "Unknown Internal Error");
    }
}

// The order matters: the 234 reply to AUTH must leave in the clear before the handshake starts,
// and a closing reply must be sent before false ends the loop in run(). Handlers may also call
// this for an intermediate reply, as store() does with 150.
bool Session::respond(const Reply& reply)
{
    if (!reply.text.empty() && !send(reply.text))
        return false;
    if (reply.startTls && !startTls())
        return false;
    return !reply.close;
}

bool Session::send(const std::string& text)
{
    Op op;
    op.begin();
    control_->write(asio::buffer(text), op.handler());
    // The callback closes the whole connection, since a reply cut off halfway cannot be continued.
    // readLine() only cancels its read, so that it can still send a 421.
    Drive(*context_, op, After(opt().idleTimeoutSeconds), [&] { closeControl(); });
    return !op.ec;
}

// Returns the next line without its LF but with a CR if one came, or nullopt when the connection
// must end. Bytes after the LF stay in input_, so commands sent in one burst are handed out one
// per call without another read.
std::optional<std::string> Session::readLine()
{
    const size_t maxLine = opt().maxCommandLength;
    char chunk[4096];
    for (;;) {
        const size_t nl = input_.find('\n');
        if (discarding_) {
            // No end of line yet: everything held belongs to the refused line. Once the LF
            // arrives, only what follows it is kept and examined as a new command.
            if (nl == std::string::npos) {
                input_.clear();
            } else {
                input_.erase(0, nl + 1);
                discarding_ = false;
                continue;
            }
        } else if (nl != std::string::npos) {
            // The CR does not count towards the limit. With a limit of 512, an LF at index 513
            // after a CR gives length 512 and passes; without the CR the length is 513 and the
            // line is refused.
            const size_t length = nl > 0 && input_[nl - 1] == '\r' ? nl - 1 : nl;
            if (length > maxLine) {
                input_.erase(0, nl + 1);
                if (!respond(Reply(500, "Command line too long.")))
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
            if (!respond(Reply(500, "Command line too long.")))
                return std::nullopt;
        }
        if (stopping())
            return std::nullopt;
        // Tested before each read, so a client that keeps sending small pieces cannot stretch the
        // time it has to log in.
        if (!loggedIn_ && Clock::now() >= loginDeadline_) {
            respond(Reply(421, "Login timeout: closing control connection."));
            return std::nullopt;
        }
        Op op;
        op.begin();
        control_->readSome(asio::buffer(chunk), op.handler());
        std::error_code ignored;
        const Clock::time_point idle = After(opt().idleTimeoutSeconds);
        // The earlier deadline wins and also picks the message. With 20 seconds left to log in and
        // an idle limit of 300, the read waits 20 seconds and reports a login timeout.
        const bool loginDue = !loggedIn_ && loginDeadline_ < idle;
        const bool inTime =
            Drive(*context_, op, loginDue ? loginDeadline_ : idle, [&] { control_->socket().cancel(ignored); });
        if (!inTime) {
            respond(loginDue ? Reply(421, "Login timeout: closing control connection.")
                             : Reply(421, "Timeout: closing control connection."));
            return std::nullopt;
        }
        // Bytes that came together with an error are still used; only an error with no data ends
        // the session here.
        if (op.ec && op.bytes == 0)
            return std::nullopt;
        input_.append(chunk, op.bytes);
    }
}

// Looks at the control lines that arrived during a transfer: ABOR ends it, STAT is
// answered at once, anything else waits until the transfer is over (control reading
// pauses so a chatty client cannot make the buffer grow).
bool Session::abortRequested(bool& blocked)
{
    for (;;) {
        const size_t nl = input_.find('\n');
        // A partial or over-long line stays in input_ for readLine() to finish or refuse after the
        // transfer. With a limit of 512, 100 bytes without an LF leave blocked false, so reading
        // goes on; 513 bytes set it.
        if (nl == std::string::npos || nl > opt().maxCommandLength) {
            blocked = input_.size() > opt().maxCommandLength;
            return false;
        }
        const proto::Command cmd = proto::ParseCommand(proto::StripTelnet(std::string_view(input_).substr(0, nl)));
        if (cmd.verb == "ABOR") {
            input_.erase(0, nl + 1);
            return true;
        }
        if (cmd.verb == "STAT" && cmd.arg.empty()) {
            input_.erase(0, nl + 1);
            respond(Reply(211, "Receiving data."));
            // Further complete lines may already be buffered, so an ABOR right behind the STAT is
            // found in the same call.
            continue;
        }
        blocked = true;
        return false;
    }
}

} // namespace ftp
