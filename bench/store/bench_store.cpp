// Times the call record store at a million calls, each operation as a median, beside the
// same operation done the plain way (fetch every selected row, LIKE scan, walk from the
// first row), on the same file in the same run; then, when asked, the same operations
// on a shared PostgreSQL store holding the same rows (copied as --copy-store does).
//
//   bench_store [records.db] [sections] [pg | postgresql://...]
//     records.db  default: the shared cached file, made on first use
//     pg          a throwaway PostgreSQL cluster (scripts/pg-scratch), removed at the end

#include "BenchRecords.h"

#include "store/RecordStore.h"
#include "maintenance/CopyStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <ctime>
#include <string>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// CPU time of this thread in milliseconds: the machine may be shared, so beside the
// wall-clock medians the program prints how much processor time the store itself used.
double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::vector<double> g_cpu; // CPU milliseconds of the store's runs since the last report

// Milliseconds (wall clock) of each of n runs of f.
std::vector<double> Runs(int n, const std::function<void()>& f, bool ours = true)
{
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        QElapsedTimer t;
        const double c0 = ThreadCpuMs();
        t.start();
        f();
        out.push_back(double(t.nsecsElapsed()) / 1e6);
        if (ours)
            g_cpu.push_back(ThreadCpuMs() - c0);
    }
    return out;
}
std::vector<double> RunsPlain(int n, const std::function<void()>& f) { return Runs(n, f, false); }

long RssKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * 4 : 0;
}

void Report(const char* what, double ours, double plain, const char* unit, const char* target)
{
    char cpu[48] = "";
    if (!g_cpu.empty()) {
        const double scale = std::string(unit) == "us" ? 1000 : 1;
        std::snprintf(cpu, sizeof cpu, "cpu %9.3f", Median(g_cpu) * scale);
    }
    g_cpu.clear();
    char peer[96] = "";
    if (plain > 0)
        std::snprintf(peer, sizeof peer, "plain way %11.3f   ratio %9.1fx", plain, plain / ours);
    std::printf("%-50s %10.3f %s  %-13s  %-38s (target %s)\n", what, ours, unit, cpu, peer, target);
    std::fflush(stdout);
}

TCall Upload(int n, bool matching)
{
    TCall c;
    c.Direction = QStringLiteral("I");
    c.Date = QStringLiteral("2026-12-15");
    c.Time = QStringLiteral("18:00:%1").arg(n % 60, 2, 10, QLatin1Char('0'));
    c.Caller = matching ? QStringLiteral("1381234%1").arg(n % 10000, 4, 10, QLatin1Char('0'))
                        : QStringLiteral("1590000%1").arg(n % 10000, 4, 10, QLatin1Char('0'));
    c.Called = QStringLiteral("07558661000");
    c.Name = QStringLiteral("陈晨");
    c.Path = QStringLiteral("/srv/korvel/recordings/2026-12-15/upload-%1.wav").arg(n);
    c.Length = 60 + n % 300;
    c.MyNumber = c.Called;
    return c;
}

