/*
 * Matches answers to statements by order alone: the front of sent_ is the one libpq's next results
 * belong to. The first Send puts the connection in pipeline mode and holds it in conn_; Leave
 * gives it back once the queue is empty. Unsent bytes, answers and deadlines are dealt with in
 * Await, so it must be called for as long as anything is in flight.
 */
#include "store/postgres/PgPipeline.h"

#include "common/Error.h"

#include <libpq-fe.h>

#include <algorithm>
#include <poll.h>

namespace store_detail::pg {

namespace {

QString LastError(PGconn* conn)
{
    const QString error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    return error.isEmpty() ? QStringLiteral("The call record store is not connected.") : error;
}

} // namespace

PgPipeline::PgPipeline(std::function<void(const QString& channel, const QString& payload)> onNotification)
    : onNotification_(std::move(onNotification))
{
}

uint64_t PgPipeline::Send(const QSqlDatabase& db, const QString& sql, const QVariantList& values, int deadlineMs)
{
    PGconn* conn = ConnectionOf(db);
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        throw KorvelError(conn ? LastError(conn) : QStringLiteral("The call record store is not connected."));
    if (conn_ && conn != conn_)
        throw KorvelError(QStringLiteral("The call record store's connection changed under statements in flight."));
    if (!conn_) {
        // Entering the mode fails while an earlier command's results are unread, so a liveness
        // check still out has to be settled before the first Send.
        if (PQpipelineStatus(conn) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn) != 1)
            throw KorvelError(LastError(conn));
        // Sends never wait for the socket: what it does not take yet goes out from Await.
        PQsetnonblocking(conn, 1);
        conn_ = conn;
    }
    const ParameterTexts params(values);
    const QByteArray text = sql.toUtf8();
    if (PQsendQueryParams(conn_, text.constData(), int(params.pointers.size()), nullptr, params.pointers.data(),
                          nullptr, nullptr, 0)
            != 1
        || PQpipelineSync(conn_) != 1) {
        // Part of it may sit unsent in libpq's buffer: the connection is cut before it
        // goes out, so the database never runs it; the statements in flight are
        // answered with that failure at the next Await.
        const QString error = LastError(conn_);
        Cut(conn_);
        // With an empty queue Await returns at once and would never let go of the connection, so
        // it is done here.
        if (sent_.empty())
            Leave();
        throw KorvelError(error);
    }
    PQflush(conn_); // a failure shows at the next Await
    Sent s;
    // Counted only after the statement was taken: after serial 4, a failed send and then a good
    // one give 5.
    s.serial = ++serial_;
    s.deadlineMs = deadlineMs;
    s.deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
    sent_.push_back(std::move(s));
    return serial_;
}

std::vector<PgPipeline::Answer> PgPipeline::Await(int wakeFd, int maxWaitMs)
{
    std::vector<Answer> done;
    if (sent_.empty())
        return done;
    // libpq may already hold a whole answer; polling first could wait for bytes that have been
    // read.
    Collect(done); // answers read by an earlier call
    if (done.empty() && PQstatus(conn_) != CONNECTION_OK)
        FailAll(done, LastError(conn_), false);
    if (done.empty()) {
        const int flushed = PQflush(conn_);
        // Rounded up, so 0.4 ms left polls for 1 ms instead of returning just short of the
        // deadline again and again.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(sent_.front().deadline - Clock::now()).count();
        // With 3000 ms left and maxWaitMs 500 the wait is 500; an overdue statement gives 0. The
        // inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires.
        const int wait = int(std::clamp<long long>(left, 0, std::max(maxWaitMs, 0)));
        // POLLOUT is asked for only while bytes are unsent; a socket with room would otherwise end
        // every wait at once.
        pollfd fds[2] = {{PQsocket(conn_), short(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
        // wakeFd only ends the wait. It is not read here, so clearing it is left to the caller.
        const int n = flushed < 0 ? 0 : ::poll(fds, wakeFd >= 0 ? 2 : 1, wait);
        if (flushed < 0 || (n > 0 && fds[0].revents != 0 && PQconsumeInput(conn_) == 0))
            FailAll(done, LastError(conn_), false);
        else
            Collect(done);
    }
    if (conn_)
        TakeNotifications(conn_, onNotification_);
    // Checked after collecting, so an answer that has just come in still counts. With three in
    // flight, the first answered and the second overdue, done holds the first one's result, then
    // the second and third as timed out.
    if (!sent_.empty() && Clock::now() >= sent_.front().deadline) {
        const int deadlineMs = sent_.front().deadlineMs;
        Cut(conn_);
        FailAll(done,
                QStringLiteral("The call record store did not answer within %1 s.").arg(deadlineMs / 1000.0), true);
    }
    if (sent_.empty())
        Leave();
    return done;
}

void PgPipeline::Collect(std::vector<Answer>& done)
{
    // Per statement: its result, the end of its results (null), then its sync point.
    while (!sent_.empty() && PQstatus(conn_) == CONNECTION_OK && !PQisBusy(conn_)) {
        Sent& front = sent_.front();
        PGresult* r = PQgetResult(conn_);
        if (!r) {
            // The first null closes the statement's results; a second one means there is nothing
            // more to read, and going on would spin.
            if (front.ended)
                break; // its sync point has not arrived
            front.ended = true;
            continue;
        }
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            CallResult& result = front.result;
            result.ok = front.answered && result.error.isEmpty();
            if (!result.ok && result.error.isEmpty())
                result.error = QStringLiteral("The statement was not answered.");
            // result refers into the front entry, so it is moved out before pop_front destroys it.
            done.push_back({front.serial, std::move(result)});
            sent_.pop_front();
            continue;
        }
        if (status == PGRES_PIPELINE_ABORTED && front.result.error.isEmpty())
            front.result.error = QStringLiteral("The statement was not run.");
        else
            TakeResult(r, front.result, front.answered);
        PQclear(r);
    }
}

// Each serial still gets an answer, which lets PgCallRounds erase its count for that round.
// timedOut is set for all of them, also those whose own deadline has not passed.
void PgPipeline::FailAll(std::vector<Answer>& done, const QString& error, bool timedOut)
{
    for (Sent& s : sent_) {
        s.result.ok = false;
        s.result.timedOut = timedOut;
        s.result.error = error;
        done.push_back({s.serial, std::move(s.result)});
    }
    sent_.clear();
}

// Called with an empty queue, since libpq refuses to leave pipeline mode while results are
// pending. conn_ is cleared for a failed connection too, so the next Send can take up a new one.
void PgPipeline::Leave()
{
    if (conn_ && PQstatus(conn_) == CONNECTION_OK) {
        PQexitPipelineMode(conn_);
        PQsetnonblocking(conn_, 0);
    }
    conn_ = nullptr;
}

} // namespace store_detail::pg
