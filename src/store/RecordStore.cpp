#include "store/RecordStore.h"

#include "common/Error.h"
#include "common/Text.h"
#include "store/SqliteNative.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <unordered_map>

using store_detail::Row;
using store_detail::Selection;
using store_detail::SqliteNative;
using store_detail::WordsCondition;

namespace {

const char* const kColumnNames[RecordStore::ColumnCount] = {"rID",    "rDate", "rTime",   "rDirection",
                                                            "rCaller", "rCalled", "rName", "rLength",
                                                            "rPath",  "rRemark", "rMyNumber"};

const QString kSelectColumns = QStringLiteral(
    "SELECT rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber FROM records ");

// Text that the store keeps in the locale's code page passes through it once, so what
// is matched and written is what the code page can hold.
QString ThroughAnsi(const QString& s)
{
    return FromAnsi(ToAnsi(s));
}

bool IsSqlite(const QSqlDatabase& db)
{
    return db.driverName().startsWith(QLatin1String("QSQLITE"));
}

// Rows are read in small blocks of neighbours by one range query (drawing a screenful
// costs a few queries), and the blocks of several screens are kept, so scrolling back
// costs none. Small blocks keep a jump to a far row cheap.
constexpr int kBlockRows = 8;
constexpr int kBlocks = 64;
// An empty-text load reads the keys of this many rows at the end of the table (where
// the list starts); the rest only when a row before them is wanted.
constexpr size_t kTailRows = 4096;

std::atomic<int> connectionCounter{0};

} // namespace

QStringList SearchWords(const QString& text)
{
    QStringList words;
    QString cur;
    auto flush = [&] {
        bool blank = true;
        for (QChar c : cur)
            if (c.unicode() >= 33) {
                blank = false;
                break;
            }
        if (!blank)
            words << cur;
        cur.clear();
    };
    for (QChar c : text) {
        if (c == u' ' || c == u'\r' || c == u'\n')
            flush();
        else
            cur += c;
    }
    flush();
    return words;
}

QString ContainsPattern(const QString& word)
{
    QString p;
    p.reserve(word.size() + 2);
    p += u'%';
    for (QChar c : word) {
        if (c == u'%' || c == u'_' || c == u'\\')
            p += u'\\';
        p += c;
    }
    p += u'%';
    return p;
}

struct RecordStore::Impl {
    Options opt;
    QString connection;
    bool connected = false;
    bool open = false; // StoreOpen
    int32_t lastId = 0;
    std::unique_ptr<SqliteNative> native;
    std::optional<QSqlQuery> insert;

    // The main result: keys of the selected rows in rID order. With the native paths a
    // key is SQLite's row key, otherwise the rID itself.
    std::vector<int64_t> keys; // the keys of the last keys.size() rows
    size_t missing = 0;        // rows before them whose keys are not read yet
    int cursor = -1;

    size_t Count() const { return missing + keys.size(); }
    int64_t KeyAt(size_t pos) const { return keys[pos - missing]; }

    // Reads the keys of the rows before the tail. Should the table have changed in
    // the meantime, the keys are those of the table now, and the next load selects again.
    void FillPrefix()
    {
        if (missing == 0)
            return;
        Selection all;
        QString error;
        if (native && native->SelectAll(all, error)) {
            if (all.keys.size() != Count())
                dirty = true;
            keys = std::move(all.keys);
        } else {
            keys.insert(keys.begin(), missing, INT64_MIN); // unreadable rows are shown empty
            dirty = true;
        }
        missing = 0;
        ClearCache();
    }

    // What the last load selected, so that the next load can tell whether anything but
    // this store's own inserts has changed since.
    bool loaded = false;
    bool loadOk = false;
    bool loadedAll = false;
    QStringList loadedWords;
    int64_t total = 0;
    bool totalExact = false;
    int64_t dataVersion = -1;
    bool dirty = true;
    std::vector<int64_t> ownInserts;
    bool lastIncremental = false;

    struct Change {
        bool remove;
        int64_t key;
        int64_t rid;
        QString remark;
    };
    std::vector<Change> changes;
    std::unordered_map<int64_t, QString> heldRemarks;

    struct Block {
        int first = -1;
        uint64_t stamp = 0;
        bool complete = false; // every row of the block read (a row read alone fills one)
        std::vector<Row> rows;
    };
    mutable std::array<Block, kBlocks> blocks;
    mutable uint64_t clock = 0;

