// The list export's worker on a real records.db: the file it writes (read back with
// openpyxl and xlrd), its one state of the store while others write, cancelling, the
// length of texts, and the job on its own thread.

#include "common/TCall.h"
#include "export/ListExport.h"
#include "store/RecordStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>

namespace {

// Rows of a spreadsheet as a reader nobody here wrote reads them, cells joined by "|".
QStringList ReadSheet(const QString& file, bool workbook)
{
    const QString script = QStringLiteral(
        "import sys\n"
        "rows = []\n"
        "if sys.argv[2] == '1':\n"
        "    import openpyxl\n"
        "    ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]\n"
        "    for r in ws.iter_rows(values_only=True):\n"
        "        rows.append('|'.join('' if v is None else str(v) for v in r))\n"
        "else:\n"
        "    import xlrd\n"
        "    ws = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
        "    for i in range(ws.nrows):\n"
        "        rows.append('|'.join(c.value for c in ws.row(i)))\n"
        "sys.stdout.buffer.write('\\n'.join(rows).encode('utf-8'))\n");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"), script, file, workbook ? QStringLiteral("1") : QStringLiteral("0")});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {QStringLiteral("reader failed: ") + QString::fromUtf8(p.readAllStandardError())};
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
}

TCall Call(int i, const QString& remark = QString())
{
    TCall t;
    t.Direction = i % 2 ? QStringLiteral("I") : QStringLiteral("O");
    t.Date = QStringLiteral("2026-03-05");
    t.Time = QStringLiteral("10:00:00");
    t.Caller = QStringLiteral("801");
    t.Called = QStringLiteral("139%1").arg(i, 8, 10, QChar(u'0'));
    t.Name = QStringLiteral("客户");
    t.Length = i % 600;
    t.Path = QStringLiteral("/none/%1.wav").arg(i);
    t.Remark = remark;
    t.MyNumber = QStringLiteral("801");
    return t;
}

} // namespace

