// --copy-store of the real korvel-server, run as a process in a program folder of its
// own, against a real PostgreSQL server (a throwaway cluster, see
// tests/support/ScratchPostgres.h), each case into a fresh database: what it copies
// (every row, same numbers, texts whole, a missing note), the exit codes and what it
// prints, and what it refuses or cannot do.

#include "common/TCall.h"
#include "store/RecordStore.h"
#include "store/postgres/StoreUrl.h"
#include "support/ScratchPostgres.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kServer = QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server");

struct Result {
    int code = -1;
    QString out, err;
};

TCall Call(int i)
{
    TCall c;
    c.Direction = i % 2 ? QStringLiteral("I") : QStringLiteral("O");
    c.Date = QStringLiteral("2026-04-%1").arg(1 + i % 28, 2, 10, QLatin1Char('0'));
    c.Time = QStringLiteral("08:30:00");
    c.Caller = QStringLiteral("1380013%1").arg(i, 4, 10, QLatin1Char('0'));
    c.Called = QStringLiteral("802");
    c.Name = i % 3 ? QStringLiteral("张三%1").arg(i) : QStringLiteral("Li %1").arg(i);
    c.Path = QStringLiteral("/rec/") + c.Date + QStringLiteral("/call%1.wav").arg(i);
    c.Remark = i % 5 ? QStringLiteral("回访，第%1次").arg(i) : QString(); // some calls without a note
    c.Length = 10 + i;
    c.MyNumber = QStringLiteral("802");
    return c;
}

// One row as text, for comparing the source with the target.
QStringList Rows(const QVariantList& values)
{
    QStringList rows;
    for (const QVariant& v : values)
        rows << v.toString();
    return rows;
}

const QString kRowsSql = QStringLiteral(
    "SELECT rID || '|' || rDate || '|' || rTime || '|' || rDirection || '|' || rCaller || '|' || rCalled || '|' || "
    "rName || '|' || rLength || '|' || rPath || '|' || coalesce(rRemark, '<null>') || '|' || rMyNumber "
    "FROM records ORDER BY rID");

} // namespace

class TestCopyStore : public QObject {
    Q_OBJECT
    std::unique_ptr<ScratchPostgres> pg_;
    std::unique_ptr<QTemporaryDir> dir_;

    Result Run(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("XDG_RUNTIME_DIR", dir_->filePath("runtime"));
        env.insert("LC_ALL", "C.UTF-8");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QDir::tempPath()); // the program reads records.db of its own folder
        p.start(dir_->filePath("korvel-server"), args);
        Result r;
        if (!p.waitForFinished(300000))
            return r;
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    // records.db of the program folder with calls rows entered as uploads enter them.
    void MakeRecordsDb(int calls)
    {
        RecordStore::Options o;
        o.databasePath = dir_->filePath("records.db");
        RecordStore store(o);
        store.AfterConnect = [] {};
        store.OpenStore();
        std::vector<TCall> batch;
        for (int i = 0; i < calls; ++i)
            batch.push_back(Call(i));
        if (!batch.empty())
            store.InsertCalls(batch);
    }
    QStringList SourceRows()
    {
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("source"));
            db.setDatabaseName(dir_->filePath("records.db"));
            if (db.open()) {
                QSqlQuery q(db);
                if (q.exec(kRowsSql))
                    while (q.next())
                        rows << q.value(0).toString();
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("source"));
        return rows;
    }

