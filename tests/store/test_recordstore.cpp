// The call record store on every backend it has: real SQLite files in fresh temporary
// folders, with the SQLite fast paths (direct library calls, trigram text index,
// incremental reloads) and with portable Qt SQL only, and a fresh database on a real
// PostgreSQL server (see tests/support/ScratchPostgres.h). Every test runs on each of
// the three; all must give the same rows.

#include "common/Error.h"
#include "store/RecordStore.h"
#include "store/postgres/StoreUrl.h"
#include "support/ScratchPostgres.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

struct Fixture {
    qint64 id;
    QString date, time, dir, caller, called, name;
    qint64 length;
    QString remark, my;
};

// A connection of its own, as another program (or another server) would write the
// store: a records.db path, or a PostgreSQL connection URI.
class RawDb {
public:
    explicit RawDb(const QString& target)
        : name_(QStringLiteral("raw-%1").arg(++counter_)), shared_(StoreUrl::IsPostgres(target))
    {
        QSqlDatabase db;
        if (shared_) {
            const StoreUrl u = StoreUrl::Parse(target);
            db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
            db.setHostName(u.host);
            db.setPort(u.port);
            db.setUserName(u.user);
            db.setDatabaseName(u.database);
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
            db.setDatabaseName(target);
        }
        if (!db.open())
            qFatal("raw open failed: %s", qPrintable(db.lastError().text()));
    }
    ~RawDb()
    {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    void Exec(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(QSqlDatabase::database(name_));
        if (values.isEmpty()) { // also statements PostgreSQL cannot prepare (BEGIN, CREATE)
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text() + u' ' + sql));
            return;
        }
        QVERIFY2(q.prepare(sql), qPrintable(q.lastError().text() + u' ' + sql));
        for (const QVariant& v : values)
            q.addBindValue(v);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text() + u' ' + sql));
    }
    QVariantList Column(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_));
        QVariantList out;
        if (!q.exec(sql))
            return {QStringLiteral("error: ") + q.lastError().text()};
        while (q.next())
            out << q.value(0);
        return out;
    }
    // Names of the table's indexes and columns, lower case (PostgreSQL folds them).
    QStringList IndexNames()
    {
        return Lower(Column(shared_ ? QStringLiteral("SELECT indexname FROM pg_indexes WHERE tablename = 'records'")
                                    : QStringLiteral("SELECT name FROM sqlite_master WHERE type='index' AND "
                                                     "tbl_name='records'")));
    }
    QStringList ColumnNames()
    {
        return Lower(Column(shared_ ? QStringLiteral("SELECT column_name FROM information_schema.columns WHERE "
                                                     "table_name = 'records' ORDER BY ordinal_position")
                                    : QStringLiteral("SELECT name FROM pragma_table_info('records') ORDER BY cid")),
                     false);
    }
    // The storage types of rLength and rRemark as the database names them, and rDirection.
    QVariantList StoredTypes()
    {
        return Column(shared_ ? QStringLiteral("SELECT pg_typeof(rLength)::text || pg_typeof(rRemark)::text || "
                                               "rDirection FROM records")
                              : QStringLiteral("SELECT typeof(rLength) || typeof(rRemark) || rDirection FROM records"));
    }
    // A trigger that fails every statement of kind ("INSERT" or "DELETE") on the row
    // numbered id (any row for id 0) with message.
    void Refuse(const QString& kind, qint64 id, const QString& message)
    {
        const QString row = kind == QLatin1String("INSERT") ? QStringLiteral("new") : QStringLiteral("old");
        const QString when = id ? QStringLiteral("%1.rID = %2").arg(row).arg(id) : QStringLiteral("1 = 1");
        if (shared_) {
            Exec(QStringLiteral("CREATE FUNCTION refuse_%1() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF %2 "
                                "THEN RAISE EXCEPTION '%3'; END IF; RETURN %4; END $$")
                     .arg(kind.toLower(), when, message, row));
            Exec(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE %2 ON records FOR EACH ROW EXECUTE FUNCTION "
                                "refuse_%1()")
                     .arg(kind.toLower(), kind));
        } else {
            Exec(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE %2 ON records WHEN %3 BEGIN SELECT RAISE(ABORT, "
                                "'%4'); END")
                     .arg(kind.toLower(), kind, when, message));
        }
    }
    void StopRefusing(const QString& kind)
    {
        Exec(QStringLiteral("DROP TRIGGER refuse_%1").arg(kind.toLower())
             + (shared_ ? QStringLiteral(" ON records") : QString()));
    }
    void Insert(const Fixture& r)
    {
        Exec(QStringLiteral("INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, "
                            "rPath, rRemark, rMyNumber) VALUES (?,?,?,?,?,?,?,?,?,?,?)"),
             {r.id, r.date, r.time, r.dir, r.caller, r.called, r.name, r.length,
              QStringLiteral("/rec/%1/%2.wav").arg(r.date).arg(r.id), r.remark, r.my});
    }
    static const QString kPlainTable;

private:
    static QStringList Lower(const QVariantList& values, bool sorted = true)
    {
        QStringList out;
        for (const QVariant& v : values)
            out << v.toString().toLower();
        if (sorted)
            out.sort();
        return out;
    }

    QString name_;
    bool shared_;
    static inline int counter_ = 0;
};

const QString RawDb::kPlainTable = QStringLiteral(
    "CREATE TABLE records (rID INTEGER PRIMARY KEY, rDate TEXT, rTime TEXT, rDirection TEXT, rCaller TEXT, "
    "rCalled TEXT, rName TEXT, rLength INTEGER, rPath TEXT, rRemark TEXT, rMyNumber TEXT)");

