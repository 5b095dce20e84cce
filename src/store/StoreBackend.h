#pragma once
// What the store asks of a database: the interface each backend (SQLite under
// sqlite/, PostgreSQL under postgres/, portable Qt SQL in QtSqlBackend) implements.
// The store above it keeps the list's keys, the rows read for drawing and the held
// edits; a backend only selects, reads and writes. Used on one thread. Every failure
// of the database is a KorvelError with the database's message, reads and writes alike.

#include "common/Error.h"
#include "common/TCall.h"
#include "store/AgentTotal.h"
#include "store/CallRow.h"
#include "store/CallsRound.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace store_detail {

// One row as the list reads it; present is false for a key whose row is gone.
struct Row : CallRow {
    bool present = false;
};

// Keys and total of one load.
struct Selection {
    std::vector<int64_t> keys;  // row keys in rID order
    int64_t total = 0;
    bool totalExact = true;     // false: the total must be asked of the database
    bool haveLastId = false;    // a last rID exists (empty text, rows present)
    int64_t lastId = 0;
    // The whole table as the selection saw it, for a backend that tells additions apart
    // (see SelectAdded): its number of rows (-1: not read) and highest rID (0: none).
    int64_t tableRows = -1;
    int64_t tableLastId = 0;
};

// Whether one row matches a search, and its rLength (see RowMatches).
struct RowMatch {
    bool matches = false;
    int64_t length = 0;
    // False when the row's rLength is no whole number: only the database's own sum can
    // then count it into a total.
    bool lengthKnown = true;
};

// One held change of the list, written by Apply.
struct Change {
    bool remove = false;
    int64_t key = 0;
    int64_t rid = 0;
    QString remark;
};

class StoreBackend {
public:
    virtual ~StoreBackend() = default;

    // Opens the connection and creates the table and its indexes when missing.
    virtual void Open() = 0;
    virtual void Close() = 0;
    // Which store this is, for the operator (never a password).
    virtual QString Description() const = 0;