    QSqlDatabase Db() const { return QSqlDatabase::database(connection, false); }

    void ClearCache() const
    {
        for (Block& b : blocks)
            b = Block{};
    }

    void Disconnect()
    {
        native.reset();
        insert.reset();
        ClearCache();
        if (!connection.isEmpty()) {
            {
                QSqlDatabase db = Db();
                if (db.isValid())
                    db.close();
            }
            QSqlDatabase::removeDatabase(connection);
        }
        connected = false;
    }

    QString ConditionSql() const
    {
        return loadedWords.isEmpty() ? QString() : QStringLiteral(" WHERE ") + WordsCondition(int(loadedWords.size()));
    }

    static void BindWords(QSqlQuery& q, const QStringList& words)
    {
        for (const QString& w : words) {
            const QString p = ContainsPattern(w);
            for (int k = 0; k < 4; ++k)
                q.addBindValue(p);
        }
    }

    bool GenericSelect(const QStringList& words, Selection& out, QString& error)
    {
        QSqlQuery q(Db());
        q.setForwardOnly(true);
        const QString where = words.isEmpty() ? QString() : QStringLiteral("WHERE ") + WordsCondition(int(words.size()));
        if (!q.prepare(QStringLiteral("SELECT rID FROM records ") + where + QStringLiteral(" ORDER BY rID"))) {
            error = q.lastError().text();
            return false;
        }
        BindWords(q, words);
        if (!q.exec()) {
            error = q.lastError().text();
            return false;
        }
        out = Selection{};
        out.totalExact = false; // the total statement runs on its own
        while (q.next())
            out.keys.push_back(q.value(0).toLongLong());
        if (q.lastError().isValid()) {
            error = q.lastError().text();
            out = Selection{};
            return false;
        }
        out.haveLastId = !out.keys.empty();
        out.lastId = out.haveLastId ? out.keys.back() : 0;
        return true;
    }

    bool GenericReadRows(const int64_t* k, size_t n, std::vector<Row>& rows, QString& error) const
    {
        rows.assign(n, Row{});
        QSqlQuery q(Db());
        q.setForwardOnly(true);
        auto fill = [&](Row& r) {
            r.present = true;
            for (int c = 0; c < ColumnCount; ++c) {
                const QVariant v = q.value(c);
                if (v.isNull())
                    continue;
                r.text[c] = v.toString();
                r.num[c] = v.toLongLong();
            }
        };
        if (n == 0)
            return true;
        if (std::is_sorted(k, k + n) && k[n - 1] - k[0] < int64_t(4 * n + 16)) {
            if (!q.prepare(kSelectColumns + QStringLiteral("WHERE rID >= ? AND rID <= ? ORDER BY rID"))) {
                error = q.lastError().text();
                return false;
            }
            q.addBindValue(qlonglong(k[0]));
            q.addBindValue(qlonglong(k[n - 1]));
            if (!q.exec()) {
                error = q.lastError().text();
                return false;
            }
            size_t i = 0;
            while (q.next()) {
                const int64_t id = q.value(0).toLongLong();
                while (i < n && k[i] < id)
                    ++i;
                if (i < n && k[i] == id && !rows[i].present)
                    fill(rows[i]);
            }
            return true;
        }
        if (!q.prepare(kSelectColumns + QStringLiteral("WHERE rID = ?"))) {
            error = q.lastError().text();
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            q.bindValue(0, qlonglong(k[i]));
            if (!q.exec()) {
                error = q.lastError().text();
                return false;
            }
            if (q.next())
                fill(rows[i]);
        }
        return true;
    }

    void ReadKeys(const int64_t* k, size_t n, std::vector<Row>& rows) const
    {
        QString error;
        const bool ok = native ? native->ReadRows(k, n, rows, error) : GenericReadRows(k, n, rows, error);
        if (!ok)
            rows.assign(n, Row{}); // a row that cannot be read is shown empty
    }