// The search rows of the tests: numbers, Chinese and Latin names, notes with the
// characters that LIKE would otherwise treat as wildcards.
const QList<Fixture> kSearchRows = {
    {3, "2026-03-01", "09:00:00", "I", "13812345678", "8001", "张伟", 95, "", "8001"},
    {5, "2026-03-01", "09:10:00", "O", "8002", "13900001111", "李娜", 30, "回访", "8002"},
    {6, "2026-03-02", "10:00:00", "O", "8001", "0755123456", "王张", 61, "", "8001"},
    {9, "2026-03-02", "11:00:00", "I", "15000138000", "8003", "Li Lei", 20, "O'Brien's friend", "8003"},
    {12, "2026-03-03", "12:00:00", "", "8002", "17700000000", "赵敏", 7, "100% sure", "8002"},
    {14, "2026-03-03", "13:00:00", "X", "8003", "18600000000", "孙丽", 300, "a_b", "8003"},
    {20, "2026-03-04", "14:00:00", "O", "8001", "13712340000", "周杰", 45, "path\\x 50%", "8001"},
    {21, "2026-03-04", "15:00:00", "I", "16600000000", "8002", "吴磊", 0, "1000 or 100", "8002"},
};

bool AsciiContains(const QString& text, const QString& word)
{
    auto fold = [](QString s) {
        for (QChar& c : s)
            if (c.unicode() < 128)
                c = c.toLower();
        return s;
    };
    return fold(text).contains(fold(word));
}