    // True when a row's key is its rID (positions can then be found by binary search).
    virtual bool KeysAreIds() const = 0;
    // All rows in rID order. With tail > 0 only the keys of the last tail rows need be
    // read (count gets the number of all rows); tail == 0 reads every key.
    virtual void SelectAll(size_t tail, Selection& out, int64_t& count) = 0;
    // Rows matching any of words (literal, ASCII letters in either case, in any of
    // rCaller, rCalled, rName, rRemark), in rID order.
    virtual void SelectWords(const QStringList& words, Selection& out) = 0;
    // Reads the rows of keys (in order) into rows; a missing row stays !present.
    virtual void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows) = 0;
    // How many neighbouring rows the list reads at once when it draws: a backend that
    // pays a round trip to a server per statement reads more per statement.
    virtual int ReadBlockRows() const { return 8; }
    // A read-only transaction: every read until EndSnapshot sees the rows as they were
    // when it began, whatever other connections write meanwhile.
    virtual void BeginSnapshot() = 0;
    virtual void EndSnapshot() = 0;
    // Sum of rLength over the rows of words (all rows when empty).
    virtual int64_t SumLength(const QStringList& words) = 0;

    // Changes whenever someone else has written to the store, or -1 when that cannot
    // be told (then every load selects again).
    virtual int64_t DataVersion() { return -1; }
    // Whether the backend tells rows added elsewhere apart from other changes made
    // elsewhere. The list then reads only the rows added since its load (SelectAdded)
    // while RewriteVersion stays as it was at the load.
    virtual bool TellsAdditions() const { return false; }
    // Changes whenever someone else has changed or removed rows (adding rows does not
    // move it), or when that may have happened unseen (a reconnection).
    virtual int64_t RewriteVersion() { return -1; }
    // The rows of words (all rows when empty) numbered above afterId, in rID order, as
    // out.keys, and the sum of their rLength as out.total; out.tableRows and
    // out.tableLastId as the table is now, and added the number of all its rows above
    // afterId.
    virtual void SelectAdded(const QStringList& words, int64_t afterId, Selection& out, int64_t& added)
    {
        (void)words, (void)afterId, (void)out, (void)added;
        throw KorvelError(QStringLiteral("This store cannot tell which rows were added."));
    }
    // Whether the row of key matches words (every row for none); its rLength.
    virtual RowMatch RowMatches(int64_t key, const QStringList& words) = 0;

    // True when the database numbers new rows itself (the number passed to Insert is
    // then only a hint).
    virtual bool NumbersRows() const { return false; }
    // Inserts call (text already in the stored code page) as row id; returns the
    // number used.
    virtual int64_t Insert(int64_t id, const TCall& call) = 0;
    // Writes one held change.
    virtual void Write(const Change& change) = 0;

    // ---- whole-table work of the command-line modes ----------------------------
    // Calls f for every row, in rID order.
    virtual void ForEachRow(const std::function<void(const CallRow&)>& f) = 0;
    // Inserts calls (text already in the stored code page) in one transaction, numbered
    // from the highest rID + 1 (2 for an empty table), the highest read after the write
    // lock is taken. Returns the first number. On failure nothing is inserted.
    virtual int64_t InsertMany(const std::vector<TCall>& calls) = 0;
    // Removes the rows numbered ids in one transaction.
    virtual void RemoveMany(const std::vector<int64_t>& ids) = 0;

    // ---- one row per recording ---------------------------------------------------
    // The lowest rID of the rows whose rPath is path (stored form); 0 when there is none.
    virtual int64_t RowOfPath(const QString& path) = 0;
    // Enters calls in one transaction: a call whose rPath already has a row keeps that
    // row (its number is returned, added false); the others are inserted as InsertMany
    // numbers them, in their order. Returns a number per call. On failure nothing is
    // inserted.
    virtual std::vector<int64_t> EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added) = 0;

    // ---- rounds of calls in flight together (a database across a network) ---------
    // Whether SendEnter can send a round while the rounds before it are unanswered.
    virtual bool EntersInFlight() const { return false; }
    // Sends calls (stored form) to be entered as EnterMany enters them, in one
    // transaction, after every round sent before, without waiting for the answer;
    // returns the round's number. Throws KorvelError when it cannot be sent (nothing of
    // it is entered then).
    virtual uint64_t SendEnter(const std::vector<TCall>& calls)
    {
        (void)calls;
        throw KorvelError(QStringLiteral("This store enters one round at a time."));
    }
    // Waits until a round is answered, wakeFd (when >= 0) can be read, or maxWaitMs has
    // passed, and returns the rounds answered by then, in the order sent. A round past
    // its deadline cuts the connection: it and every round behind it fail at once.
    virtual std::vector<CallsRound> AwaitEntered(int wakeFd, int maxWaitMs)
    {
        (void)wakeFd, (void)maxWaitMs;
        return {};
    }
    // Rounds sent and not yet answered.
    virtual size_t EnteringInFlight() const { return 0; }

    // Per distinct rMyNumber the sum of rLength and the number of calls (see
    // RecordStore::QueryAgentTotals).
    virtual QList<AgentTotal> CallTotals(const QString& direction, const QString& start, int minimum,
                                         const QString& end) = 0;
    virtual bool HasTextIndex() const { return false; }
    // A text index brought up to date after the writes rather than at each: rows not
    // indexed yet (an upper bound), and one bounded catch-up that returns the rows
    // still left (see RecordStore::CatchUpTextIndex). An index kept at every write has
    // none.
    virtual int64_t TextIndexBacklog() { return 0; }
    virtual int64_t CatchUpTextIndex(int64_t maxRows, bool waitForLock)
    {
        (void)maxRows, (void)waitForLock;
        return 0;
    }

    // Whether the database can be reached now (a local file always can). A backend on
    // a database server keeps trying to reconnect while it cannot, and reports through
    // the two hooks below (on the thread that uses it).
    virtual bool Available() const { return true; }
    // Someone else changed the rows (called once per change seen, not coalesced).
    std::function<void()> onChangedElsewhere;
    // The database became reachable (true) or unreachable (false, with the reason).
    std::function<void(bool available, const QString& message)> onAvailability;
};

} // namespace store_detail
