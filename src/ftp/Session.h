#pragma once
// One control connection, served on its own thread with its own io_context. The control
// loop reads a command line, hands it to its handler, and sends the handler's reply in one
// place; the handlers are grouped by kind in Session*.cpp.

#include "ftp/Engine.h"
#include "ftp/FtpServer.h"
#include "ftp/Protocol.h"
#include "ftp/Reply.h"
#include "ftp/Stream.h"
#include "ftp/Transfer.h"

#include "ftp/Asio.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ftp {

class Session : public std::enable_shared_from_this<Session>, private ControlWatch {
public:
    Session(Engine& server, std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket, SessionInfo info);

    void start();
    // From any thread: closes every socket of this connection. The control connection is
    // shut down at once, so the client learns of it even while this connection's thread is
    // busy in a callback; the sockets themselves are closed on the connection's thread.
    void requestClose();
    void join();
    const SessionInfo& info() const { return info_; }
    // Closes every socket; only on the connection's thread, or when it has none.
    void closeAll();
    bool finished = false; // guarded by Engine::mutex

private:
    using CommandFn = Reply (Session::*)(const std::string& arg);
    struct CommandEntry {
        CommandFn fn;
        bool needsLogin;
        bool needsTls = false; // an unknown command when the server offers no TLS
    };

    const Options& opt() const { return server_.options; }
    bool stopping() const { return server_.stopping.load(); }

    // Control loop (Session.cpp)
    void run();
    void closeControl();
    Reply dispatch(const std::string& line);
    // Sends a reply, and starts TLS when it asks so; false when the connection must end
    // (the reply asked so, or sending or the handshake failed).
    bool respond(const Reply& reply);
    bool send(const std::string& text);
    std::optional<std::string> readLine();
    static const std::map<std::string, CommandEntry>& commands();

    // ControlWatch, for a transfer in progress (Session.cpp)
    Stream& controlStream() override { return *control_; }
    void controlReceived(const char* data, size_t size) override { input_.append(data, size); }
    bool abortRequested(bool& blocked) override;

    // Explicit TLS (SessionSecurity.cpp)
    Reply cmdAuth(const std::string& arg);
    Reply cmdPbsz(const std::string& arg);
    Reply cmdProt(const std::string& arg);
    Reply cmdCcc(const std::string& arg);
    bool startTls();
    bool tlsRequired() const { return opt().requireTls && server_.tls; }
    // Notes the first refusal of this connection for not using TLS with the owner.
    void refuseInsecure(InsecureUse what);
    // Binds the TLS sessions of this connection's control and data streams to each other.
    std::string sessionContext() const;

    // Login and connection (SessionLogin.cpp)
    Reply cmdUser(const std::string& arg);
    Reply cmdPass(const std::string& arg);
    Reply cmdQuit(const std::string& arg);

    // Information and settings that touch no file (SessionCommands.cpp)
    Reply cmdSyst(const std::string& arg);
    Reply cmdFeat(const std::string& arg);
    Reply cmdOpts(const std::string& arg);
    Reply cmdNoop(const std::string& arg);
    Reply cmdPwd(const std::string& arg);
    Reply cmdCwd(const std::string& arg);
    Reply cmdCdup(const std::string& arg);
    Reply cmdType(const std::string& arg);
    Reply cmdMode(const std::string& arg);
    Reply cmdStru(const std::string& arg);
    Reply cmdAllo(const std::string& arg);
    Reply cmdStat(const std::string& arg);
    Reply cmdSite(const std::string& arg);
    Reply cmdNotOffered(const std::string& arg);

    // Data connections and uploads (SessionData.cpp)
    Reply cmdPasv(const std::string& arg);
    Reply cmdEpsv(const std::string& arg);
    Reply cmdPort(const std::string& arg);
    Reply cmdEprt(const std::string& arg);
    Reply cmdRest(const std::string& arg);
    Reply cmdStor(const std::string& arg) { return store(arg, false); }
    Reply cmdAppe(const std::string& arg) { return store(arg, true); }
    Reply cmdAbor(const std::string& arg);
    Reply store(const std::string& arg, bool append);
    Reply setActive(const proto::HostPort& target);
    Reply openPassive(bool extended);

    Engine& server_;
    std::shared_ptr<asio::io_context> context_;
    std::unique_ptr<Stream> control_;
    Transfer transfer_;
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
    std::chrono::steady_clock::time_point loginDeadline_; // set when the connection is served
    bool epsvAll_ = false;
    bool protectData_ = false;  // PROT P: data connections are TLS
    bool insecureNoted_ = false; // the owner has heard of a refusal for not using TLS
};

} // namespace ftp