// What a search must select, worked out here without any SQL.
QList<qint64> ExpectedIds(const QList<Fixture>& rows, const QStringList& words)
{
    QList<qint64> ids;
    for (const Fixture& r : rows) {
        bool hit = words.isEmpty();
        for (const QString& w : words)
            for (const QString& col : {r.caller, r.called, r.name, r.remark})
                hit = hit || AsciiContains(col, w);
        if (hit)
            ids << r.id;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

QList<qint64> Ids(RecordStore& s)
{
    QList<qint64> ids;
    for (int i = 0; i < s.RowCount(); ++i) {
        s.GoToRow(i);
        ids << s.FieldInt(RecordStore::rID);
    }
    return ids;
}

TCall Call(const QString& caller, const QString& name, int length, const QString& remark = {})
{
    TCall c;
    c.Direction = QStringLiteral("O");
    c.Date = QStringLiteral("2026-04-01");
    c.Time = QStringLiteral("08:30:00");
    c.Caller = caller;
    c.Called = QStringLiteral("13000000000");
    c.Name = name;
    c.Path = QStringLiteral("/rec/2026-04-01/x.wav");
    c.Remark = remark;
    c.Length = length;
    c.MyNumber = caller;
    return c;
}

// What main() got from setting the page memory aside, first and a second time.
bool g_reserved = false;
bool g_reservedAgain = false;

} // namespace

enum class Backend { SqliteFast, SqlitePortable, Postgres };

class TestRecordStore : public QObject {
    Q_OBJECT
public:
    // pg: the server of the PostgreSQL run (fresh database per test), else null.
    TestRecordStore(Backend backend, ScratchPostgres* pg)
        : native_(backend == Backend::SqliteFast), shared_(backend == Backend::Postgres), pg_(pg)
    {
    }

private:
    bool native_;  // SQLite with its fast paths
    bool shared_;  // PostgreSQL
    ScratchPostgres* pg_;
    QString url_;  // the fresh PostgreSQL database of the running test
    std::unique_ptr<QTemporaryDir> dir_;

    // Both fast backends keep a text index and reload incrementally after their own
    // inserts; portable Qt SQL does neither.
    bool Fast() const { return native_ || shared_; }
    QString DbPath() const { return dir_->filePath(QStringLiteral("records.db")); }
    // What RawDb opens to write beside the store.
    QString Target() const { return shared_ ? url_ : DbPath(); }
    RecordStore::Options Opts(const QString& path = {}) const
    {
        RecordStore::Options o;
        o.databasePath = path.isEmpty() ? DbPath() : path;
        o.nativeFastPaths = native_;
        if (shared_)
            o.storeUrl = url_;
        return o;
    }
    void MakeDb(const QList<Fixture>& rows, const QString& table = RawDb::kPlainTable)
    {
        RawDb raw(Target());
        raw.Exec(table);
        raw.Exec(QStringLiteral("BEGIN"));
        for (const Fixture& r : rows)
            raw.Insert(r);
        raw.Exec(QStringLiteral("COMMIT"));
    }

private slots:
    void initTestCase()
    {
        if (shared_)
            QVERIFY2(pg_->Ok(), qPrintable(pg_->Error()));
    }
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        if (shared_)
            url_ = pg_->FreshDatabase();
    }
    void cleanup() { dir_.reset(); }

    // Set aside once, before any database opened (every test here then reads through
    // it); a second call changes nothing.
    void pageMemoryReservedOnce()
    {
        QVERIFY(g_reserved);
        QVERIFY(!g_reservedAgain);
    }

    void emptyTableCreatesSchemaAndNumbersFromTwo()
    {
        RecordStore s(Opts());
        s.OpenStore();
        QVERIFY(s.StoreOpen());
        QCOMPARE(s.RowCount(), 0);
        QCOMPARE(s.TotalDuration(), 0);
        QCOMPARE(s.LastID(), 1);
        s.InsertCall(Call(QStringLiteral("801"), QStringLiteral("Li"), 95));
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), QList<qint64>{2});
        QCOMPARE(s.TotalDuration(), 95);

        RawDb raw(Target());
        if (!shared_)
            QCOMPARE(raw.Column(QStringLiteral("PRAGMA journal_mode")), QVariantList{QStringLiteral("wal")});
        const QStringList indexes = raw.IndexNames();
        QVERIFY2(indexes.contains(QStringLiteral("records_rdate")), qPrintable(indexes.join(u' ')));
        QVERIFY2(indexes.contains(QStringLiteral("records_rid_rlength")), qPrintable(indexes.join(u' ')));
        QCOMPARE(raw.ColumnNames(), (QStringList{"rid", "rdate", "rtime", "rdirection", "rcaller", "rcalled", "rname",
                                                 "rlength", "rpath", "rremark", "rmynumber"}));
    }

    void insertWritesEveryColumnInOrder_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("remark");
        QTest::newRow("incoming with note") << "I" << "回访 O'Brien";
        QTest::newRow("no eighth field") << "O" << "";
        QTest::newRow("empty direction") << "" << "";
        QTest::newRow("null remark: an empty text") << "O" << QString();
    }
    void insertWritesEveryColumnInOrder()
    {
        QFETCH(QString, direction);
        QFETCH(QString, remark);
        RecordStore s(Opts());
        s.OpenStore();
        TCall c{direction, "2026-03-05", "14:07:09", "801", "802", "李四", "/rec/2026-03-05/a&b.wav", remark, 95, "802"};
        s.InsertCall(c);
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), 1);
        s.GoToRow(0);
        const QStringList expected = {"2", "2026-03-05", "14:07:09", direction, "801", "802", "李四", "95",
                                      "/rec/2026-03-05/a&b.wav", remark, "802"};
        for (int col = 0; col < RecordStore::ColumnCount; ++col)
            QCOMPARE(s.FieldText(RecordStore::Column(col)), expected[col]);
        QCOMPARE(s.FieldInt(RecordStore::rLength), 95);
        // Stored as text and integer, as another reader of the file sees them.
        RawDb raw(Target());
        QCOMPARE(raw.StoredTypes(), QVariantList{QStringLiteral("integertext") + direction});
    }

    // 8 KiB of random bytes in the middle of the file: the structure check finds it (a
    // sound file gives nothing), and a store told to refuse writes neither inserts nor
    // applies, leaving the file as it is.
    void damagedStoreFoundAndNotWritten()
    {
        if (shared_) {
            // No file here to check (records.db of the folder is not the store), and a
            // store told to refuse writes refuses them all the same.
            MakeDb(kSearchRows);
            RecordStore s(Opts());
            s.OpenStore();
            QVERIFY(!QFileInfo::exists(DbPath()));
            QCOMPARE(s.StructureCheck()(), QString());
            s.RefuseWrites(QStringLiteral("damaged"));
            QVERIFY_THROWS_EXCEPTION(KorvelError, s.InsertCall(Call(QStringLiteral("801"), QStringLiteral("Li"), 95)));
            QCOMPARE(RawDb(Target()).Column(QStringLiteral("SELECT count(*) FROM records")), QVariantList{8});
            return;
        }
        QList<Fixture> rows;
        for (int i = 0; i < 4000; ++i)
            rows << Fixture{i + 2, "2026-03-05", "14:07:09", "O", "801", "802", QStringLiteral("name %1").arg(i), i, "", "801"};
        MakeDb(rows);
        {
            RecordStore sound(Opts());
            sound.OpenStore();
            QCOMPARE(sound.StructureCheck()(), QString());
        }
        QFile f(DbPath());
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.size() > 64 * 1024);
        QVERIFY(f.seek(f.size() / 2 / 4096 * 4096));
        QByteArray noise(8192, Qt::Uninitialized);
        QRandomGenerator gen(11);
        for (char& c : noise)
            c = char(gen.generate());
        QCOMPARE(f.write(noise), noise.size());
        f.close();
        const QByteArray damaged = [&] { QFile r(DbPath()); r.open(QIODevice::ReadOnly); return r.readAll(); }();

        RecordStore s(Opts());
        s.OpenStore();
        const QString found = s.StructureCheck()();
        QVERIFY(!found.isEmpty());
        s.RefuseWrites(QStringLiteral("damaged: ") + found);
        QVERIFY_THROWS_EXCEPTION(KorvelError, s.InsertCall(Call(QStringLiteral("801"), QStringLiteral("Li"), 95)));
        s.LoadMainResult(QString());
        if (s.RowCount() > 0) {
            s.GoToRow(0);
            s.RemoveRow();
            QVERIFY_THROWS_EXCEPTION(KorvelError, s.Apply());
        }
        QFile r(DbPath());
        QVERIFY(r.open(QIODevice::ReadOnly));
        QCOMPARE(r.readAll(), damaged);
    }

    void numberingFollowsTheHighestRow()
    {
        QList<Fixture> rows;
        for (qint64 id : {1, 4, 30, 57})
            rows << Fixture{id, "2026-03-01", "09:00:00", "O", "8001", "139", "n", 10, "", "8001"};
        MakeDb(rows);
        RecordStore s(Opts());
        s.OpenStore();
        QCOMPARE(s.LastID(), 57);
        // Whatever the search box holds, the two uploads get 58 and 59.
        s.LoadMainResult(QStringLiteral("nothing-matches"));
        QCOMPARE(s.RowCount(), 0);
        QCOMPARE(s.LastID(), 57);
        s.InsertCall(Call("8001", "a", 1));
        s.LoadMainResult(QStringLiteral("nothing-matches"));
        s.InsertCall(Call("8001", "b", 1));
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{1, 4, 30, 57, 58, 59}));
        QCOMPARE(s.LastID(), 59);
        // Removing the highest rows and reloading all hands their numbers out again.
        s.GoToRow(5);
        s.RemoveRow();
        s.GoToRow(4);
        s.RemoveRow();
        s.Apply();
        QCOMPARE(s.LastID(), 59);
        s.LoadMainResult(QString());
        QCOMPARE(s.LastID(), 57);
        s.InsertCall(Call("8001", "c", 1));
        QCOMPARE(s.LastID(), 58);
        // A blank search text selects every row but is no empty-text load.
        s.LoadMainResult(QStringLiteral("  \t "));
        QCOMPARE(s.RowCount(), 5);
        QCOMPARE(s.LastID(), 58);
    }

    // A whole group of calls in one go (as an import adds them), in runs of one, of
    // exactly one insert statement's worth, and of several with a remainder, twice over:
    // numbered on from the highest row, every column kept, the totals and the text
    // index in step with the rows.
    void insertCallsNumbersOnAndIndexesEveryRow_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 1;
        QTest::newRow("a thousand") << 1000;
        QTest::newRow("2,345") << 2345;
    }
    void insertCallsNumbersOnAndIndexesEveryRow()
    {
        QFETCH(int, count);
        RecordStore s(Opts());
        s.OpenStore();
        s.InsertCall(Call(QStringLiteral("8000"), QStringLiteral("first"), 1)); // rID 2
        int64_t expectedTotal = 1;
        for (int round = 0; round < 2; ++round) {
            std::vector<TCall> calls;
            for (int i = 0; i < count; ++i) {
                TCall c = Call(QStringLiteral("7%1%2").arg(round).arg(i, 5, 10, QLatin1Char('0')),
                               QStringLiteral("名%1").arg(i), i % 97, QStringLiteral("note %1").arg(i));
                c.Path = QStringLiteral("/rec/2026-04-01/%1-%2.wav").arg(round).arg(i);
                expectedTotal += c.Length;
                calls.push_back(c);
            }
            QCOMPARE(s.InsertCalls(calls), int64_t(3 + round * count));
            s.LoadMainResult(QString());
            QCOMPARE(s.RowCount(), 1 + (round + 1) * count);
            QCOMPARE(s.TotalDuration(), expectedTotal);
            // The first, one in the middle and the last of the group, column by column.
            for (int i : {0, count / 2, count - 1}) {
                s.GoToRow(1 + round * count + i);
                const TCall& c = calls[size_t(i)];
                QCOMPARE(s.FieldInt(RecordStore::rID), int64_t(3 + round * count + i));
                const QStringList expected = {c.Date, c.Time, c.Direction, c.Caller, c.Called, c.Name,
                                              QString::number(c.Length), c.Path, c.Remark, c.MyNumber};
                for (int col = 1; col < RecordStore::ColumnCount; ++col)
                    QCOMPARE(s.FieldText(RecordStore::Column(col)), expected[col - 1]);
            }
            // Each caller is a word of its own row only.
            for (int i : {0, count - 1}) {
                s.LoadMainResult(calls[size_t(i)].Caller);
                QCOMPARE(Ids(s), QList<qint64>{3 + round * count + i});
            }
        }
    }

    void searchMatchesWordsLiterally_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("138 and 张") << "138 张";
        QTest::newRow("two spaces") << "138  张";
        QTest::newRow("line breaks") << "138\r\n张\n";
        QTest::newRow("quote") << "O'Brien";
        QTest::newRow("percent") << "%";
        QTest::newRow("percent after digits") << "100%";
        QTest::newRow("underscore") << "a_b";
        QTest::newRow("underscore alone") << "_";
        QTest::newRow("backslash") << "\\x";
        QTest::newRow("ascii case") << "li";
        QTest::newRow("ascii case two letters upper") << "LI";
        QTest::newRow("single digit") << "7";
        QTest::newRow("two chinese") << "张伟";
        QTest::newRow("chinese in the middle") << "王张";
        QTest::newRow("word across columns") << "8001张";
        QTest::newRow("blank word skipped") << "\t 回访";
        QTest::newRow("three words") << "赵 1000 zzz";
        QTest::newRow("no match") << "zzzz";
        QTest::newRow("long number") << "13712340000";
        QTest::newRow("double quote") << "\"";
    }
    void searchMatchesWordsLiterally()
    {
        QFETCH(QString, text);
        MakeDb(kSearchRows);
        RecordStore s(Opts());
        s.OpenStore();
        const int32_t lastId = s.LastID();
        s.LoadMainResult(text);
        const QList<qint64> expected = ExpectedIds(kSearchRows, SearchWords(text));
        QCOMPARE(Ids(s), expected);
        qint64 total = 0;
        for (const Fixture& r : kSearchRows)
            if (expected.contains(r.id))
                total += r.length;
        QCOMPARE(s.TotalDuration(), total);
        QCOMPARE(s.LastID(), lastId);
    }

    void searchWordsCutAndSkipped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("spaces") << "a  b " << QStringList{"a", "b"};
        QTest::newRow("line breaks") << "a\r\nb\rc" << QStringList{"a", "b", "c"};
        QTest::newRow("controls only skipped, kept untrimmed") << "\t\x01 \tx" << QStringList{"\tx"};
        QTest::newRow("blank") << "   " << QStringList{};
    }
    void searchWordsCutAndSkipped()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QCOMPARE(SearchWords(text), words);
    }

    // Many rows and random words, compared with the plain filter above: the text index
    // may only narrow the rows down, never lose one.
    void randomSearchesAgreeWithPlainFilter()
    {
        const QString alphabet = QStringLiteral("0123456789张王李伟芳Ab%_' ");
        QRandomGenerator rng(7);
        auto randomText = [&](int maxLen) {
            QString t;
            const int n = int(rng.bounded(maxLen + 1));
            for (int i = 0; i < n; ++i)
                t += alphabet[int(rng.bounded(alphabet.size() - 1))]; // no space inside values
            return t;
        };
        QList<Fixture> rows;
        qint64 id = 1;
        for (int i = 0; i < 1500; ++i) {
            id += 1 + qint64(rng.bounded(3));
            rows << Fixture{id, "2026-03-01", "09:00:00", "O", randomText(6), randomText(6), randomText(3),
                            qint64(rng.bounded(500)), randomText(8), "8001"};
        }
        MakeDb(rows);
        RecordStore s(Opts());
        s.OpenStore();
        QCOMPARE(s.HasTextIndex(), Fast());
        for (int round = 0; round < 150; ++round) {
            QString text;
            const int words = 1 + int(rng.bounded(3));
            for (int w = 0; w < words; ++w)
                text += randomText(4) + u' ';
            s.LoadMainResult(text);
            const QList<qint64> expected = ExpectedIds(rows, SearchWords(text));
            QCOMPARE(Ids(s), expected);
            qint64 total = 0;
            for (const Fixture& r : rows)
                if (std::binary_search(expected.begin(), expected.end(), r.id))
                    total += r.length;
            QCOMPARE(s.TotalDuration(), total);
        }
    }

    void reloadAfterInsertSeesEveryWriter()
    {
        MakeDb(kSearchRows);
        RecordStore s(Opts());
        int elsewhere = 0;
        s.ChangedElsewhere = [&] { ++elsewhere; };
        s.OpenStore();
        s.InsertCall(Call("13811112222", "新客户", 40));
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), kSearchRows.size() + 1);
        QCOMPARE(s.LastID(), 22);
        QCOMPARE(s.TotalDuration(), 558 + 40);
        QCOMPARE(s.LastLoadWasIncremental(), Fast());
        QCOMPARE(elsewhere, 0); // its own insert is no change elsewhere

        // Another program adds a row and deletes one: the next reload shows the table.
        {
            RawDb raw(Target());
            raw.Insert(Fixture{100, "2026-05-01", "09:00:00", "O", "8009", "1", "x", 1000, "", "8009"});
            raw.Exec(QStringLiteral("DELETE FROM records WHERE rID = 3"));
        }
        // Another server's writes reach a shared store as a notification, through the
        // event loop.
        if (shared_)
            QTRY_VERIFY_WITH_TIMEOUT(elsewhere > 0, 3000);
        // This store numbers from what its last load saw; a shared database numbers
        // from the highest row it holds, whoever wrote it.
        const qint64 second = shared_ ? 101 : 23, third = shared_ ? 102 : 101, fourth = shared_ ? 103 : 102;
        s.InsertCall(Call("13811113333", "新客户", 2));
        QCOMPARE(s.LastID(), second);
        s.LoadMainResult(QString());
        QVERIFY(!s.LastLoadWasIncremental());
        QList<qint64> ids = Ids(s);
        QCOMPARE(ids.first(), 5);
        QCOMPARE(ids.mid(ids.size() - 3), shared_ ? (QList<qint64>{22, 100, 101}) : (QList<qint64>{22, 23, 100}));
        QCOMPARE(s.TotalDuration(), 558 - 95 + 40 + 1000 + 2);
        QCOMPARE(s.LastID(), shared_ ? 101 : 100);

        // With a search text, only a matching new row joins the list.
        s.LoadMainResult(QStringLiteral("1381111"));
        QCOMPARE(Ids(s), (QList<qint64>{22, second}));
        s.InsertCall(Call("13811114444", "a", 3));
        s.LoadMainResult(QStringLiteral("1381111"));
        s.InsertCall(Call("13999990000", "b", 4));
        s.LoadMainResult(QStringLiteral("1381111"));
        QCOMPARE(s.LastLoadWasIncremental(), Fast());
        QCOMPARE(Ids(s), (QList<qint64>{22, second, third}));
        QCOMPARE(s.TotalDuration(), 40 + 2 + 3);
        QCOMPARE(s.LastID(), fourth);

        // A note written through the store changes what the same search finds next.
        s.GoToRow(0);
        s.SetRemark(QStringLiteral("changed"));
        s.Apply();
        s.LoadMainResult(QStringLiteral("changed"));
        QCOMPARE(Ids(s), QList<qint64>{22});
        s.LoadMainResult(QStringLiteral("1381111"));
        QVERIFY(!s.LastLoadWasIncremental());
        QCOMPARE(Ids(s), (QList<qint64>{22, second, third}));
    }

    // One call after another, each followed by the reload, as the intake does: the
    // write-ahead log is folded back into the file as it goes, so it stays small, and
    // that folding is never taken for another program's write.
    void logStaysSmallWhileCallsArrive()
    {
        RecordStore s(Opts());
        s.OpenStore();
        const QString remark(200, QChar(u'备'));
        for (int i = 0; i < 3000; ++i) {
            const QString caller = QStringLiteral("138%1").arg(i, 8, 10, QChar(u'0'));
            s.InsertCall(Call(caller, QStringLiteral("客户%1").arg(i), 1, remark));
            s.LoadMainResult(QString());
            if (Fast() && !s.LastLoadWasIncremental())
                QFAIL(qPrintable(QStringLiteral("reload %1 was not incremental").arg(i)));
            // The newest row shows, though the rows beside it were read before it came.
            s.GoToRow(s.RowCount() - 1);
            if (s.FieldText(RecordStore::rCaller) != caller)
                QFAIL(qPrintable(QStringLiteral("row %1 shows %2").arg(i).arg(s.FieldText(RecordStore::rCaller))));
        }
        QCOMPARE(s.RowCount(), 3000);
        QCOMPARE(s.TotalDuration(), 3000);
        if (!shared_) {
            const qint64 wal = QFileInfo(DbPath() + QStringLiteral("-wal")).size();
            QVERIFY2(wal < 24 * 1024 * 1024, qPrintable(QString::number(wal)));
        }
        s.LoadMainResult(QStringLiteral("00002999"));
        QCOMPARE(Ids(s), QList<qint64>{3001});
    }

    void failingInsertKeepsNumberAndReloads()
    {
        MakeDb(kSearchRows);
        { RecordStore prepare(Opts()); prepare.OpenStore(); } // indexes in place, so a read-only open needs no write
        RecordStore::Options o = Opts();
        o.connectOptions = QStringLiteral("QSQLITE_OPEN_READONLY");
        if (shared_) // a shared database refuses the insert itself
            RawDb(Target()).Refuse(QStringLiteral("INSERT"), 0, QStringLiteral("records are readonly"));
        RecordStore s(o);
        s.OpenStore();
        QCOMPARE(s.LastID(), 21);
        try {
            s.InsertCall(Call("1", "x", 1));
            QFAIL("insert into a read-only database succeeded");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(QLatin1String("readonly")), qPrintable(e.message()));
        }
        QCOMPARE(s.LastID(), 22);
        s.LoadMainResult(QStringLiteral("张"));
        QCOMPARE(Ids(s), ExpectedIds(kSearchRows, {"张"}));
        QCOMPARE(s.LastID(), 22);
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), kSearchRows.size());
        QCOMPARE(s.LastID(), 21);
    }

    void applyRunsChangesInOrderAndStopsAtFailure()
    {
        MakeDb(kSearchRows);
        {
            RawDb raw(Target());
            raw.Refuse(QStringLiteral("DELETE"), 12, QStringLiteral("row 12 is locked"));
        }
        RecordStore s(Opts());
        s.OpenStore();
        // Delete from the last selected position to the first, as the list does.
        s.GoToRow(1); // rID 5: note first
        s.SetRemark(QStringLiteral("新备注 'x'"));
        QCOMPARE(s.FieldText(RecordStore::rRemark), QStringLiteral("新备注 'x'"));
        for (int pos : {6, 4, 2}) { // rIDs 20, 12, 6
            s.GoToRow(pos);
            s.RemoveRow();
        }
        QCOMPARE(s.RowCount(), kSearchRows.size() - 3);
        try {
            s.Apply();
            QFAIL("apply went past a failing statement");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(QLatin1String("row 12 is locked")), qPrintable(e.message()));
        }
        RawDb raw(Target());
        QCOMPARE(raw.Column(QStringLiteral("SELECT rID FROM records ORDER BY rID")),
                 (QVariantList{3, 5, 6, 9, 12, 14, 21}));
        QCOMPARE(raw.Column(QStringLiteral("SELECT rRemark FROM records WHERE rID = 5")),
                 QVariantList{QStringLiteral("新备注 'x'")});
        // The failed change and the one after it are still held; once the lock is
        // gone they go through.
        raw.StopRefusing(QStringLiteral("DELETE"));
        s.Apply();
        QCOMPARE(raw.Column(QStringLiteral("SELECT rID FROM records ORDER BY rID")), (QVariantList{3, 5, 9, 14, 21}));
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{3, 5, 9, 14, 21}));
    }

    void rowsAreReadWhereverTheyLie()
    {
        // Sparse matches over blocks of rows, and a row deleted behind the store's back.
        QList<Fixture> rows;
        for (qint64 id = 1; id <= 700; ++id)
            rows << Fixture{id, "2026-03-01", "09:00:00", id % 2 ? "I" : "O", QString::number(1000000 + id),
                            "8001", id % 7 == 0 ? "张三" : "李四", id, "", "8001"};
        MakeDb(rows);
        RecordStore s(Opts());
        int elsewhere = 0;
        s.ChangedElsewhere = [&] { ++elsewhere; };
        s.OpenStore();
        QCOMPARE(s.RowCount(), 700);
        s.GoToRow(699);
        QCOMPARE(s.FieldInt(RecordStore::rID), 700);
        s.GoToRow(0);
        QCOMPARE(s.FieldText(RecordStore::rCaller), QStringLiteral("1000001"));
        s.LoadMainResult(QStringLiteral("张三"));
        QCOMPARE(s.RowCount(), 100);
        QCOMPARE(s.FindRow(350), 49);
        QCOMPARE(s.FindRow(351), -1);
        for (int i : {99, 0, 64, 63, 50, 98}) {
            s.GoToRow(i);
            QCOMPARE(s.FieldInt(RecordStore::rID), 7 * (i + 1));
            QCOMPARE(s.FieldText(RecordStore::rCaller), QString::number(1000000 + 7 * (i + 1)));
            QCOMPARE(s.FieldInt(RecordStore::rLength), 7 * (i + 1));
        }
        s.GoToRow(100);
        QCOMPARE(s.CursorRow(), -1);
        QCOMPARE(s.FieldText(RecordStore::rName), QString());
        {
            RawDb raw(Target());
            raw.Exec(QStringLiteral("DELETE FROM records WHERE rID = 700"));
        }
        if (shared_)
            QTRY_VERIFY_WITH_TIMEOUT(elsewhere > 0, 3000);
        s.LoadMainResult(QString()); // the load before the delete is not reused
        QCOMPARE(s.RowCount(), 699);
        s.GoToRow(698);
        QCOMPARE(s.FieldInt(RecordStore::rID), 699);
    }

    // More rows than an empty-text load reads keys for at once: rows before the tail
    // are found by position all the same, also after deletes and another writer.
    void manyRowsByPosition()
    {
        QList<Fixture> rows;
        for (qint64 id = 1; id <= 9000; ++id)
            if (id % 10 != 3)
                rows << Fixture{id, "2026-03-01", "09:00:00", "O", QString::number(id), "8001", "n", 2, "", "8001"};
        MakeDb(rows);
        RecordStore s(Opts());
        int elsewhere = 0;
        s.ChangedElsewhere = [&] { ++elsewhere; };
        s.OpenStore();
        QCOMPARE(s.RowCount(), 8100);
        QCOMPARE(s.TotalDuration(), 16200);
        QCOMPARE(s.LastID(), 9000);
        QCOMPARE(s.FindRow(9000), 8099);
        QCOMPARE(s.FindRow(13), -1);   // a number not in the table
        QCOMPARE(s.FindRow(2), 1);     // before the keys read so far
        QCOMPARE(s.FindRow(9001), -1);
        for (int pos : {8099, 4000, 0, 1, 2, 3, 5000, 8099}) {
            s.GoToRow(pos);
            const qint64 id = rows[pos].id;
            QCOMPARE(s.FieldInt(RecordStore::rID), id);
            QCOMPARE(s.FieldText(RecordStore::rCaller), QString::number(id));
        }
        // Another writer takes rows out of the front before a freshly opened store first
        // reads there. Reading all keys at once holds the rows as they were (gone ones
        // show empty); reading the front later sees the table as it is then.
        RecordStore fresh(Opts());
        fresh.OpenStore();
        {
            RawDb raw(Target());
            raw.Exec(QStringLiteral("DELETE FROM records WHERE rID IN (1, 2)"));
        }
        if (shared_)
            QTRY_VERIFY_WITH_TIMEOUT(elsewhere > 0, 3000);
        fresh.GoToRow(0);
        QCOMPARE(fresh.FieldInt(RecordStore::rID), Fast() ? 4 : 0);
        QCOMPARE(fresh.RowCount(), Fast() ? 8098 : 8100);
        s.LoadMainResult(QString());
        QVERIFY(!s.LastLoadWasIncremental());
        QCOMPARE(s.RowCount(), 8098);
        QCOMPARE(s.TotalDuration(), 16196);
        // Removing a row at the front through the store.
        s.GoToRow(1);
        QCOMPARE(s.FieldInt(RecordStore::rID), 5);
        s.RemoveRow();
        s.Apply();
        QCOMPARE(s.RowCount(), 8097);
        s.GoToRow(1);
        QCOMPARE(s.FieldInt(RecordStore::rID), 6);
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), 8097);
        QCOMPARE(s.TotalDuration(), 16194);
        s.GoToRow(8096);
        QCOMPARE(s.FieldInt(RecordStore::rID), 9000);
    }

    void existingDatabaseKeepsRowsAndGetsIndexes()
    {
        // A table made by another program: rID a plain column, no index at all.
        MakeDb(kSearchRows, QStringLiteral("CREATE TABLE records (rID INTEGER, rDate TEXT, rTime TEXT, "
                                           "rDirection TEXT, rCaller TEXT, rCalled TEXT, rName TEXT, rLength INTEGER, "
                                           "rPath TEXT, rRemark TEXT, rMyNumber TEXT)"));
        RecordStore s(Opts());
        s.OpenStore();
        QCOMPARE(s.RowCount(), kSearchRows.size());
        QCOMPARE(s.LastID(), 21);
        s.LoadMainResult(QStringLiteral("138 张"));
        QCOMPARE(Ids(s), ExpectedIds(kSearchRows, {"138", "张"}));
        QCOMPARE(s.FindRow(6), 1); // after 3
        QCOMPARE(s.FindRow(5), -1);
        s.InsertCall(Call("13800000000", "x", 5));
        s.LoadMainResult(QStringLiteral("138 张"));
        QCOMPARE(Ids(s).last(), 22);
        const QStringList indexes = RawDb(Target()).IndexNames();
        QVERIFY2(indexes.contains(QStringLiteral("records_rid_rlength")), qPrintable(indexes.join(u' ')));
        QVERIFY2(indexes.contains(QStringLiteral("records_rdate")), qPrintable(indexes.join(u' ')));
    }

    void openFailsWithTheDriversMessage_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing folder") << "folder" << "unable to open";
        QTest::newRow("not a database") << "garbage" << "not a database";
    }
    void openFailsWithTheDriversMessage()
    {
        if (shared_)
            QSKIP("a missing or foreign records.db is a file matter (an unreachable server: test_postgres_store)");
        QFETCH(QString, what);
        QFETCH(QString, message);
        QString path = dir_->filePath(QStringLiteral("no/such/folder/records.db"));
        if (what == QLatin1String("garbage")) {
            path = DbPath();
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(8192, 'x'));
        }
        RecordStore s(Opts(path));
        bool called = false;
        s.AfterConnect = [&] { called = true; };
        try {
            s.OpenStore();
            QFAIL("open succeeded");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(message, Qt::CaseInsensitive), qPrintable(e.message()));
        }
        QVERIFY(!s.StoreOpen());
        QVERIFY(!called);
        s.LoadMainResult(QString()); // closed: nothing happens
        QCOMPARE(s.RowCount(), 0);
        s.InsertCall(Call("1", "x", 1));
        QCOMPARE(s.LastID(), 0);
    }

    void afterConnectHookDecides()
    {
        MakeDb(kSearchRows);
        RecordStore s(Opts());
        QStringList steps;
        s.AfterConnect = [&] {
            steps << "hook";
            QVERIFY(!s.StoreOpen());
            s.SetStoreOpen(true);
            s.LoadMainResult(QString());
            steps << QString::number(s.RowCount());
        };
        s.OpenStore();
        QCOMPARE(steps, (QStringList{"hook", QString::number(kSearchRows.size())}));
        s.SetStoreOpen(false);
        s.InsertCall(Call("1", "x", 1));
        QCOMPARE(s.LastID(), 21);
        QCOMPARE(s.FieldText(RecordStore::rID), QString());
    }

    void callTotals_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("expected"); // "number=sum;..." sorted by number
        QTest::newRow("all directions") << "" << "2026-03-01" << 0 << "2026-03-31" << "8001=260;8002=37;8003=420";
        QTest::newRow("incoming") << "I" << "2026-03-01" << 0 << "2026-03-31" << "8001=100;8003=120";
        QTest::newRow("outgoing") << "O" << "2026-03-01" << 0 << "2026-03-31" << "8001=160;8002=30";
        QTest::newRow("other letter") << "X" << "2026-03-01" << 0 << "2026-03-31" << "8003=300";
        QTest::newRow("minimum 60 keeps 60") << "" << "2026-03-01" << 60 << "2026-03-31" << "8001=220;8003=420";
        QTest::newRow("both bounds included") << "" << "2026-03-02" << 0 << "2026-03-03" << "8001=120;8002=7;8003=300";
        QTest::newRow("start after end") << "" << "2026-03-04" << 0 << "2026-03-01" << "";
        // Compared as text, character by character: "2026-03-01'..." lies between 03-01 and 03-02.
        QTest::newRow("quote in date is bound") << "" << "2026-03-01' OR '1'='1" << 0 << "2026-03-31"
                                                << "8001=220;8002=7;8003=420";
    }
    void callTotals()
    {
        QFETCH(QString, direction);
        QFETCH(QString, start);
        QFETCH(int, minimum);
        QFETCH(QString, end);
        QFETCH(QString, expected);
        const QList<Fixture> rows = {
            {1, "2026-03-01", "", "I", "a", "8001", "", 40, "", "8001"},
            {2, "2026-03-02", "", "I", "a", "8001", "", 60, "", "8001"},
            {3, "2026-03-03", "", "O", "8001", "b", "", 60, "", "8001"},
            {4, "2026-03-04", "", "O", "8001", "b", "", 100, "", "8001"},
            {5, "2026-03-01", "", "O", "8002", "b", "", 30, "", "8002"},
            {6, "2026-03-03", "", "", "8002", "b", "", 7, "", "8002"},
            {7, "2026-03-04", "", "I", "a", "8003", "", 120, "", "8003"},
            {8, "2026-03-03", "", "X", "8003", "b", "", 300, "", "8003"},
            {9, "2026-04-01", "", "I", "a", "8001", "", 999, "", "8001"},
            {10, "2026-02-28", "", "O", "8002", "b", "", 999, "", "8002"},
        };
        MakeDb(rows);
        RecordStore s(Opts());
        s.OpenStore();
        QStringList got;
        for (const auto& [number, sum] : s.QueryCallTotals(direction, start, minimum, end))
            got << number + u'=' + QString::number(sum);
        got.sort();
        QCOMPARE(got.join(u';'), expected);
        // The same totals with each agent's calls counted; counted by hand from the rows.
        QStringList counted;
        for (const AgentTotal& t : s.QueryAgentTotals(direction, start, minimum, end)) {
            int64_t calls = 0;
            for (const Fixture& r : rows) {
                if (r.my == t.agent && r.length >= minimum && r.date >= start && r.date <= end
                    && (direction.isEmpty() || r.dir == direction))
                    ++calls;
            }
            QVERIFY(calls > 0);
            QCOMPARE(t.calls, calls);
            counted << t.agent + u'=' + QString::number(t.seconds);
        }
        counted.sort();
        QCOMPARE(counted.join(u';'), expected);
    }
};

int main(int argc, char** argv)
{
    // As the server does: every store below reads through the page memory set aside.
    g_reserved = RecordStore::ReservePageMemory();
    g_reservedAgain = RecordStore::ReservePageMemory();
    QCoreApplication app(argc, argv);
    int failed = 0;
    for (Backend b : {Backend::SqliteFast, Backend::SqlitePortable}) {
        TestRecordStore t(b, nullptr);
        qInfo("---- %s ----", b == Backend::SqliteFast ? "SQLite fast paths" : "portable Qt SQL");
        failed += QTest::qExec(&t, argc, argv);
    }
    // The PostgreSQL server of the test run (scripts/test starts one), or one of its
    // own; skipped only where PostgreSQL is not installed at all.
    if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/15/bin/initdb"))
        || !qEnvironmentVariableIsEmpty("KORVEL_TEST_PGURL")) {
        ScratchPostgres pg;
        TestRecordStore t(Backend::Postgres, &pg);
        qInfo("---- PostgreSQL ----");
        failed += QTest::qExec(&t, argc, argv);
    } else {
        qInfo("---- PostgreSQL: not installed, not run ----");
    }
    return failed;
}

#include "test_recordstore.moc"
