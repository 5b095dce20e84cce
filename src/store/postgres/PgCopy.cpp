#include "store/postgres/PgCopy.h"

#include "common/Error.h"
#include "store/postgres/PgCall.h"

#include <libpq-fe.h>

#include <algorithm>

namespace store_detail::pg {

namespace {

// The buffer is handed to libpq once it holds this much: large enough that the calls
// cost nothing beside the bytes, small enough to keep the socket busy from the start.
constexpr qsizetype kSendBytes = 256 * 1024;

QString ConnectionError(PGconn* conn)
{
    const QString error = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    return error.isEmpty() ? QStringLiteral("The copy into the call record store failed.") : error;
}

// One value in COPY's text format: the backslash and the characters that end a value
// or a row are escaped.
void AppendValue(QByteArray& out, const QVariant& v)
{
    if (IsNullValue(v)) {
        out += "\\N";
        return;
    }
    const QByteArray text = v.toString().toUtf8();
    const bool plain = std::none_of(text.begin(), text.end(),
                                    [](char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; });
    if (plain) {
        out += text;
        return;
    }
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

} // namespace

PgCopy::PgCopy(const QSqlDatabase& db, const QString& table, const QStringList& columns)
    : conn_(ConnectionOf(db)), columns_(int(columns.size()))
{
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
        throw KorvelError(QStringLiteral("The call record store is not connected."));
    // The names are our own table's and columns' (folded to lower case as in every
    // statement of ours).
    const QByteArray sql =
        QStringLiteral("COPY %1 (%2) FROM STDIN").arg(table, columns.join(QStringLiteral(", "))).toUtf8();
    PGresult* r = PQexec(conn_, sql.constData());
    const bool started = PQresultStatus(r) == PGRES_COPY_IN;
    const QString error = started ? QString() : QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
    PQclear(r);
    if (!started) {
        // Whatever else the statement left (nothing for a refused COPY) is read off.
        while (PGresult* rest = PQgetResult(conn_))
            PQclear(rest);
        throw KorvelError(error.isEmpty() ? ConnectionError(conn_) : error);
    }
    open_ = true;
    buffer_.reserve(kSendBytes + 4096);
}

PgCopy::~PgCopy()
{
    if (!open_)
        return;
    PQputCopyEnd(conn_, "the copy was given up");
    Outcome(nullptr);
}

void PgCopy::Add(const QVariantList& values)
{
    if (!open_)
        throw KorvelError(QStringLiteral("The copy into the call record store is over."));
    for (int c = 0; c < columns_; ++c) {
        if (c)
            buffer_ += '\t';
        AppendValue(buffer_, c < values.size() ? values[c] : QVariant());
    }
    buffer_ += '\n';
    if (buffer_.size() >= kSendBytes)
        Send();
}

void PgCopy::Send()
{
    if (buffer_.isEmpty())
        return;
    // Blocking mode: libpq queues the data and waits only while the socket takes no
    // more. A database that gave up on the copy (an error) makes this fail.
    if (PQputCopyData(conn_, buffer_.constData(), int(buffer_.size())) != 1) {
        open_ = false;
        const QString error = Outcome(nullptr);
        throw KorvelError(error.isEmpty() ? ConnectionError(conn_) : error);
    }
    buffer_.clear();
}

int64_t PgCopy::Finish()
{
    Send();
    open_ = false;
    if (PQputCopyEnd(conn_, nullptr) != 1) {
        const QString error = Outcome(nullptr);
        throw KorvelError(error.isEmpty() ? ConnectionError(conn_) : error);
    }
    int64_t rows = 0;
    const QString error = Outcome(&rows);
    if (!error.isEmpty())
        throw KorvelError(error);
    return rows;
}

QString PgCopy::Outcome(int64_t* rows)
{
    QString error;
    bool done = false;
    while (PGresult* r = PQgetResult(conn_)) {
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_COMMAND_OK) {
            done = true;
            if (rows)
                *rows = QByteArray(PQcmdTuples(r)).toLongLong();
        } else if (status == PGRES_COPY_IN) {
            // Still copying (the data could not be sent): end it so the connection is
            // free for the rollback.
            PQputCopyEnd(conn_, "the copy could not be sent");
        } else if (error.isEmpty()) {
            error = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
        }
        PQclear(r);
        if (PQstatus(conn_) != CONNECTION_OK)
            break;
    }
    if (error.isEmpty() && !done)
        error = ConnectionError(conn_);
    return error;
}

} // namespace store_detail::pg
