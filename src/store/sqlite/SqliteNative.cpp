#include "store/sqlite/SqliteNative.h"

#include "common/Error.h"
#include "store/SearchText.h"
#include "store/sqlite/SqliteCalls.h"
#include "store/sqlite/SqliteTextIndex.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstring>
#include <iterator>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace store_detail {

using namespace sqlite_calls;

namespace {

// Page cache of each connection, in KiB; the memory set aside at start holds as much.
constexpr int kCacheKiB = 32 * 1024;
// Bytes the write-ahead log is cut back to after a checkpoint has emptied it.
constexpr qint64 kWalSizeLimit = 64LL * 1024 * 1024;

} // namespace

std::unique_ptr<SqliteNative> SqliteNative::Attach(const QSqlDatabase& db)
{
    if (!db.isOpen())
        return nullptr;
    sqlite3* const h = HandleOf(db);
    if (!h)
        return nullptr;
    return std::unique_ptr<SqliteNative>(new SqliteNative(h));
}

SqliteNative::SqliteNative(sqlite3* db) : db_(db)
{
    // rID is the row key when it is the table's INTEGER PRIMARY KEY.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT name, type, pk FROM pragma_table_info('records')", -1, &st, nullptr)
        == SQLITE_OK) {
        int pkColumns = 0;
        bool ridPk = false;
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int pk = sqlite3_column_int(st, 2);
            if (pk > 0)
                ++pkColumns;
            const QString name = ColumnText(st, 0);
            const QString type = ColumnText(st, 1);
            if (pk == 1 && name.compare(QLatin1String("rID"), Qt::CaseInsensitive) == 0
                && type.compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0)
                ridPk = true;
        }
        ridIsRowid_ = ridPk && pkColumns == 1;
    }
    sqlite3_finalize(st);
}

// Runs passive checkpoints on a connection of its own whenever the log has grown past
// a threshold. A passive checkpoint never waits for or blocks the writer; pages
// committed meanwhile are simply left for the next round.
class SqliteNative::Checkpointer {
public:
    // The number of log pages after which a checkpoint is wanted (SQLite's own default),
    // and the size at which the writer checkpoints itself, should this thread fall
    // far behind, so the log cannot grow without bound.
    static constexpr int kPages = 1000;
    static constexpr int kWriterPages = 4 * kPages;

    explicit Checkpointer(sqlite3* db) : db_(db), thread_([this] { Run(); }) {}
    ~Checkpointer()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
        sqlite3_close_v2(db_);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    void Request()
    {
        {
            std::lock_guard lock(mutex_);
            if (wanted_)
                return;
            wanted_ = true;
        }
        wake_.notify_one();
    }

private:
    void Run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return wanted_ || stop_; });
            if (stop_)
                return;
            wanted_ = false;
            lock.unlock();
            sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
        }
    }

    sqlite3* db_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stop_ = false;
    std::thread thread_; // last: starts once the rest is ready
};