    const Row* RowAt(int i)
    {
        if (i < 0 || size_t(i) >= Count())
            return nullptr;
        const int first = i - i % kBlockRows;
        if (size_t(first) < missing)
            FillPrefix();
        if (size_t(i) >= Count())
            return nullptr;
        const size_t slot = size_t(i - first);
        const size_t n = std::min(Count() - size_t(first), size_t(kBlockRows));
        const int64_t* k = keys.data() + (size_t(first) - missing);
        Block* victim = &blocks[0];
        for (Block& b : blocks) {
            if (b.first == first) {
                b.stamp = ++clock;
                if (!b.complete && !b.rows[slot].present) {
                    // A neighbour of a row read alone: the view is drawing this part of
                    // the list, so read the rest of the block in one go.
                    std::vector<Row> rest;
                    ReadKeys(k, n, rest);
                    for (size_t j = 0; j < n; ++j)
                        if (!b.rows[j].present)
                            b.rows[j] = std::move(rest[j]);
                    b.complete = true;
                }
                return &b.rows[slot];
            }
            if (b.stamp < victim->stamp)
                victim = &b;
        }
        // A row in a part of the list nobody has read: read that row alone, which costs
        // about a third of reading its whole block (a jump to a far row stays cheap).
        std::vector<Row> one;
        ReadKeys(k + slot, 1, one);
        victim->rows.assign(n, Row{});
        victim->rows[slot] = std::move(one[0]);
        victim->complete = n == 1;
        victim->first = first;
        victim->stamp = ++clock;
        return &victim->rows[slot];
    }

    // Appends the rows this store inserted since the last load, when that load is
    // still the picture of the table apart from them.
    bool TryIncremental(bool all, const QStringList& words)
    {
        if (!native || !native->RidIsRowKey() || !loaded || !loadOk || !totalExact || dirty || all != loadedAll
            || words != loadedWords || native->DataVersion() != dataVersion)
            return false;
        std::vector<int64_t> added;
        int64_t sum = total;
        int64_t back = keys.empty() ? INT64_MIN : keys.back();
        for (int64_t id : ownInserts) {
            if (id <= back)
                return false; // not at the end of the rID order: select again
            bool matches = false;
            int64_t length = 0;
            QString error;
            if (!native->RowMatches(id, words, matches, length, error))
                return false;
            if (!matches)
                continue;
            if (__builtin_add_overflow(sum, length, &sum))
                return false;
            added.push_back(id);
            back = id;
        }
        const size_t oldCount = Count();
        keys.insert(keys.end(), added.begin(), added.end());
        total = sum;
        ownInserts.clear();
        if (all)
            lastId = keys.empty() ? 1 : int32_t(keys.back());
        // Rows were only added at the end: only the block holding the old end (and none
        // after it) can have changed.
        const int firstChanged = int(oldCount - oldCount % kBlockRows);
        for (Block& b : blocks)
            if (b.first >= firstChanged)
                b = Block{};
        cursor = int(Count()) - 1;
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
    return SqliteNative::ReservePageMemory(4096);
}

RecordStore::RecordStore() : RecordStore(Options{}) {}

RecordStore::RecordStore(Options options) : d(std::make_unique<Impl>())
{
    d->opt = std::move(options);
}

RecordStore::~RecordStore()
{
    d->Disconnect();
}

void RecordStore::OpenStore()
{
    d->open = false;
    if (d->connected || !d->connection.isEmpty())
        d->Disconnect();
    d->connection = d->opt.connectionName.isEmpty()
                        ? QStringLiteral("korvel-store-%1").arg(connectionCounter.fetch_add(1) + 1)
                        : d->opt.connectionName;
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(d->opt.driver, d->connection);
        db.setDatabaseName(d->opt.databasePath);
        db.setConnectOptions(d->opt.connectOptions);
        const bool sqlite = IsSqlite(db);
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            if (sqlite)
                SqliteNative::Tune(db);
            QSqlQuery q(db);
            const QStringList tables = db.tables();
            if (!tables.contains(QStringLiteral("records"), Qt::CaseInsensitive)
                && !q.exec(QStringLiteral("CREATE TABLE records (rID INTEGER PRIMARY KEY, rDate VARCHAR(10), "
                                          "rTime VARCHAR(8), rDirection VARCHAR(1), rCaller VARCHAR(64), "
                                          "rCalled VARCHAR(64), rName VARCHAR(255), rLength INTEGER, "
                                          "rPath VARCHAR(1024), rRemark VARCHAR(1024), rMyNumber VARCHAR(64))")))
                error = q.lastError().text();
            // The table must have every column the store reads (this also fails on a
            // file that is no database at all).
            if (error.isEmpty() && !q.exec(kSelectColumns + QStringLiteral("WHERE 1 = 0")))
                error = q.lastError().text();
            if (error.isEmpty()) {
                // rID order for the list and its total; date range for the statistics,
                // with the columns they sum and group so the table is not touched.
                const QString ifNot = sqlite ? QStringLiteral("IF NOT EXISTS ") : QString();
                q.exec(QStringLiteral("CREATE INDEX ") + ifNot + QStringLiteral("records_rID_rLength ON records (rID, rLength)"));
                q.exec(QStringLiteral("CREATE INDEX ") + ifNot
                       + QStringLiteral("records_rDate ON records (rDate, rLength, rDirection, rMyNumber)"));
                // Missing indexes that cannot be created (read-only file) only cost speed.
            }
        }
    }
    if (!error.isEmpty()) {
        d->Disconnect();
        d->connection.clear();
        throw KorvelError(error);
    }
    QSqlDatabase db = d->Db();
    if (d->opt.nativeFastPaths && IsSqlite(db)) {
        d->native = SqliteNative::Attach(db);
        if (d->native) {
            d->native->EnsureExtras();
            d->native->CheckpointInBackground();
        }
    }
    d->insert.emplace(db);
    d->insert->prepare(QStringLiteral(
        "insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, "
        "rMyNumber) values (:rID, :rDate, :rTime, :rDirection, :rCaller, :rCalled, :rName, :rLength, :rPath, "
        ":rRemark, :rMyNumber)"));
    d->connected = true;
    d->loaded = false;
    d->keys.clear();
    d->missing = 0;
    d->cursor = -1;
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

