#include "store/sqlite/SqliteBackend.h"

#include "common/Error.h"
#include "store/sqlite/SqliteCalls.h"
#include "store/sqlite/SqliteNative.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>

namespace store_detail {

namespace {

using sqlite_calls::HandleOf;

// Rows written by one insert statement (fewer when the library allows fewer values).
constexpr size_t kRowsPerStatement = 1000;

} // namespace

// The flag matters only in AfterOpen, where it decides whether native_ is attached; the prepared
// write statements are used either way.
SqliteBackend::SqliteBackend(ConnectionTarget target, bool nativeFastPaths)
    : QtSqlBackend(std::move(target)), nativeFastPaths_(nativeFastPaths)
{
}

SqliteBackend::~SqliteBackend()
{
    // Closing here finalizes the statements while the connection is still open; by the time the
    // base destructor runs, this class's members are already gone.
    SqliteBackend::Close();
}

void SqliteBackend::Finalize::operator()(sqlite3_stmt* st) const
{
    sqlite3_finalize(st);
}

void SqliteBackend::Close()
{
    insertGroup_.reset();
    // Must go back to zero with the statement: InsertRows compares only this count, so a stale
    // value would make it bind to a null statement after reopening.
    insertGroupRows_ = 0;
    for (Statement* st : {&begin_, &commit_, &rollback_, &highest_, &insertOne_})
        st->reset();
    native_.reset(); // before the connection whose handle it uses
    QtSqlBackend::Close();
}

void SqliteBackend::Tune(QSqlDatabase& db)
{
    SqliteNative::Tune(db);
}

void SqliteBackend::AfterOpen(QSqlDatabase& db)
{
    if (!nativeFastPaths_)
        return;
    // Null when the connection is not open or its handle is not SQLite's; the reads then stay on
    // Qt SQL.
    native_ = SqliteNative::Attach(db);
    if (native_) {
        // Sets up the totals table, its triggers and the text index; without the totals, a tail
        // load has to read every row to sum the durations.
        native_->EnsureExtras();
        // Starts only if the journal is already in WAL mode, which Tune asks for.
        native_->CheckpointInBackground();
    }
}

bool SqliteBackend::KeysAreIds() const
{
    // With the fast paths a key is SQLite's row key, which is the rID only when rID is
    // the table's integer primary key.
    return !native_ || native_->RidIsRowKey();
}

void SqliteBackend::SelectAll(size_t tail, Selection& out, int64_t& count)
{
    if (!native_)
        return QtSqlBackend::SelectAll(tail, out, count);
    if (tail > 0)
        return native_->SelectAllTail(tail, out, count);
    count = 0;
    native_->SelectAll(out);
    count = int64_t(out.keys.size());
}

void SqliteBackend::SelectWords(const QStringList& words, Selection& out)
{
    if (!native_)
        return QtSqlBackend::SelectWords(words, out);
    native_->SelectWords(words, out);
}

void SqliteBackend::ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows)
{
    if (!native_)
        return QtSqlBackend::ReadRows(keys, n, rows);
    native_->ReadRows(keys, n, rows);
}

// The answer -1 means no version is available, which includes a table whose rID is not the row
// key.
int64_t SqliteBackend::DataVersion()
{
    return native_ && native_->RidIsRowKey() ? native_->DataVersion() : -1;
}

RowMatch SqliteBackend::RowMatches(int64_t key, const QStringList& words)
{
    return native_ ? native_->RowMatches(key, words) : QtSqlBackend::RowMatches(key, words);
}

QList<AgentTotal> SqliteBackend::CallTotals(const QString& direction, const QString& start, int minimum,
                                            const QString& end)
{
    if (native_) {
        QList<AgentTotal> out;
        if (native_->CallTotals(direction, start, minimum, end, out))
            return out;
    }
    return QtSqlBackend::CallTotals(direction, start, minimum, end);
}

namespace {

// Runs a statement that returns no rows; throws with the library's message.
void RunKept(sqlite3* raw, sqlite3_stmt* st)
{
    const bool done = sqlite3_step(st) == SQLITE_DONE;
    // Read before the reset, as later library calls may replace the message. The reset comes
    // before the throw so the kept statement can run again.
    const QString error = done ? QString() : QString::fromUtf8(sqlite3_errmsg(raw));
    sqlite3_reset(st);
    if (!done)
        throw KorvelError(error);
}

} // namespace

// A null result tells the caller to take the Qt way, while SQL that does not compile throws. The
// slot keeps ownership, so callers must reset the statement but never finalize it.
sqlite3_stmt* SqliteBackend::Kept(QSqlDatabase& db, Statement& slot, const char* sql)
{
    if (slot)
        return slot.get();
    sqlite3* const raw = HandleOf(db);
    if (!raw)
        return nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(raw, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        const QString error = QString::fromUtf8(sqlite3_errmsg(raw));
        sqlite3_finalize(st);
        throw KorvelError(error);
    }
    slot.reset(st);
    return st;
}

// SQLite's plain BEGIN takes the write lock only at the first write, and a reader that
// wants to write after another writer committed then fails at once instead of waiting.
void SqliteBackend::BeginWrite(QSqlDatabase& db)
{
    if (sqlite3_stmt* st = Kept(db, begin_, "BEGIN IMMEDIATE"))
        return RunKept(HandleOf(db), st);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw KorvelError(q.lastError().text());
}

void SqliteBackend::CommitWrite(QSqlDatabase& db)
{
    if (sqlite3_stmt* st = Kept(db, commit_, "COMMIT"))
        return RunKept(HandleOf(db), st);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("COMMIT")))
        throw KorvelError(q.lastError().text());
}

