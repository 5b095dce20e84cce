#pragma once
// Lets at most `slots` password checks run at once across all connections: a check is
// costly on purpose, so unauthenticated clients must not be able to run many in parallel.
// The others wait for a free slot, each until its own deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ftp {

class LoginGate {
public:
    explicit LoginGate(int slots) : slots_(slots > 0 ? slots : 1) {}

    // Waits for a free slot until deadline. False when the deadline passed or the gate
    // was closed first.
    bool enter(std::chrono::steady_clock::time_point deadline);
    void leave();
    // Wakes every waiter with a refusal, and refuses every later enter(); reopen() undoes it.
    void close();
    void reopen();

private:
    const int slots_;
    std::mutex mutex_;
    std::condition_variable turn_;
    int busy_ = 0;
    bool closed_ = false;
};

// Holds a slot of a gate for one scope.
class LoginTurn {
public:
    LoginTurn(LoginGate& gate, std::chrono::steady_clock::time_point deadline)
        : gate_(gate), entered_(gate.enter(deadline))
    {
    }
    ~LoginTurn()
    {
        if (entered_)
            gate_.leave();
    }
    LoginTurn(const LoginTurn&) = delete;
    LoginTurn& operator=(const LoginTurn&) = delete;
    explicit operator bool() const { return entered_; }

private:
    LoginGate& gate_;
    bool entered_;
};

} // namespace ftp