void SqliteNative::CheckpointInBackground()
{
    if (checkpointer_)
        return;
    sqlite3_stmt* st = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        wal = qstricmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") == 0;
    sqlite3_finalize(st);
    const char* file = sqlite3_db_filename(db_, "main");
    if (!wal || !file || !*file || sqlite3_db_readonly(db_, "main") != 0)
        return;
    sqlite3* other = nullptr;
    if (sqlite3_open_v2(file, &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(other);
        return;
    }
    sqlite3_busy_timeout(other, 5000);
    checkpointer_ = std::make_unique<Checkpointer>(other);
    // Replaces the connection's automatic checkpoint (which is itself such a hook).
    sqlite3_wal_hook(db_, &SqliteNative::OnWalCommit, this);
}

int SqliteNative::OnWalCommit(void* self, sqlite3* db, const char* schema, int pages)
{
    auto* native = static_cast<SqliteNative*>(self);
    if (pages >= Checkpointer::kWriterPages)
        sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    else if (pages >= Checkpointer::kPages && native->checkpointer_)
        native->checkpointer_->Request();
    return SQLITE_OK;
}

SqliteNative::~SqliteNative()
{
    if (checkpointer_) {
        // The connection goes back to checkpointing itself (and, when it is closed
        // last, folds the log into the file as before).
        sqlite3_wal_hook(db_, nullptr, nullptr);
        sqlite3_wal_autocheckpoint(db_, Checkpointer::kPages);
        checkpointer_.reset();
    }
    for (sqlite3_stmt* st : {dataVersion_, rowByKey_, rowRange_, rowMatches_})
        sqlite3_finalize(st);
}

bool SqliteNative::ReservePageMemory(int pageSize)
{
    // A page cache that grows takes fresh memory for each page it adds, and the first
    // touch of fresh memory is a page fault: on a million-row file that was half the
    // time of reading a row from a part of the table nobody had read yet. SQLite can
    // instead hand out page slots from one block given before it starts; the block
    // asks for huge pages, so touching it costs a few faults, not thousands. Slots
    // that run out (or a file with larger pages) fall back to ordinary allocation.
    static std::atomic_flag asked = ATOMIC_FLAG_INIT; // a second block would replace the first
    int header = 0;
    if (asked.test_and_set() || pageSize <= 0 || sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK)
        return false;
    const int pages = int(int64_t(kCacheKiB) * 1024 / pageSize);
    const size_t slot = (size_t(pageSize) + size_t(header) + 7) & ~size_t(7);
    const size_t bytes = slot * size_t(pages);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    (void)::madvise(block, bytes, MADV_HUGEPAGE); // a hint; plain pages work too
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, block, int(slot), pages) != SQLITE_OK) {
        ::munmap(block, bytes); // SQLite already started: it keeps allocating as before
        return false;
    }
    return true; // the block lives as long as the program, as SQLite requires
}

void SqliteNative::Tune(QSqlDatabase& db)
{
    // WAL lets readers (another program, a backup) work beside the server. FULL
    // synchronisation makes every commit durable when it returns: a call acknowledged to
    // a seat survives a power cut. Its cost is one flush of the log per commit, and the
    // intake's writer enters the calls of concurrent uploads in one commit. The log is
    // cut back to journal_size_limit whenever a checkpoint empties it: one that grew
    // behind a long reader does not keep its size afterwards. Pages are read
    // into a 32 MB page cache rather than memory-mapped: on a file of a million calls
    // first touches of mapped pages cost more than reads (row reads, searches and the
    // statistics range were all faster measured that way).
    QSqlQuery q(db);
    for (const QString& p : {QStringLiteral("PRAGMA journal_mode=WAL"), QStringLiteral("PRAGMA synchronous=FULL"),
                             QStringLiteral("PRAGMA journal_size_limit=%1").arg(kWalSizeLimit),
                             QStringLiteral("PRAGMA busy_timeout=5000"),
                             QStringLiteral("PRAGMA cache_size=-%1").arg(kCacheKiB), QStringLiteral("PRAGMA mmap_size=0"),
                             QStringLiteral("PRAGMA temp_store=MEMORY")})
        q.exec(p); // a setting the file refuses (read-only) is not an error
}

QString SqliteNative::Error() const
{
    return ErrorText(db_);
}

sqlite3_stmt* SqliteNative::Prepare(const QByteArray& sql)
{
    return PrepareOrThrow(db_, sql);
}

