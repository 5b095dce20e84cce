#pragma once
// Small helpers for talking to the SQLite library directly, shared by the files of
// this folder: text in and out of statements, a statement finalized at the end of a
// scope, and one read transaction around a run of statements.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sqlite3.h>

namespace store_detail::sqlite_calls {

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
