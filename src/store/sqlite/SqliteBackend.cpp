#include "store/sqlite/SqliteBackend.h"

#include "common/Error.h"
#include "store/sqlite/SqliteNative.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <sqlite3.h>

#include <array>

namespace store_detail {

SqliteBackend::SqliteBackend(ConnectionTarget target, bool nativeFastPaths)
    : QtSqlBackend(std::move(target)), nativeFastPaths_(nativeFastPaths)
{
}

SqliteBackend::~SqliteBackend()
{
    SqliteBackend::Close();
}

void SqliteBackend::Close()
{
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
    native_ = SqliteNative::Attach(db);
    if (native_) {
        native_->EnsureExtras();
        native_->CheckpointInBackground();
    }
}

bool SqliteBackend::KeysAreIds() const
{
    // With the fast paths a key is SQLite's row key, which is the rID only when rID is
    // the table's integer primary key.
    return !native_ || native_->RidIsRowKey();
}

bool SqliteBackend::SelectAll(size_t tail, Selection& out, int64_t& count, QString& error)
{
    if (!native_)
        return QtSqlBackend::SelectAll(tail, out, count, error);
    if (tail > 0)
        return native_->SelectAllTail(tail, out, count, error);
    const bool ok = native_->SelectAll(out, error);
    count = int64_t(out.keys.size());
    return ok;
}

bool SqliteBackend::SelectWords(const QStringList& words, Selection& out, QString& error)
{
    return native_ ? native_->SelectWords(words, out, error) : QtSqlBackend::SelectWords(words, out, error);
}

bool SqliteBackend::ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows, QString& error)
{
    return native_ ? native_->ReadRows(keys, n, rows, error) : QtSqlBackend::ReadRows(keys, n, rows, error);
}

int64_t SqliteBackend::DataVersion()
{
    return native_ && native_->RidIsRowKey() ? native_->DataVersion() : -1;
}

bool SqliteBackend::RowMatches(int64_t key, const QStringList& words, bool& matches, int64_t& length,
                               QString& error)
{
    return native_ ? native_->RowMatches(key, words, matches, length, error)
                   : QtSqlBackend::RowMatches(key, words, matches, length, error);
}

bool SqliteBackend::CallTotals(const QString& direction, const QString& start, int minimum, const QString& end,
                               QList<QPair<QString, int64_t>>& out, QString& error)
{
    if (native_) {
        bool handled = false;
        if (!native_->CallTotals(direction, start, minimum, end, out, handled, error))
            return false;
        if (handled)
            return true;
    }
    return QtSqlBackend::CallTotals(direction, start, minimum, end, out, error);
}

// SQLite's plain BEGIN takes the write lock only at the first write, and a reader that
// wants to write after another writer committed then fails at once instead of waiting.
void SqliteBackend::BeginWrite(QSqlDatabase& db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        throw KorvelError(q.lastError().text());
}

void SqliteBackend::CommitWrite(QSqlDatabase& db)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("COMMIT")))
        throw KorvelError(q.lastError().text());
}

void SqliteBackend::RollbackWrite(QSqlDatabase& db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

void SqliteBackend::InsertRows(QSqlDatabase& db, int64_t first, const std::vector<TCall>& calls)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        QtSqlBackend::InsertRows(db, first, calls);
        return;
    }
    // Bound straight as UTF-8, which halves the cost of a row next to Qt's conversions
    // (an import enters a hundred thousand rows at a time).
    sqlite3* const raw = *static_cast<sqlite3* const*>(handle.data());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw,
                           "insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, "
                           "rPath, rRemark, rMyNumber) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &st, nullptr)
        != SQLITE_OK)
        throw KorvelError(QString::fromUtf8(sqlite3_errmsg(raw)));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    std::array<QByteArray, 9> texts;
    int64_t id = first;
    for (const TCall& call : calls) {
        texts = {call.Date.toUtf8(),   call.Time.toUtf8(), call.Direction.toUtf8(),
                 call.Caller.toUtf8(), call.Called.toUtf8(), call.Name.toUtf8(),
                 call.Path.toUtf8(),   call.Remark.toUtf8(), call.MyNumber.toUtf8()};
        sqlite3_bind_int64(st, 1, id++);
        for (int c = 0; c < 6; ++c)
            sqlite3_bind_text(st, c + 2, texts[size_t(c)].constData(), int(texts[size_t(c)].size()), SQLITE_STATIC);
        sqlite3_bind_int(st, 8, call.Length);
        for (int c = 6; c < 9; ++c)
            sqlite3_bind_text(st, c + 3, texts[size_t(c)].constData(), int(texts[size_t(c)].size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE)
            throw KorvelError(QString::fromUtf8(sqlite3_errmsg(raw)));
        sqlite3_reset(st);
    }
}

bool SqliteBackend::HasTextIndex() const
{
    return native_ && native_->HasTextIndex();
}

} // namespace store_detail