void SqliteNative::EnsureExtras()
{
    auto exists = [this](const char* type, const char* name) { return Exists(db_, type, name); };
    hasIdIndex_ = exists("index", "records_rID_rLength");

    // Row count and duration total kept up to date by triggers, so an empty-text load
    // need not read every row. Checked against the real row count on every use.
    if (!exists("table", "records_totals") || !exists("trigger", "records_totals_ai")
        || !exists("trigger", "records_totals_ad") || !exists("trigger", "records_totals_au")) {
        auto oddOf = [](const char* p) { return QByteArray("(typeof(") + p + "rLength) NOT IN ('integer','null'))"; };
        const QByteArray script =
            "BEGIN IMMEDIATE;"
            "DROP TRIGGER IF EXISTS records_totals_ai; DROP TRIGGER IF EXISTS records_totals_ad;"
            "DROP TRIGGER IF EXISTS records_totals_au; DROP TABLE IF EXISTS records_totals;"
            "CREATE TABLE records_totals (n INTEGER, total INTEGER, odd INTEGER);"
            "INSERT INTO records_totals SELECT count(*), coalesce(sum(rLength), 0), "
            "coalesce(sum(" + oddOf("") + "), 0) FROM records;"
            "CREATE TRIGGER records_totals_ai AFTER INSERT ON records BEGIN UPDATE records_totals SET n = n + 1, "
            "total = total + coalesce(new.rLength, 0), odd = odd + " + oddOf("new.") + "; END;"
            "CREATE TRIGGER records_totals_ad AFTER DELETE ON records BEGIN UPDATE records_totals SET n = n - 1, "
            "total = total - coalesce(old.rLength, 0), odd = odd - " + oddOf("old.") + "; END;"
            "CREATE TRIGGER records_totals_au AFTER UPDATE OF rLength ON records BEGIN UPDATE records_totals SET "
            "total = total - coalesce(old.rLength, 0) + coalesce(new.rLength, 0), odd = odd - " + oddOf("old.")
            + " + " + oddOf("new.") + "; END;"
            "COMMIT;";
        if (sqlite3_exec(db_, script.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    hasTotals_ = exists("table", "records_totals") && exists("trigger", "records_totals_ai")
                 && exists("trigger", "records_totals_ad") && exists("trigger", "records_totals_au");

    if (ridIsRowid_) {
        text_ = std::make_unique<SqliteTextIndex>(db_);
        if (!text_->Open())
            text_.reset();
    }
}

int64_t SqliteNative::CatchUpText(int64_t maxRows, bool waitForLock)
{
    return text_ ? text_->CatchUp(maxRows, waitForLock) : 0;
}

int64_t SqliteNative::TextBacklog()
{
    return text_ ? text_->Backlog() : 0;
}

int64_t SqliteNative::DataVersion()
{
    if (!dataVersion_) {
        QString error;
        if (!(dataVersion_ = sqlite_calls::Prepare(db_, "PRAGMA data_version", error)))
            return -1;
    }
    int64_t v = -1;
    if (sqlite3_step(dataVersion_) == SQLITE_ROW)
        v = sqlite3_column_int64(dataVersion_, 0);
    sqlite3_reset(dataVersion_);
    return v;
}

// Runs a statement yielding (row key, rID, rLength) in rID order into out.
void SqliteNative::Scan(sqlite3_stmt* st, const QStringList& patterns, int firstPattern, Selection& out)
{
    BindPatterns(st, patterns, firstPattern);
    out = Selection{};
    int rc;
    int64_t lastId = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out.keys.push_back(sqlite3_column_int64(st, 0));
        lastId = sqlite3_column_int64(st, 1);
        const int t = sqlite3_column_type(st, 2);
        if (t == SQLITE_INTEGER) {
            if (__builtin_add_overflow(out.total, sqlite3_column_int64(st, 2), &out.total))
                out.totalExact = false;
        } else if (t != SQLITE_NULL) {
            out.totalExact = false; // text or real durations: the database's own sum decides
        }
    }
    if (rc != SQLITE_DONE) {
        out = Selection{};
        throw KorvelError(Error());
    }
    out.haveLastId = !out.keys.empty();
    out.lastId = lastId;
}

void SqliteNative::SelectAll(Selection& out)
{
    const QByteArray sql = hasIdIndex_
                               ? "SELECT rowid, rID, rLength FROM records INDEXED BY records_rID_rLength ORDER BY rID"
                               : "SELECT rowid, rID, rLength FROM records ORDER BY rID";
    sqlite3_stmt* st = Prepare(sql);
    Finalizer f{st};
    Scan(st, {}, 1, out);
}

void SqliteNative::SelectAllTail(size_t tail, Selection& out, int64_t& count)
{
    ReadTransaction txn(db_);
    out = Selection{};
    count = 0;
    sqlite3_stmt* st = Prepare("SELECT count(*) FROM records");
    {
        Finalizer f{st};
        if (sqlite3_step(st) != SQLITE_ROW)
            throw KorvelError(Error());
        count = sqlite3_column_int64(st, 0);
    }
    out.totalExact = false;
    if (hasTotals_) {
        st = Prepare("SELECT n, total, odd, typeof(total) FROM records_totals");
        Finalizer f{st};
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == count
            && sqlite3_column_int64(st, 2) == 0 && sqlite3_column_type(st, 1) == SQLITE_INTEGER) {
            out.total = sqlite3_column_int64(st, 1);
            out.totalExact = true;
        }
        sqlite3_reset(st);
    }
    if (!out.totalExact) {
        // The kept total disagrees with the table (or holds no integer): sum it here.
        Selection all;
        SelectAll(all);
        out = std::move(all);
        count = int64_t(out.keys.size());
        return;
    }
    st = Prepare(hasIdIndex_ ? "SELECT rowid, rID FROM records INDEXED BY records_rID_rLength ORDER BY rID DESC LIMIT ?1"
                             : "SELECT rowid, rID FROM records ORDER BY rID DESC LIMIT ?1");
    Finalizer f{st};
    sqlite3_bind_int64(st, 1, int64_t(tail));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (!out.haveLastId) {
            out.haveLastId = true;
            out.lastId = sqlite3_column_int64(st, 1);
        }
        out.keys.push_back(sqlite3_column_int64(st, 0));
    }
    if (rc != SQLITE_DONE) {
        out = Selection{};
        throw KorvelError(Error());
    }
    std::reverse(out.keys.begin(), out.keys.end());
}

