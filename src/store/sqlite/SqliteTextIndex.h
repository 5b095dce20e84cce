#pragma once
// The trigram text index of records.db (records_text, contentless FTS5) and how
// searches use it.
//
// Indexing one row in a transaction of its own costs several times the insert itself
// (the index writes a new segment per transaction), while many rows in one transaction
// cost little each. So the index is kept up to a mark: records_text_mark holds one
// number, upto, and the index holds exactly the rows whose rowid is at most upto,
// with their current text. Rows above it (the tail) are not indexed yet; a catch-up
// indexes them, a bounded batch per write transaction, and moves the mark. Triggers
// keep the index exact whoever writes the table (this program, an import, a shell):
// a row written at or below the mark is indexed at once, a row above it is left for
// the catch-up. A search takes the index's answer for the rows up to the mark and
// reads the tail itself, both in one read transaction, so it finds every row
// whether or not it has been indexed yet.

#include "store/StoreBackend.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace store_detail {

class SqliteTextIndex {
public:
    explicit SqliteTextIndex(sqlite3* db);
    ~SqliteTextIndex();
    SqliteTextIndex(const SqliteTextIndex&) = delete;
    SqliteTextIndex& operator=(const SqliteTextIndex&) = delete;

    // Makes the index ready: builds it from every row when it is missing or not whole,
    // gives an index kept by triggers without a mark (every row indexed) its mark, and
    // catches up with the tail. Only for a table whose rowid is its rID. Returns whether
    // searches can use the index; without it they read the table.
    bool Open();
    bool Usable() const { return usable_; }

    // Indexes at most maxRows rows of the tail in one write transaction and moves the
    // mark past them; returns an upper bound of the rows still unindexed. With
    // waitForLock false a store another connection is writing is not waited for (an
    // error). Throws KorvelError with the library's message: nothing changed then,
    // searches read the tail.
    int64_t CatchUp(int64_t maxRows, bool waitForLock);
    // An upper bound of the rows in the tail (the highest rowid less the mark), 0 when
    // none or without an index. Cheap: two index lookups.
    int64_t Backlog();

    // Rows matching any of words (patterns: their LIKE patterns; condition: the LIKE
    // condition over the four columns taking them from parameter 2 on), in key order.
    // False: the index cannot answer these words well (too many candidates, or a short
    // word it cannot look up), the caller reads the table. Runs inside the caller's read
    // transaction. Throws KorvelError with the library's message.
    bool Select(const QStringList& words, const QStringList& patterns, const QByteArray& condition,
                bool idIndex, Selection& out);

    // The text the index holds for a row, as an SQL expression over the row's columns
    // (prefix "new." or "old." inside triggers, "" over the table).
    static QByteArray IndexedText(const char* prefix);

private:
    bool Exists(const char* type, const char* name);
    QByteArray TriggerSql(const char* name);
    // Whether the mark table holds exactly one integer.
    bool MarkIsSound();
    bool Exec(const QByteArray& script);
    // The mark into upto; false when it is gone. Throws.
    bool ReadMark(int64_t& upto);
    // The rows the index finds for words: exact answers and rows to confirm; false when
    // the index cannot answer them well. Throws.
    bool Candidates(const QStringList& words, std::vector<int64_t>& exact, std::vector<int64_t>& verify);
    // A statement of sql; throws with the library's message when it does not compile.
    sqlite3_stmt* Prepare(const QByteArray& sql);
    QString Error() const;

    sqlite3* db_;
    bool usable_ = false;
    // Read-only file still kept by the former triggers: every row is indexed.
    bool everyRowIndexed_ = false;
    sqlite3_stmt* match_ = nullptr;
    sqlite3_stmt* terms_ = nullptr;
    sqlite3_stmt* mark_ = nullptr;
    sqlite3_stmt* backlog_ = nullptr;
};

} // namespace store_detail
