#pragma once
// Everything in the store that only SQLite understands lives here: pragmas, the kept
// totals, the trigram text index (SqliteTextIndex), and the loops that talk to the library
// directly (through the handle the Qt driver exposes) where Qt SQL's per-row cost
// would be too high at a million rows. The rest of the store is portable Qt SQL.

#include "store/AgentTotal.h"
#include "store/StoreBackend.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QList>
#include <QPair>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace store_detail {

class SqliteTextIndex;

class SqliteNative {
public:
    // Null when db is not an open SQLite connection.
    static std::unique_ptr<SqliteNative> Attach(const QSqlDatabase& db);
    ~SqliteNative();
    SqliteNative(const SqliteNative&) = delete;
    SqliteNative& operator=(const SqliteNative&) = delete;

    // See RecordStore::ReservePageMemory: room for one connection's page cache in
    // pages of pageSize bytes.
    static bool ReservePageMemory(int pageSize);

    // Journal, cache and wait settings of the connection.
    static void Tune(QSqlDatabase& db);
    // Creates what the fast paths need when it is missing: the kept totals, and the text
    // index with its triggers when rID is the row key (its tail indexed). Failures
    // leave the feature off.
    void EnsureExtras();
    // Moves WAL checkpoints off this connection: committing no longer copies the log
    // back into the file (and syncs it) every thousand pages; a thread of its own with
    // a second connection does that instead, without holding up writers. Nothing
    // happens when the file is not in WAL mode or has no name (in memory).
    void CheckpointInBackground();

    bool RidIsRowKey() const { return ridIsRowid_; }
    bool HasTextIndex() const { return text_ != nullptr; }
    // See SqliteTextIndex::CatchUp and Backlog; without a text index nothing waits.
    int64_t CatchUpText(int64_t maxRows, bool waitForLock);
    int64_t TextBacklog();

    // Changes whenever another connection has committed to the file.
    int64_t DataVersion();

    // The reads below throw KorvelError with the library's message.
    // All rows, ordered by rID.
    void SelectAll(Selection& out);
    // All rows, but only the keys of the last `tail` of them (out.keys), with the exact
    // number of rows (count), total and last rID. The rest comes from SelectAll later,
    // when a row before the tail is wanted: the list starts at its end.
    void SelectAllTail(size_t tail, Selection& out, int64_t& count);
    // Per rMyNumber the sum of rLength and the count (see RecordStore::QueryAgentTotals).
    // False when a value needs the database's own arithmetic (out is then no answer).
    bool CallTotals(const QString& direction, const QString& start, int minimum, const QString& end,
                    QList<AgentTotal>& out);
    // Rows matching any of words (LIKE %word% on the four text columns).
    void SelectWords(const QStringList& words, Selection& out);
    // Whether the row of key matches any of words, and its rLength.
    RowMatch RowMatches(int64_t key, const QStringList& words);
    // Reads the rows of keys (in order) into rows; a missing row stays !present.
    void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows);

private:
    explicit SqliteNative(sqlite3* db);
    // A statement of sql; throws with the library's message when it does not compile.
    sqlite3_stmt* Prepare(const QByteArray& sql);
    void Scan(sqlite3_stmt* st, const QStringList& patterns, int firstPattern, Selection& out);
    QString Error() const;

    class Checkpointer;
    static int OnWalCommit(void* self, sqlite3* db, const char* schema, int pages);

    sqlite3* db_;
    std::unique_ptr<Checkpointer> checkpointer_;
    std::unique_ptr<SqliteTextIndex> text_;
    bool ridIsRowid_ = false;
    bool hasIdIndex_ = false;
    bool hasTotals_ = false;
    sqlite3_stmt* dataVersion_ = nullptr;
    sqlite3_stmt* rowByKey_ = nullptr;
    sqlite3_stmt* rowRange_ = nullptr;
    sqlite3_stmt* rowMatches_ = nullptr;
    qsizetype rowMatchesWords_ = -1;
};

} // namespace store_detail