bool SqliteNative::CallTotals(const QString& direction, const QString& start, int minimum, const QString& end,
                              QList<AgentTotal>& out)
{
    // The date index holds every column used here: one range read, summed in a table
    // keyed by the agent number (the database would sort the range to group it).
    out.clear();
    QByteArray sql = "SELECT rMyNumber, rLength FROM records WHERE rDate >= ?1 AND rDate <= ?2 AND rLength >= ?3";
    if (!direction.isEmpty())
        sql += " AND rDirection = ?4";
    sqlite3_stmt* st = Prepare(sql);
    Finalizer f{st};
    BindText(st, 1, start);
    BindText(st, 2, end);
    sqlite3_bind_int(st, 3, minimum);
    if (!direction.isEmpty())
        BindText(st, 4, direction);
    // Groups in first-seen order; looked up by the agent number's bytes without
    // copying them (the first byte tells NULL from text).
    std::deque<std::string> names;
    std::vector<int64_t> sums;
    std::vector<int64_t> counts;
    std::unordered_map<std::string_view, size_t> index;
    std::string probe;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int t = sqlite3_column_type(st, 0);
        if ((t != SQLITE_TEXT && t != SQLITE_NULL) || sqlite3_column_type(st, 1) != SQLITE_INTEGER)
            return false; // numbers as agent numbers, or odd durations: let the database group and sum
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        probe.assign(1, t == SQLITE_NULL ? '\0' : 't');
        if (p)
            probe.append(p, size_t(sqlite3_column_bytes(st, 0)));
        auto it = index.find(std::string_view(probe));
        if (it == index.end()) {
            names.push_back(probe);
            sums.push_back(0);
            counts.push_back(0);
            it = index.emplace(std::string_view(names.back()), sums.size() - 1).first;
        }
        if (__builtin_add_overflow(sums[it->second], sqlite3_column_int64(st, 1), &sums[it->second]))
            return false;
        ++counts[it->second];
    }
    if (rc != SQLITE_DONE)
        throw KorvelError(Error());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& k = names[i];
        out.append({k[0] == '\0' ? QString() : QString::fromUtf8(k.data() + 1, qsizetype(k.size() - 1)), sums[i],
                    counts[i]});
    }
    return true;
}

void SqliteNative::SelectWords(const QStringList& words, Selection& out)
{
    QStringList patterns;
    for (const QString& w : words)
        patterns << ContainsPattern(w);
    const QByteArray cond = WordsCondition(int(words.size())).toUtf8();
    ReadTransaction txn(db_);

    if (text_ && text_->Select(words, patterns, cond, hasIdIndex_, out))
        return;
    sqlite3_stmt* st = Prepare("SELECT rowid, rID, rLength FROM records WHERE " + cond + " ORDER BY rID");
    Finalizer f{st};
    Scan(st, patterns, 1, out);
    out.haveLastId = false;
}

