/*
 * Failed logins are counted per address in one map guarded by mutex_. recordFailure opens an entry
 * at an address's first failure and turns a full count into a lockout, which locked only looks up.
 * Entries leave the map only through makeRoom, when a new address meets a full table.
 */
#include "ftp/AddressBudget.h"

namespace ftp {

AddressBudget::AddressBudget(int limit, std::chrono::seconds window, std::chrono::seconds lockout, size_t capacity)
    : limit_(limit), window_(window), lockout_(lockout), capacity_(capacity > 0 ? capacity : 1)
{
}

bool AddressBudget::expired(const Entry& e, Clock::time_point now) const
{
    // A lockout moves windowStart to its own end, so such an entry expires one whole window after
    // the lockout is over.
    return now >= e.lockedUntil && now - e.windowStart >= window_;
}

bool AddressBudget::locked(const std::string& address, Clock::time_point now)
{
    if (limit_ <= 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.lockedUntil;
}

bool AddressBudget::recordFailure(const std::string& address, Clock::time_point now)
{
    if (limit_ <= 0)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        if (entries_.size() >= capacity_)
            makeRoom(now);
        it = entries_.emplace(address, Entry{now, 0, {}}).first;
    }
    Entry& e = it->second;
    if (now < e.lockedUntil)
        return false; // already locked: told once
    // The window is fixed, not sliding: with 60 seconds, failures at 0 and 59 count together,
    // while one at 60 opens a new window.
    if (now - e.windowStart >= window_) {
        e.windowStart = now;
        e.failures = 0;
    }
    // With a limit of 3, two failures return here and the third locks the address.
    if (++e.failures < limit_)
        return false;
    e.lockedUntil = now + lockout_;
    // The budget starts afresh once the lockout is over.
    e.windowStart = e.lockedUntil;
    e.failures = 0;
    return true;
}

size_t AddressBudget::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void AddressBudget::makeRoom(Clock::time_point now)
{
    for (auto it = entries_.begin(); it != entries_.end();)
        it = expired(it->second, now) ? entries_.erase(it) : std::next(it);
    if (entries_.size() < capacity_)
        return;
    // Still full: drop the unlocked entry whose window began first; only when every
    // entry is locked, the one whose lockout ends first.
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const bool lockedNow = now < it->second.lockedUntil;
        if (victim == entries_.end()) {
            victim = it;
            continue;
        }
        const bool victimLocked = now < victim->second.lockedUntil;
        if (lockedNow != victimLocked) {
            if (!lockedNow)
                victim = it;
            continue;
        }
        // Both entries are in the same lock state here, so the two times compared are of the same
        // kind.
        const auto key = lockedNow ? it->second.lockedUntil : it->second.windowStart;
        const auto best = victimLocked ? victim->second.lockedUntil : victim->second.windowStart;
        if (key < best)
            victim = it;
    }
    if (victim != entries_.end())
        entries_.erase(victim);
}

} // namespace ftp
