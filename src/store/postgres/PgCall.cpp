/*
 * Runs one statement over libpq on a connection that Qt's driver opened and still owns. Call
 * borrows that connection through ConnectionOf, turns the values into ParameterTexts, sends, then
 * gathers each result through TakeResult until libpq reports the end. Sending and receiving share
 * one absolute deadline, which WaitFor checks before it polls the socket; when it passes, Cut ends
 * the connection. Failures come back in CallResult and are not thrown, and notifications read
 * along the way are handed out last.
 */
#include "store/postgres/PgCall.h"

#include <QSqlDriver>

#include <libpq-fe.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace store_detail::pg {

namespace {

using Clock = std::chrono::steady_clock;

QString LastError(PGconn* conn)
{
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// Waits until the socket is ready for events or the deadline passes; false then.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Milliseconds are truncated, so less than one left counts as passed. One poll lasts a
        // minute at most: with 90000 ms left it polls for 60000, then goes round again for the
        // rest. An interrupted poll (EINTR) also comes back here, and the wait shrinks because the
        // deadline is absolute.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 1000 * 60)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // let libpq find out what is wrong with the socket
    }
}

// One array element in double quotes, with quotes and backslashes escaped: a"b becomes "a\"b".
// Inside the quotes a comma, a brace or the word NULL is plain text to the array parser.
QString Quoted(const QString& s)
{
    QString out;
    out.reserve(s.size() + 2);
    out += u'"';
    for (const QChar c : s) {
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    out += u'"';
    return out;
}

} // namespace

PGconn* ConnectionOf(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.isOpen() || !db.driver())
        return nullptr;
    // The QPSQL driver hands out its libpq connection (PGconn, that is struct pg_conn).
    const QVariant handle = db.driver()->handle();
    // The type name is checked before the cast below, which would otherwise read an unrelated
    // handle as a PGconn pointer. constData() points at the stored pointer, hence the extra
    // dereference. The connection stays the driver's: callers must not finish it.
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

bool IsNullValue(const QVariant& v)
{
    // A variant holding a null QString need not report itself null, so the text is asked too. An
    // empty but non-null text is not NULL and goes out as an empty text.
    return v.isNull() || (v.typeId() == QMetaType::QString && v.toString().isNull());
}

void TakeNotifications(PGconn* conn, const std::function<void(const QString&, const QString&)>& onNotification)
{
    // A session that listens on a channel also receives its own notifications; the backend's
    // process id tells those apart, and they are freed without being passed on.
    const int self = PQbackendPID(conn);
    while (PGnotify* n = PQnotifies(conn)) {
        if (n->be_pid != self && onNotification)
            onNotification(QString::fromUtf8(n->relname), QString::fromUtf8(n->extra));
        PQfreemem(n);
    }
}

ParameterTexts::ParameterTexts(const QVariantList& values)
{
    // Both lists keep one entry per value, so $1 is index 0 in each; a NULL takes an empty
    // placeholder in texts. The pointers refer to the bytes held in texts, so this object must
    // outlive the send call that reads them.
    texts.reserve(size_t(values.size()));
    pointers.reserve(size_t(values.size()));
    for (const QVariant& v : values) {
        if (IsNullValue(v)) {
            texts.emplace_back();
            pointers.push_back(nullptr);
        } else {
            texts.push_back(v.toString().toUtf8());
            pointers.push_back(texts.back().constData());
        }
    }
}

void TakeResult(pg_result* r, CallResult& out, bool& answered)
{
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        // Only the first successful result counts, and a command without rows counts as one: row
        // sets after it are dropped. An error already taken also keeps later rows out.
        if (!answered && out.error.isEmpty() && status == PGRES_TUPLES_OK) {
            out.rows = PQntuples(r);
            out.columns = PQnfields(r);
            const size_t n = size_t(out.rows) * size_t(out.columns);
            out.cells.resize(n);
            out.nulls.resize(n);
            for (int row = 0; row < out.rows; ++row) {
                for (int c = 0; c < out.columns; ++c) {
                    // Cells lie row by row: with 3 columns, row 1, column 2 is at 1 * 3 + 2 = 5. A
                    // NULL leaves its cell an empty text, so only nulls tells the two apart.
                    const size_t at = size_t(row) * size_t(out.columns) + size_t(c);
                    out.nulls[at] = PQgetisnull(r, row, c) != 0;
                    if (!out.nulls[at])
                        out.cells[at] = QString::fromUtf8(PQgetvalue(r, row, c), PQgetlength(r, row, c));
                }
            }
        }
        answered = true;
    } else if (out.error.isEmpty()) {
        // The first error is kept. When the result carries no message, the name of its status
        // stands in, so a failed result never leaves error empty.
        out.error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        if (out.error.isEmpty())
            out.error = QString::fromUtf8(PQresStatus(status));
    }
}

