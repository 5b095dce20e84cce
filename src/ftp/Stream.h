#pragma once
// The byte stream under a control or data connection. Plain TCP or TLS: the session and
// the transfer read and write through this interface and never learn which one it is.

#include "ftp/Asio.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

namespace ftp {

class Stream {
public:
    using Done = std::function<void(std::error_code, size_t)>;

    virtual ~Stream() = default;
    // Starts reading whatever arrives next (at least one byte) into buffer.
    virtual void readSome(asio::mutable_buffer buffer, Done done) = 0;
    // Starts writing the whole buffer.
    virtual void write(asio::const_buffer buffer, Done done) = 0;
    // Ends what this side sends the way the protocol above TCP ends it cleanly, before
    // the connection is closed: TLS answers the peer's close_notify with its own, which
    // clients that check for it wait for before they read the transfer's reply. Plain
    // TCP has nothing to say: done runs at once.
    virtual void closeCleanly(Done done) { done({}, 0); }
    // True once the peer ended its side cleanly (TLS: its close_notify arrived); closing
    // cleanly is then answered, not started.
    virtual bool peerClosedCleanly() const { return false; }
    // The TCP connection underneath: endpoints, options, cancel and close.
    virtual asio::ip::tcp::socket& socket() = 0;
    virtual bool secure() const { return false; }
};

class PlainStream final : public Stream {
public:
    explicit PlainStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    void readSome(asio::mutable_buffer buffer, Done done) override
    {
        socket_.async_read_some(buffer, std::move(done));
    }
    void write(asio::const_buffer buffer, Done done) override { asio::async_write(socket_, buffer, std::move(done)); }
    asio::ip::tcp::socket& socket() override { return socket_; }

private:
    asio::ip::tcp::socket socket_;
};

} // namespace ftp
