#pragma once
// What the shared PostgreSQL store keeps in its database besides the table `records`:
//  - records_words: each row's number, length and searchable text (the four searched
//    columns, one per line), narrow so that a search that matches many rows reads
//    few pages, with a trigram index and an index of the characters;
//  - records_totals: the number of rows and the sum of their lengths, so that the
//    list can open without counting a million rows;
//  - the triggers that keep both up to date with every insert, update, delete and
//    truncate, whoever makes them, and the one that notifies the other servers.
// Everything is checked with one statement at each connection and set up (one server
// at a time) only when something is missing.

#include <QSqlDatabase>
#include <QString>

namespace store_detail::pg {

struct SchemaState {
    bool hasTrigrams = false; // the trigram index exists (pg_trgm could be created)
};

// Creates whatever is missing. Empty on success, else the database's message.
QString EnsureSchema(QSqlDatabase& db, SchemaState& state);

// The lock every server takes to number a new row (and every bulk copy): two inserts
// at the same moment are numbered one after the other, never alike.
inline constexpr qint64 kNumberingLock = 0x6B6F7276656C01; // "korvel" 1
// How long an upload's round waits for that lock before it is refused (451) and retried.
inline constexpr int kNumberingLockWaitMs = 4000;

// The name and searchable text column of the narrow search table.
inline constexpr const char* kWordsTable = "records_words";
inline constexpr const char* kWordsColumn = "rWords";
// Indexes a bulk copy drops first and the next opening builds again.
inline constexpr const char* kBulkIndexes[] = {"records_words_trigrams", "records_words_characters", "records_rDate",
                                               "records_rID_rLength"};

} // namespace store_detail::pg
