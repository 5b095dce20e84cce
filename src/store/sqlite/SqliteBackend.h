#pragma once
// The store on SQLite (records.db): portable Qt SQL for writes, and with the fast paths
// on, loads, searches, row reads and totals straight through the library (see
// SqliteNative) with a trigram text index.

#include "store/QtSqlBackend.h"

#include <memory>

struct sqlite3_stmt;

namespace store_detail {

class SqliteNative;

class SqliteBackend : public QtSqlBackend {
public:
    SqliteBackend(ConnectionTarget target, bool nativeFastPaths);
    ~SqliteBackend() override;

    void Close() override;

    bool KeysAreIds() const override;
    void SelectAll(size_t tail, Selection& out, int64_t& count) override;
    void SelectWords(const QStringList& words, Selection& out) override;
    void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows) override;
    int64_t DataVersion() override;
    RowMatch RowMatches(int64_t key, const QStringList& words) override;
    QList<AgentTotal> CallTotals(const QString& direction, const QString& start, int minimum,
                                 const QString& end) override;
    bool HasTextIndex() const override;
    int64_t TextIndexBacklog() override;
    int64_t CatchUpTextIndex(int64_t maxRows, bool waitForLock) override;

protected:
    void BeginWrite(QSqlDatabase& db) override;
    void CommitWrite(QSqlDatabase& db) override;
    void RollbackWrite(QSqlDatabase& db) override;
    void InsertRows(QSqlDatabase& db, int64_t first, const std::vector<TCall>& calls) override;
    int64_t HighestId(QSqlDatabase& db) override;
    void Tune(QSqlDatabase& db) override;
    void AfterOpen(QSqlDatabase& db) override;

private:
    struct Finalize {
        void operator()(sqlite3_stmt* st) const;
    };
    bool nativeFastPaths_;
    std::unique_ptr<SqliteNative> native_;
    // The insert of a whole group of rows, kept prepared (an import writes a hundred such
    // groups, and reading a statement of a thousand rows costs as much as writing them).
    std::unique_ptr<sqlite3_stmt, Finalize> insertGroup_;
    size_t insertGroupRows_ = 0;
    // The statements of entering one call, kept prepared: each upload runs them once,
    // and reading them again (the insert with its triggers above all) cost more than
    // running them.
    using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;
    Statement begin_, commit_, rollback_, highest_, insertOne_;
    // The statement in slot, prepared from sql on first use; null without a raw handle.
    sqlite3_stmt* Kept(QSqlDatabase& db, Statement& slot, const char* sql);
};

} // namespace store_detail
