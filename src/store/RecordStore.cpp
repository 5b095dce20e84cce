#include "store/RecordStore.h"

#include "common/Error.h"
#include "common/Text.h"
#include "store/HeldEdits.h"
#include "store/KeyWindow.h"
#include "store/postgres/PostgresBackend.h"
#include "store/sqlite/SqliteBackend.h"
#include "store/sqlite/SqliteNative.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTimer>

#include <algorithm>

using store_detail::HeldEdits;
using store_detail::KeyWindow;
using store_detail::Selection;
using store_detail::StoreBackend;

namespace {

const char* const kColumnNames[RecordStore::ColumnCount] = {"rID",    "rDate", "rTime",   "rDirection",
                                                            "rCaller", "rCalled", "rName", "rLength",
                                                            "rPath",  "rRemark", "rMyNumber"};

// Text that the store keeps in the locale's code page passes through it once, so what
// is matched and written is what the code page can hold.
QString ThroughAnsi(const QString& s)
{
    // Under a UTF-8 code page only unpaired surrogates change (and an empty text may
    // come back null), so any other text is kept as it is, without two conversions.
    if (!s.isEmpty() && AnsiIsUtf8() && s.isValidUtf16())
        return s;
    return FromAnsi(ToAnsi(s));
}

// An empty-text load reads the keys of this many rows at the end of the table (where
// the list starts); the rest only when a row before them is wanted.
constexpr size_t kTailRows = 4096;

// A call as it is stored: its texts through the ANSI code page, and a missing remark
// (an upload name without that field) as an empty text, never NULL.
TCall StoredForm(const TCall& call)
{
    TCall stored = call;
    for (QString* s : {&stored.Caller, &stored.Called, &stored.Name, &stored.Remark, &stored.MyNumber})
        *s = ThroughAnsi(*s);
    if (stored.Remark.isNull())
        stored.Remark = QStringLiteral("");
    return stored;
}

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

// What the last load selected, so that the next load can tell whether anything but
// this store's own inserts has changed since.
struct LoadState {
    bool loaded = false;
    bool ok = false;
    bool all = false;
    QStringList words;
    int64_t total = 0;
    bool totalExact = false;
    int64_t dataVersion = -1;
    bool dirty = true;
    std::vector<int64_t> ownInserts;
    bool incremental = false;
};

struct RecordStore::Impl {
    Options opt;
    std::unique_ptr<StoreBackend> backend;
    bool connected = false;
    bool open = false; // StoreOpen
    int32_t lastId = 0;
    KeyWindow window;
    HeldEdits edits;
    LoadState load;
    int cursor = -1;
    std::shared_ptr<std::atomic<bool>> available = std::make_shared<std::atomic<bool>>(true);
    QTimer changes; // coalesces changes made elsewhere
    QString refusal; // set: the store is known to be damaged, nothing is written
    std::function<int64_t()> witness;
    int64_t seenVersion = -1; // CommitsSeenElsewhere: the data version last looked at
    int64_t seenCommits = 0;

    // What tells that nothing but the rows this store knows of changed since a load.
    int64_t ChangeMark() { return witness ? witness() : backend->DataVersion(); }

    const store_detail::Row* RowAt(int i)
    {
        return connected ? window.RowAt(*backend, i, load.dirty) : nullptr;
    }
    int64_t KeyAt(int i) { return window.KeyAt(*backend, size_t(i), load.dirty); }

