#pragma once
// Statements sent one after another on the connection Qt's driver opened, each without
// waiting for the answers of those before (libpq's pipeline mode): over a link of 20 ms
// each way a statement waits one round trip for its answer, not one for every statement
// ahead of it. Each statement is its own transaction (a sync point follows it), the
// database runs them in the order sent and they are answered in that order; one that
// fails fails alone.
//
// Every statement has a deadline from the moment it was sent. When the oldest in flight
// passes its own, the connection is cut (as pg::Call does): that statement and every
// one behind it are answered with that failure at once, and nothing that arrives later
// is taken for an answer. While nothing is in flight the connection is left as it was
// found, for pg::Call and the driver.

#include "store/postgres/PgCall.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

struct pg_conn;

namespace store_detail::pg {

class PgPipeline {
public:
    struct Answer {
        uint64_t serial = 0; // as Send returned it
        CallResult result;   // timedOut: cut at a deadline
    };

    // onNotification gets every notification from another session that arrives meanwhile.
    explicit PgPipeline(std::function<void(const QString& channel, const QString& payload)> onNotification);
    PgPipeline(const PgPipeline&) = delete;
    PgPipeline& operator=(const PgPipeline&) = delete;

    // Sends sql ($1, $2, ... for values) on db's connection, to be answered within
    // deadlineMs; returns its serial (counting up from 1). Throws KorvelError when it
    // cannot be sent: nothing of it reached the database then, and statements in flight
    // stay in flight (a connection that failed answers them at the next Await).
    uint64_t Send(const QSqlDatabase& db, const QString& sql, const QVariantList& values, int deadlineMs);
    size_t InFlight() const { return sent_.size(); }
    // Waits until an answer is complete, wakeFd (when >= 0) can be read, or maxWaitMs
    // has passed (never past the oldest statement's deadline), and returns the answers
    // complete by then, in the order sent. A connection that failed answers every
    // statement in flight with its error.
    std::vector<Answer> Await(int wakeFd, int maxWaitMs);

private:
    using Clock = std::chrono::steady_clock;
    struct Sent {
        uint64_t serial = 0;
        int deadlineMs = 0;
        Clock::time_point deadline;
        CallResult result;
        bool answered = false; // a row set or command result arrived
        bool ended = false;    // its results are over; its sync point comes next
    };

    // Reads what libpq holds into the statements in flight; finished ones go to done.
    void Collect(std::vector<Answer>& done);
    // Every statement in flight is answered with error (the connection is gone).
    void FailAll(std::vector<Answer>& done, const QString& error, bool timedOut);
    // Nothing in flight: back to the connection's ordinary mode.
    void Leave();

    std::function<void(const QString&, const QString&)> onNotification_;
    pg_conn* conn_ = nullptr; // while statements are in flight
    std::deque<Sent> sent_;
    uint64_t serial_ = 0;
};

} // namespace store_detail::pg
