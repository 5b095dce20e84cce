#pragma once
// The server's shared state as its connections see it: the owner's handler, the options,
// the stop flag, and the register of live connections with their per-address counts.

#include "ftp/FtpServer.h"

#include "ftp/Asio.h"

#include <atomic>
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
    Engine(Handler& h, Options o) : handler(h), options(std::move(o)) {}

    Handler& handler;
    const Options options;

    std::atomic<bool> stopping{false};
    asio::io_context acceptContext{1};
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors;
    std::thread acceptThread;
    uint16_t boundPort = 0;
    bool isRunning = false;
    std::shared_ptr<TlsContext> tls; // set while running when TLS is offered
    uint64_t tlsNonce = 0;           // new at every start: TLS sessions of one run only

    std::mutex mutex; // guards sessions, perAddress, nextId
    std::list<std::shared_ptr<Session>> sessions;
    std::map<std::string, int> perAddress;
    uint64_t nextId = 1;

    void acceptNext(asio::ip::tcp::acceptor& acceptor);
    void onAccepted(std::shared_ptr<asio::io_context> context, asio::ip::tcp::socket socket);
    void sessionEnded(Session& session);
    void reapFinished();
};

} // namespace ftp
