#include "store/CallWriter.h"

#include "common/Error.h"

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

struct CallWriter::Pending {
    TCall call;
    int64_t id = 0;
    bool added = true;
    bool failed = false;
    QString error;
    bool done = false;
};

struct CallWriter::State {
    RecordStore::Options options;
    std::unique_ptr<RecordStore> store; // created, used and destroyed on the writer's thread
    QString refusal;                    // used on the writer's thread only
    std::mutex mutex;                   // guards waiting, roundPosted, pumping and every Pending::done
    std::condition_variable entered;
    std::vector<std::shared_ptr<Pending>> waiting;
    bool roundPosted = false;
    // Rounds in flight on a shared database (PumpRounds): the writer's thread waits on
    // the database's socket and on wake, which a call queued meanwhile (or a job for the
    // thread) makes readable.
    bool pumping = false;
    int wake = -1;
    std::atomic<int> jobsWaiting{0};
    std::atomic<size_t> mostInFlight{0};
    // The text index's catch-up, on the writer's thread only.
    QElapsedTimer backlogSince; // since rows were first seen unindexed
    bool draining = false;      // a catch-up started goes on until nothing is left
    bool lookArranged = false;  // a later look is set
    // CommitsSeenElsewhere of a shared database, kept by the writer's thread.
    bool shared = false;
    std::atomic<int64_t> seenElsewhere{-1};
};

namespace {

// Rows indexed per catch-up transaction, and when one is due: this many rows waiting,
// or the oldest of them waiting this long. A batch of this size took about a
// millisecond on a million-call store (4-5 us a row, against some 90 us a row indexed
// inside its own insert), so a call arriving meanwhile waits about as long as for a
// round of other calls. Smaller batches cost more per row (each transaction writes a
// segment of its own, merged later); larger ones cost no less per row and hold the
// file longer. The wait bounds how long a quiet server leaves rows unindexed; searches
// read such rows themselves meanwhile, at no measurable cost for a few hundred.
constexpr int64_t kCatchUpRows = 256;
constexpr int kCatchUpWaitMs = 2000;

// Rounds on their way to a shared database at once, at most (one per seat uploading is
// the usual count); and how long the writer waits for an answer before it looks again.
constexpr size_t kMaxRoundsInFlight = 64;
constexpr int kAwaitMs = 1000;

void Wake(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void Drain(int fd)
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

QString UniqueConnectionName()
{
    static std::atomic<int> serial{0};
    return QStringLiteral("korvel-call-writer-%1").arg(++serial);
}

} // namespace

CallWriter::CallWriter(RecordStore::Options options) : state_(std::make_unique<State>())
{
    options.connectionName = UniqueConnectionName();
    state_->shared = !options.storeUrl.isEmpty();
    state_->options = std::move(options);
    state_->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    OnWriterThread([this] { state_->store.reset(); });
    thread_->quit();
    thread_->wait();
    delete worker_;
    delete thread_;
    if (state_->wake >= 0)
        ::close(state_->wake);
}

void CallWriter::OnWriterThread(const std::function<void()>& job)
{
    // Rounds in flight are answered first; no new round is sent until the job has run.
    ++state_->jobsWaiting;
    if (state_->wake >= 0)
        Wake(state_->wake);
    QMetaObject::invokeMethod(
        worker_,
        [&] {
            --state_->jobsWaiting;
            job();
        },
        Qt::BlockingQueuedConnection);
}

RecordStore& CallWriter::OpenedStore()
{
    if (!state_->refusal.isEmpty())
        throw KorvelError(state_->refusal);
    if (!state_->store) {
        auto store = std::make_unique<RecordStore>(state_->options);
        store->AfterConnect = [] {}; // the writer holds no list
        if (state_->shared)
            store->ChangedElsewhere = [this] { PublishSeenElsewhere(); };
        store->OpenStore();
        state_->store = std::move(store);
        PublishSeenElsewhere();
    }
    return *state_->store;
}

void CallWriter::Run(const std::function<void(RecordStore&)>& job)
{
    QString error;
    bool failed = false;
    OnWriterThread([&] {
        try {
            job(OpenedStore());
        } catch (const std::exception& e) {
            error = ErrorMessage(e);
            failed = true;
        }
    });
    if (failed)
        throw KorvelError(error);
}

int64_t CallWriter::Insert(const TCall& call, bool* added)
{
    return Enqueue(call)(added);
}

std::function<int64_t(bool* added)> CallWriter::Enqueue(const TCall& call)
{
    auto pending = std::make_shared<Pending>();
    pending->call = call;
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back(pending);
        if (state_->pumping) {
            Wake(state_->wake); // the writer sends it with the next round
        } else if (!state_->roundPosted) {
            state_->roundPosted = true;
            QMetaObject::invokeMethod(worker_, [this] { InsertWaiting(); }, Qt::QueuedConnection);
        }
    }
    return [state = state_.get(), pending](bool* added) {
        std::unique_lock lock(state->mutex);
        state->entered.wait(lock, [&] { return pending->done; });
        if (pending->failed)
            throw KorvelError(pending->error);
        if (added)
            *added = pending->added;
        return pending->id;
    };
}

