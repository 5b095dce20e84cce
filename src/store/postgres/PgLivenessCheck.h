#pragma once
// The shared store's liveness check without waiting for it: "SELECT 1" is sent on the
// connection at one tick of the store's timer and its answer taken at a later one, so
// the thread that owns the store (the window's) never waits a round trip for it. An
// answer that has not come within the check's deadline cuts the connection (its socket
// shut down) like a statement that outlives its own. A statement about to be sent on
// the connection first waits for a check still out (Finish), as libpq takes one at a time.

#include <QString>
#include <chrono>
#include <functional>

struct pg_conn;

namespace store_detail::pg {

class LivenessCheck {
public:
    enum class State {
        None,     // no check is out
        Waiting,  // sent, not answered yet, within its deadline
        Answered, // the server answered
        Failed,   // the connection failed or the deadline passed (error says why)
    };
    using Notified = std::function<void(const QString& channel, const QString& payload)>;

    explicit LivenessCheck(int deadlineMs) : deadline_(deadlineMs) {}

    bool Out() const { return conn_ != nullptr; }
    // Sends the check on conn (none may be out). Failed when it could not be sent.
    State Send(pg_conn* conn, QString& error);
    // Takes the answer when it has come, without waiting; notifications that came with
    // it go to notified.
    State Poll(QString& error, const Notified& notified);
    // Waits for the answer of a check still out, at most until its deadline (None when
    // no check is out).
    State Finish(QString& error, const Notified& notified);
    // Forgets a check out on a connection that is being replaced.
    void Drop() { conn_ = nullptr; }

private:
    State Step(QString& error, const Notified& notified);
    void Done();

    int deadline_;
    pg_conn* conn_ = nullptr;
    bool flushed_ = false;
    bool ok_ = false;
    QString resultError_;
    std::chrono::steady_clock::time_point due_;
};

} // namespace store_detail::pg
