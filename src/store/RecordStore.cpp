/*
 * Joins one database backend to the list of the last load. OpenStore picks the backend from the
 * options, wires its notices, opens it and attaches the list to it; later calls are checked here
 * and passed on to one or the other. Two flags gate them: `connected` is enough for statistics and
 * whole-table work, while loading, editing and reading rows of the list need `open`, which can be
 * set only once connected. Code that adds or removes rows directly in the backend also tells the
 * list, so that its next load knows whether it can append or must select again.
 */
#include "store/RecordStore.h"

#include "common/Error.h"
#include "common/Text.h"
#include "store/MainResult.h"
#include "store/StoredText.h"
#include "store/postgres/PostgresBackend.h"
#include "store/sqlite/SqliteBackend.h"
#include "store/sqlite/SqliteNative.h"
#include "store/sqlite/StructureCheck.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>

using store_detail::MainResult;
using store_detail::StoreBackend;
using store_detail::StoredForm;
using store_detail::ThroughAnsi;

namespace {

// Indexed directly by CallRow::Column with no range check, so the order here must stay that of the
// enum.
const char* const kColumnNames[RecordStore::ColumnCount] = {"rID",    "rDate", "rTime",   "rDirection",
                                                            "rCaller", "rCalled", "rName", "rLength",
                                                            "rPath",  "rRemark", "rMyNumber"};

// Chooses the backend in order of precedence: a store URL wins over everything else, then any
// driver whose name begins with QSQLITE gets the SQLite backend, and another one, such as QODBC,
// gets plain Qt SQL. Host, port and user name of the target keep their defaults, since the options
// have no fields for them.
std::unique_ptr<StoreBackend> MakeBackend(const RecordStore::Options& o)
{
    if (!o.storeUrl.isEmpty())
        return std::make_unique<store_detail::PostgresBackend>(StoreUrl::Parse(o.storeUrl), o.connectionName);
    store_detail::ConnectionTarget target;
    target.driver = o.driver;
    target.databaseName = o.databasePath;
    target.connectOptions = o.connectOptions;
    target.connectionName = o.connectionName;
    if (o.driver.startsWith(QLatin1String("QSQLITE")))
        return std::make_unique<store_detail::SqliteBackend>(target, o.nativeFastPaths);
    return std::make_unique<store_detail::QtSqlBackend>(target);
}

} // namespace

struct RecordStore::Impl {
    Options opt;
    std::unique_ptr<StoreBackend> backend;
    bool connected = false;
    bool open = false; // StoreOpen
    // Declared after the backend, so it is destroyed first, while the backend it was attached to
    // still exists.
    MainResult list;
    // Shared ownership lets a holder of AvailableFlag go on reading it from another thread even
    // after the store is gone. The same flag is kept across OpenStore calls, so a flag handed out
    // earlier stays current.
    std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(true);
    QTimer changes; // coalesces changes made elsewhere
    QString refusal; // set: the store is known to be damaged, nothing is written
    int64_t seenVersion = -1; // CommitsSeenElsewhere: the data version last looked at
    // Raised by one for each change noticed, not for each commit, and also by every OpenStore.
    int64_t seenCommits = 0;

    // Tests the connection and not `open`, so that a store opened with an AfterConnect hook that
    // loads nothing can still be used for whole-table work.
    void RequireConnection() const
    {
        if (!connected)
            throw KorvelError(QStringLiteral("The call record store is not open."));
    }
    // Calls about to be entered, in the form they are stored in; the list will select
    // again. Throws when the store is closed or refuses writes.
    std::vector<TCall> CallsToEnter(const std::vector<TCall>& calls)
    {
        RequireConnection();
        if (!refusal.isEmpty())
            throw KorvelError(refusal);
        std::vector<TCall> stored;
        stored.reserve(calls.size());
        for (const TCall& call : calls)
            stored.push_back(StoredForm(call));
        // Marked before the write is tried: if the write then fails, the cost is one full
        // selection, whereas a missed mark could leave new rows out of the list.
        list.MarkChanged();
        return stored;
    }
};

QString RecordStore::ColumnName(Column c)
{
    return QString::fromLatin1(kColumnNames[c]);
}