private slots:
    void initTestCase()
    {
        pg_ = std::make_unique<ScratchPostgres>();
        QVERIFY2(pg_->Ok(), qPrintable(pg_->Error()));
    }
    void cleanupTestCase() { pg_.reset(); }
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(QFile::copy(kServer, dir_->filePath("korvel-server")));
        QFile::setPermissions(dir_->filePath("korvel-server"),
                              QFile::permissions(dir_->filePath("korvel-server")) | QFileDevice::ExeOwner);
        QDir().mkpath(dir_->filePath("runtime"));
    }

    // Every row arrives with its number and its texts; the shared store opened on the
    // target then lists and finds them; a second copy is refused and changes nothing.
    void copiesEveryRowThenRefusesASecondCopy()
    {
        const int calls = 1234; // more than one batch of the copy
        MakeRecordsDb(calls);
        const QStringList source = SourceRows();
        QCOMPARE(source.size(), calls);
        const QString url = pg_->FreshDatabase();

        const Result r = Run({"--copy-store", url});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList lines = r.out.trimmed().split(u'\n');
        QVERIFY2(lines.first().startsWith("from " + QDir(dir_->path()).canonicalPath() + "/records.db to "),
                 qPrintable(r.out));
        QVERIFY2(lines.contains(QStringLiteral("%1 of %1 calls (100%)").arg(calls)), qPrintable(r.out));
        QCOMPARE(lines.last(), QStringLiteral("copied %1 calls").arg(calls));
        QCOMPARE(Rows(ScratchPostgres::Exec(url, kRowsSql)), source);

        // The shared store on it: every call listed, searchable, and the next number
        // follows the copied ones.
        RecordStore::Options o;
        o.storeUrl = url;
        RecordStore shared(o);
        shared.OpenStore();
        QCOMPARE(shared.RowCount(), calls);
        QVERIFY(shared.HasTextIndex());
        shared.LoadMainResult(QStringLiteral("张三7"));
        QVERIFY(shared.RowCount() > 0);
        const int64_t next = shared.AppendCall(Call(calls));
        QVERIFY2(next > source.last().section(u'|', 0, 0).toLongLong(), qPrintable(QString::number(next)));

        // A target that holds calls: refused, exit 1, nothing added.
        const Result again = Run({"--copy-store", url});
        QCOMPARE(again.code, 1);
        QVERIFY2(again.out.contains(QStringLiteral("refused: the target already holds %1 calls").arg(calls + 1)),
                 qPrintable(again.out));
        QCOMPARE(ScratchPostgres::Exec(url, "SELECT count(*) FROM records").value(0).toInt(), calls + 1);
    }

    // Texts holding what ends a value or a row in the stream the copy sends (tabs, line
    // breaks, backslashes, the text "\N" beside a real NULL) arrive as they were, in every
    // column; the target's search table and kept totals agree with the rows.
    void keepsTextsAsTheyWere()
    {
        MakeRecordsDb(0);
        const QStringList awkward = {QStringLiteral("张\t三"), QStringLiteral("行一\n行二\r\n"),
                                     QStringLiteral("C:\\rec\\new"), QStringLiteral("\\N"), QStringLiteral("\\."),
                                     QStringLiteral("\\\t\\n|"), QString(), QStringLiteral("")};
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("awkward"));
            db.setDatabaseName(dir_->filePath("records.db"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.prepare(QStringLiteral("INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, "
                                             "rName, rLength, rPath, rRemark, rMyNumber) VALUES (?, ?, ?, ?, ?, ?, ?, "
                                             "?, ?, ?, ?)")));
            for (int i = 0; i < awkward.size(); ++i) {
                const QString t = awkward[i], u = awkward[(i + 3) % awkward.size()];
                q.addBindValue(10 + i * 7); // numbers kept, gaps and all
                for (const QString& v : {t, u, t, u, t, u})
                    q.addBindValue(v.isNull() ? QVariant() : QVariant(v));
                q.addBindValue(i == 2 ? QVariant() : QVariant(5 * i));
                for (const QString& v : {t, u, t})
                    q.addBindValue(v.isNull() ? QVariant() : QVariant(v));
                QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("awkward"));
        // Every column apart, NULL told from any text.
        QString sql = QStringLiteral("SELECT rID");
        for (const char* c : {"rDate", "rTime", "rDirection", "rCaller", "rCalled", "rName", "rPath", "rRemark",
                              "rMyNumber", "CAST(rLength AS TEXT)"})
            sql += QStringLiteral(", coalesce('[' || %1 || ']', '<null>')").arg(QLatin1String(c));
        sql += QStringLiteral(" FROM records ORDER BY rID");
        QStringList source;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("source"));
            db.setDatabaseName(dir_->filePath("records.db"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(sql));
            while (q.next())
                for (int c = 0; c < 11; ++c)
                    source << q.value(c).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("source"));
        QCOMPARE(source.size(), 11 * int(awkward.size()));

        const QString url = pg_->FreshDatabase();
        const Result r = Run({"--copy-store", url});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.out.trimmed().split(u'\n').last(), QStringLiteral("copied %1 calls").arg(awkward.size()));
        QStringList target;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("target"));
            const StoreUrl u = StoreUrl::Parse(url);
            db.setHostName(u.host);
            db.setPort(u.port);
            db.setUserName(u.user);
            db.setDatabaseName(u.database);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(sql));
            while (q.next())
                for (int c = 0; c < 11; ++c)
                    target << q.value(c).toString();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("target"));
        QCOMPARE(target, source);

        // The search table and the totals, as the shared store reads them.
        RecordStore::Options o;
        o.storeUrl = url;
        RecordStore shared(o);
        shared.OpenStore();
        QCOMPARE(shared.RowCount(), int(awkward.size()));
        QCOMPARE(shared.TotalDuration(), 5 * (0 + 1 + 3 + 4 + 5 + 6 + 7));
        // A text is searched in rCaller, rCalled, rName and rRemark: the row that holds
        // it as its own text (rCalled) and the one that holds it as the other (rName).
        shared.LoadMainResult(QStringLiteral("行二"));
        QCOMPARE(shared.RowCount(), 2);
        shared.LoadMainResult(QStringLiteral("rec\\new"));
        QCOMPARE(shared.RowCount(), 2);
        QCOMPARE(ScratchPostgres::Exec(url, "SELECT count(*) FROM records_words").value(0).toInt(),
                 int(awkward.size()));
    }

    void cannotCopy_data()
    {
        QTest::addColumn<QStringList>("args");   // after --copy-store; "URL" stands for a fresh database
        QTest::addColumn<bool>("recordsDb");     // records.db present in the program folder
        QTest::addColumn<QString>("said");       // in what it prints (stdout and stderr)
        QTest::newRow("no address") << QStringList{} << true << "--copy-store needs the address";
        QTest::newRow("two addresses") << QStringList{"URL", "URL"} << true << "--copy-store needs the address";
        QTest::newRow("not postgresql") << QStringList{"mysql://korvel@127.0.0.1/calls"} << true << "error: ";
        QTest::newRow("password in the address") << QStringList{"postgresql://korvel:secret@127.0.0.1/calls"} << true
                                                 << "error: ";
        QTest::newRow("no records.db") << QStringList{"URL"} << false << "records.db does not exist";
        QTest::newRow("server not there") << QStringList{"postgresql://korvel@127.0.0.1:1/calls"} << true << "error: ";
    }
    // Exit code 2, the reason printed, the target untouched.
    void cannotCopy()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, recordsDb);
        QFETCH(QString, said);
        if (recordsDb)
            MakeRecordsDb(3);
        const QString url = pg_->FreshDatabase();
        args.replaceInStrings(QStringLiteral("URL"), url);
        const Result r = Run(QStringList{"--copy-store"} + args);
        QCOMPARE(r.code, 2);
        QVERIFY2((r.out + r.err).contains(said), qPrintable(r.out + r.err));
        // Nothing was created in the fresh database.
        QVERIFY(ScratchPostgres::Exec(url, "SELECT count(*) FROM records").value(0).toString().startsWith("error: "));
    }
};

QTEST_GUILESS_MAIN(TestCopyStore)
#include "test_copy_store.moc"
