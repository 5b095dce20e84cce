// The server: listeners on IPv4 and IPv6, the accept loop, the per-address connection
// cap, and the register of live connections that stop() closes and joins.
#include "ftp/FtpServer.h"

#include "ftp/Engine.h"
#include "ftp/Protocol.h"
#include "ftp/Session.h"
#include "ftp/Tls.h"

#include "ftp/Asio.h"

#include <chrono>
#include <random>

namespace ftp {

using asio::ip::tcp;

struct Server::Impl : Engine {
    using Engine::Engine;
};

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
    // Certificate and key are checked before anything listens.
    d->tls.reset();
    if (!d->options.tlsCertificateFile.empty())
        d->tls = std::make_shared<TlsContext>(d->options.tlsCertificateFile, d->options.tlsKeyFile);
    else if (d->options.requireTls)
        throw TlsError("TLS is required, but no TLS certificate is configured");
    d->tlsNonce = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();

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
