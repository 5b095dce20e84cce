#pragma once
// One statement on the shared store's connection, in one round trip and with a deadline.
//
// Qt's driver prepares a statement with bound values on the server (PREPARE, EXECUTE,
// DEALLOCATE: three round trips) and waits for an answer as long as the operating system
// keeps the connection, which over a link that went silent is many minutes. A call here
// sends the statement and its values together (the extended protocol's unnamed
// statement) on the connection the driver opened, and waits at most its deadline: past
// it the connection is cut (its socket shut down), so the caller can answer at once, and
// nothing that arrives later on it is taken for the answer of another statement. The
// driver then finds the connection gone and the backend reconnects.

#include <QSqlDatabase>
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

struct pg_conn;
struct pg_result;

namespace store_detail::pg {

// Statement deadlines, in milliseconds. A write or a look-up an upload waits for answers
// well within a seat's patience; the database ends its own lock waits before it.
constexpr int kShortDeadlineMs = 6000;
// Loads and searches of the list, statistics.
constexpr int kReadDeadlineMs = 20000;
// The liveness check.
constexpr int kCheckDeadlineMs = 3000;

struct CallResult {
    bool ok = false;
    bool timedOut = false; // the deadline passed: the connection is cut
    QString error;
    int rows = 0;
    int columns = 0;
    std::vector<QString> cells; // row by row
    std::vector<bool> nulls;

    const QString& Text(int row, int column) const { return cells[size_t(row) * size_t(columns) + size_t(column)]; }
    bool IsNull(int row, int column) const { return nulls[size_t(row) * size_t(columns) + size_t(column)]; }
    qlonglong Int(int row, int column) const { return Text(row, column).toLongLong(); }
};

// Runs sql ($1, $2, ... for the values; a null QVariant is NULL, anything else is sent as
// its text) on db's connection and waits at most deadlineMs for the whole answer.
// onNotification (may be empty) gets the channel and payload of every notification from
// another session that arrived meanwhile.
CallResult Call(const QSqlDatabase& db, const QString& sql, const QVariantList& values, int deadlineMs,
                const std::function<void(const QString& channel, const QString& payload)>& onNotification = {});

// The libpq connection (PGconn) of db's QPSQL driver; null when db is not open.
pg_conn* ConnectionOf(const QSqlDatabase& db);

// The parts of Call, for statements sent in other ways (PgPipeline).
// The values as libpq takes them: text, or a null pointer for NULL.
struct ParameterTexts {
    explicit ParameterTexts(const QVariantList& values);
    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
};
// Takes one result of a statement into out: the rows of the first row set (answered is
// set), or the error of a failed one.
void TakeResult(pg_result* r, CallResult& out, bool& answered);
// Hands the channel and payload of every notification from another session that has
// arrived to onNotification (may be empty).
void TakeNotifications(pg_conn* conn,
                       const std::function<void(const QString& channel, const QString& payload)>& onNotification);
// Cuts the connection (its socket shut down): nothing that arrives on it later is taken
// for an answer, and libpq notes that it is gone.
void Cut(pg_conn* conn);

// Whether v goes to the database as NULL (an invalid value, or a null text, as Qt's
// drivers send them).
bool IsNullValue(const QVariant& v);

// A text array literal for a parameter ({"a","b",NULL}), every element quoted.
QString ArrayLiteral(const QStringList& items, const std::vector<bool>& nulls = {});
// An integer array literal ({1,2,3}).
QString ArrayLiteral(const std::vector<int64_t>& items);

} // namespace store_detail::pg
