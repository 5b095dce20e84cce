#include "ui/HistoryListLoader.h"

#include "store/ListReader.h"
#include "ui/HistoryModel.h"
#include "ui/Seams.h"

#include <QScopeGuard>
#include <utility>

HistoryListLoader::HistoryListLoader(RecordStore& store, HistoryModel& model, QObject* parent)
    : QObject(parent), store_(store), model_(model)
{
    // What drawing asks for, read on the reader's thread.
    connect(&model_, &HistoryModel::rowsWanted, this, [this](quint64 epoch, int first, const std::vector<int64_t>& keys) {
        if (!reader_)
            return;
        reader_->SetShownEpoch(epoch);
        reader_->ReadRows(shown_, epoch, first, keys);
    });
    connect(&model_, &HistoryModel::keysWanted, this, [this](quint64 epoch) {
        if (!reader_)
            return;
        reader_->SetShownEpoch(epoch);
        reader_->ReadKeys(shown_, epoch);
    });
}

HistoryListLoader::~HistoryListLoader() = default;

void HistoryListLoader::UseStore()
{
    const RecordStore::Options options = store_.CurrentOptions();
    running_ = waiting_ = false;
    shown_ = 0;
    inserted_.clear();
    changed_ = false;
    model_.SetRowsReadElsewhere(!options.storeUrl.isEmpty());
    if (options.storeUrl.isEmpty()) {
        reader_.reset(); // records.db is read on this thread, at once
        readerUrl_.clear();
        return;
    }
    if (reader_ && readerUrl_ == options.storeUrl)
        return;
    reader_ = std::make_unique<ListReader>(options);
    readerUrl_ = options.storeUrl;
    connect(reader_.get(), &ListReader::loaded, this, [this](const ListLoad& l) { Guarded([&] { Loaded(l); }); });
    connect(reader_.get(), &ListReader::rowsRead, this, [this](const ListRows& r) { Guarded([&] { RowsRead(r); }); });
    connect(reader_.get(), &ListReader::keysRead, this, [this](const ListKeys& k) { Guarded([&] { KeysRead(k); }); });
    connect(reader_.get(), &ListReader::changedElsewhere, this, &HistoryListLoader::reloadWanted);
}

void HistoryListLoader::NoteInserted(int64_t rowId)
{
    inserted_.push_back(rowId);
}

void HistoryListLoader::Load(const QString& text, int64_t currentId)
{
    if (!reader_)
        return;
    if (running_) {
        waiting_ = true;
        waitingText_ = text;
        waitingId_ = currentId;
        return;
    }
    Send(text, currentId);
}

void HistoryListLoader::Send(const QString& text, int64_t currentId)
{
    running_ = true;
    runningText_ = text;
    runningId_ = currentId;
    runningNumber_ = reader_->Load(text, currentId, std::exchange(inserted_, {}), std::exchange(changed_, false));
}

void HistoryListLoader::Loaded(const ListLoad& load)
{
    if (!running_ || load.number != runningNumber_)
        return;
    running_ = false;
    // A search asked for meanwhile replaces this result; a reload of the same text follows it.
    const bool replaced = waiting_ && waitingText_ != runningText_;
    const auto next = qScopeGuard([this] {
        if (waiting_ && reader_) {
            waiting_ = false;
            Send(waitingText_, waitingId_);
        }
    });
    if (replaced || !store_.StoreOpen())
        return;
    store_.TakeLoad(load);
    shown_ = load.number;
    reader_->SetShownEpoch(store_.RowsEpoch());
    emit listTaken(load, runningId_);
}

void HistoryListLoader::RowsRead(const ListRows& rows)
{
    if (rows.load == shown_ && store_.PutRows(rows)) {
        model_.RowsArrived(rows.first, int(rows.rows.size()));
        emit rowsArrived(rows.first, int(rows.rows.size()));
    }
}

void HistoryListLoader::KeysRead(const ListKeys& keys)
{
    if (keys.load != shown_ || !keys.ok)
        return; // rows before the tail stay empty, as rows that cannot be read
    if (store_.TakeKeys(keys)) {
        reader_->SetShownEpoch(store_.RowsEpoch());
        model_.Redraw();
    } else {
        emit reloadWanted(); // the table changed since the load
    }
}
