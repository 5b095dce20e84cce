#pragma once
// The call record store: one connection to the table `records` (in records.db through
// SQLite, or in a shared PostgreSQL database) and what is done through it: the list of
// the last load or search (store_detail::MainResult, MainResult.h), numbering of new
// rows, the statistics summary statement, the whole-table work of the command-line
// modes and the text index's catch-up. GUI-free. An object is used on one thread at a
// time, the thread it was made on (its timers live there): the server core's store on
// the event loop's thread, the intake's writer's own on the writer thread, an export's
// or the web page's on theirs; each has a connection of its own.
//
// The main result holds only the row keys of the selected rows, in rID order; the
// rows themselves are read on demand, a block at a time, when the list draws them.
// Count and total come from the load itself, so nothing but the keys stays in memory.
// The database specifics sit behind store_detail::StoreBackend (sqlite/, postgres/).

#include "common/TCall.h"
#include "store/AgentTotal.h"
#include "store/CallRow.h"
#include "store/CallsRound.h"
#include "store/ListLoad.h"
#include "store/SearchText.h"

#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class RecordStore {
public:
    struct Options {
        QString databasePath = QStringLiteral("records.db"); // relative to the working directory
        QString driver = QStringLiteral("QSQLITE");
        QString connectionName;                               // empty: a unique name is chosen
        QString connectOptions;                               // passed to QSqlDatabase::setConnectOptions
        // With SQLite, loads, searches and row reads use the library directly and a
        // trigram text index; false keeps every statement on portable Qt SQL (the same
        // results, slower at scale). Other drivers always use portable Qt SQL.
        bool nativeFastPaths = true;
        // A PostgreSQL connection URI (postgresql://...): the store is then that shared
        // database and the four fields above are not used. Empty: records.db.
        QString storeUrl;
    };

    // Columns of `records`, in table order.
    using Column = CallRow::Column;
    using enum CallRow::Column;
    static constexpr int ColumnCount = CallRow::ColumnCount;
    static QString ColumnName(Column c);

    // Sets aside the page memory of every SQLite connection of the program as one
    // block, touched once now rather than page by page while rows are read. Call it
    // first in main(), before any database is opened; after that, or a second time, it
    // does nothing and returns false (the connections then take page memory as they go).
    static bool ReservePageMemory();

    RecordStore();
    explicit RecordStore(Options options);
    ~RecordStore();
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // What this store was made with (and the StoreUrl set since), so that another
    // connection can be opened to the same store.
    Options CurrentOptions() const;

    // The store to open next: a PostgreSQL URI (the StoreUrl of config.ini), or empty
    // for records.db. Takes effect at the next OpenStore.
    void SetStoreUrl(const QString& url);

    // Opens the connection (creating the table and missing indexes), then runs
    // AfterConnect. Throws KorvelError with the driver's message; StoreOpen stays false.
    // Without an AfterConnect hook the store sets StoreOpen and loads all rows itself.
    void OpenStore();
    std::function<void()> AfterConnect;

    bool StoreOpen() const;
    void SetStoreOpen(bool open);
    int32_t LastID() const;
    // Which store is in use, for the operator (never a password).
    QString Description() const;

    // Whether the database can be reached now (records.db always can). While a shared
    // database cannot, loads list nothing, inserts fail and the store reconnects by
    // itself. The flag may be read on any thread.
    bool Available() const;
    std::shared_ptr<const std::atomic<bool>> AvailableFlag() const;
    // Called on the store's thread when the database becomes unreachable (false, with
    // the reason) or reachable again (true).
    std::function<void(bool available, const QString& message)> AvailabilityChanged;
    // Called on the store's thread when rows were changed by someone else (another
    // server, or anything while the store was unreachable); a burst of changes gives
    // one call, within a quarter of a second of the first. When only rows were added
    // (on a shared database), the next load reads just those.
    std::function<void()> ChangedElsewhere;

    // First half of a load: selects the rows of text (empty: all rows) into the main
    // result. A failing statement is swallowed: the result is empty, LastID unchanged.
    // A text that holds no word (only blanks) selects all rows but leaves LastID alone.
    void LoadMainResult(const QString& text);
    // Rows were changed through another connection of this program (the intake's
    // writer): the next load selects again instead of appending this store's inserts.
    void MarkChanged();
    // The row numbered rowId was added through another connection of this program (the
    // intake's writer): the next load appends it like one of this store's own inserts,
    // when the witness below says nothing else has changed.
    void NoteInserted(int64_t rowId);
    // When set, a load appends the rows it was told of only while the witness returns the
    // same value as at the last full load (and not -1): the witness is a count, kept by
    // the connection that adds rows, of the commits made by every other connection. Its
    // own commits do not move it, so its inserts keep the loads incremental, while a
    // change by anyone else makes the next load select everything again.
    void SetChangeWitness(std::function<int64_t()> witness);
    // The count such a witness gives, for this store's own connection: commits by other
    // connections it has noticed so far; -1 when its database cannot tell.
    int64_t CommitsSeenElsewhere();
    // Second half: total rLength over the same rows (0 when empty). Throws KorvelError.
    int64_t TotalDuration();

    // Inserts one row and returns its number: ++LastID, or on a shared database the
    // number the database chose. Throws KorvelError when the insert fails (the number
    // stays used). Does nothing (returns 0) when the store is not open. Does not reload.
    int32_t InsertCall(const TCall& call);

    // ---- main result --------------------------------------------------------
    int RowCount() const;
    // The row at position (0-based), with its held note; nullopt outside the rows or
    // when the row cannot be read.
    std::optional<CallRow> Row(int position) const;
    // Position of the row numbered id (rID) in the main result, or -1. Rows are in rID
    // order, so this is a binary search, not a walk over the list.
    int FindRow(int64_t id);
    void SetRemark(int position, const QString& remark); // change the note of a row (held)
    void RemoveRow(int position);                         // take a row out (held)
    // Writes the held changes in order; stops at the first failing statement and throws
    // KorvelError with the store's message (statements already run stay in effect, the
    // failing one and those after it stay held).
    void Apply();

    // The cursor: a position that the calls below act on (kept for callers that walk
    // the list; Row(position) reads without it).
    void GoToRow(int i);                // cursor to row i (0-based); outside the rows: no row
    int CursorRow() const;
    QString FieldText(Column c) const;  // value in the cursor's row as text ("" without a row)
    int64_t FieldInt(Column c) const;   // value in the cursor's row as integer (0 without a row)
    void SetRemark(const QString& remark) { SetRemark(CursorRow(), remark); }
    void RemoveRow();

    // ---- a list shown here and read on another connection (ListReader.h) ---------
    // On the reading side: what the last load selected (keys read so far, LastID; the
    // caller adds the total), and every key of it (those before the tail read first;
    // throws KorvelError), and the rows of keys as they are now (nullopt for a row gone;
    // held notes are not applied; throws KorvelError).
    void DescribeLoad(ListLoad& out) const;
    std::vector<int64_t> AllKeys();
    std::vector<std::optional<CallRow>> ReadRowsOfKeys(const std::vector<int64_t>& keys);
    // On the showing side, none of which reads: the load's result becomes the main
    // result (as after LoadMainResult, the total taken as it was read); every key of it,
    // and rows for drawing, are taken when they belong to the list as it is now (false
    // when not). HeldRow is Row without reading (held false: not read yet); BlockKeys
    // the first position and keys of the block to read for position (false: the keys
    // there are not read yet); FindHeldRow FindRow among the keys read. RowsEpoch
    // changes whenever the keys or the rows held may have changed.
    void TakeLoad(const ListLoad& load);
    bool TakeKeys(const ListKeys& keys);
    bool PutRows(const ListRows& rows);
    std::optional<CallRow> HeldRow(int position, bool& held) const;
    bool BlockKeys(int position, int& first, std::vector<int64_t>& keys) const;
    int FindHeldRow(int64_t id) const;
    quint64 RowsEpoch() const;

    // ---- many rows as of one moment ----------------------------------------------
    // The keys of the rows at positions of the main result (positions outside it are
    // left out), to be read with ReadRowsAsOfNow, also on another connection.
    std::vector<int64_t> RowKeys(const QList<int>& positions);
    // Reads the rows of keys, up to block at a time, all from one state of the store
    // taken when the call begins: rows written meanwhile by anyone are not seen. f gets
    // each block's rows in the order of keys (rows gone by then are left out; f may
    // take them) and returns false to stop. Needs only an open connection, not
    // StoreOpen; held notes are not applied. Throws KorvelError with the store's message.
    void ReadRowsAsOfNow(const std::vector<int64_t>& keys, size_t block,
                         const std::function<bool(std::vector<CallRow>&)>& f);

    // ---- statistics ---------------------------------------------------------
    // Per distinct rMyNumber, the sum of rLength over rows with rLength >= minimum,
    // start <= rDate <= end (text comparison) and, unless direction is empty,
    // rDirection = direction. Throws KorvelError.
    QList<QPair<QString, int64_t>> QueryCallTotals(const QString& direction, const QString& start,
                                                   int minimum, const QString& end);
    // The same with each agent's number of calls counted.
    QList<AgentTotal> QueryAgentTotals(const QString& direction, const QString& start, int minimum,
                                       const QString& end);

    // ---- a writer connection -------------------------------------------------
    // Inserts one row numbered by the database at the moment of the insert (the highest
    // rID + 1, or 2 in an empty table), so that it never takes a number another
    // connection used, and returns that number. Needs only an open connection, not
    // StoreOpen; touches neither the main result nor LastID. Throws KorvelError.
    int64_t AppendCall(const TCall& call);
    // The same for several calls in one write (one transaction; on a shared database one
    // statement, so one round trip): all are entered, numbered in their order, or none.
    // Returns their numbers.
    //
    // One row per recording: a call whose rPath already has a row (a seat sending the
    // same recording again) keeps that row, whose number is returned instead, and added
    // (when given) says per call whether a row was inserted for it.
    std::vector<int64_t> AppendCalls(const std::vector<TCall>& calls, std::vector<bool>* added = nullptr);
    // Removes the rows whose rPath is path (as a TCall holds it); returns the lowest of
    // their numbers, 0 when there was none. Throws KorvelError.
    int64_t RemoveCallsOfPath(const QString& path);
    // Whether AppendCalls takes more than one call (every open store does).
    bool AppendsSeveralAtOnce() const;

    // AppendCalls in two halves, for a store across a network: a round of calls is sent
    // while the rounds sent before are still unanswered, and the answers are collected as
    // they come. Each round is one write, numbered after every round sent before it.
    // Whether SendCalls can be used (an open shared database).
    bool SendsRoundsInFlight() const;
    // Sends calls to be entered as AppendCalls enters them and returns the round's
    // number at once. Throws KorvelError when it cannot be sent (nothing is entered).
    uint64_t SendCalls(const std::vector<TCall>& calls);
    // Waits until a round is answered, wakeFd (when >= 0) can be read, or maxWaitMs has
    // passed; returns the rounds answered, in the order sent. A round not answered by its
    // deadline fails (cut), and with it every round sent after it.
    std::vector<CallsRound> AwaitCalls(int wakeFd, int maxWaitMs);
    // Rounds sent and not yet answered.
    size_t CallsInFlight() const;

    // ---- whole-table work of the command-line modes ----------------------------
    // These need only an open connection (OpenStore with an AfterConnect hook that loads
    // nothing), not StoreOpen, and touch neither the main result nor LastID.
    struct StoredCall {
        int64_t id = 0;
        QString date, time, caller, called, name, path, remark;
        int64_t length = 0;
    };
    // Calls f for every row, in rID order. Throws KorvelError with the store's message.
    void ForEachStoredCall(const std::function<void(const StoredCall&)>& f) const;
    // Inserts the calls in one transaction, numbered from the highest rID in the table
    // + 1 upward (2 for an empty table) in the given order; the highest is read inside
    // the transaction, after the write lock is taken, so another writer cannot slip in
    // between. Returns the first number used. Throws KorvelError; nothing is inserted then.
    int64_t InsertCalls(std::vector<TCall> calls);
    // Removes the rows numbered ids in one transaction. Throws KorvelError; nothing is
    // removed then.
    void RemoveCalls(const std::vector<int64_t>& ids);

    // ---- the text index's tail ----------------------------------------------------
    // On records.db new rows enter the text index after their insert, many at a time,
    // not one by one inside it; searches read the rows not indexed yet themselves.
    // TextIndexBacklog: an upper bound of those rows (0 for a store that indexes at
    // each write, or has no index). CatchUpTextIndex indexes at most maxRows of them in
    // one write transaction and returns how many still wait; with waitForLock false it
    // gives up at once when another connection holds the write lock. Both need only an
    // open connection. Throws KorvelError (nothing changed: searches stay right).
    int64_t TextIndexBacklog();
    int64_t CatchUpTextIndex(int64_t maxRows, bool waitForLock = true);

    // ---- damage ---------------------------------------------------------------
    // A quick structural check of the store's file (SQLite's quick_check) that runs on
    // any thread, on a read-only connection of its own: returns what was found, empty
    // when the file is sound or the store is not an SQLite file.
    std::function<QString()> StructureCheck() const;
    // From now on every insert and apply throws KorvelError(reason) instead of writing
    // (the store is known to be damaged).
    void RefuseWrites(const QString& reason);

    // ---- diagnostics (tests and benchmarks) -----------------------------------
    // True when the last load reused the previous result and appended the rows this
    // store inserted since (on a shared database: the rows anyone added since), instead
    // of selecting everything again.
    bool LastLoadWasIncremental() const;
    // How many row keys the last load read from the database: the rows it appended, for
    // an incremental load on a shared database (0 on records.db, whose appended rows
    // the store was told of).
    size_t LastLoadKeysRead() const;
    // True when searches can use the text index.
    bool HasTextIndex() const;
    // Bytes held by the main result (keys and held changes, not the small row cache).
    size_t MainResultBytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
