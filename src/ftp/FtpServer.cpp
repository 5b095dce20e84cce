// The server: listeners on IPv4 and IPv6, the accept loop, the overall and per-address
// connection caps, and the register of live connections that stop() closes and joins.
#include "ftp/FtpServer.h"

#include "ftp/ConnectionLimit.h"
#include "ftp/Engine.h"
#include "ftp/Protocol.h"
#include "ftp/Session.h"
#include "ftp/Tls.h"

#include "ftp/Asio.h"

#include <chrono>
#include <random>

#include <unistd.h>

namespace ftp {

using asio::ip::tcp;

namespace {

void Refuse(tcp::socket& socket, const std::string& reply)
{
    std::error_code ec;
    asio::write(socket, asio::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

} // namespace

struct Server::Impl : Engine {
    using Engine::Engine;
};

void Engine::acceptNext(tcp::acceptor& acceptor)
{
    // Accepted onto the listeners' own loop: taking a connection needs no descriptor
    // but its socket's, so a refusal can always be told to the client.
    acceptor.async_accept([this, &acceptor](std::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                warnOnce(resourcesWarned, {Warning::OutOfResources, {}, 0, "accept: " + ec.message()});
            }
            // Out of descriptors: the waiting client still gets its 421 at once. Any other
            // passing failure: try again shortly, don't spin.
            const bool outOfDescriptors = ec == asio::error::no_descriptors ||
                                          ec == std::error_code(ENFILE, asio::error::get_system_category());
            if (outOfDescriptors && refuseOneWithSpare(acceptor))
                acceptNext(acceptor);
            else
                backOff(acceptor);
            return;
        }
        try {
            onAccepted(std::move(socket));
        } catch (...) {
            // Whatever failed, the client's socket has closed with it; serve the next one.
        }
        acceptNext(acceptor);
    });
}

bool Engine::refuseOneWithSpare(tcp::acceptor& acceptor)
{
    if (!spare.held())
        return false;
    spare.release();
    std::error_code ec;
    acceptor.non_blocking(true, ec); // never wait here for a client that has gone
    tcp::socket socket(acceptContext);
    if (!ec)
        acceptor.accept(socket, ec);
    std::error_code ignored;
    acceptor.non_blocking(false, ignored);
    const bool refused = !ec;
    if (refused)
        Refuse(socket, "421 Cannot take more connections now; try again later.\r\n");
    return spare.take() && refused;
}

void Engine::backOff(tcp::acceptor& acceptor)
{
    auto timer = std::make_shared<asio::steady_timer>(acceptContext, std::chrono::milliseconds(100));
    timer->async_wait([this, &acceptor, timer](std::error_code e) {
        if (!e && !stopping)
            acceptNext(acceptor);
    });
}


void Engine::onAccepted(tcp::socket socket)
{
    reapFinished();
    std::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec)
        return;
    SessionInfo info;
    info.peerAddress = proto::CanonicalAddress(remote.address().to_string());
    const std::string limitAddress = proto::LimitAddress(info.peerAddress);
    if (budget.locked(limitAddress)) {
        Refuse(socket, "421 Too many failed logins from your address; try again later.\r\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping)
            return;
        if (live >= connectionCap) {
            warnOnce(capWarned, {Warning::ConnectionCap, {}, connectionCap, {}});
            Refuse(socket, "421 Too many connections; try again later.\r\n");
            return;
        }
        auto it = perAddress.find(limitAddress);
        const int count = it == perAddress.end() ? 0 : it->second;
        if (options.maxConnectionsPerAddress > 0 && count >= options.maxConnectionsPerAddress) {
            Refuse(socket, "421 Too many connections from your address; try again later.\r\n");
            return;
        }
        ++perAddress[limitAddress];
        ++live;
        if (live < connectionCap - connectionCap / 10)
            clearWarning(capWarned);
        info.id = nextId++;
    }
    startSession(std::move(socket), std::move(info));
}

void Engine::startSession(tcp::socket socket, SessionInfo info)
{
    std::shared_ptr<Session> session;
    try {
        // A connection's own loop takes descriptors of its own (epoll, eventfd, timerfd),
        // made here, where running out of them refuses this client only.
        auto context = std::make_shared<asio::io_context>(1);
        tcp::socket own(*context);
        std::error_code ec;
        const tcp::endpoint local = socket.local_endpoint(ec);
        if (!ec) {
            const int fd = socket.release(ec);
            if (!ec) {
                own.assign(local.protocol(), fd, ec);
                if (ec)
                    ::close(fd);
            }
        }
        if (ec)
            throw std::system_error(ec, "moving the connection");
        session = std::make_shared<Session>(*this, context, std::move(own), info);
        {
            std::lock_guard<std::mutex> lock(mutex);
            sessions.push_back(session);
        }
        session->start(); // throws when no thread can be made
        std::lock_guard<std::mutex> lock(mutex);
        clearWarning(resourcesWarned);
        return;
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(mutex);
        warnOnce(resourcesWarned, {Warning::OutOfResources, info.peerAddress, 0, e.what()});
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        warnOnce(resourcesWarned, {Warning::OutOfResources, info.peerAddress, 0, "unknown error"});
    }
    if (socket.is_open())
        Refuse(socket, "421 Cannot take more connections now; try again later.\r\n");
    if (session) {
        session->closeAll();
        sessionEnded(*session); // gives the slot back
    } else {
        releaseSlot(proto::LimitAddress(info.peerAddress));
    }
}

void Engine::releaseSlot(const std::string& address)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = perAddress.find(address);
    if (it != perAddress.end() && --it->second <= 0)
        perAddress.erase(it);
    --live;
}

void Engine::sessionEnded(Session& session)
{
    releaseSlot(proto::LimitAddress(session.info().peerAddress));
    std::lock_guard<std::mutex> lock(mutex);
    session.finished = true;
}

void Engine::warnOnce(Once& once, WarningInfo info)
{
    if (once.active)
        return;
    once.active = true;
    const auto now = std::chrono::steady_clock::now();
    if (once.told && now - once.last < std::chrono::minutes(1))
        return;
    once.told = true;
    once.last = now;
    warn(info);
}

void Engine::warn(const WarningInfo& info)
{
    try {
        handler.warn(info);
    } catch (...) {
        // The owner's logging must not end the server either.
    }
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
    d->loginGate.reopen();
    d->connectionCap = d->options.maxConnections > 0 ? d->options.maxConnections : ConnectionCapFor(OpenFilesLimit());
    d->capWarned = d->resourcesWarned = d->queueWarned = Engine::Once{};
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
    d->acceptThread = std::thread([impl = d.get()] {
        // A failure escaping a handler must not end the process: the loop runs on.
        for (;;) {
            try {
                impl->acceptContext.run();
                return;
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(impl->mutex);
                impl->warnOnce(impl->resourcesWarned, {Warning::OutOfResources, {}, 0, e.what()});
            } catch (...) {
            }
        }
    });
    d->isRunning = true;
    d->handler.afterBind(d->boundPort);
}

void Server::stop()
{
    if (!d->isRunning)
        return;
    d->stopping = true;
    d->loginGate.close(); // a login waiting for its turn gives up now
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

int Server::connectionCap() const
{
    return d->connectionCap;
}

} // namespace ftp