void RecordStore::LoadMainResult(const QString& text)
{
    if (!d->open)
        return;
    const bool all = text.isEmpty();
    const QStringList words = SearchWords(ThroughAnsi(text));
    d->lastIncremental = d->TryIncremental(all, words);
    if (d->lastIncremental)
        return;

    d->keys.clear();
    d->keys.shrink_to_fit();
    d->missing = 0;
    d->cursor = -1;
    d->changes.clear();
    d->heldRemarks.clear();
    d->ownInserts.clear();
    d->ClearCache();
    d->dataVersion = d->native ? d->native->DataVersion() : -1;

    Selection sel;
    QString error;
    bool ok;
    int64_t count = 0;
    if (d->native && words.isEmpty())
        ok = d->native->SelectAllTail(kTailRows, sel, count, error);
    else if (d->native)
        ok = d->native->SelectWords(words, sel, error);
    else
        ok = d->GenericSelect(words, sel, error);
    d->loaded = true;
    d->loadOk = ok;
    d->loadedAll = all;
    d->loadedWords = words;
    d->dirty = false;
    if (!ok) {
        d->totalExact = false;
        return; // the list shows nothing; LastID stays
    }
    d->keys = std::move(sel.keys);
    d->missing = count > int64_t(d->keys.size()) ? size_t(count) - d->keys.size() : 0;
    d->total = sel.total;
    d->totalExact = sel.totalExact;
    if (all)
        d->lastId = sel.haveLastId ? int32_t(sel.lastId) : 1;
    d->cursor = int(d->Count()) - 1;
}

int64_t RecordStore::TotalDuration()
{
    if (!d->open)
        return 0;
    if (d->loadOk && d->totalExact)
        return d->total;
    QSqlQuery q(d->Db());
    if (!q.prepare(QStringLiteral("SELECT sum(rLength) FROM records") + d->ConditionSql()))
        throw KorvelError(q.lastError().text());
    Impl::BindWords(q, d->loadedWords);
    if (!q.exec())
        throw KorvelError(q.lastError().text());
    return q.next() ? q.value(0).toLongLong() : 0;
}

