#pragma once
// A connection of its own to the call record store, on a thread of its own, through
// which the FTP intake enters and takes out calls: an upload waits for its insert and
// nothing else, never for the window, whose list is only told afterwards that rows were
// added. Numbers are decided by the database at each insert (highest + 1), so they stay
// unique beside the window's own connection, an import, or another server.
//
// On a shared database across a network the writer does not wait for one round's answer
// before it sends the next: calls that arrive while rounds are on their way go out at once
// as a round of their own, on the same connection, so an upload waits about one round trip
// for its row however many others are waiting. The database runs the rounds in the order
// sent, each numbered after the one before.
//
// The new rows' text is indexed for searching afterwards, many rows per transaction,
// whenever no call waits to be entered: once enough rows are unindexed, or the oldest
// of them has waited a while (see RecordStore::CatchUpTextIndex). A catch-up is one
// short transaction; a call arriving meanwhile is entered right after it, before the
// next one.

#include "common/TCall.h"
#include "store/RecordStore.h"

#include <QString>
#include <functional>
#include <memory>
#include <vector>

class QObject;
class QThread;

class CallWriter {
public:
    // Opens the store described by options (a connection name of its own is chosen) on
    // the writer's thread. A store that cannot be opened now is opened again at the next
    // call; until then every call throws with the reason.
    explicit CallWriter(RecordStore::Options options);
    ~CallWriter(); // closes the connection and ends the thread
    CallWriter(const CallWriter&) = delete;
    CallWriter& operator=(const CallWriter&) = delete;

    // Any thread but the writer's own. Insert returns the new row's number; both throw
    // KorvelError with the store's message. Calls inserted by several threads at once
    // are entered together, in one write, numbered in the order they arrived: a burst
    // of uploads costs one commit per round of the writer, not one per call.
    //
    // One row per recording: a call whose recording already has a row (the seat sends it
    // again) keeps that row, whose number is returned, and added (when given) is set
    // false; else true. Every commit is durable when Insert returns.
    int64_t Insert(const TCall& call, bool* added = nullptr);
    // Insert in two steps: queues call for the writer's next round and returns at once,
    // so that the caller can let go of its own locks before it waits (calls queued by
    // one thread after another are numbered in that order). The function returned waits
    // for the call's row and returns or throws as Insert does; call it once, on any
    // thread but the writer's. Dropped without being called, the call is still entered.
    std::function<int64_t(bool* added)> Enqueue(const TCall& call);
    void Remove(int64_t rowId);
    // Removes the rows of the recording path (TCall::Path); returns the lowest of their
    // numbers, 0 when there was none. Throws KorvelError.
    int64_t RemoveOfPath(const QString& path);
    // The commits made by every other connection that the writer's connection has seen
    // (RecordStore::CommitsSeenElsewhere); -1 while the store is not open. Any thread but
    // the writer's own; never throws. On a shared database it never waits for the writer
    // (which may be waiting on the network): it gives the count as of the writer's last
    // round or notification, which is when the connection learns of other commits.
    int64_t CommitsSeenElsewhere();
    // From now on every insert and removal throws KorvelError(reason) (the store is known
    // to be damaged). Any thread.
    void RefuseWrites(const QString& reason);
    // The most rounds that were on their way to a shared database at once (tests and
    // benchmarks). Any thread.
    size_t MostRoundsInFlight() const;

private:
    struct State;
    struct Pending;
    // On the writer's thread: enters every call waiting now and wakes their threads.
    void InsertWaiting();
    // On the writer's thread: enters round in one write (see the .cpp for a round that
    // fails); every call gets its row's number or its failure.
    void EnterTogether(const std::vector<std::shared_ptr<Pending>>& round);
    // Marks calls refused with error (they are still to be settled).
    static void Refuse(const std::vector<std::shared_ptr<Pending>>& calls, const QString& error);
    // Marks calls done and wakes their threads.
    void Settle(const std::vector<std::shared_ptr<Pending>>& calls);
    // On the writer's thread, on a shared database: sends the waiting calls as a round
    // while the rounds before it are on their way, and settles each round as its answer
    // comes, until nothing waits and nothing is in flight (or a job for the thread waits).
    void PumpRounds();
    // Runs job on the writer's thread and waits for it (rounds in flight are answered
    // first; no new round is sent before it).
    void OnWriterThread(const std::function<void()>& job);
    // On the writer's thread: one catch-up of the text index when nobody waits and it is
    // due, else a later look arranged.
    void MaybeCatchUp();
    // On the writer's thread: publishes the count CommitsSeenElsewhere gives on a
    // shared database.
    void PublishSeenElsewhere();
    // On the writer's thread: the store, opened when it is not yet; throws why not.
    RecordStore& OpenedStore();
    // Runs job on the writer's thread and waits for it; rethrows its KorvelError.
    void Run(const std::function<void(RecordStore&)>& job);

    std::unique_ptr<State> state_;
    QThread* thread_ = nullptr;
    QObject* worker_ = nullptr; // lives on thread_
};
