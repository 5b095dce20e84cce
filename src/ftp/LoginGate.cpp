/*
 * Keeps the count of running checks and the closed flag under one mutex, and enter() waits on
 * both, so close() turns waiters away even while a slot is free.
 */
#include "ftp/LoginGate.h"

namespace ftp {

bool LoginGate::enter(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!turn_.wait_until(lock, deadline, [&] { return closed_ || busy_ < slots_; }))
        return false;
    if (closed_)
        return false;
    ++busy_;
    return true;
}

void LoginGate::leave()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
    }
    // One freed slot can admit only one waiter.
    turn_.notify_one();
}

void LoginGate::close()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    turn_.notify_all();
}

void LoginGate::reopen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
}

} // namespace ftp
