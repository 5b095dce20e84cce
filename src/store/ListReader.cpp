#include "store/ListReader.h"

#include "common/Error.h"

#include <QThread>
#include <atomic>
#include <exception>

namespace {

QString UniqueConnectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("korvel-list-reader-%1").arg(++serial);
}

} // namespace

struct ListReader::Worker {
    RecordStore::Options options;
    std::unique_ptr<RecordStore> store;
    quint64 loaded = 0; // the load the store's list holds

    // The store, opened on first use (and again after an opening that failed).
    RecordStore* Opened(ListReader* front)
    {
        if (store)
            return store.get();
        auto s = std::make_unique<RecordStore>(options);
        s->AfterConnect = [raw = s.get()] { raw->SetStoreOpen(true); }; // loads only when asked
        s->ChangedElsewhere = [front] {
            QMetaObject::invokeMethod(front, [front] { emit front->changedElsewhere(); }, Qt::QueuedConnection);
        };
        try {
            s->OpenStore();
        } catch (const KorvelError&) {
            return nullptr; // the load answers empty; the next request tries again
        }
        store = std::move(s);
        return store.get();
    }
};

ListReader::ListReader(RecordStore::Options options, QObject* parent)
    : QObject(parent), worker_(std::make_unique<Worker>())
{
    options.connectionName = UniqueConnectionName();
    worker_->options = std::move(options);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("list reader"));
    context_ = new QObject;
    context_->moveToThread(thread_);
    // The store is closed on its own thread, after the last request.
    connect(thread_, &QThread::finished, context_, [w = worker_.get()] { w->store.reset(); }, Qt::DirectConnection);
    thread_->start();
    QMetaObject::invokeMethod(context_, [this, w = worker_.get()] { w->Opened(this); }, Qt::QueuedConnection);
}

ListReader::~ListReader()
{
    latestLoad_->store(UINT64_MAX); // loads still waiting are not run
    shownEpoch_->store(UINT64_MAX);
    thread_->quit();
    thread_->wait();
    delete context_;
    delete thread_;
}

quint64 ListReader::Load(const QString& text, int64_t findId, std::vector<int64_t> inserted, bool changed)
{
    const quint64 number = ++lastLoad_;
    latestLoad_->store(number);
    QMetaObject::invokeMethod(
        context_,
        [this, w = worker_.get(), latest = latestLoad_, number, text, findId, inserted = std::move(inserted),
         changed] {
            RecordStore* store = w->Opened(this);
            // What happened through the program's other connections is told even when
            // this load is skipped: the next one must know it.
            if (store) {
                for (const int64_t id : inserted)
                    store->NoteInserted(id);
                if (changed)
                    store->MarkChanged();
            }
            if (number < latest->load())
                return; // a later load is asked for
            ListLoad out;
            out.number = number;
            if (store) {
                store->LoadMainResult(text);
                store->DescribeLoad(out);
                try {
                    out.total = store->TotalDuration();
                } catch (const std::exception& e) {
                    out.totalError = ErrorMessage(e);
                }
                if (findId > 0)
                    out.findRow = store->FindRow(findId);
                w->loaded = number;
            }
            QMetaObject::invokeMethod(this, [this, out] { emit loaded(out); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return number;
}

void ListReader::ReadRows(quint64 load, quint64 epoch, int first, std::vector<int64_t> keys)
{
    QMetaObject::invokeMethod(
        context_,
        [this, w = worker_.get(), shown = shownEpoch_, load, epoch, first, keys = std::move(keys)] {
            if (epoch != shown->load())
                return; // the list shown has changed since
            ListRows out;
            out.load = load;
            out.epoch = epoch;
            out.first = first;
            out.keys = keys;
            RecordStore* store = w->Opened(this);
            try {
                if (!store)
                    throw KorvelError(QStringLiteral("The call record store is not open."));
                out.rows = store->ReadRowsOfKeys(keys);
            } catch (const KorvelError&) {
                out.rows.assign(keys.size(), std::nullopt); // shown empty, as a row that cannot be read
            }
            QMetaObject::invokeMethod(this, [this, out] { emit rowsRead(out); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ListReader::ReadKeys(quint64 load, quint64 epoch)
{
    QMetaObject::invokeMethod(
        context_,
        [this, w = worker_.get(), shown = shownEpoch_, load, epoch] {
            if (epoch != shown->load())
                return;
            ListKeys out;
            out.load = load;
            out.epoch = epoch;
            // The reader's list is the one of load unless a later load was run since.
            RecordStore* store = w->Opened(this);
            if (store && w->loaded == load) {
                try {
                    out.keys = std::make_shared<const std::vector<int64_t>>(store->AllKeys());
                    out.ok = true;
                } catch (const KorvelError&) {
                    out.ok = false;
                }
            }
            QMetaObject::invokeMethod(this, [this, out] { emit keysRead(out); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