void SqliteBackend::RollbackWrite(QSqlDatabase& db)
{
    try {
        if (sqlite3_stmt* st = Kept(db, rollback_, "ROLLBACK")) {
            // The result is ignored: SQLite may already have rolled back by itself after an error,
            // and ROLLBACK then fails harmlessly.
            sqlite3_step(st);
            sqlite3_reset(st);
            return;
        }
    } catch (const KorvelError&) {
        // not prepared: the plain way below
    }
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

int64_t SqliteBackend::HighestId(QSqlDatabase& db)
{
    sqlite3_stmt* st = Kept(db, highest_, "SELECT max(rID) FROM records");
    if (!st)
        return QtSqlBackend::HighestId(db);
    int64_t highest = 1; // an empty table: the first row is numbered 2
    // An aggregate without GROUP BY yields one row even for an empty table, holding NULL, so any
    // other result is a failure.
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        highest = sqlite3_column_int64(st, 0);
    const QString error = rc == SQLITE_ROW ? QString() : QString::fromUtf8(sqlite3_errmsg(HandleOf(db)));
    sqlite3_reset(st);
    if (rc != SQLITE_ROW)
        throw KorvelError(error);
    return highest;
}

void SqliteBackend::InsertRows(QSqlDatabase& db, int64_t first, const std::vector<TCall>& calls)
{
    sqlite3* const raw = HandleOf(db);
    if (!raw) {
        QtSqlBackend::InsertRows(db, first, calls);
        return;
    }
    // Many rows go in one statement. Every statement that writes through the text
    // index's trigger opens a savepoint, and the index writes out what it holds at each
    // one: row by row that was two thirds of an import's insert. Values are bound
    // straight as UTF-8, which halves a row's cost next to Qt's conversions.
    constexpr int kColumns = 11;
    // Passing -1 reads the limit without changing it. A limit of 999 values gives 999 / 11 = 90
    // rows per statement.
    const size_t limit = size_t(std::max(1, sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1) / kColumns));
    const size_t perStatement = std::min({calls.size(), limit, kRowsPerStatement});
    auto prepare = [&](size_t rows, unsigned flags) {
        QByteArray sql = "insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, "
                         "rPath, rRemark, rMyNumber) values ";
        for (size_t r = 0; r < rows; ++r)
            sql += r == 0 ? "(?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?)";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(raw, sql.constData(), int(sql.size()), flags, &st, nullptr)
            != SQLITE_OK) {
            sqlite3_finalize(st);
            throw KorvelError(QString::fromUtf8(sqlite3_errmsg(raw)));
        }
        return std::unique_ptr<sqlite3_stmt, Finalize>(st);
    };
    std::vector<QByteArray> texts; // the UTF-8 of one statement's rows, bound without copying
    int64_t id = first;
    // With 1000 rows per statement, 2500 calls run as 1000, 1000 and 500: the first two share
    // insertGroup_ and the rest gets a statement of its own. An empty list never enters the loop,
    // so a step of 0 does no harm.
    for (size_t i = 0; i < calls.size(); i += perStatement) {
        const size_t rows = std::min(perStatement, calls.size() - i);
        std::unique_ptr<sqlite3_stmt, Finalize> once;
        sqlite3_stmt* st = nullptr;
        if (rows > 1 && rows == perStatement) {
            if (insertGroupRows_ != rows) {
                insertGroup_ = prepare(rows, SQLITE_PREPARE_PERSISTENT);
                insertGroupRows_ = rows;
            }
            st = insertGroup_.get();
        } else if (rows == 1) {
            if (!insertOne_)
                insertOne_ = prepare(1, SQLITE_PREPARE_PERSISTENT);
            st = insertOne_.get();
        } else {
            // A shorter last group is prepared for this one use, leaving the kept full-size
            // statement in place.
            once = prepare(rows, 0);
            st = once.get();
        }
        texts.clear();
        // Nine texts per row, six before the length and three after it. They must outlive the
        // step, because SQLITE_STATIC makes SQLite read these bytes in place.
        texts.reserve(rows * 9);
        // Parameters count from 1 straight through all rows, so the second row's rID is number 12;
        // the binds must follow the column order of the insert.
        int p = 1;
        for (size_t r = i; r < i + rows; ++r) {
            const TCall& call = calls[r];
            sqlite3_bind_int64(st, p++, id++);
            for (const QString* s : {&call.Date, &call.Time, &call.Direction, &call.Caller, &call.Called, &call.Name}) {
                texts.push_back(s->toUtf8());
                sqlite3_bind_text(st, p++, texts.back().constData(), int(texts.back().size()), SQLITE_STATIC);
            }
            sqlite3_bind_int(st, p++, call.Length);
            for (const QString* s : {&call.Path, &call.Remark, &call.MyNumber}) {
                texts.push_back(s->toUtf8());
                sqlite3_bind_text(st, p++, texts.back().constData(), int(texts.back().size()), SQLITE_STATIC);
            }
        }
        const bool done = sqlite3_step(st) == SQLITE_DONE;
        const QString error = done ? QString() : QString::fromUtf8(sqlite3_errmsg(raw));
        sqlite3_reset(st);
        // A reset keeps the bindings, so a kept statement would otherwise go on pointing at bytes
        // freed with texts.
        sqlite3_clear_bindings(st); // the texts bound go now
        if (!done)
            throw KorvelError(error);
    }
}

bool SqliteBackend::HasTextIndex() const
{
    return native_ && native_->HasTextIndex();
}

int64_t SqliteBackend::TextIndexBacklog()
{
    return native_ ? native_->TextBacklog() : 0;
}

int64_t SqliteBackend::CatchUpTextIndex(int64_t maxRows, bool waitForLock)
{
    return native_ ? native_->CatchUpText(maxRows, waitForLock) : 0;
}

} // namespace store_detail