RowMatch SqliteNative::RowMatches(int64_t key, const QStringList& words)
{
    // Asked once per own insert with the same words as the list: the statement for the
    // number of words is kept, and reset after each use so no read stays open.
    if (!rowMatches_ || rowMatchesWords_ != words.size()) {
        sqlite3_finalize(rowMatches_);
        rowMatches_ = nullptr;
        rowMatchesWords_ = -1;
        QByteArray sql = "SELECT rLength FROM records WHERE rowid = ?1";
        if (!words.isEmpty())
            sql += " AND (" + WordsCondition(int(words.size())).toUtf8() + ")";
        rowMatches_ = Prepare(sql);
        rowMatchesWords_ = words.size();
    }
    sqlite3_stmt* st = rowMatches_;
    struct Resetter {
        sqlite3_stmt* st;
        ~Resetter()
        {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    } r{st};
    sqlite3_bind_int64(st, 1, key);
    QStringList patterns;
    for (const QString& w : words)
        patterns << ContainsPattern(w);
    BindPatterns(st, patterns, 2);
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw KorvelError(Error());
    RowMatch m;
    m.matches = rc == SQLITE_ROW;
    if (m.matches) {
        if (sqlite3_column_type(st, 0) != SQLITE_INTEGER && sqlite3_column_type(st, 0) != SQLITE_NULL)
            m.lengthKnown = false; // the database's own sum must decide
        else
            m.length = sqlite3_column_int64(st, 0);
    }
    return m;
}

void SqliteNative::ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows)
{
    rows.assign(n, Row{});
    if (n == 0)
        return;
    auto fill = [](sqlite3_stmt* st, Row& r) {
        r.present = true;
        for (int c = 0; c < 11; ++c) {
            switch (sqlite3_column_type(st, c)) {
            case SQLITE_NULL:
                break;
            case SQLITE_INTEGER:
                r.num[c] = sqlite3_column_int64(st, c);
                r.text[c] = QString::number(r.num[c]);
                break;
            default:
                r.text[c] = ColumnText(st, c);
                r.num[c] = sqlite3_column_int64(st, c);
                break;
            }
        }
    };
    static const char* cols = "SELECT rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, "
                              "rRemark, rMyNumber, rowid FROM records ";
    // Keys are ascending; when they lie close together one range read serves them all.
    const bool ascending = std::is_sorted(keys, keys + n);
    if (ascending && keys[n - 1] - keys[0] < int64_t(4 * n + 16)) {
        if (!rowRange_)
            rowRange_ = Prepare(QByteArray(cols) + "WHERE rowid BETWEEN ?1 AND ?2");
        sqlite3_bind_int64(rowRange_, 1, keys[0]);
        sqlite3_bind_int64(rowRange_, 2, keys[n - 1]);
        size_t i = 0;
        int rc;
        while ((rc = sqlite3_step(rowRange_)) == SQLITE_ROW) {
            const int64_t k = sqlite3_column_int64(rowRange_, 11);
            while (i < n && keys[i] < k)
                ++i;
            for (size_t j = i; j < n && keys[j] == k; ++j)
                fill(rowRange_, rows[j]);
        }
        sqlite3_reset(rowRange_);
        if (rc != SQLITE_DONE)
            throw KorvelError(Error());
        return;
    }
    if (!rowByKey_)
        rowByKey_ = Prepare(QByteArray(cols) + "WHERE rowid = ?1");
    ReadTransaction txn(db_);
    for (size_t i = 0; i < n; ++i) {
        sqlite3_bind_int64(rowByKey_, 1, keys[i]);
        const int rc = sqlite3_step(rowByKey_);
        if (rc == SQLITE_ROW)
            fill(rowByKey_, rows[i]);
        sqlite3_reset(rowByKey_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw KorvelError(Error());
    }
}

} // namespace store_detail