void RecordStore::InsertCall(const TCall& call)
{
    if (!d->open)
        return;
    d->lastId = int32_t(uint32_t(d->lastId) + 1u);
    QSqlQuery& q = *d->insert;
    q.bindValue(QStringLiteral(":rID"), d->lastId);
    q.bindValue(QStringLiteral(":rDate"), call.Date);
    q.bindValue(QStringLiteral(":rTime"), call.Time);
    q.bindValue(QStringLiteral(":rDirection"), call.Direction);
    q.bindValue(QStringLiteral(":rCaller"), ThroughAnsi(call.Caller));
    q.bindValue(QStringLiteral(":rCalled"), ThroughAnsi(call.Called));
    q.bindValue(QStringLiteral(":rName"), ThroughAnsi(call.Name));
    q.bindValue(QStringLiteral(":rLength"), call.Length);
    q.bindValue(QStringLiteral(":rPath"), call.Path);
    q.bindValue(QStringLiteral(":rRemark"), ThroughAnsi(call.Remark));
    q.bindValue(QStringLiteral(":rMyNumber"), ThroughAnsi(call.MyNumber));
    if (!q.exec()) {
        // Another program on the same store (an import beside the running server) may
        // have numbered rows past LastID: continue after the highest number now in the
        // table and try once more, rather than lose the call to a taken number.
        // That program may add more rows meanwhile: a few tries.
        QString error = q.lastError().text();
        bool done = false;
        for (int attempt = 0; attempt < 5 && !done; ++attempt) {
            QSqlQuery highest(d->Db());
            if (!highest.exec(QStringLiteral("SELECT max(rID) FROM records")) || !highest.next()
                || highest.value(0).toLongLong() < d->lastId)
                break;
            d->lastId = int32_t(highest.value(0).toLongLong() + 1);
            highest.finish();
            q.bindValue(QStringLiteral(":rID"), d->lastId);
            done = q.exec();
            if (!done)
                error = q.lastError().text();
        }
        if (!done)
            throw KorvelError(error);
    }
    q.finish();
    d->ownInserts.push_back(d->lastId);
}

int RecordStore::RowCount() const { return int(d->Count()); }

void RecordStore::GoToRow(int i)
{
    d->cursor = (i >= 0 && size_t(i) < d->Count()) ? i : -1;
}

int RecordStore::CursorRow() const { return d->cursor; }

int RecordStore::FindRow(int64_t id)
{
    if (!d->open)
        return -1;
    if (d->native && !d->native->RidIsRowKey()) {
        // Keys are not row numbers here: compare row by row, from the newest.
        for (int i = int(d->Count()) - 1; i >= 0; --i) {
            const Row* r = d->RowAt(i);
            if (r && r->present && r->num[rID] == id)
                return i;
        }
        return -1;
    }
    if (d->missing > 0 && (d->keys.empty() || id < d->keys.front()))
        d->FillPrefix();
    const auto it = std::lower_bound(d->keys.begin(), d->keys.end(), id);
    if (it == d->keys.end() || *it != id)
        return -1;
    return int(d->missing + size_t(it - d->keys.begin()));
}

QString RecordStore::FieldText(Column c) const
{
    if (!d->open)
        return {};
    const Row* r = d->RowAt(d->cursor);
    if (!r || !r->present)
        return {};
    if (c == rRemark) {
        auto it = d->heldRemarks.find(d->KeyAt(size_t(d->cursor)));
        if (it != d->heldRemarks.end())
            return it->second;
    }
    return r->text[c];
}

int64_t RecordStore::FieldInt(Column c) const
{
    if (!d->open)
        return 0;
    const Row* r = d->RowAt(d->cursor);
    if (!r || !r->present)
        return 0;
    if (c == rRemark) {
        auto it = d->heldRemarks.find(d->KeyAt(size_t(d->cursor)));
        if (it != d->heldRemarks.end())
            return it->second.toLongLong();
    }
    return r->num[c];
}

void RecordStore::SetRemark(const QString& remark)
{
    if (!d->open)
        return;
    const Row* r = d->RowAt(d->cursor);
    if (!r || !r->present)
        return;
    const int64_t key = d->KeyAt(size_t(d->cursor));
    const QString stored = ThroughAnsi(remark);
    d->changes.push_back({false, key, r->num[rID], stored});
    d->heldRemarks[key] = stored;
    d->dirty = true;
}

void RecordStore::RemoveRow()
{
    if (!d->open || d->cursor < 0)
        return;
    d->FillPrefix(); // positions are about to shift
    if (size_t(d->cursor) >= d->Count())
        return;
    const Row* r = d->RowAt(d->cursor);
    const int64_t key = d->KeyAt(size_t(d->cursor));
    if (r && r->present)
        d->changes.push_back({true, key, r->num[rID], {}});
    d->keys.erase(d->keys.begin() + d->cursor);
    if (size_t(d->cursor) >= d->Count())
        d->cursor = int(d->Count()) - 1;
    d->ClearCache();
    d->dirty = true;
}

