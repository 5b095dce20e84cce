#pragma once
// The server's shared state as its connections see it: the owner's handler, the options,
// the stop flag, the register of live connections with their per-address counts, the
// failed-login budget of each address and the gate of password checks.

#include "ftp/AddressBudget.h"
#include "ftp/FtpServer.h"
#include "ftp/LoginGate.h"
#include "ftp/SpareDescriptor.h"

#include "ftp/Asio.h"

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ftp {

class Session;
class TlsContext;

struct Engine {
    Engine(Handler& h, Options o)
        : handler(h), options(std::move(o)),
          budget(options.loginFailuresPerAddress, std::chrono::seconds(options.loginFailureWindowSeconds),
                 std::chrono::seconds(options.addressLockoutSeconds)),
          loginGate(options.concurrentLoginChecks)
    {
    }

    Handler& handler;
    const Options options;
    AddressBudget budget;
    LoginGate loginGate;

    std::atomic<bool> stopping{false};
    asio::io_context acceptContext{1};
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::thread acceptThread;
    SpareDescriptor spare; // used only on the accept thread
    uint16_t boundPort = 0;
    bool isRunning = false;
    std::shared_ptr<TlsContext> tls; // set while running when TLS is offered
    uint64_t tlsNonce = 0;           // new at every start: TLS sessions of one run only

    std::mutex mutex; // guards sessions, perAddress, live, nextId and the warned flags
    std::list<std::shared_ptr<Session>> sessions;
    std::map<std::string, int> perAddress;
    int live = 0;           // connections holding a slot
    int connectionCap = 1;  // set at start
    uint64_t nextId = 1;
    // A condition reported once per episode and at most once a minute, so a flood
    // cannot flood the owner's log as well.
    struct Once {
        bool active = false;
        std::chrono::steady_clock::time_point last{};
        bool told = false;
    };
    Once capWarned, resourcesWarned, queueWarned;

    void acceptNext(asio::ip::tcp::acceptor& acceptor);
    void backOff(asio::ip::tcp::acceptor& acceptor);
    // With no descriptor left to accept on: takes one waiting client with the spare
    // descriptor and refuses it; false when there was none or no spare.
    bool refuseOneWithSpare(asio::ip::tcp::acceptor& acceptor);
    void onAccepted(asio::ip::tcp::socket socket);
    // Moves an accepted socket onto a new event loop of its own and starts its session.
    void startSession(asio::ip::tcp::socket socket, SessionInfo info);
    void releaseSlot(const std::string& address);
    void sessionEnded(Session& session);
    void reapFinished();
    // Reports a condition once per episode (see Warning). Under mutex.
    void warnOnce(Once& once, WarningInfo info);
    void clearWarning(Once& once) { once.active = false; }
    void warn(const WarningInfo& info);
};

} // namespace ftp