void CallWriter::InsertWaiting()
{
    bool rounds = false;
    try {
        rounds = state_->wake >= 0 && OpenedStore().SendsRoundsInFlight();
    } catch (const std::exception&) {
        // Said to each call by EnterTogether.
    }
    if (rounds) {
        PumpRounds();
    } else {
        std::vector<std::shared_ptr<Pending>> round;
        {
            std::lock_guard lock(state_->mutex);
            round.swap(state_->waiting);
            state_->roundPosted = false; // calls arriving from now on wait for the next round
        }
        EnterTogether(round);
        Settle(round);
    }
    PublishSeenElsewhere();
    MaybeCatchUp();
}

void CallWriter::EnterTogether(const std::vector<std::shared_ptr<Pending>>& round)
{
    // Enters the calls of one round together; a call's failure is its own, so a round
    // that fails is tried again call by call, unless the first call alone fails the same
    // way (the store, not a call, is at fault: an outage, a lock not had in time), when
    // every call of the round is refused with that reason at once.
    QString roundError;
    const auto enter = [this, &roundError](const std::vector<std::shared_ptr<Pending>>& calls) {
        try {
            RecordStore& store = OpenedStore();
            if (calls.size() > 1 && !store.AppendsSeveralAtOnce())
                return false;
            std::vector<TCall> rows;
            rows.reserve(calls.size());
            for (const auto& p : calls)
                rows.push_back(p->call);
            std::vector<bool> added;
            const std::vector<int64_t> ids = store.AppendCalls(rows, &added);
            for (size_t i = 0; i < calls.size(); ++i) {
                calls[i]->id = ids[i];
                calls[i]->added = added[i];
            }
            return true;
        } catch (const std::exception& e) {
            if (calls.size() > 1) {
                roundError = ErrorMessage(e);
                return false;
            }
            calls.front()->failed = true;
            calls.front()->error = ErrorMessage(e);
            return true;
        }
    };
    if (round.empty() || enter(round))
        return;
    for (size_t i = 0; i < round.size(); ++i) {
        enter({round[i]});
        if (i == 0 && round[0]->failed && round[0]->error == roundError) {
            Refuse(round, roundError);
            break;
        }
    }
}

void CallWriter::Refuse(const std::vector<std::shared_ptr<Pending>>& calls, const QString& error)
{
    for (const auto& p : calls) {
        p->failed = true;
        p->error = error;
    }
}

void CallWriter::Settle(const std::vector<std::shared_ptr<Pending>>& calls)
{
    if (calls.empty())
        return;
    {
        std::lock_guard lock(state_->mutex);
        for (auto& p : calls)
            p->done = true;
    }
    state_->entered.notify_all();
}