// The plain way: one connection, every selected row fetched into memory.
class Plain {
public:
    explicit Plain(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plain"));
        db.setDatabaseName(path);
        db.open();
    }
    ~Plain()
    {
        query_ = QSqlQuery();
        QSqlDatabase::database(QStringLiteral("plain")).close();
        QSqlDatabase::removeDatabase(QStringLiteral("plain"));
    }
    // Loads like the list did: select, move to the last row, then the total.
    qint64 Load(const QStringList& words)
    {
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("plain"));
        query_ = QSqlQuery(db);
        QString where;
        for (int i = 0; i < words.size(); ++i)
            where += QString(i ? QStringLiteral(" OR ") : QStringLiteral(" WHERE "))
                     + QStringLiteral("rCaller LIKE ? OR rCalled LIKE ? OR rName LIKE ? OR rRemark LIKE ?");
        query_.prepare(QStringLiteral("select * from records") + where + QStringLiteral(" order by rID"));
        for (const QString& w : words)
            for (int k = 0; k < 4; ++k)
                query_.addBindValue(u'%' + w + u'%');
        query_.exec();
        query_.last();
        QSqlQuery sum(db);
        sum.prepare(QStringLiteral("select sum(rLength) from records") + where);
        for (const QString& w : words)
            for (int k = 0; k < 4; ++k)
                sum.addBindValue(u'%' + w + u'%');
        sum.exec();
        sum.next();
        return query_.at() + 1;
    }
    void Insert(int id, const TCall& c)
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("plain")));
        q.prepare(QStringLiteral("insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, "
                                 "rLength, rPath, rRemark, rMyNumber) values (?,?,?,?,?,?,?,?,?,?,?)"));
        for (const QVariant& v : {QVariant(id), QVariant(c.Date), QVariant(c.Time), QVariant(c.Direction),
                                  QVariant(c.Caller), QVariant(c.Called), QVariant(c.Name), QVariant(c.Length),
                                  QVariant(c.Path), QVariant(c.Remark), QVariant(c.MyNumber)})
            q.addBindValue(v);
        q.exec();
    }
    // Cursor to the first row, then forward i rows; read nine columns.
    void ReadRow(int i)
    {
        query_.first();
        for (int k = 0; k < i; ++k)
            query_.next();
        for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 9})
            (void)query_.value(c).toString();
    }
    void Totals()
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("plain")));
        q.exec(QStringLiteral("SELECT rMyNumber, sum(rLength) FROM records NOT INDEXED WHERE rLength >= 0 AND "
                              "rDate >= '2026-06-01' AND rDate <= '2026-06-30' GROUP BY rMyNumber"));
        while (q.next()) {
        }
    }

private:
    QSqlQuery query_;
};

// The goals of each store: records.db's own, and those of a shared PostgreSQL store
// (a round trip to a database server in every statement).
struct Targets {
    const char* open;
    const char* singleRow;
    const char* addCall;
    const char* addCallFlat;
    const char* twoWords;
    const char* oneCharacter;
    const char* totals;
};
constexpr Targets kSqliteTargets{"<= 150 ms", "<= 20 us", "<= 2 ms", "<= 2 ms, flat", "<= 50 ms", "-", "<= 20 ms"};
constexpr Targets kSharedTargets{"<= 300 ms", "-, a round trip", "<= 3 ms", "<= 3 ms, flat", "<= 100 ms", "<= 150 ms", "<= 50 ms"};