class TestListExport : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<RecordStore> store; // the window's store: the list

    QString Path(const QString& name) const { return dir->filePath(name); }
    RecordStore::Options Options() const
    {
        RecordStore::Options o;
        o.databasePath = Path(QStringLiteral("records.db"));
        return o;
    }
    // A store of n calls, all listed.
    void Fill(int n, const std::function<QString(int)>& remark = {})
    {
        store = std::make_unique<RecordStore>(Options());
        store->OpenStore();
        std::vector<TCall> calls;
        for (int i = 0; i < n; ++i)
            calls.push_back(Call(i, remark ? remark(i) : QString()));
        store->InsertCalls(calls);
        store->LoadMainResult(QString());
        QCOMPARE(store->RowCount(), n);
    }
    ListExportRequest Request(const QString& file, bool workbook)
    {
        QList<int> all;
        for (int i = 0; i < store->RowCount(); ++i)
            all.append(i);
        ListExportRequest r;
        r.store = Options();
        r.keys = store->RowKeys(all);
        r.fileName = Path(file);
        r.workbook = workbook;
        return r;
    }
    QStringList FilesHere() const { return QDir(dir->path()).entryList(QDir::Files | QDir::Hidden); }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }
    void cleanup() { store.reset(); }

    // Calls entered, changed and deleted by another connection while the export runs
    // are not half in the file: it holds the listed calls exactly as they were when
    // it began.
    void oneStateOfTheStore_data()
    {
        QTest::addColumn<bool>("workbook");
        QTest::newRow("workbook") << true;
        QTest::newRow("BIFF") << false;
    }
    void oneStateOfTheStore()
    {
        QFETCH(bool, workbook);
        const int n = 12000; // six blocks of reads; the reader is at most four ahead
        Fill(n, [](int i) { return QStringLiteral("备注%1").arg(i); });
        const ListExportRequest request = Request(workbook ? "calls.xlsx" : "calls.xls", workbook);
        RecordStore other(Options());
        other.AfterConnect = [] {};
        other.OpenStore();
        bool changed = false;
        std::atomic<bool> cancel{false};
        const ListExportResult r = RunListExport(request, cancel, [&](int percent) {
            if (percent < 1 || changed)
                return;
            changed = true;
            // Past the first block: new calls, and the last listed call's note changed
            // and another call deleted, both in blocks not read yet.
            other.InsertCalls({Call(n + 1, QStringLiteral("新来的")), Call(n + 2)});
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
            db.setDatabaseName(Path(QStringLiteral("records.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("UPDATE records SET rRemark = 'changed' WHERE rID = (SELECT max(rID) FROM records WHERE rRemark = '备注%1')").arg(n - 1)));
            QCOMPARE(q.numRowsAffected(), 1);
            QVERIFY(q.exec(QStringLiteral("DELETE FROM records WHERE rRemark = '备注%1'").arg(n - 2)));
            QCOMPARE(q.numRowsAffected(), 1);
            q.finish();
            db.close();
        });
        QSqlDatabase::removeDatabase(QStringLiteral("writer"));
        QVERIFY(changed);
        QCOMPARE(r.status, ListExportResult::Done);
        QCOMPARE(r.rows, int64_t(n));
        const QStringList rows = ReadSheet(request.fileName, workbook);
        QCOMPARE(rows.size(), n + 1);
        QCOMPARE(rows[0], QStringLiteral("ID|日期|时间|方向|主叫号码|被叫号码|姓名|长度|备注"));
        QVERIFY2(rows[n - 1].endsWith(QStringLiteral("|客户|9:58|备注%1").arg(n - 2)), qPrintable(rows[n - 1]));
        QVERIFY2(rows[n].endsWith(QStringLiteral("|备注%1").arg(n - 1)), qPrintable(rows[n]));
        QVERIFY(!rows.join(u'\n').contains(QStringLiteral("新来的")));
        QCOMPARE(FilesHere().filter(QStringLiteral(".part")), QStringList());
    }

    // A cancelled export leaves no file, and an older file of that name as it was.
    void cancelLeavesNoFile_data()
    {
        QTest::addColumn<bool>("workbook");
        QTest::addColumn<bool>("older");
        QTest::newRow("workbook, new") << true << false;
        QTest::newRow("workbook, replacing") << true << true;
        QTest::newRow("BIFF, new") << false << false;
        QTest::newRow("BIFF, replacing") << false << true;
    }
    void cancelLeavesNoFile()
    {
        QFETCH(bool, workbook);
        QFETCH(bool, older);
        Fill(5000);
        const ListExportRequest request = Request(workbook ? "calls.xlsx" : "calls.xls", workbook);
        if (older) {
            QFile f(request.fileName);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("older");
        }
        std::atomic<bool> cancel{false};
        QList<int> seen;
        const ListExportResult r = RunListExport(request, cancel, [&](int percent) {
            seen.append(percent);
            if (percent == 10)
                cancel = true;
        });
        QCOMPARE(r.status, ListExportResult::Cancelled);
        QVERIFY(!seen.contains(100));
        if (older) {
            QFile f(request.fileName);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("older"));
        }
        QCOMPARE(QFileInfo::exists(request.fileName), older);
        QCOMPARE(FilesHere().filter(QStringLiteral(".part")), QStringList());
    }

    // A workbook keeps every text whole up to a cell's 32,767 characters; a BIFF cell
    // holds 255 bytes. Cut cells are counted.
    void textLength_data()
    {
        QTest::addColumn<bool>("workbook");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("cut");
        QTest::newRow("workbook, 132 Chinese characters") << true << 132 << 132 << 0;
        QTest::newRow("workbook, at the cell limit") << true << 32767 << 32767 << 0;
        QTest::newRow("workbook, past the cell limit") << true << 40000 << 32767 << 1;
        QTest::newRow("BIFF, 85 Chinese characters") << false << 85 << 85 << 0;
        QTest::newRow("BIFF, 132 Chinese characters") << false << 132 << 127 << 1;
    }
    void textLength()
    {
        QFETCH(bool, workbook);
        QFETCH(int, length);
        QFETCH(int, kept);
        QFETCH(int, cut);
        Fill(2, [&](int i) { return i == 1 ? QString(length, QChar(0x56DE)) : QStringLiteral("短"); });
        const ListExportRequest request = Request(workbook ? "t.xlsx" : "t.xls", workbook);
        std::atomic<bool> cancel{false};
        const ListExportResult r = RunListExport(request, cancel, {});
        QCOMPARE(r.status, ListExportResult::Done);
        QCOMPARE(r.cutCells, int64_t(cut));
        const QStringList rows = ReadSheet(request.fileName, workbook);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[2].section(u'|', 8), QString(kept, QChar(0x56DE)));
        QVERIFY(rows[1].endsWith(QStringLiteral("|短")));
    }

    // A file that cannot be created is a failure naming it; nothing is left behind.
    void uncreatableFileFails()
    {
        Fill(1);
        ListExportRequest request = Request(QStringLiteral("missing/calls.xlsx"), true);
        std::atomic<bool> cancel{false};
        const ListExportResult r = RunListExport(request, cancel, {});
        QCOMPARE(r.status, ListExportResult::Failed);
        QVERIFY2(r.error.contains(request.fileName), qPrintable(r.error));
        QVERIFY(!QFileInfo::exists(request.fileName));
    }

    // The job writes on a thread of its own; its progress and end reach the thread that
    // made it, which stays free meanwhile.
    void jobRunsOnItsOwnThread()
    {
        Fill(20000);
        ListExportJob job(Request(QStringLiteral("job.xlsx"), true));
        QList<int> progress;
        QList<QThread*> threads;
        connect(&job, &ListExportJob::Progress, this, [&](int p) {
            progress.append(p);
            threads.append(QThread::currentThread());
        });
        QSignalSpy closing(&job, &ListExportJob::Closing);
        QSignalSpy finished(&job, &ListExportJob::Finished);
        int ticks = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, this, [&] { ++ticks; });
        tick.start(1);
        job.Start();
        QVERIFY(job.Running());
        QVERIFY(finished.wait(120000));
        QVERIFY(!job.Running());
        QCOMPARE(closing.size(), 1); // told before the end, while the file was finished
        QCOMPARE(job.Result().status, ListExportResult::Done);
        QCOMPARE(job.Result().rows, int64_t(20000));
        QVERIFY(ticks > 0); // this thread went on handling its events
        QCOMPARE(progress.first(), 0);
        QCOMPARE(progress.last(), 100);
        QVERIFY(std::is_sorted(progress.cbegin(), progress.cend()));
        QVERIFY(std::all_of(threads.cbegin(), threads.cend(), [&](QThread* t) { return t == thread(); }));
        QCOMPARE(ReadSheet(Path(QStringLiteral("job.xlsx")), true).size(), 20001);
    }

    // Destroying a running job stops it and leaves no file.
    void destroyedJobStops()
    {
        Fill(20000);
        {
            ListExportJob job(Request(QStringLiteral("gone.xlsx"), true));
            job.Start();
            QThread::msleep(20);
        }
        QVERIFY(!QFileInfo::exists(Path(QStringLiteral("gone.xlsx"))));
        QCOMPARE(FilesHere().filter(QStringLiteral(".part")), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestListExport)
#include "test_listexport.moc"