void CallWriter::PumpRounds()
{
    State& st = *state_;
    RecordStore& store = *st.store;
    struct Flight {
        uint64_t round = 0;
        std::vector<std::shared_ptr<Pending>> calls;
    };
    std::deque<Flight> flights;
    // Calls of rounds that failed on their own (not for the store's sake): entered again
    // as EnterTogether does, once nothing is in flight; no new round goes out meanwhile.
    std::vector<std::shared_ptr<Pending>> again;
    {
        std::lock_guard lock(st.mutex);
        st.pumping = true;
    }
    for (;;) {
        std::vector<std::shared_ptr<Pending>> round;
        {
            std::lock_guard lock(st.mutex);
            Drain(st.wake);
            const bool hold = !again.empty() || st.jobsWaiting.load() > 0 || flights.size() >= kMaxRoundsInFlight;
            if (!hold) {
                round.swap(st.waiting);
                st.roundPosted = false;
            }
            if (round.empty() && flights.empty()) {
                // Calls held back for a job or for the calls tried again: their round is
                // posted behind the job.
                st.pumping = false;
                if (!st.waiting.empty() && !st.roundPosted) {
                    st.roundPosted = true;
                    QMetaObject::invokeMethod(worker_, [this] { InsertWaiting(); }, Qt::QueuedConnection);
                }
                break;
            }
        }
        if (!round.empty()) {
            std::vector<TCall> calls;
            calls.reserve(round.size());
            for (const auto& p : round)
                calls.push_back(p->call);
            try {
                flights.push_back({store.SendCalls(calls), std::move(round)});
                st.mostInFlight.store(std::max(st.mostInFlight.load(), flights.size()));
            } catch (const std::exception& e) {
                Refuse(round, ErrorMessage(e)); // not sent: the store is gone (or refuses)
                Settle(round);
            }
            continue; // calls that came meanwhile go out before the next wait
        }
        for (CallsRound& answer : store.AwaitCalls(st.wake, kAwaitMs)) {
            if (flights.empty() || flights.front().round != answer.round)
                continue; // not one of ours (cannot happen: answers come in order)
            Flight flight = std::move(flights.front());
            flights.pop_front();
            if (answer.ok) {
                for (size_t i = 0; i < flight.calls.size(); ++i) {
                    flight.calls[i]->id = answer.ids[i];
                    flight.calls[i]->added = answer.added[i];
                }
            } else if (answer.cut || !store.Available()) {
                Refuse(flight.calls, answer.error); // an outage: refused at once
            } else {
                again.insert(again.end(), flight.calls.begin(), flight.calls.end());
                continue;
            }
            Settle(flight.calls);
        }
        PublishSeenElsewhere();
        if (!again.empty() && flights.empty()) {
            EnterTogether(again);
            Settle(again);
            again.clear();
        }
    }
}

void CallWriter::MaybeCatchUp()
{
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->waiting.empty())
            return; // their round comes first, and looks again after it
    }
    State& st = *state_;
    if (!st.store || !st.refusal.isEmpty())
        return;
    const auto lookLater = [this](int ms) {
        if (state_->lookArranged)
            return;
        state_->lookArranged = true;
        QTimer::singleShot(std::max(ms, 1), worker_, [this] {
            state_->lookArranged = false;
            MaybeCatchUp();
        });
    };
    try {
        const int64_t backlog = st.store->TextIndexBacklog();
        if (backlog <= 0) {
            st.backlogSince.invalidate();
            st.draining = false;
            return;
        }
        if (!st.backlogSince.isValid())
            st.backlogSince.start();
        const qint64 waited = st.backlogSince.elapsed();
        if (!st.draining && backlog < kCatchUpRows && waited < kCatchUpWaitMs) {
            lookLater(int(kCatchUpWaitMs - waited));
            return;
        }
        // Another connection writing now is not waited for: tried again later.
        const int64_t left = st.store->CatchUpTextIndex(kCatchUpRows, false);
        st.backlogSince.invalidate();
        st.draining = left > 0;
        if (st.draining) // queued: calls that arrive meanwhile are entered first
            QMetaObject::invokeMethod(worker_, [this] { MaybeCatchUp(); }, Qt::QueuedConnection);
    } catch (const std::exception&) {
        // Nothing is lost: searches read the unindexed rows themselves. Tried again
        // after the wait.
        st.draining = false;
        st.backlogSince.start();
        lookLater(kCatchUpWaitMs);
    }
}

void CallWriter::Remove(int64_t rowId)
{
    Run([&](RecordStore& store) { store.RemoveCalls({rowId}); });
}

int64_t CallWriter::RemoveOfPath(const QString& path)
{
    int64_t removed = 0;
    Run([&](RecordStore& store) { removed = store.RemoveCallsOfPath(path); });
    return removed;
}

void CallWriter::PublishSeenElsewhere()
{
    if (state_->shared)
        state_->seenElsewhere.store(state_->store ? state_->store->CommitsSeenElsewhere() : -1);
}

int64_t CallWriter::CommitsSeenElsewhere()
{
    if (state_->shared)
        return state_->seenElsewhere.load();
    int64_t seen = -1;
    OnWriterThread([&] { seen = state_->store ? state_->store->CommitsSeenElsewhere() : -1; });
    return seen;
}

void CallWriter::RefuseWrites(const QString& reason)
{
    OnWriterThread([this, reason] { state_->refusal = reason; });
}

size_t CallWriter::MostRoundsInFlight() const
{
    return state_->mostInFlight.load();
}