// The sections of only on the store of opt; path is the SQLite file the plain way reads
// (the same rows).
void Measure(const RecordStore::Options& opt, const QString& path, const QString& only, const Targets& goal)
{
    auto want = [&](char c) { return only.contains(QLatin1Char(c)); };
    { RecordStore warm(opt); warm.OpenStore(); } // page cache warm, as on a running server

    const QStringList kTwoWords = {QStringLiteral("138"), QStringLiteral("张伟")};

    // 1. OpenStore with the first empty-text load (count and total).
    int rows = 0;
    std::vector<double> opens;
    for (int k = 0; k < (want('o') ? 9 : 0); ++k) {
        auto st = std::make_unique<RecordStore>(opt);
        QElapsedTimer t;
        const double c0 = ThreadCpuMs();
        t.start();
        st->OpenStore();
        (void)st->TotalDuration();
        opens.push_back(double(t.nsecsElapsed()) / 1e6);
        g_cpu.push_back(ThreadCpuMs() - c0);
        rows = st->RowCount();
    }
    const double open = Median(opens);
    double plainOpen = 0;
    if (want('o')) {
        plainOpen = !want('p') ? 0 : Median(RunsPlain(3, [&] {
            Plain p(path);
            p.Load({});
        }));
    }
    if (want('o')) {
        std::printf("rows: %d\n", rows);
        Report("OpenStore + first load (count, total)", open, plainOpen, "ms", goal.open);
    }

    RecordStore s(opt);
    s.OpenStore();

    // 4. Go to row i and read the nine list columns: a screenful drawn at a random place
    // (per row), and a single row at random with nothing cached.
    if (want('r')) {
        QRandomGenerator rng(1);
        const int n = s.RowCount();
        const RecordStore::Column cols[] = {RecordStore::rID,     RecordStore::rDate,   RecordStore::rTime,
                                            RecordStore::rDirection, RecordStore::rCaller, RecordStore::rCalled,
                                            RecordStore::rName,   RecordStore::rLength, RecordStore::rRemark};
        auto read = [&](int i) {
            s.GoToRow(i);
            qsizetype sink = 0;
            for (RecordStore::Column c : cols)
                sink += s.FieldText(c).size();
            return sink;
        };
        for (const auto& [label, lo, hi] : {std::tuple{"first rows", 0, 1000}, std::tuple{"middle rows", n / 2 - 500, n / 2 + 500},
                                            std::tuple{"last rows", n - 1040, n - 40}}) {
            std::vector<double> perRow, single, singleCpu;
            for (int k = 0; k < 200; ++k) {
                const int start = lo + int(rng.bounded(hi - lo));
                QElapsedTimer t;
                t.start();
                for (int i = start; i < start + 40; ++i)
                    read(i);
                perRow.push_back(double(t.nsecsElapsed()) / 1e3 / 40);
                const int far = int(rng.bounded(n));
                const double c0 = ThreadCpuMs();
                t.restart();
                read(far); // a block nobody has read yet
                single.push_back(double(t.nsecsElapsed()) / 1e3);
                singleCpu.push_back(ThreadCpuMs() - c0);
            }
            char what[120];
            std::snprintf(what, sizeof what, "row read, screen of 40, %s (per row)", label);
            Report(what, Median(perRow), 0, "us", "<= 20 us");
            std::snprintf(what, sizeof what, "row read, one row at random, uncached");
            if (std::string(label) == "first rows") {
                g_cpu = singleCpu;
                Report(what, Median(single), 0, "us", goal.singleRow);
            }
        }
        Plain p(path);
        if (want('p'))
            p.Load({});
        const double walk = !want('p') ? 0 : Median(RunsPlain(5, [&] { p.ReadRow(n / 2); })) * 1000;
        const double ours = Median(Runs(2001, [&] { read(n / 2); }, false)) * 1000;
        Report("row read, row n/2 (cached block) vs walk from row 0", ours, walk, "us", "<= 20 us");
    }

    // 4b. Many single rows at random, each in a block nobody has read yet: the figure to
    // profile the cold path with (section letter c, not in the default set).
    if (want('c')) {
        QRandomGenerator rng(2);
        const int n = s.RowCount();
        std::vector<double> single;
        for (int k = 0; k < 20000; ++k) {
            const int far = int(rng.bounded(n));
            QElapsedTimer t;
            t.start();
            s.GoToRow(far);
            qsizetype sink = s.FieldText(RecordStore::rName).size() + s.FieldText(RecordStore::rRemark).size();
            (void)sink;
            single.push_back(double(t.nsecsElapsed()) / 1e3);
        }
        Report("row read, one row at random, 20000 in a row", Median(single), 0, "us", "<= 20 us");
    }

    // 2. AddCall with its reload, empty search text; first and last hundred of 400.
    if (want('a')) {
        s.LoadMainResult(QString());
        int n = 0;
        std::vector<double> all = Runs(400, [&] {
            s.InsertCall(Upload(n, n % 2 == 0));
            ++n;
            s.LoadMainResult(QString());
            (void)s.TotalDuration();
        });
        const double first = Median({all.begin(), all.begin() + 100});
        const double last = Median({all.end() - 100, all.end()});
        Plain p(path);
        int id = s.LastID() + 1000;
        const double plain = !want('p') ? 0 : Median(RunsPlain(3, [&] {
            p.Insert(id++, Upload(n, true));
            p.Load({});
        }));
        Report("AddCall + reload, empty text (all 400)", Median(all), plain, "ms", goal.addCall);
        Report("AddCall + reload, empty text (first 100)", first, 0, "ms", goal.addCallFlat);
        Report("AddCall + reload, empty text (last 100)", last, 0, "ms", goal.addCallFlat);
        std::printf("  incremental reloads: %s\n", s.LastLoadWasIncremental() ? "yes" : "no");
    }

    // 3. AddCall with its reload, one word in the search box.
    if (want('s')) {
        s.LoadMainResult(QString());
        s.LoadMainResult(QStringLiteral("138"));
        int n = 0;
        const double ours = Median(Runs(200, [&] {
            s.InsertCall(Upload(n, n % 2 == 0));
            ++n;
            s.LoadMainResult(QStringLiteral("138"));
            (void)s.TotalDuration();
        }));
        std::printf("  rows matching 138: %d\n", s.RowCount());
        Plain p(path);
        int id = s.LastID() + 1000;
        const double plain = !want('p') ? 0 : Median(RunsPlain(3, [&] {
            p.Insert(id++, Upload(n, true));
            p.Load({QStringLiteral("138")});
        }));
        Report("AddCall + reload, search text \"138\"", ours, plain, "ms", "<= 5 ms");
    }

    // 8. The intake writer's path (section letter w, not in the default set): a one-row
    // insert transaction as the writer makes it, with the row indexed by its trigger
    // inside the insert (the mark above every row: how every insert went before the
    // catch-up existed) and left for the catch-up; then the catch-up of such rows in
    // batches of several sizes; then searches with a tail of unindexed rows.
    if (want('w') && s.HasTextIndex()) {
        RecordStore w(opt);
        w.AfterConnect = [] {}; // as the writer: no list
        w.OpenStore();
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-mark"));
        raw.setDatabaseName(path);
        raw.open();
        auto exec = [&](const QString& sql) {
            QSqlQuery q(raw);
            if (!q.exec(sql))
                std::printf("  %s: %s\n", qPrintable(sql), qPrintable(q.lastError().text()));
            return q.next() ? q.value(0).toLongLong() : 0;
        };
        int n = 100000;
        for (const bool indexedAtInsert : {true, false, true, false}) {
            if (indexedAtInsert) {
                w.CatchUpTextIndex(1 << 30);
                exec(QStringLiteral("UPDATE records_text_mark SET upto = 9000000000000000000"));
            }
            const double ours = Median(Runs(300, [&] {
                w.AppendCall(Upload(n, n % 2 == 0));
                ++n;
            }));
            if (indexedAtInsert)
                exec(QStringLiteral("UPDATE records_text_mark SET upto = (SELECT max(rowid) FROM records)"));
            Report(indexedAtInsert ? "one-row insert, indexed inside it (as before)" : "one-row insert, index caught up later",
                   ours * 1000, 0, "us", "-");
        }
        w.CatchUpTextIndex(1 << 30);
        for (const int64_t batch : {64, 256, 1024, 4096}) {
            std::vector<double> runs;
            for (int k = 0; k < 7; ++k) {
                for (int i = 0; i < batch; ++i)
                    w.AppendCall(Upload(n++, i % 2 == 0));
                runs.push_back(Median(Runs(1, [&] { w.CatchUpTextIndex(batch); })));
            }
            char what[120];
            std::snprintf(what, sizeof what, "catch-up of %lld rows (per row %.1f us)", static_cast<long long>(batch),
                          Median(runs) * 1000 / double(batch));
            Report(what, Median(runs), 0, "ms", "-");
        }
        for (const int tail : {0, 256, 5000}) {
            for (int i = 0; i < tail; ++i)
                w.AppendCall(Upload(n++, i % 2 == 0));
            for (const QString& text : {QStringLiteral("138 张伟"), QStringLiteral("13812345678")}) {
                int found = 0;
                std::vector<double> runs;
                for (int k = 0; k < 9; ++k) {
                    s.LoadMainResult(QStringLiteral("no-such-text")); // selected afresh
                    QElapsedTimer t;
                    t.start();
                    s.LoadMainResult(text);
                    (void)s.TotalDuration();
                    runs.push_back(double(t.nsecsElapsed()) / 1e6);
                    found = s.RowCount();
                }
                const double ours = Median(runs);
                char what[120];
                std::snprintf(what, sizeof what, "search \"%s\", %d unindexed (%d rows)", qPrintable(text), tail, found);
                Report(what, ours, 0, "ms", "-");
            }
            w.CatchUpTextIndex(1 << 30);
        }
        raw.close();
    }

    // 5. Searches (load + total), each a fresh selection.
    if (want('f')) {
        Plain p(path);
        for (const QStringList& words : {kTwoWords, QStringList{QStringLiteral("张伟")},
                                         QStringList{QStringLiteral("13812"), QStringLiteral("陈晨")},
                                         QStringList{QStringLiteral("意向")}, QStringList{QStringLiteral("陈")},
                                         QStringList{QStringLiteral("13812345678")}}) {
            const QString text = words.join(u' ');
            int found = 0;
            std::vector<double> runs;
            for (int k = 0; k < 9; ++k) {
                s.LoadMainResult(QStringLiteral("no-such-text")); // so the search is selected afresh
                QElapsedTimer t;
                const double c0 = ThreadCpuMs();
                t.start();
                s.LoadMainResult(text);
                (void)s.TotalDuration();
                runs.push_back(double(t.nsecsElapsed()) / 1e6);
                g_cpu.push_back(ThreadCpuMs() - c0);
                found = s.RowCount();
            }
            const double ours = Median(runs);
            const double plain = !want('p') ? 0 : Median(RunsPlain(3, [&] { p.Load(words); }));
            char what[120];
            std::snprintf(what, sizeof what, "search \"%s\" (%d rows, count + total)", qPrintable(text), found);
            Report(what, ours, plain, "ms",
                   words == kTwoWords ? goal.twoWords : text.size() == 1 ? goal.oneCharacter : "-");
        }
    }

    // 6. Call totals over one month, all directions.
    if (want('t')) {
        const double ours = Median(Runs(15, [&] {
            (void)s.QueryCallTotals(QString(), QStringLiteral("2026-06-01"), 0, QStringLiteral("2026-06-30"));
        }));
        Plain p(path);
        const double plain = !want('p') ? 0 : Median(RunsPlain(3, [&] { p.Totals(); }));
        Report("QueryCallTotals, one month, all directions", ours, plain, "ms", goal.totals);
    }

    // 7. Memory of the loaded main result: after an empty-text load (the tail of keys),
    // once the list has been scrolled to the top (every key), and after a search.
    if (want('m')) {
        s.LoadMainResult(QStringLiteral("x"));
        const long before = RssKb();
        s.LoadMainResult(QString());
        const double tail = double(s.MainResultBytes()) / (1 << 20);
        s.GoToRow(0);
        (void)s.FieldText(RecordStore::rName);
        const long after = RssKb();
        const double full = double(s.MainResultBytes()) / (1 << 20);
        s.LoadMainResult(kTwoWords.join(u' '));
        const double search = double(s.MainResultBytes()) / (1 << 20);
        long pb = 0, pa = 0;
        if (want('p')) {
            Plain p(path);
            pb = RssKb();
            p.Load({});
            pa = RssKb();
        }
        std::printf("memory of the main result: all rows %.2f MB after the load, %.2f MB with every key read "
                    "(resident growth %.1f MB), two-word search %.2f MB; plain way resident growth %.1f MB "
                    "(ratio %.0fx)   (target <= 64 MB)\n",
                    tail, full, double(after - before) / 1024.0, search, double(pa - pb) / 1024.0,
                    double(pa - pb) / 1024.0 / full);
    }
}