    // Appends the rows this store inserted since the last load, when that load is
    // still the picture of the table apart from them.
    bool TryIncremental(bool all, const QStringList& words)
    {
        if (!load.loaded || !load.ok || !load.totalExact || load.dirty || all != load.all || words != load.words
            || !backend->KeysAreIds() || load.dataVersion < 0 || ChangeMark() != load.dataVersion)
            return false;
        // Rows told of by other threads may arrive out of their order.
        std::sort(load.ownInserts.begin(), load.ownInserts.end());
        std::vector<int64_t> added;
        int64_t sum = load.total;
        int64_t back = window.LastKey();
        for (int64_t id : load.ownInserts) {
            if (id <= back)
                return false; // not at the end of the rID order: select again
            bool matches = false;
            int64_t length = 0;
            QString error;
            if (!backend->RowMatches(id, words, matches, length, error))
                return false;
            if (!matches)
                continue;
            if (__builtin_add_overflow(sum, length, &sum))
                return false;
            added.push_back(id);
            back = id;
        }
        window.Append(added);
        load.total = sum;
        load.ownInserts.clear();
        if (all)
            lastId = window.Count() == 0 ? 1 : int32_t(window.LastKey());
        cursor = int(window.Count()) - 1;
        return true;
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
    QObject::connect(&d->changes, &QTimer::timeout, [this] {
        d->load.dirty = true;
        if (ChangedElsewhere)
            ChangedElsewhere();
    });
}

RecordStore::~RecordStore() = default;

RecordStore::Options RecordStore::CurrentOptions() const
{
    return d->opt;
}

void RecordStore::SetStoreUrl(const QString& url)
{
    d->opt.storeUrl = url;
}

void RecordStore::OpenStore()
{
    d->open = false;
    d->connected = false;
    d->window.Clear();
    d->edits.Clear();
    d->load = LoadState{};
    d->cursor = -1;
    d->seenVersion = -1; // a new connection: whatever happened meanwhile counts as a change
    ++d->seenCommits;
    if (d->backend)
        d->backend->Close();
    d->backend = MakeBackend(d->opt);
    d->window.SetBlockRows(d->backend->ReadBlockRows());
    d->backend->onChangedElsewhere = [this] {
        d->load.dirty = true;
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
    if (AfterConnect) {
        AfterConnect();
    } else {
        SetStoreOpen(true);
        LoadMainResult(QString());
    }
}

bool RecordStore::StoreOpen() const { return d->open; }
void RecordStore::SetStoreOpen(bool open) { d->open = open && d->connected; }
int32_t RecordStore::LastID() const { return d->lastId; }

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
    if (!d->open)
        return;
    const bool all = text.isEmpty();
    const QStringList words = SearchWords(ThroughAnsi(text));
    d->load.incremental = d->TryIncremental(all, words);
    if (d->load.incremental)
        return;

    d->window.Clear();
    d->cursor = -1;
    d->edits.Clear();
    LoadState& load = d->load;
    load = LoadState{};
    load.dataVersion = d->ChangeMark(); // before the selection: a change after it is seen next time

    Selection sel;
    QString error;
    int64_t count = 0;
    const bool ok = words.isEmpty() ? d->backend->SelectAll(kTailRows, sel, count, error)
                                    : d->backend->SelectWords(words, sel, error);
    if (!words.isEmpty())
        count = int64_t(sel.keys.size());
    load.loaded = true;
    load.ok = ok;
    load.all = all;
    load.words = words;
    load.dirty = false;
    if (!ok)
        return; // the list shows nothing; LastID stays
    const size_t missing = count > int64_t(sel.keys.size()) ? size_t(count) - sel.keys.size() : 0;
    d->window.Assign(std::move(sel.keys), missing);
    load.total = sel.total;
    load.totalExact = sel.totalExact;
    if (all)
        d->lastId = sel.haveLastId ? int32_t(sel.lastId) : 1;
    d->cursor = int(d->window.Count()) - 1;
}

void RecordStore::MarkChanged()
{
    d->load.dirty = true;
}

void RecordStore::NoteInserted(int64_t rowId)
{
    d->load.ownInserts.push_back(rowId);
}

void RecordStore::SetChangeWitness(std::function<int64_t()> witness)
{
    d->witness = std::move(witness);
    d->load.dirty = true; // the last load's mark was of the other kind
}

int64_t RecordStore::CommitsSeenElsewhere()
{
    if (!d->connected || !d->backend->KeysAreIds())
        return -1;
    // SQLite's data version changes when another connection has committed since this
    // one last looked, and never for this connection's own commits.
    const int64_t version = d->backend->DataVersion();
    if (version < 0)
        return -1;
    if (d->seenVersion >= 0 && version != d->seenVersion)
        ++d->seenCommits;
    d->seenVersion = version;
    return d->seenCommits;
}

int64_t RecordStore::TotalDuration()
{
    if (!d->open)
        return 0;
    if (d->load.ok && d->load.totalExact)
        return d->load.total;
    int64_t total = 0;
    QString error;
    if (!d->backend->SumLength(d->load.words, total, error))
        throw KorvelError(error);
    return total;
}

int32_t RecordStore::InsertCall(const TCall& call)
{
    if (!d->open)
        return 0;
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    d->lastId = int32_t(uint32_t(d->lastId) + 1u);
    const TCall stored = StoredForm(call);
    const int64_t used = d->backend->Insert(d->lastId, stored); // throws; the number stays used
    d->lastId = int32_t(used);
    d->load.ownInserts.push_back(used);
    return d->lastId;
}

int RecordStore::RowCount() const { return int(d->window.Count()); }

std::optional<CallRow> RecordStore::Row(int position) const
{
    if (!d->open)
        return std::nullopt;
    const store_detail::Row* r = d->RowAt(position);
    if (!r || !r->present)
        return std::nullopt;
    CallRow row = *r;
    if (const QString* held = d->edits.Remark(d->KeyAt(position))) {
        row.text[rRemark] = *held;
        row.num[rRemark] = held->toLongLong();
    }
    return row;
}

void RecordStore::GoToRow(int i)
{
    d->cursor = (i >= 0 && size_t(i) < d->window.Count()) ? i : -1;
}

int RecordStore::CursorRow() const { return d->cursor; }

int RecordStore::FindRow(int64_t id)
{
    if (!d->open)
        return -1;
    if (!d->backend->KeysAreIds()) {
        // Keys are not row numbers here: compare row by row, from the newest.
        for (int i = int(d->window.Count()) - 1; i >= 0; --i) {
            const store_detail::Row* r = d->RowAt(i);
            if (r && r->present && r->num[rID] == id)
                return i;
        }
        return -1;
    }
    return d->window.FindOrdered(*d->backend, id, d->load.dirty);
}

QString RecordStore::FieldText(Column c) const
{
    const std::optional<CallRow> r = Row(d->cursor);
    return r ? r->text[c] : QString();
}

int64_t RecordStore::FieldInt(Column c) const
{
    const std::optional<CallRow> r = Row(d->cursor);
    return r ? r->num[c] : 0;
}

void RecordStore::SetRemark(int position, const QString& remark)
{
    if (!d->open)
        return;
    const store_detail::Row* r = d->RowAt(position);
    if (!r || !r->present)
        return;
    d->edits.SetRemark(d->KeyAt(position), r->num[rID], ThroughAnsi(remark));
    d->load.dirty = true;
}

void RecordStore::RemoveRow(int position)
{
    if (!d->open || position < 0)
        return;
    d->window.FillPrefix(*d->backend, d->load.dirty); // positions are about to shift
    if (size_t(position) >= d->window.Count())
        return;
    const store_detail::Row* r = d->RowAt(position);
    const bool present = r && r->present;
    const int64_t rid = present ? r->num[rID] : 0;
    const int64_t key = d->KeyAt(position);
    if (present)
        d->edits.Remove(key, rid);
    d->window.Erase(*d->backend, size_t(position), d->load.dirty);
    d->load.dirty = true;
    d->load.totalExact = false; // the next total is summed again from the table
}

void RecordStore::RemoveRow()
{
    const int position = d->cursor;
    if (!d->open || position < 0)
        return;
    RemoveRow(position);
    if (size_t(d->cursor) >= d->window.Count())
        d->cursor = int(d->window.Count()) - 1;
}

void RecordStore::Apply()
{
    if (!d->open || d->edits.Empty())
        return;
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    d->load.dirty = true;
    QString error;
    const bool ok = d->edits.Apply(*d->backend, error);
    d->window.ClearCache();
    if (!ok)
        throw KorvelError(error);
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
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QList<AgentTotal> out;
    QString error;
    if (!d->backend->CallTotals(direction, start, minimum, end, out, error))
        throw KorvelError(error);
    return out;
}

bool RecordStore::LastLoadWasIncremental() const { return d->load.incremental; }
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
    int64_t left = 0;
    QString error;
    if (!d->backend->CatchUpTextIndex(maxRows, waitForLock, left, error))
        throw KorvelError(error);
    return left;
}

size_t RecordStore::MainResultBytes() const
{
    return d->window.Bytes() + d->load.ownInserts.capacity() * sizeof(int64_t) + d->edits.Bytes();
}

// ---- many rows as of one moment ---------------------------------------------------------

std::vector<int64_t> RecordStore::RowKeys(const QList<int>& positions)
{
    std::vector<int64_t> keys;
    keys.reserve(size_t(positions.size()));
    for (int p : positions) {
        if (p >= 0 && size_t(p) < d->window.Count())
            keys.push_back(d->KeyAt(p));
    }
    return keys;
}

void RecordStore::ReadRowsAsOfNow(const std::vector<int64_t>& keys, size_t block,
                                  const std::function<bool(std::vector<CallRow>&)>& f)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QString error;
    if (!d->backend->BeginSnapshot(error))
        throw KorvelError(error);
    const auto end = qScopeGuard([this] { d->backend->EndSnapshot(); });
    block = std::max<size_t>(block, 1);
    std::vector<store_detail::Row> rows;
    std::vector<CallRow> present;
    for (size_t at = 0; at < keys.size(); at += block) {
        const size_t n = std::min(block, keys.size() - at);
        if (!d->backend->ReadRows(keys.data() + at, n, rows, error))
            throw KorvelError(error);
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
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    StoredCall c;
    QString error;
    const bool ok = d->backend->ForEachRow(
        [&](const CallRow& r) {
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
        },
        error);
    if (!ok)
        throw KorvelError(error);
}

int64_t RecordStore::AppendCall(const TCall& call)
{
    return AppendCalls({call}).front();
}

bool RecordStore::AppendsSeveralAtOnce() const
{
    return d->connected && !d->backend->NumbersRows();
}

std::vector<int64_t> RecordStore::AppendCalls(const std::vector<TCall>& calls, std::vector<bool>* added)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    if (!d->refusal.isEmpty())
        throw KorvelError(d->refusal);
    std::vector<TCall> stored;
    stored.reserve(calls.size());
    for (const TCall& call : calls)
        stored.push_back(StoredForm(call));
    std::vector<bool> fresh;
    std::vector<int64_t> used;
    d->load.dirty = true;
    if (d->backend->NumbersRows()) {
        // A database that numbers rows itself does so in each insert.
        if (stored.size() > 1)
            throw KorvelError(QStringLiteral("This store enters one call at a time."));
        const int64_t existing = d->backend->RowOfPath(stored.front().Path);
        used.push_back(existing > 0 ? existing : d->backend->Insert(0, stored.front()));
        fresh.push_back(existing == 0);
    } else {
        // The others number in one write transaction that reads the highest number first.
        used = d->backend->EnterMany(stored, fresh);
    }
    if (added)
        *added = std::move(fresh);
    return used;
}

