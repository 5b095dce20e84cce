#pragma once
// The list's reads of a store on a database server, on a thread of their own: a load
// (all rows or a search) and the rows of a block of the list, each on a connection of
// the reader's own, so the thread that shows the list never waits on the network. The
// reader's answers come back as signals on the thread that made it; the store that
// shows the list takes them over (RecordStore::TakeLoad, PutRows, TakeKeys).
//
// Requests are served in order; a load asked for while an earlier one waits supersedes
// it (the earlier is never run), and the answer of an earlier one already running
// carries its older number, so the caller can tell it from the last.

#include "store/ListLoad.h"
#include "store/RecordStore.h"

#include <QObject>
#include <atomic>
#include <memory>
#include <vector>

class QThread;

class ListReader : public QObject {
    Q_OBJECT
public:
    // Opens a connection of its own to the store of options, on its thread; requests
    // made before it is open wait for it.
    explicit ListReader(RecordStore::Options options, QObject* parent = nullptr);
    // Waits for the request under way (each has a deadline) and closes the connection.
    ~ListReader() override;

    // Loads the rows of text (empty: all rows) as RecordStore::LoadMainResult does, after
    // telling the reader's list of the rows added (inserted) and whether anything else
    // changed (changed) through other connections of this program since the last load.
    // findId: a call whose position the answer gives (0: none). Returns the load's number.
    quint64 Load(const QString& text, int64_t findId, std::vector<int64_t> inserted, bool changed);
    // The rows of keys, which stand at position first of the list of load, read under
    // the shown list's epoch (see RecordStore::RowsEpoch).
    void ReadRows(quint64 load, quint64 epoch, int first, std::vector<int64_t> keys);
    // Every key of the list of load (an empty-text load holds only the last ones).
    void ReadKeys(quint64 load, quint64 epoch);
    // The epoch of the list shown now: row and key reads asked under another one are
    // no longer wanted and are skipped.
    void SetShownEpoch(quint64 epoch) { shownEpoch_->store(epoch); }

signals:
    void loaded(const ListLoad& load);
    void rowsRead(const ListRows& rows);
    void keysRead(const ListKeys& keys);
    // The reader's connection saw rows changed by someone else (another server), or it
    // reconnected: the list is worth loading again.
    void changedElsewhere();

private:
    struct Worker;

    QThread* thread_ = nullptr;
    QObject* context_ = nullptr; // lives on thread_; the worker's requests run in its name
    std::unique_ptr<Worker> worker_; // made, used and destroyed on thread_
    quint64 lastLoad_ = 0;
    std::shared_ptr<std::atomic<quint64>> latestLoad_ = std::make_shared<std::atomic<quint64>>(0);
    std::shared_ptr<std::atomic<quint64>> shownEpoch_ = std::make_shared<std::atomic<quint64>>(0);
};
