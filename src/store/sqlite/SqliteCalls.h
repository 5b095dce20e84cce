#pragma once
// Small helpers for talking to the SQLite library directly, shared by the files of
// this folder: text in and out of statements, a statement finalized at the end of a
// scope, and one read transaction around a run of statements.

#include "common/Error.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <sqlite3.h>

namespace store_detail::sqlite_calls {

// The library's handle under a Qt SQL connection; null when it is not SQLite's.
inline sqlite3* HandleOf(const QSqlDatabase& db)
{
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.data());
}

inline QString ErrorText(sqlite3* db)
{
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// A statement of sql; null with the library's message in error when it does not compile.
inline sqlite3_stmt* Prepare(sqlite3* db, const QByteArray& sql, QString& error)
{
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr) != SQLITE_OK) {
        error = ErrorText(db);
        sqlite3_finalize(st);
        return nullptr;
    }
    return st;
}

// A statement of sql; throws KorvelError with the library's message when it does not
// compile.
inline sqlite3_stmt* PrepareOrThrow(sqlite3* db, const QByteArray& sql)
{
    QString error;
    sqlite3_stmt* st = Prepare(db, sql, error);
    if (!st)
        throw KorvelError(error);
    return st;
}

// Whether the schema holds an object of type ("table", "index", "trigger") called name.
inline bool Exists(sqlite3* db, const char* type, const char* name)
{
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type=?1 AND name=?2", -1, &st, nullptr)
        == SQLITE_OK) {
        sqlite3_bind_text(st, 1, type, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, name, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

inline QString ColumnText(sqlite3_stmt* st, int col)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return p ? QString::fromUtf8(p, sqlite3_column_bytes(st, col)) : QString();
}

inline bool BindText(sqlite3_stmt* st, int index, const QString& s)
{
    const QByteArray u = s.toUtf8();
    return sqlite3_bind_text(st, index, u.constData(), int(u.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Binds the four patterns of every word from parameter first on.
inline void BindPatterns(sqlite3_stmt* st, const QStringList& patterns, int first)
{
    int i = first;
    for (const QString& p : patterns)
        for (int k = 0; k < 4; ++k)
            BindText(st, i++, p);
}

struct Finalizer {
    sqlite3_stmt* st;
    ~Finalizer() { sqlite3_finalize(st); }
};

// One read transaction around a run of statements: they see one state of the file, and
// the library takes its locks once instead of once per statement (which costs more than
// a row lookup itself). Inside a transaction already open it does nothing.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db_(db), own_(sqlite3_get_autocommit(db) != 0)
    {
        if (own_)
            own_ = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ReadTransaction()
    {
        if (own_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* db_;
    bool own_;
};

} // namespace store_detail::sqlite_calls
