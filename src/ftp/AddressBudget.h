#pragma once
// Failed logins per client address: an address that fails `limit` logins within `window`
// is locked out for `lockout`; while locked, its connections and logins are refused
// without checking any password. Each address is on its own: another address's failures
// or successes change nothing for it. The table is bounded: entries whose window and
// lockout are over are dropped, and when it is full the oldest unlocked entry makes room.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ftp {

class AddressBudget {
public:
    using Clock = std::chrono::steady_clock;

    // limit <= 0: no budget, nothing is ever locked.
    AddressBudget(int limit, std::chrono::seconds window, std::chrono::seconds lockout, size_t capacity = 10000);

    // True while the address is locked out.
    bool locked(const std::string& address, Clock::time_point now = Clock::now());
    // Counts one failed login; true when this failure locks the address (once per lockout).
    bool recordFailure(const std::string& address, Clock::time_point now = Clock::now());
    size_t size() const;

private:
    struct Entry {
        Clock::time_point windowStart;
        int failures = 0;
        Clock::time_point lockedUntil; // epoch: not locked
    };
    bool expired(const Entry& e, Clock::time_point now) const;
    void makeRoom(Clock::time_point now);

    const int limit_;
    const std::chrono::seconds window_;
    const std::chrono::seconds lockout_;
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

} // namespace ftp
