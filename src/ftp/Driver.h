#pragma once
// How a connection's thread waits: every socket operation of a connection is asynchronous
// on the connection's own io_context and is driven to completion by that thread with a
// deadline, so a timeout or a stop (a handler posted to the io_context) ends any wait.

#include "ftp/Asio.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <system_error>

namespace ftp {

using Clock = std::chrono::steady_clock;

// Outcome of one asynchronous operation.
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

// Runs context until op is done. At the deadline, onTimeout() is called to cancel the
// operation and the wait goes on until its handler has run. False when it timed out.
bool Drive(asio::io_context& context, Op& op, Clock::time_point deadline, const std::function<void()>& onTimeout);

inline Clock::time_point After(int seconds)
{
    return Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1);
}

} // namespace ftp
