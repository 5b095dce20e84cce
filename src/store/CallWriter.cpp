#include "store/CallWriter.h"

#include "common/Error.h"

#include <QObject>
#include <QThread>
#include <atomic>

struct CallWriter::State {
    RecordStore::Options options;
    std::unique_ptr<RecordStore> store; // created, used and destroyed on the writer's thread
    QString refusal;                    // used on the writer's thread only
};

namespace {

QString UniqueConnectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("korvel-call-writer-%1").arg(++serial);
}

} // namespace

CallWriter::CallWriter(RecordStore::Options options) : state_(std::make_unique<State>())
{
    options.connectionName = UniqueConnectionName();
    state_->options = std::move(options);
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("call writer"));
    worker_ = new QObject;
    worker_->moveToThread(thread_);
    thread_->start();
    try {
        Run([](RecordStore&) {}); // opens the connection now when it can
    } catch (const KorvelError&) {
        // Said again by the first call that finds the store still closed.
    }
}

CallWriter::~CallWriter()
{
    QMetaObject::invokeMethod(
        worker_, [this] { state_->store.reset(); }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
}

void CallWriter::Run(const std::function<void(RecordStore&)>& job)
{
    QString error;
    bool failed = false;
    QMetaObject::invokeMethod(
        worker_,
        [&] {
            try {
                if (!state_->refusal.isEmpty())
                    throw KorvelError(state_->refusal);
                if (!state_->store) {
                    auto store = std::make_unique<RecordStore>(state_->options);
                    store->AfterConnect = [] {}; // the writer holds no list
                    store->OpenStore();
                    state_->store = std::move(store);
                }
                job(*state_->store);
            } catch (const std::exception& e) {
                error = ErrorMessage(e);
                failed = true;
            }
        },
        Qt::BlockingQueuedConnection);
    if (failed)
        throw KorvelError(error);
}

int64_t CallWriter::Insert(const TCall& call)
{
    int64_t id = 0;
    Run([&](RecordStore& store) { id = store.AppendCall(call); });
    return id;
}

void CallWriter::Remove(int64_t rowId)
{
    Run([&](RecordStore& store) { store.RemoveCalls({rowId}); });
}

int64_t CallWriter::CommitsSeenElsewhere()
{
    int64_t seen = -1;
    QMetaObject::invokeMethod(
        worker_, [&] { seen = state_->store ? state_->store->CommitsSeenElsewhere() : -1; },
        Qt::BlockingQueuedConnection);
    return seen;
}

void CallWriter::RefuseWrites(const QString& reason)
{
    QMetaObject::invokeMethod(
        worker_, [this, reason] { state_->refusal = reason; }, Qt::BlockingQueuedConnection);
}
