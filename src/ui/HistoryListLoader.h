#pragma once
// The recording browser's loads and row reads on a shared database: they run on a
// ListReader's thread, and what arrives is handed to the store the window shows (its
// main result takes the load, the keys and the rows over) and to the list's model. On
// records.db it does nothing: the window loads and the model reads at once.
//
// One load is under way at a time. A load asked for meanwhile waits for it, a later one
// replacing an earlier one that waits; when the load under way answers, its result is
// shown unless the text of the waiting one differs (a new search), then the waiting
// one is sent.

#include "store/ListLoad.h"
#include "store/RecordStore.h"

#include <QObject>
#include <memory>
#include <vector>

class HistoryModel;
class ListReader;

class HistoryListLoader final : public QObject {
    Q_OBJECT
public:
    HistoryListLoader(RecordStore& store, HistoryModel& model, QObject* parent = nullptr);
    ~HistoryListLoader() override;

    // After the store opened: a reader of the store's own when it is a shared database
    // (a new one when the database changed), none for records.db.
    void UseStore();
    // Whether loads go through the reader.
    bool Remote() const { return reader_ != nullptr; }

    // Asks for a load of text (see the class comment); currentId: the call whose
    // position the answer carries.
    void Load(const QString& text, int64_t currentId);
    bool Pending() const { return running_ || waiting_; }
    // Told to the reader with the next load: a row added, or another change, through
    // another connection of this program.
    void NoteInserted(int64_t rowId);
    void NoteChanged() { changed_ = true; }

signals:
    // The store's main result holds load now: the window shows it. askedId is the call
    // whose position load.findRow gives.
    void listTaken(const ListLoad& load, int64_t askedId);
    // The reader's connection saw a change by someone else, or the keys the list asked
    // for belong to a table that changed since: the list is worth loading again.
    void reloadWanted();
    // Rows first .. first + count - 1 arrived and are held by the store now.
    void rowsArrived(int first, int count);

private:
    void Send(const QString& text, int64_t currentId);
    void Loaded(const ListLoad& load);
    void RowsRead(const ListRows& rows);
    void KeysRead(const ListKeys& keys);

    RecordStore& store_;
    HistoryModel& model_;
    std::unique_ptr<ListReader> reader_;
    QString readerUrl_;
    quint64 shown_ = 0; // the reader's load the store's main result holds
    bool running_ = false;
    quint64 runningNumber_ = 0;
    QString runningText_;
    int64_t runningId_ = 0;
    bool waiting_ = false;
    QString waitingText_;
    int64_t waitingId_ = 0;
    std::vector<int64_t> inserted_;
    bool changed_ = false;
};