void RecordStore::Apply()
{
    if (!d->open || d->changes.empty())
        return;
    QSqlDatabase db = d->Db();
    QSqlQuery update(db);
    QSqlQuery remove(db);
    update.prepare(QStringLiteral("update records set rRemark=:rRemark where rID=:rID"));
    remove.prepare(QStringLiteral("delete from records where rID=:rID"));
    d->dirty = true;
    size_t done = 0;
    QString error;
    for (const Impl::Change& ch : d->changes) {
        QSqlQuery& q = ch.remove ? remove : update;
        if (!ch.remove)
            q.bindValue(QStringLiteral(":rRemark"), ch.remark);
        q.bindValue(QStringLiteral(":rID"), qlonglong(ch.rid));
        if (!q.exec()) {
            error = q.lastError().text();
            break;
        }
        ++done;
    }
    d->changes.erase(d->changes.begin(), d->changes.begin() + ptrdiff_t(done));
    d->heldRemarks.clear();
    for (const Impl::Change& ch : d->changes)
        if (!ch.remove)
            d->heldRemarks[ch.key] = ch.remark;
    d->ClearCache();
    if (!error.isEmpty())
        throw KorvelError(error);
}

QList<QPair<QString, int64_t>> RecordStore::QueryCallTotals(const QString& direction, const QString& start,
                                                            int minimum, const QString& end)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    if (d->native) {
        QList<QPair<QString, int64_t>> out;
        bool handled = false;
        QString error;
        if (!d->native->CallTotals(direction, start, minimum, end, out, handled, error))
            throw KorvelError(error);
        if (handled)
            return out;
    }
    QSqlQuery q(d->Db());
    q.setForwardOnly(true);
    QString sql = QStringLiteral("SELECT rMyNumber, sum(rLength) FROM records WHERE rLength >= :minimum "
                                 "AND rDate >= :start AND rDate <= :end");
    if (!direction.isEmpty())
        sql += QStringLiteral(" AND rDirection = :direction");
    sql += QStringLiteral(" GROUP BY rMyNumber");
    if (!q.prepare(sql))
        throw KorvelError(q.lastError().text());
    q.bindValue(QStringLiteral(":minimum"), minimum);
    q.bindValue(QStringLiteral(":start"), start);
    q.bindValue(QStringLiteral(":end"), end);
    if (!direction.isEmpty())
        q.bindValue(QStringLiteral(":direction"), direction);
    if (!q.exec())
        throw KorvelError(q.lastError().text());
    QList<QPair<QString, int64_t>> out;
    while (q.next())
        out.append({q.value(0).toString(), q.value(1).toLongLong()});
    if (q.lastError().isValid())
        throw KorvelError(q.lastError().text());
    return out;
}

bool RecordStore::LastLoadWasIncremental() const { return d->lastIncremental; }
bool RecordStore::HasTextIndex() const { return d->native && d->native->HasTextIndex(); }

size_t RecordStore::MainResultBytes() const
{
    size_t n = d->keys.capacity() * sizeof(int64_t) + d->ownInserts.capacity() * sizeof(int64_t)
               + d->changes.capacity() * sizeof(Impl::Change);
    for (const Impl::Change& ch : d->changes)
        n += size_t(ch.remark.capacity()) * 2;
    return n;
}

// ---- whole-table work of the command-line modes -----------------------------------

namespace {

// A write transaction that holds the write lock from its start. SQLite's plain BEGIN
// would take it only at the first write, and a reader that wants to write after
// another writer committed fails at once instead of waiting.
class WriteTransaction {
public:
    explicit WriteTransaction(QSqlDatabase db) : db_(std::move(db)), sqlite_(IsSqlite(db_))
    {
        if (sqlite_) {
            QSqlQuery q(db_);
            if (!q.exec(QStringLiteral("BEGIN IMMEDIATE")))
                throw KorvelError(q.lastError().text());
        } else if (!db_.transaction()) {
            throw KorvelError(db_.lastError().text());
        }
        open_ = true;
    }
    ~WriteTransaction()
    {
        if (!open_)
            return;
        if (sqlite_)
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
        else
            db_.rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void Commit()
    {
        if (sqlite_) {
            QSqlQuery q(db_);
            if (!q.exec(QStringLiteral("COMMIT")))
                throw KorvelError(q.lastError().text());
        } else if (!db_.commit()) {
            throw KorvelError(db_.lastError().text());
        }
        open_ = false;
    }

private:
    QSqlDatabase db_;
    bool sqlite_;
    bool open_ = false;
};

} // namespace

void RecordStore::ForEachStoredCall(const std::function<void(const StoredCall&)>& f) const
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QSqlQuery q(d->Db());
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral(
            "SELECT rID, rDate, rTime, rCaller, rCalled, rName, rLength, rPath FROM records ORDER BY rID")))
        throw KorvelError(q.lastError().text());
    StoredCall c;
    while (q.next()) {
        c.id = q.value(0).toLongLong();
        c.date = q.value(1).toString();
        c.time = q.value(2).toString();
        c.caller = q.value(3).toString();
        c.called = q.value(4).toString();
        c.name = q.value(5).toString();
        c.length = q.value(6).toLongLong();
        c.path = q.value(7).toString();
        f(c);
    }
    if (q.lastError().isValid())
        throw KorvelError(q.lastError().text());
}