int64_t RecordStore::RemoveCallsOfPath(const QString& path)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    TCall call;
    call.Path = path;
    const QString stored = StoredForm(call).Path;
    int64_t lowest = 0;
    for (int64_t id = d->backend->RowOfPath(stored), last = 0; id > 0 && id != last;
         last = id, id = d->backend->RowOfPath(stored)) {
        if (lowest == 0)
            lowest = id;
        RemoveCalls({id});
    }
    return lowest;
}

int64_t RecordStore::InsertCalls(std::vector<TCall> stored)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    for (TCall& call : stored)
        for (QString* s : {&call.Caller, &call.Called, &call.Name, &call.Remark, &call.MyNumber})
            *s = ThroughAnsi(*s);
    const int64_t first = d->backend->InsertMany(stored);
    d->load.dirty = true;
    return first;
}

void RecordStore::RemoveCalls(const std::vector<int64_t>& ids)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    d->backend->RemoveMany(ids);
    d->load.dirty = true;
    d->window.ClearCache();
}

// ---- damage -------------------------------------------------------------------------

std::function<QString()> RecordStore::StructureCheck() const
{
    // A shared database has no file here to check (its server keeps it sound).
    if (!d->opt.storeUrl.isEmpty() || !d->opt.driver.startsWith(QLatin1String("QSQLITE")))
        return [] { return QString(); };
    const QString path = QFileInfo(d->opt.databasePath).absoluteFilePath();
    return [path] {
        static std::atomic<int> serial{0};
        const QString name = QStringLiteral("korvel-structure-check-%1").arg(++serial);
        QString found;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
            if (!db.open()) {
                found = db.lastError().text();
            } else {
                QSqlQuery q(db);
                if (!q.exec(QStringLiteral("PRAGMA quick_check(5)"))) {
                    found = q.lastError().text();
                } else {
                    QStringList problems;
                    while (q.next())
                        if (q.value(0).toString() != QLatin1String("ok"))
                            problems << q.value(0).toString();
                    if (q.lastError().isValid())
                        problems << q.lastError().text();
                    found = problems.join(QStringLiteral("; "));
                }
                q.finish();
                db.close();
            }
        }
        QSqlDatabase::removeDatabase(name);
        return found;
    };
}

void RecordStore::RefuseWrites(const QString& reason)
{
    d->refusal = reason;
}