QString PgScratch(const QString& command, const QString& dir, const QStringList& settings = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QStringLiteral("bash"),
            QStringList{QStringLiteral(KORVEL_SOURCE_DIR "/scripts/pg-scratch"), command, dir} + settings);
    p.waitForFinished(300000);
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()).trimmed() : QString();
}

} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory(); // as the server does
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString source = args.size() > 1 && !args[1].isEmpty() ? args[1] : bench::DefaultRecordsPath();
    // Optional second argument: the sections to run (letters o r a s f t m; p adds the plain
    // way beside each), default all.
    const QString only = args.size() > 2 && !args[2].isEmpty() ? args[2] : QStringLiteral("orasftmp");
    const QString pg = args.size() > 3 ? args[3] : QString();
    bench::EnsureRecordsDb(source);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("records.db"));
    bench::CopyRecordsDb(source, path);

    std::printf("==== SQLite: call record store, %s\n", qPrintable(source));
    RecordStore::Options lite;
    lite.databasePath = path;
    Measure(lite, path, only, kSqliteTargets);
    if (pg.isEmpty())
        return 0;

    // Not inside the private temporary folder: the cluster's server runs as another user
    // when this runs as root, and must reach its folder.
    const QString pgDir = QDir::tempPath() + QStringLiteral("/korvel-bench-pg-%1").arg(QCoreApplication::applicationPid());
    // Shared buffers that hold the table and its search table, as the README advises
    // for a database of a million calls (PostgreSQL's default is 128 MB).
    const QString url = pg == QLatin1String("pg")
                            ? PgScratch(QStringLiteral("start"), pgDir, {QStringLiteral("shared_buffers=512MB")})
                            : pg;
    if (url.isEmpty()) {
        std::printf("PostgreSQL could not be started\n");
        return 1;
    }
    std::printf("==== PostgreSQL: the same rows, copied as --copy-store does\n");
    std::fflush(stdout);
    QElapsedTimer t;
    t.start();
    int lastTenth = -1;
    const CopyStoreResult copied = CopyStoreToPostgres(path, url, [&](const QString& line) {
        // Every tenth of the way, not every percent.
        const int percent = line.section(u'(', 1).section(u'%', 0, 0).toInt();
        if (!line.endsWith(QLatin1String("%)")) || percent / 10 != lastTenth) {
            lastTenth = line.endsWith(QLatin1String("%)")) ? percent / 10 : lastTenth;
            std::printf("  %6.1f s  %s\n", double(t.elapsed()) / 1000, qPrintable(line));
            std::fflush(stdout);
        }
    });
    const double seconds = double(t.elapsed()) / 1000;
    if (copied == CopyStoreResult::Copied)
        std::printf("copy: %.1f s, %.0f rows/s (indexes included)\n", seconds, 1e6 / seconds);
    // A database of yours that holds rows already (these rows, from an earlier run) is
    // measured as it is: the copy refuses it, the rest runs, for quick tries.
    const bool measure = copied == CopyStoreResult::Copied || (copied == CopyStoreResult::Refused && pg != QLatin1String("pg"));
    if (measure) {
        RecordStore::Options shared;
        shared.storeUrl = url;
        // The plain way is SQLite's; beside PostgreSQL only the store's own figures.
        QString pgOnly = only;
        pgOnly.remove(u'p');
        Measure(shared, path, pgOnly, kSharedTargets);
    }
    if (pg == QLatin1String("pg"))
        PgScratch(QStringLiteral("stop"), pgDir);
    return measure ? 0 : 1;
}