int64_t RecordStore::InsertCalls(const std::vector<TCall>& calls)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QSqlDatabase db = d->Db();
    WriteTransaction transaction(db);
    QSqlQuery highest(db);
    if (!highest.exec(QStringLiteral("SELECT max(rID) FROM records")))
        throw KorvelError(highest.lastError().text());
    const int64_t first = (highest.next() && !highest.value(0).isNull() ? highest.value(0).toLongLong() : 1) + 1;
    highest.finish();
    const char* const insertSql = "insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, "
                                  "rLength, rPath, rRemark, rMyNumber) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const QVariant handle = IsSqlite(db) ? db.driver()->handle() : QVariant();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        // SQLite: bound straight as UTF-8, which halves the cost of a row next to Qt's
        // conversions (an import enters a hundred thousand rows at a time).
        sqlite3* const raw = *static_cast<sqlite3* const*>(handle.data());
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, insertSql, -1, &st, nullptr) != SQLITE_OK)
            throw KorvelError(QString::fromUtf8(sqlite3_errmsg(raw)));
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
        std::array<QByteArray, 9> texts;
        int64_t id = first;
        for (const TCall& call : calls) {
            texts = {call.Date.toUtf8(), call.Time.toUtf8(), call.Direction.toUtf8(), ThroughAnsi(call.Caller).toUtf8(),
                     ThroughAnsi(call.Called).toUtf8(), ThroughAnsi(call.Name).toUtf8(), call.Path.toUtf8(),
                     ThroughAnsi(call.Remark).toUtf8(), ThroughAnsi(call.MyNumber).toUtf8()};
            sqlite3_bind_int64(st, 1, id++);
            for (int c = 0; c < 6; ++c)
                sqlite3_bind_text(st, c + 2, texts[size_t(c)].constData(), int(texts[size_t(c)].size()), SQLITE_STATIC);
            sqlite3_bind_int(st, 8, call.Length);
            for (int c = 6; c < 9; ++c)
                sqlite3_bind_text(st, c + 3, texts[size_t(c)].constData(), int(texts[size_t(c)].size()), SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE)
                throw KorvelError(QString::fromUtf8(sqlite3_errmsg(raw)));
            sqlite3_reset(st);
        }
        transaction.Commit();
        d->dirty = true;
        return first;
    }
    QSqlQuery q(db);
    if (!q.prepare(QString::fromLatin1(insertSql)))
        throw KorvelError(q.lastError().text());
    int64_t id = first;
    for (const TCall& call : calls) {
        q.bindValue(0, qlonglong(id++));
        q.bindValue(1, call.Date);
        q.bindValue(2, call.Time);
        q.bindValue(3, call.Direction);
        q.bindValue(4, ThroughAnsi(call.Caller));
        q.bindValue(5, ThroughAnsi(call.Called));
        q.bindValue(6, ThroughAnsi(call.Name));
        q.bindValue(7, call.Length);
        q.bindValue(8, call.Path);
        q.bindValue(9, ThroughAnsi(call.Remark));
        q.bindValue(10, ThroughAnsi(call.MyNumber));
        if (!q.exec())
            throw KorvelError(q.lastError().text());
    }
    q.finish();
    transaction.Commit();
    d->dirty = true;
    return first;
}

void RecordStore::RemoveCalls(const std::vector<int64_t>& ids)
{
    if (!d->connected)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QSqlDatabase db = d->Db();
    WriteTransaction transaction(db);
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("delete from records where rID=?")))
        throw KorvelError(q.lastError().text());
    for (int64_t id : ids) {
        q.bindValue(0, qlonglong(id));
        if (!q.exec())
            throw KorvelError(q.lastError().text());
    }
    q.finish();
    transaction.Commit();
    d->dirty = true;
    d->ClearCache();
}
