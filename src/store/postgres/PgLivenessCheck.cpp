/*
 * Runs one "SELECT 1" in libpq's nonblocking mode as a small state machine. Send starts it and
 * Step advances it as far as the input at hand allows; Poll takes a single step, while Finish
 * waits on the socket between steps. A non-null conn_ means a check is out, and Done ends it.
 */
#include "store/postgres/PgLivenessCheck.h"

#include <libpq-fe.h>

#include <poll.h>
#include <sys/socket.h>

namespace store_detail::pg {

namespace {

using Clock = std::chrono::steady_clock;

QString LastError(PGconn* conn, const char* otherwise)
{
    const QString e = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    return e.isEmpty() ? QString::fromLatin1(otherwise) : e;
}

} // namespace

LivenessCheck::State LivenessCheck::Send(pg_conn* conn, QString& error)
{
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        error = conn ? LastError(conn, "The call record store is not connected.")
                     : QStringLiteral("The call record store is not connected.");
        return State::Failed;
    }
    // Keeps the send from waiting on a full socket. Blocking mode has to come back afterwards,
    // since PgCopy on the same connection counts on it.
    PQsetnonblocking(conn, 1);
    if (PQsendQuery(conn, "SELECT 1") != 1) {
        error = LastError(conn, "The liveness check could not be sent.");
        PQsetnonblocking(conn, 0);
        return State::Failed;
    }
    conn_ = conn;
    flushed_ = false;
    ok_ = false;
    resultError_.clear();
    due_ = Clock::now() + std::chrono::milliseconds(deadline_);
    const int f = PQflush(conn);
    if (f < 0) {
        error = LastError(conn, "The liveness check could not be sent.");
        Done();
        return State::Failed;
    }
    // PQflush gives 1 while bytes remain unsent; Step then flushes again and Finish also polls for
    // room to write.
    flushed_ = f == 0;
    return State::Waiting;
}

void LivenessCheck::Done()
{
    if (PQstatus(conn_) == CONNECTION_OK)
        PQsetnonblocking(conn_, 0);
    conn_ = nullptr;
}

LivenessCheck::State LivenessCheck::Step(QString& error, const Notified& notified)
{
    if (!conn_)
        return State::None;
    const auto fail = [&](const QString& why) {
        error = why;
        Done();
        return State::Failed;
    };
    if (!flushed_) {
        const int f = PQflush(conn_);
        if (f < 0)
            return fail(LastError(conn_, "The liveness check could not be sent."));
        flushed_ = f == 0;
    }
    // PQisBusy judges only what has been read already, so without this the answer would never be
    // seen.
    if (PQconsumeInput(conn_) == 0)
        return fail(LastError(conn_, "The call record store's connection failed."));
    // Notifications raised by this very session are dropped, or its own changes would count as
    // made elsewhere.
    const int self = PQbackendPID(conn_);
    while (PGnotify* n = PQnotifies(conn_)) {
        if (n->be_pid != self && notified)
            notified(QString::fromUtf8(n->relname), QString::fromUtf8(n->extra));
        PQfreemem(n);
    }
    // Results are read up to the closing null, because libpq takes no new command before it. If
    // the null is not in yet, ok_ keeps what was learnt for the next step.
    while (!PQisBusy(conn_)) {
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            if (ok_ && resultError_.isEmpty()) {
                Done();
                return State::Answered;
            }
            return fail(resultError_.isEmpty() ? QStringLiteral("The liveness check was not answered.") : resultError_);
        }
        if (PQresultStatus(r) == PGRES_TUPLES_OK)
            ok_ = true;
        else if (resultError_.isEmpty())
            resultError_ = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        PQclear(r);
    }
    // Comes after the reading, so an answer already here counts even when the step is late: with a
    // 2000 ms deadline, one found at 2500 ms still gives Answered.
    if (Clock::now() >= due_) {
        // Nothing that arrives later on this connection is taken for another answer.
        ::shutdown(PQsocket(conn_), SHUT_RDWR);
        // Lets libpq meet the end of the stream, so that its own status can show the connection as
        // gone.
        PQconsumeInput(conn_);
        return fail(QStringLiteral("The call record store did not answer within %1 s.").arg(deadline_ / 1000.0));
    }
    return State::Waiting;
}

LivenessCheck::State LivenessCheck::Poll(QString& error, const Notified& notified)
{
    return Step(error, notified);
}

LivenessCheck::State LivenessCheck::Finish(QString& error, const Notified& notified)
{
    for (;;) {
        const State s = Step(error, notified);
        if (s != State::Waiting)
            return s;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - Clock::now()).count();
        // The wait is held between 0 and 60000 ms: with 90000 left it polls for at most 60000,
        // steps and goes round again, and an overdue check polls for 0 and fails in the next Step.
        pollfd p{PQsocket(conn_), short(POLLIN | (flushed_ ? 0 : POLLOUT)), 0};
        ::poll(&p, 1, int(std::max<long long>(0, std::min<long long>(left, 60000))));
    }
}

} // namespace store_detail::pg