bool RecordStore::ReservePageMemory()
{
    // SQLite's default page size, which the files this store creates have.
    return store_detail::SqliteNative::ReservePageMemory(4096);
}

RecordStore::RecordStore() : RecordStore(Options{}) {}

RecordStore::RecordStore(Options options) : d(std::make_unique<Impl>())
{
    d->opt = std::move(options);
    d->changes.setSingleShot(true);
    d->changes.setInterval(250);
    // The list is told before the hook runs, so a load started from the hook already takes the
    // change into account. Capturing this is sound because a store can be neither copied nor
    // moved.
    QObject::connect(&d->changes, &QTimer::timeout, [this] {
        d->list.ChangedElsewhere();
        if (ChangedElsewhere)
            ChangedElsewhere();
    });
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
RecordStore::~RecordStore() = default;

RecordStore::Options RecordStore::CurrentOptions() const
{
    return d->opt;
}

void RecordStore::SetStoreUrl(const QString& url)
{
    d->opt.storeUrl = url;
}

// Also reopens a store in use. If Open throws, both flags are still false and the list has no
// backend, so the store counts as closed until a later call succeeds.
void RecordStore::OpenStore()
{
    d->open = false;
    d->connected = false;
    // The list must let go of the old backend before that one is closed and replaced below, or it
    // would keep a pointer to a destroyed object.
    d->list.Attach(nullptr);
    d->seenVersion = -1; // a new connection: whatever happened meanwhile counts as a change
    ++d->seenCommits;
    if (d->backend)
        d->backend->Close();
    d->backend = MakeBackend(d->opt);
    // The hooks are set before Open, so that notices raised while connecting are not lost.
    d->backend->onChangedElsewhere = [this] {
        d->list.ChangedElsewhere();
        // A running timer is left alone rather than restarted: changes at 0, 100 and 200 ms give
        // one call at about 250 ms. Restarting it each time would let a steady stream of changes
        // put the call off without end.
        if (!d->changes.isActive())
            d->changes.start();
    };
    d->backend->onAvailability = [this](bool available, const QString& message) {
        d->available->store(available);
        if (AvailabilityChanged)
            AvailabilityChanged(available, message);
    };
    d->available->store(true);
    d->backend->Open(); // throws with the driver's message
    d->connected = true;
    d->list.Attach(d->backend.get());
    // The hook replaces the default opening: `connected` is already true here, so the hook can
    // call SetStoreOpen(true) and load, or leave the store merely connected.
    if (AfterConnect) {
        AfterConnect();
    } else {
        SetStoreOpen(true);
        LoadMainResult(QString());
    }
}

bool RecordStore::StoreOpen() const { return d->open; }
// Opening is ignored without a connection, so `open` implies `connected`, and code that has tested
// `open` may use the backend directly.
void RecordStore::SetStoreOpen(bool open) { d->open = open && d->connected; }
int32_t RecordStore::LastID() const { return d->list.LastId(); }

bool RecordStore::Available() const
{
    return d->available->load();
}

std::shared_ptr<const std::atomic<bool>> RecordStore::AvailableFlag() const
{
    return d->available;
}

QString RecordStore::Description() const
{
    return d->backend ? d->backend->Description() : d->opt.databasePath;
}

void RecordStore::LoadMainResult(const QString& text)
{
    if (d->open)
        d->list.Load(text);
}

void RecordStore::MarkChanged()
{
    d->list.MarkChanged();
}

void RecordStore::NoteInserted(int64_t rowId)
{
    d->list.NoteInserted(rowId);
}

void RecordStore::SetChangeWitness(std::function<int64_t()> witness)
{
    d->list.SetChangeWitness(std::move(witness));
}

// Turns the backend's data version into a count that moves when the version differs from the last
// one seen. Starting at 0, OpenStore makes it 1; a first look at version 7 returns 1 and just
// remembers 7, a second look at 7 returns 1 again, and a look at 9 returns 2.
int64_t RecordStore::CommitsSeenElsewhere()
{
    if (!d->connected || !d->backend->KeysAreIds())
        return -1;
    // SQLite's data version changes when another connection has committed since this
    // one last looked, and never for this connection's own commits.
    const int64_t version = d->backend->DataVersion();
    if (version < 0)
        return -1;
    // After OpenStore there is no earlier version to compare with, and the reopening has already
    // been counted there.
    if (d->seenVersion >= 0 && version != d->seenVersion)
        ++d->seenCommits;
    d->seenVersion = version;
    return d->seenCommits;
}

int64_t RecordStore::TotalDuration()
{
    return d->open ? d->list.TotalDuration() : 0;
}

// Takes the next number, stores the call and lets the list know of the new row. The refusal is
// tested before LastID moves, so a refused call uses up no number.
int32_t RecordStore::InsertCall(const TCall& call)
{
    if (!d->open)
        return 0;
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    // The addition is done unsigned because signed overflow is undefined: after 2147483647 the
    // number wraps to -2147483648.
    d->list.SetLastId(int32_t(uint32_t(d->list.LastId()) + 1u));
    const TCall stored = StoredForm(call);
    const int64_t used = d->backend->Insert(d->list.LastId(), stored); // throws; the number stays used
    // The backend may have chosen another number than the one proposed, so LastID follows what was
    // really used.
    d->list.SetLastId(int32_t(used));
    d->list.NoteInserted(used);
    return d->list.LastId();
}

int RecordStore::RowCount() const { return d->list.Count(); }

std::optional<CallRow> RecordStore::Row(int position) const
{
    return d->open ? d->list.Row(position) : std::nullopt;
}

void RecordStore::GoToRow(int i) { d->list.GoToRow(i); }
int RecordStore::CursorRow() const { return d->list.Cursor(); }

int RecordStore::FindRow(int64_t id)
{
    return d->open ? d->list.FindRow(id) : -1;
}

// Reads through Row, so a closed store, a cursor outside the rows and a row that cannot be read
// all give the empty string.
QString RecordStore::FieldText(Column c) const
{
    const std::optional<CallRow> r = Row(d->list.Cursor());
    return r ? r->text[c] : QString();
}

int64_t RecordStore::FieldInt(Column c) const
{
    const std::optional<CallRow> r = Row(d->list.Cursor());
    return r ? r->num[c] : 0;
}

void RecordStore::SetRemark(int position, const QString& remark)
{
    if (d->open)
        d->list.SetRemark(position, remark);
}

void RecordStore::RemoveRow(int position)
{
    if (d->open)
        d->list.RemoveRow(position);
}

// Removes the row under the cursor. The cursor is then brought back within the rows, since taking
// out the last row would leave it past the end.
void RecordStore::RemoveRow()
{
    const int position = d->list.Cursor();
    if (!d->open || position < 0)
        return;
    d->list.RemoveRow(position);
    d->list.KeepCursorInRows();
}

void RecordStore::Apply()
{
    // With no held edits this returns before the refusal is looked at, so an Apply with nothing to
    // write does not throw on a damaged store.
    if (!d->open || !d->list.HasEdits())
        return;
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    d->list.Apply();
}

QList<QPair<QString, int64_t>> RecordStore::QueryCallTotals(const QString& direction, const QString& start,
                                                            int minimum, const QString& end)
{
    QList<QPair<QString, int64_t>> out;
    for (const AgentTotal& t : QueryAgentTotals(direction, start, minimum, end))
        out.append({t.agent, t.seconds});
    return out;
}

QList<AgentTotal> RecordStore::QueryAgentTotals(const QString& direction, const QString& start, int minimum,
                                                const QString& end)
{
    d->RequireConnection();
    return d->backend->CallTotals(direction, start, minimum, end);
}

bool RecordStore::LastLoadWasIncremental() const { return d->list.LastLoadWasIncremental(); }
size_t RecordStore::LastLoadKeysRead() const { return d->list.LastLoadKeysRead(); }
bool RecordStore::HasTextIndex() const { return d->backend && d->backend->HasTextIndex(); }

int64_t RecordStore::TextIndexBacklog()
{
    return d->connected ? d->backend->TextIndexBacklog() : 0;
}

int64_t RecordStore::CatchUpTextIndex(int64_t maxRows, bool waitForLock)
{
    if (!d->connected)
        return 0;
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    return d->backend->CatchUpTextIndex(maxRows, waitForLock);
}

size_t RecordStore::MainResultBytes() const
{
    return d->list.Bytes();
}

// ---- a list shown here and read on another connection ----------------------------------

void RecordStore::DescribeLoad(ListLoad& out) const
{
    d->list.Describe(out);
}

std::vector<int64_t> RecordStore::AllKeys()
{
    d->RequireConnection();
    return d->list.AllKeys();
}

// The result has one entry for each key, in the same order. Entries start as nullopt and are
// filled only for rows that are present, so position i still belongs to keys[i] when some rows are
// gone.
std::vector<std::optional<CallRow>> RecordStore::ReadRowsOfKeys(const std::vector<int64_t>& keys)
{
    d->RequireConnection();
    std::vector<store_detail::Row> rows;
    d->backend->ReadRows(keys.data(), keys.size(), rows);
    std::vector<std::optional<CallRow>> out(keys.size());
    for (size_t i = 0; i < rows.size() && i < out.size(); ++i) {
        if (rows[i].present)
            out[i] = std::move(static_cast<CallRow&>(rows[i]));
    }
    return out;
}

void RecordStore::TakeLoad(const ListLoad& load)
{
    if (d->open)
        d->list.Take(load);
}

bool RecordStore::TakeKeys(const ListKeys& keys)
{
    return d->open && d->list.TakeKeys(keys);
}

bool RecordStore::PutRows(const ListRows& rows)
{
    return d->open && d->list.PutRows(rows);
}

std::optional<CallRow> RecordStore::HeldRow(int position, bool& held) const
{
    // Set first so that a closed store reports that there is no row, not that the row has yet to
    // be read, which would have the caller wait for it.
    held = true;
    return d->open ? d->list.HeldRow(position, held) : std::nullopt;
}

bool RecordStore::BlockKeys(int position, int& first, std::vector<int64_t>& keys) const
{
    return d->open && d->list.BlockKeys(position, first, keys);
}

int RecordStore::FindHeldRow(int64_t id) const
{
    return d->open ? d->list.FindHeldRow(id) : -1;
}

quint64 RecordStore::RowsEpoch() const
{
    return d->list.RowsEpoch();
}

// ---- many rows as of one moment ---------------------------------------------------------

std::vector<int64_t> RecordStore::RowKeys(const QList<int>& positions)
{
    return d->list.RowKeys(positions);
}

// With 10 keys and a block of 4, the rows are read as 4, 4 and 2 inside one snapshot. A block
// whose rows are all gone still reaches f, as an empty vector.
void RecordStore::ReadRowsAsOfNow(const std::vector<int64_t>& keys, size_t block,
                                  const std::function<bool(std::vector<CallRow>&)>& f)
{
    d->RequireConnection();
    d->backend->BeginSnapshot();
    // Ends the snapshot on every way out: the normal end, a stop asked for by f, or an exception.
    // It is set up after BeginSnapshot, so a snapshot that failed to begin is not ended.
    const auto end = qScopeGuard([this] { d->backend->EndSnapshot(); });
    // A block of 0 would never advance the loop below.
    block = std::max<size_t>(block, 1);
    std::vector<store_detail::Row> rows;
    std::vector<CallRow> present;
    for (size_t at = 0; at < keys.size(); at += block) {
        const size_t n = std::min(block, keys.size() - at);
        d->backend->ReadRows(keys.data() + at, n, rows);
        present.clear();
        for (store_detail::Row& r : rows) {
            if (r.present)
                present.push_back(std::move(r));
        }
        if (!f(present))
            return;
    }
}

// ---- whole-table work of the command-line modes -----------------------------------

void RecordStore::ForEachStoredCall(const std::function<void(const StoredCall&)>& f) const
{
    d->RequireConnection();
    // One object is refilled for every row, so f must copy what it wants to keep beyond its call.
    StoredCall c;
    d->backend->ForEachRow([&](const CallRow& r) {
        c.id = r.Int(rID);
        c.date = r.Text(rDate);
        c.time = r.Text(rTime);
        c.caller = r.Text(rCaller);
        c.called = r.Text(rCalled);
        c.name = r.Text(rName);
        c.length = r.Int(rLength);
        c.path = r.Text(rPath);
        c.remark = r.Text(rRemark);
        f(c);
    });
}

int64_t RecordStore::AppendCall(const TCall& call)
{
    // Relies on EnterMany giving one number per call, in order, including for a call whose
    // recording already has a row.
    return AppendCalls({call}).front();
}

bool RecordStore::AppendsSeveralAtOnce() const
{
    return d->connected;
}

std::vector<int64_t> RecordStore::AppendCalls(const std::vector<TCall>& calls, std::vector<bool>* added)
{
    const std::vector<TCall> stored = d->CallsToEnter(calls);
    std::vector<bool> fresh;
    // One write: the rows of recordings already entered are looked up and the others
    // numbered after the highest number, all under the store's write lock (on a shared
    // database, inside one statement under its numbering lock).
    std::vector<int64_t> used = d->backend->EnterMany(stored, fresh);
    if (added)
        *added = std::move(fresh);
    return used;
}

bool RecordStore::SendsRoundsInFlight() const
{
    return d->connected && d->backend->EntersInFlight();
}

uint64_t RecordStore::SendCalls(const std::vector<TCall>& calls)
{
    // CallsToEnter throws on a closed or refusing store before anything is sent. The backend must
    // support rounds in flight, which SendsRoundsInFlight tells.
    return d->backend->SendEnter(d->CallsToEnter(calls));
}

std::vector<CallsRound> RecordStore::AwaitCalls(int wakeFd, int maxWaitMs)
{
    // A closed store returns at once with no rounds and does not wait out maxWaitMs, so a polling
    // caller needs its own pause.
    return d->connected ? d->backend->AwaitEntered(wakeFd, maxWaitMs) : std::vector<CallsRound>{};
}

size_t RecordStore::CallsInFlight() const
{
    return d->connected ? d->backend->EnteringInFlight() : 0;
}

// Looks up one row at a time and removes it until the path has none left, then returns the first
// number found. Each removal is a separate call, so an exception partway leaves the earlier ones
// done.
int64_t RecordStore::RemoveCallsOfPath(const QString& path)
{
    d->RequireConnection();
    TCall call;
    call.Path = path;
    // The path is put through the same conversion as on entry, otherwise the lookup could miss the
    // stored text.
    const QString stored = StoredForm(call).Path;
    int64_t lowest = 0;
    // Finding the same number twice means the removal had no effect; the comparison with last then
    // ends the loop, which would otherwise run forever.
    for (int64_t id = d->backend->RowOfPath(stored), last = 0; id > 0 && id != last;
         last = id, id = d->backend->RowOfPath(stored)) {
        if (lowest == 0)
            lowest = id;
        RemoveCalls({id});
    }
    return lowest;
}

// Only the five texts named in the loop are converted, in this function's own copy of the calls;
// Path and the other fields reach the backend as given.
int64_t RecordStore::InsertCalls(std::vector<TCall> stored)
{
    d->RequireConnection();
    for (TCall& call : stored)
        for (QString* s : {&call.Caller, &call.Called, &call.Name, &call.Remark, &call.MyNumber})
            *s = ThroughAnsi(*s);
    const int64_t first = d->backend->InsertMany(stored);
    // Reached only when InsertMany did not throw, so a failed insert leaves the list as it was.
    d->list.MarkChanged();
    return first;
}

void RecordStore::RemoveCalls(const std::vector<int64_t>& ids)
{
    d->RequireConnection();
    d->backend->RemoveMany(ids);
    d->list.Written();
}

// ---- damage -------------------------------------------------------------------------

std::function<QString()> RecordStore::StructureCheck() const
{
    // A shared database has no file here to check (its server keeps it sound).
    if (!d->opt.storeUrl.isEmpty() || !d->opt.driver.startsWith(QLatin1String("QSQLITE")))
        return [] { return QString(); };
    // The absolute path is worked out now and captured by value, so the returned function does not
    // touch this store and may run on another thread, outlive the store or follow a change of
    // working directory.
    return [path = QFileInfo(d->opt.databasePath).absoluteFilePath()] { return store_detail::QuickCheck(path); };
}

void RecordStore::RefuseWrites(const QString& reason)
{
    // The write paths that honour a refusal test for non-empty text, so an empty reason lifts it
    // again.
    d->refusal = reason;
}