void Cut(pg_conn* conn)
{
    ::shutdown(PQsocket(conn), SHUT_RDWR);
    PQconsumeInput(conn); // libpq notes that the connection is gone
}

CallResult Call(const QSqlDatabase& db, const QString& sql, const QVariantList& values, int deadlineMs,
                const std::function<void(const QString& channel, const QString& payload)>& onNotification)
{
    CallResult out;
    PGconn* conn = ConnectionOf(db);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        out.error = conn ? LastError(conn) : QStringLiteral("The call record store is not connected.");
        if (out.error.isEmpty())
            out.error = QStringLiteral("The call record store is not connected.");
        return out;
    }
    // Fixed once, before sending, so a slow send leaves less time for the answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);

    const ParameterTexts params(values);
    const QByteArray text = sql.toUtf8();
    const int fd = PQsocket(conn);

    // The connection is switched to non-blocking sending for this call only: a send that
    // cannot go out is waited for with the same deadline as the answer.
    PQsetnonblocking(conn, 1);
    const auto cut = [&] {
        out.timedOut = true;
        out.error = QStringLiteral("The call record store did not answer within %1 s.").arg(deadlineMs / 1000.0);
        Cut(conn);
    };
    // No parameter types are given, so the server infers them from the statement; values and
    // results both travel as text, which TakeResult relies on.
    bool sent = PQsendQueryParams(conn, text.constData(), int(params.pointers.size()), nullptr,
                                  params.pointers.data(), nullptr, nullptr, 0)
                == 1;
    if (!sent)
        out.error = LastError(conn);
    while (sent) {
        const int flushed = PQflush(conn);
        if (flushed == 0)
            break;
        if (flushed < 0) {
            out.error = LastError(conn);
            sent = false;
            break;
        }
        // Waits for reading as well as writing: the server may be blocked sending to us and take
        // no more until its data is consumed below. Waiting for writing alone could then stall
        // until the deadline.
        if (!WaitFor(fd, POLLIN | POLLOUT, deadline)) {
            cut();
            sent = false;
            break;
        }
        if (PQconsumeInput(conn) == 0) {
            out.error = LastError(conn);
            sent = false;
        }
    }
    // Every result of the statement, until libpq says it is over.
    bool answered = false;
    while (sent) {
        // PQgetResult blocks without limit while libpq is busy, so it is called only once a whole
        // result has been read in.
        while (PQisBusy(conn)) {
            if (!WaitFor(fd, POLLIN, deadline)) {
                cut();
                sent = false;
                break;
            }
            if (PQconsumeInput(conn) == 0) {
                out.error = LastError(conn);
                sent = false;
                break;
            }
        }
        if (!sent)
            break;
        // Null marks the end of the statement. Reading on until then, even after an error result,
        // leaves the connection ready for the next statement.
        PGresult* r = PQgetResult(conn);
        if (!r)
            break;
        TakeResult(r, out, answered);
        PQclear(r);
    }
    // The driver's own statements expect blocking sends; a connection that is gone is left as it
    // is.
    if (PQstatus(conn) == CONNECTION_OK)
        PQsetnonblocking(conn, 0);
    TakeNotifications(conn, onNotification);
    // Rows may already be filled when a later result fails, so callers must look at ok before
    // using them.
    out.ok = sent && answered && out.error.isEmpty();
    if (!out.ok && out.error.isEmpty())
        out.error = LastError(conn);
    if (!out.ok && out.error.isEmpty())
        out.error = QStringLiteral("The statement was not answered.");
    return out;
}

QString ArrayLiteral(const QStringList& items, const std::vector<bool>& nulls)
{
    QString out = QStringLiteral("{");
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i)
            out += u',';
        // nulls may be shorter than items, or empty: elements beyond its end are not NULL. The
        // bare word NULL is the null element, while an item whose text is NULL comes out quoted
        // and stays text. No items give {}.
        if (size_t(i) < nulls.size() && nulls[size_t(i)])
            out += QStringLiteral("NULL");
        else
            out += Quoted(items[i]);
    }
    return out + u'}';
}

QString ArrayLiteral(const std::vector<int64_t>& items)
{
    QString out = QStringLiteral("{");
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += u',';
        out += QString::number(items[i]);
    }
    return out + u'}';
}

} // namespace store_detail::pg
