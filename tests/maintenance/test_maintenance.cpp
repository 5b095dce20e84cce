// The command-line modes on a real SQLite store and a real recordings folder in a fresh
// temporary folder: check, import (in place and from another folder), purge and its
// log, the order of imported calls, and the progress lines.

#include "common/Error.h"
#include "intake/UploadNaming.h"
#include "maintenance/CallPurge.h"
#include "maintenance/FolderImport.h"
#include "maintenance/StoreCheck.h"
#include "store/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <map>
#include <unistd.h>

namespace {

// A program folder of its own: records.db, the recordings folder "rec/" (configured
// with its trailing separator, as the folder dialog writes it) and the purge log.
struct Place {
    QTemporaryDir tmp;
    QString records;   // the RecordsPath setting
    std::unique_ptr<RecordStore> store;
    QString output;
    QTextStream out{&output};

    Place()
    {
        records = tmp.filePath(QStringLiteral("rec")) + u'/';
        QDir().mkpath(records);
        RecordStore::Options o;
        o.databasePath = tmp.filePath(QStringLiteral("records.db"));
        store = std::make_unique<RecordStore>(o);
        store->AfterConnect = [] {};
        store->OpenStore();
    }
    MaintenanceRun Run() { return MaintenanceRun{*store, RecordingsRoot(records), out}; }

    // A file below the recordings folder (relative path), with content.
    QString File(const QString& rel, const QByteArray& bytes = "RIFF....WAVE") const
    {
        const QString path = records + rel;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write fixture file");
        return path;
    }
    // The row an upload of name enters (same fields, same rPath).
    void UploadRow(const QString& name)
    {
        const RecordingNameResult r = ParseRecordingName(name, records);
        QCOMPARE(r.outcome, RecordingNameOutcome::Parsed);
        store->InsertCalls({r.call});
    }
    std::vector<RecordStore::StoredCall> Rows() const
    {
        std::vector<RecordStore::StoredCall> rows;
        store->ForEachStoredCall([&](const RecordStore::StoredCall& c) { rows.push_back(c); });
        return rows;
    }
    QString TakeOutput()
    {
        out.flush();
        QString s = output;
        output.clear();
        return s;
    }
};

QString Rec(const QString& date, const QString& time, const QString& tail = QStringLiteral("I&801&802&Li&95"))
{
    return date + u'&' + QString(time).replace(u':', u'_') + u'&' + tail + QStringLiteral(".wav");
}

void MakeOld(const QString& path, int seconds)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
}

} // namespace

class TestMaintenance : public QObject {
    Q_OBJECT
private slots:
    void callOrder_data();
    void callOrder();
    void checkAgrees();
    void checkFindsEveryDifference();
    void checkCannotCheck();
    void importInPlace();
    void importNumbersAfterTheHighest();
    void importFromAnotherFolder();
    void serverInsertsAfterAnImport();
    void purgeRemovesOldCalls();
    void purgeDryRunChangesNothing();
    void checkFindsDoubledRows_data();
    void checkFindsDoubledRows();
    void purgeRemovesEmptiedDayFolders();
    void progressLines();
};

void TestMaintenance::callOrder_data()
{
    QTest::addColumn<QString>("dateA");
    QTest::addColumn<QString>("timeA");
    QTest::addColumn<QString>("dateB");
    QTest::addColumn<QString>("timeB");
    QTest::addColumn<bool>("aFirst");
    QTest::newRow("hours as numbers") << "2026-03-05" << "9:05:00" << "2026-03-05" << "10:00:00" << true;
    QTest::newRow("later hour") << "2026-03-05" << "10:00:00" << "2026-03-05" << "9:05:00" << false;
    QTest::newRow("date first") << "2026-03-04" << "23:59:59" << "2026-03-05" << "00:00:00" << true;
    QTest::newRow("unpadded month") << "2026-3-5" << "12:00:00" << "2026-10-01" << "12:00:00" << true;
    QTest::newRow("seconds") << "2026-03-05" << "14:07:09" << "2026-03-05" << "14:07:10" << true;
    QTest::newRow("extra part") << "2026-03-05" << "14:07:09" << "2026-03-05" << "14:07:09:5" << true;
    QTest::newRow("equal") << "2026-03-05" << "14:07:09" << "2026-03-05" << "14:07:09" << false;
    QTest::newRow("text date after numbers") << "yesterday" << "01:00:00" << "2026-03-05" << "14:07:09" << false;
    QTest::newRow("numbers before text time") << "2026-03-05" << "23:00:00" << "2026-03-05" << "noon" << true;
}

void TestMaintenance::callOrder()
{
    QFETCH(QString, dateA);
    QFETCH(QString, timeA);
    QFETCH(QString, dateB);
    QFETCH(QString, timeB);
    QFETCH(bool, aFirst);
    TCall a, b;
    a.Date = dateA;
    a.Time = timeA;
    b.Date = dateB;
    b.Time = timeB;
    QCOMPARE(CallComesBefore(a, b), aFirst);
}

void TestMaintenance::checkAgrees()
{
    Place p;
    for (const QString& name : {Rec("2026-03-05", "14:07:09"), Rec("2026-03-06", "08:00:00")}) {
        p.File(name.left(10) + u'/' + name);
        p.UploadRow(name);
    }
    p.File(QStringLiteral("abc.wav"));           // a failed parse, kept by the intake in the folder itself
    p.File(QStringLiteral("2026-03-05/notes.txt")); // not a recording name
    MaintenanceRun run = p.Run();
    CheckCounts c;
    QCOMPARE(RunCheck(run, &c), int(ExitAllGood));
    QCOMPARE(c.rows, 2);
    QCOMPARE(c.recordings, 2);
    const QString text = p.TakeOutput();
    QCOMPARE(text.count(u'\n'), 1); // only the summary
    QVERIFY2(text.startsWith(QStringLiteral("check: 2 rows, 2 recordings, 0 rows without their recording")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("agree")));
}

void TestMaintenance::checkFindsEveryDifference()
{
    Place p;
    const QString good = Rec("2026-03-05", "14:07:09");
    const QString gone = Rec("2026-03-05", "15:00:00");
    const QString empty = Rec("2026-03-05", "16:00:00");
    const QString stray = Rec("2026-03-06", "09:00:00");
    const QString deep = Rec("2026-03-07", "09:00:00");
    p.File(QStringLiteral("2026-03-05/") + good);
    p.UploadRow(good);
    p.UploadRow(gone);                                          // row, no file
    p.File(QStringLiteral("2026-03-05/") + empty, QByteArray()); // row, empty file
    p.UploadRow(empty);
    const QString strayPath = p.File(QStringLiteral("2026-03-06/") + stray); // file, no row
    const QString deepPath = p.File(QStringLiteral("old/copies/") + deep);   // anywhere below
    const QString left = p.File(QStringLiteral("2026-03-05/") + TempUploadName(0x1234));
    MakeOld(left, 3600);                                                      // a killed upload's leftover
    p.File(QStringLiteral("2026-03-05/") + TempUploadName(0x5678));          // still arriving: not listed
    p.File(QStringLiteral("0123.dat"));                                      // an SMS name: not a recording

    MaintenanceRun run = p.Run();
    CheckCounts c;
    QCOMPARE(RunCheck(run, &c), int(ExitSomething));
    QCOMPARE(c.rows, 3);
    QCOMPARE(c.recordings, 4);
    QCOMPARE(c.missing, 1);
    QCOMPARE(c.empty, 1);
    QCOMPARE(c.unlisted, 2);
    QCOMPARE(c.leftovers, 1);
    const QString text = p.TakeOutput();
    QVERIFY2(text.contains(QStringLiteral("row without its recording: rID 3  2026-03-05 15:00:00  ") + p.records
                           + QStringLiteral("2026-03-05/") + gone),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("row with an empty recording: rID 4")));
    QVERIFY(text.contains(QStringLiteral("recording without a row: ") + QDir::cleanPath(strayPath)));
    QVERIFY(text.contains(QStringLiteral("recording without a row: ") + QDir::cleanPath(deepPath)));
    QVERIFY(text.contains(QStringLiteral("leftover temporary upload file: ") + QDir::cleanPath(left)));
    QVERIFY(!text.contains(TempUploadName(0x5678)));
    QVERIFY(text.trimmed().split(u'\n').last().contains(QStringLiteral("differ")));
    // Read-only: nothing changed.
    QCOMPARE(p.Rows().size(), size_t(3));
    QVERIFY(QFile::exists(left));
}

void TestMaintenance::checkCannotCheck()
{
    Place p;
    QVERIFY(QDir(p.records).removeRecursively());
    MaintenanceRun run = p.Run();
    QCOMPARE(RunCheck(run), int(ExitFailed));
    QVERIFY(p.TakeOutput().contains(QStringLiteral("cannot check: the recordings folder")));
}

void TestMaintenance::importInPlace()
{
    Place p;
    // Good names in mixed order (9 o'clock sorts before 10 only as a time), one with a
    // remark, one below a folder that is no day folder; damaged and foreign names; a
    // recording a row already names.
    const QString late = Rec("2026-03-05", "10:00:00", QStringLiteral("O&801&802&Wang&60"));
    const QString early = Rec("2026-03-05", "9:05:00", QStringLiteral("I&801&802&Li&95&callback"));
    const QString before = Rec("2026-03-04", "23:00:00");
    const QString nested = Rec("2026-03-06", "07:00:00", QStringLiteral("&803&804&Zhao&5"));
    const QString listed = Rec("2026-03-01", "12:00:00");
    p.File(QStringLiteral("2026-03-05/") + late);
    p.File(QStringLiteral("2026-03-05/") + early);
    p.File(QStringLiteral("2026-03-04/") + before);
    const QString nestedPath = p.File(QStringLiteral("archive/2019/") + nested);
    p.File(QStringLiteral("2026-03-01/") + listed);
    p.UploadRow(listed);
    p.File(QStringLiteral("2026-03-05/2026-03-05&14_07_09&O&801&802&Li.wav"));   // six fields
    p.File(QStringLiteral("2026-03-05/2026-03-05&14_07_09&O&801&802&Li&x.wav")); // bad duration
    p.File(QStringLiteral("2026-03-05/readme.txt"));                              // foreign
    p.File(QStringLiteral("30093838.dat"));                                       // an SMS record's name
    p.File(QStringLiteral("2026-03-05/") + TempUploadName(7));                    // an upload's temporary file

    MaintenanceRun run = p.Run();
    ImportCounts c;
    QCOMPARE(RunImport(run, QString(), &c), int(ExitSomething)); // the damaged names are listed
    QCOMPARE(c.added, 4);
    QCOMPARE(c.listed, 1);
    QCOMPARE(c.notRecordings, 4);
    QCOMPARE(c.copied, 0);
    const QString text = p.TakeOutput();
    QVERIFY2(text.contains(QStringLiteral("2026-03-05&14_07_09&O&801&802&Li.wav: too few fields (6, at least 7 needed)")),
             qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("&x.wav: the duration is not a whole number: \"x\" is an invalid integer")));
    QVERIFY(text.contains(QStringLiteral("readme.txt: too few fields (1")));
    QVERIFY(text.contains(QStringLiteral("30093838.dat: an SMS record's name")));

    // Numbered after the row there was (2), in the order of the calls' dates and times;
    // the fields are those an upload of the name enters; a file lies where it lay.
    const auto rows = p.Rows();
    QCOMPARE(rows.size(), size_t(5));
    const QStringList expected = {listed, before, early, late, nested};
    for (size_t i = 0; i < rows.size(); ++i) {
        QCOMPARE(rows[i].id, int64_t(i) + 2);
        const RecordingNameResult r = ParseRecordingName(expected[int(i)], p.records);
        QCOMPARE(rows[i].date, r.call.Date);
        QCOMPARE(rows[i].time, r.call.Time);
        QCOMPARE(rows[i].name, r.call.Name);
        QCOMPARE(rows[i].length, int64_t(r.call.Length));
        if (expected[int(i)] != nested)
            QCOMPARE(rows[i].path, r.call.Path);
    }
    QCOMPARE(rows[4].path, p.records + QStringLiteral("archive/2019/") + nested);
    QCOMPARE(QDir::cleanPath(rows[4].path), QDir::cleanPath(nestedPath));

    // The remark and direction columns, as an upload writes them.
    RecordStore::Options o;
    o.databasePath = p.tmp.filePath(QStringLiteral("records.db"));
    RecordStore view(o);
    view.OpenStore();
    QCOMPARE(view.RowCount(), 5);
    view.GoToRow(2);
    QCOMPARE(view.FieldText(RecordStore::rRemark), QStringLiteral("callback"));
    QCOMPARE(view.FieldText(RecordStore::rMyNumber), QStringLiteral("802"));
    view.GoToRow(4);
    QCOMPARE(view.FieldText(RecordStore::rDirection), QStringLiteral("O"));
    QCOMPARE(view.FieldText(RecordStore::rRemark), QString());

    // A second run adds nothing, and the store and folder then agree.
    QCOMPARE(RunImport(run, QString(), &c), int(ExitSomething));
    QCOMPARE(c.added, 0);
    QCOMPARE(c.listed, 5);
    QCOMPARE(p.Rows().size(), size_t(5));
    p.TakeOutput();
    QCOMPARE(RunCheck(run), int(ExitAllGood));
}

void TestMaintenance::importNumbersAfterTheHighest()
{
    Place p;
    TCall high;
    high.Date = QStringLiteral("2020-01-01");
    high.Path = QStringLiteral("/elsewhere/x.wav");
    p.store->InsertCalls({high}); // rID 2
    p.store->InsertCalls(std::vector<TCall>(55, high)); // up to 57
    const QString a = Rec("2026-03-05", "14:07:09");
    const QString b = Rec("2026-03-05", "14:07:10");
    p.File(QStringLiteral("2026-03-05/") + b);
    p.File(QStringLiteral("2026-03-05/") + a);
    MaintenanceRun run = p.Run();
    QCOMPARE(RunImport(run, QString()), int(ExitAllGood));
    const auto rows = p.Rows();
    QCOMPARE(rows.size(), size_t(58));
    QCOMPARE(rows[56].id, 58);
    QVERIFY(rows[56].path.endsWith(a));
    QCOMPARE(rows[57].id, 59);
    QVERIFY(rows[57].path.endsWith(b));
}

void TestMaintenance::importFromAnotherFolder()
{
    Place p;
    QTemporaryDir old;
    auto put = [&](const QString& rel, const QByteArray& bytes) {
        const QString path = old.filePath(rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    const QString fresh = Rec("2025-12-31", "23:59:59");
    const QString same = Rec("2026-03-05", "14:07:09");
    const QString clash = Rec("2026-03-05", "15:00:00");
    put(QStringLiteral("2025/12/") + fresh, "new recording");
    put(QStringLiteral("backup/") + fresh, "new recording"); // the same recording in a second folder
    put(QStringLiteral("2026/") + same, "same bytes");
    put(QStringLiteral("2026/") + clash, "the old server's bytes");
    put(QStringLiteral("broken.wav"), "x");
    p.File(QStringLiteral("2026-03-05/") + same, "same bytes");              // already there, no row yet
    p.File(QStringLiteral("2026-03-05/") + clash, "this server's own bytes"); // already there, other content

    MaintenanceRun run = p.Run();
    ImportCounts c;
    QCOMPARE(RunImport(run, old.path(), &c), int(ExitSomething));
    QCOMPARE(c.files, 5);
    QCOMPARE(c.copied, 1);
    QCOMPARE(c.added, 2);
    QCOMPARE(c.listed, 1); // its second copy names the row of the first
    QCOMPARE(c.conflicts, 1);
    QCOMPARE(c.notRecordings, 1);
    const QString text = p.TakeOutput();
    QVERIFY2(text.contains(QStringLiteral("not copied: ") + QDir::cleanPath(old.filePath(QStringLiteral("2026/") + clash))),
             qPrintable(text));

    // Copied into its day folder (never moved), the clash left as it was.
    QFile copied(p.records + QStringLiteral("2025-12-31/") + fresh);
    QVERIFY(copied.open(QIODevice::ReadOnly));
    QCOMPARE(copied.readAll(), QByteArray("new recording"));
    QVERIFY(QFile::exists(old.filePath(QStringLiteral("2025/12/") + fresh)));
    QVERIFY(QFile::exists(old.filePath(QStringLiteral("backup/") + fresh)));
    QFile kept(p.records + QStringLiteral("2026-03-05/") + clash);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("this server's own bytes"));
    QVERIFY(QDir(p.records + QStringLiteral("2025-12-31")).entryList(QDir::Hidden | QDir::Files).size() == 1);

    // Rows name the day folder paths an upload would have, in call order.
    const auto rows = p.Rows();
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].path, ParseRecordingName(fresh, p.records).path);
    QCOMPARE(rows[1].path, ParseRecordingName(same, p.records).path);

    // Again: nothing added, nothing copied.
    QCOMPARE(RunImport(run, old.path(), &c), int(ExitSomething));
    QCOMPARE(c.added, 0);
    QCOMPARE(c.copied, 0);
    QCOMPARE(c.listed, 3);
    QCOMPARE(p.Rows().size(), size_t(2));
}

// A server that loaded its list before an import beside it numbers its next upload
// after the imported rows instead of losing the call to a taken number; the import has
// indexed its rows for searching before it ends.
void TestMaintenance::serverInsertsAfterAnImport()
{
    Place p;
    RecordStore::Options o;
    o.databasePath = p.tmp.filePath(QStringLiteral("records.db"));
    RecordStore server(o);
    server.OpenStore(); // loaded: LastID 1
    p.File(QStringLiteral("2026-03-05/") + Rec("2026-03-05", "14:07:09"));
    p.File(QStringLiteral("2026-03-05/") + Rec("2026-03-05", "14:07:10"));
    MaintenanceRun run = p.Run();
    QCOMPARE(RunImport(run, QString()), int(ExitAllGood)); // rows 2 and 3
    QCOMPARE(server.TextIndexBacklog(), 0); // the import indexed its rows for searching
    const QString upload = Rec("2026-03-05", "15:00:00");
    server.InsertCall(ParseRecordingName(upload, p.records).call);
    QCOMPARE(server.LastID(), 4);
    server.LoadMainResult(QString());
    QCOMPARE(server.RowCount(), 3);
    server.GoToRow(2);
    QCOMPARE(server.FieldInt(RecordStore::rID), 4);
    QVERIFY(server.FieldText(RecordStore::rPath).endsWith(upload));
}

void TestMaintenance::purgeRemovesOldCalls()
{
    Place p;
    const QDate today(2026, 3, 10);
    const QString old1 = Rec("2026-02-01", "10:00:00", QStringLiteral("I&801&802&Li\tTab\x1b[2J&95"));
    const QString old2 = Rec("2026-02-07", "10:00:00"); // 31 days before: goes
    const QString edge = Rec("2026-02-08", "10:00:00"); // exactly 30 days before: stays
    const QString fresh = Rec("2026-03-09", "10:00:00");
    p.File(QStringLiteral("2026-02-01/") + old1, QByteArray(1000, 'a'));
    p.File(QStringLiteral("2026-02-07/") + old2, QByteArray(24, 'b'));
    p.File(QStringLiteral("2026-02-08/") + edge);
    p.File(QStringLiteral("2026-03-09/") + fresh);
    for (const QString& n : {old1, old2, edge, fresh})
        p.UploadRow(n);
    TCall odd; // no readable date: kept
    odd.Date = QStringLiteral("someday");
    odd.Path = p.records + QStringLiteral("someday/x.wav");
    p.store->InsertCalls({odd});
    TCall gone; // old, its recording already missing
    gone.Date = QStringLiteral("2025-01-01");
    gone.Path = p.records + QStringLiteral("2025-01-01/") + Rec("2025-01-01", "01:00:00");
    p.store->InsertCalls({gone});
    TCall shared = gone; // old, but names the file a kept call names
    shared.Path = ParseRecordingName(fresh, p.records).path;
    p.store->InsertCalls({shared});

    const QString log = p.tmp.filePath(QStringLiteral("logs/purged.log"));
    MaintenanceRun run = p.Run();
    PurgeCounts c;
    QCOMPARE(RunPurge(run, 30, false, today, log, &c), int(ExitAllGood));
    QCOMPARE(c.calls, 4);
    QCOMPARE(c.bytes, 1024);
    QCOMPARE(c.kept, 3);
    QCOMPARE(c.undated, 1);
    QVERIFY2(p.TakeOutput().startsWith(QStringLiteral("purge: 4 calls removed, 1024 bytes")), "summary");

    QStringList left;
    for (const auto& r : p.Rows())
        left << r.date;
    QCOMPARE(left, QStringList({"2026-02-08", "2026-03-09", "someday"}));
    QVERIFY(!QFile::exists(p.records + QStringLiteral("2026-02-01/") + old1));
    QVERIFY(!QFile::exists(p.records + QStringLiteral("2026-02-07/") + old2));
    QVERIFY(QFile::exists(p.records + QStringLiteral("2026-02-08/") + edge));
    QVERIFY(QFile::exists(p.records + QStringLiteral("2026-03-09/") + fresh));

    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    const QStringList first = lines[0].split(u'\t');
    QCOMPARE(first.size(), 10);
    QCOMPARE(first[1], QStringLiteral("2"));
    QCOMPARE(first[2], QStringLiteral("2026-02-01"));
    QCOMPARE(first[3], QStringLiteral("10:00:00"));
    QCOMPARE(first[6], QStringLiteral("Li\\x09Tab\\x1b[2J")); // control characters shown, one line kept
    QCOMPARE(first[9], QStringLiteral("1000"));
    QCOMPARE(lines[3].split(u'\t')[9], QStringLiteral("0")); // the kept call's file stays

    // A second purge appends nothing new.
    QCOMPARE(RunPurge(run, 30, false, today, log, &c), int(ExitAllGood));
    QCOMPARE(c.calls, 0);
    f.close();
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()).count(u'\n'), 4);
}

void TestMaintenance::purgeDryRunChangesNothing()
{
    Place p;
    const QString old = Rec("2026-01-01", "10:00:00");
    p.File(QStringLiteral("2026-01-01/") + old, QByteArray(77, 'x'));
    p.UploadRow(old);
    const QString log = p.tmp.filePath(QStringLiteral("logs/purged.log"));
    MaintenanceRun run = p.Run();
    PurgeCounts c;
    QCOMPARE(RunPurge(run, 7, true, QDate(2026, 3, 10), log, &c), int(ExitAllGood));
    QCOMPARE(c.calls, 1);
    QCOMPARE(c.bytes, 77);
    const QString text = p.TakeOutput();
    QVERIFY(text.contains(QStringLiteral("would remove: rID 2  2026-01-01 10:00:00")));
    QVERIFY(text.contains(QStringLiteral("purge (dry run): 1 call would be removed, 77 bytes")));
    QCOMPARE(p.Rows().size(), size_t(1));
    QVERIFY(QFile::exists(p.records + QStringLiteral("2026-01-01/") + old));
    QVERIFY(!QFile::exists(log));
    QCOMPARE(RunPurge(run, -1, true, QDate(2026, 3, 10), log, &c), int(ExitFailed));
}

void TestMaintenance::progressLines()
{
    FILE* f = std::tmpfile();
    QVERIFY(f);
    {
        Progress progress(ProgressStyle::Lines, QStringLiteral("checking rows"), 0, f);
        for (int i = 0; i < 25000; ++i)
            progress.Step();
    }
    std::rewind(f);
    char buf[256] = {};
    QByteArray all;
    while (size_t n = std::fread(buf, 1, sizeof buf, f))
        all.append(buf, qsizetype(n));
    std::fclose(f);
    QCOMPARE(all, QByteArray("checking rows: 10000\nchecking rows: 20000\nchecking rows: 25000\n"));
}

// Rows that name the same recording are listed (exit 1); mended, one row per recording
// stays: the one with the operator's own note, else the lowest rID.
void TestMaintenance::checkFindsDoubledRows_data()
{
    QTest::addColumn<QStringList>("remarks"); // per row of the same recording, in rID order; "-": the name's own
    QTest::addColumn<int>("kept");            // index of the row kept
    QTest::newRow("twice, no note") << QStringList{"-", "-"} << 0;
    QTest::newRow("three times, no note") << QStringList{"-", "-", "-"} << 0;
    QTest::newRow("note on the second") << QStringList{"-", "called back", "-"} << 1;
    QTest::newRow("notes on two") << QStringList{"-", "first note", "second note"} << 1;
    QTest::newRow("note emptied") << QStringList{"-", ""} << 0;
}

void TestMaintenance::checkFindsDoubledRows()
{
    QFETCH(QStringList, remarks);
    QFETCH(int, kept);
    Place p;
    const QString name = Rec("2026-03-05", "14:07:09", QStringLiteral("I&801&802&Li&95&cb"));
    const QString other = Rec("2026-03-05", "15:00:00");
    p.File(QStringLiteral("2026-03-05/") + name);
    p.File(QStringLiteral("2026-03-05/") + other);
    p.UploadRow(other);
    for (const QString& remark : remarks) {
        TCall call = ParseRecordingName(name, p.records).call;
        if (remark != QLatin1String("-"))
            call.Remark = remark;
        p.store->InsertCalls({call});
    }
    const int64_t keptId = 3 + kept; // "other" is rID 2

    MaintenanceRun run = p.Run();
    CheckCounts c;
    QCOMPARE(RunCheck(run, &c), int(ExitSomething));
    QCOMPARE(c.doubled, remarks.size() - 1);
    QString text = p.TakeOutput();
    QVERIFY2(text.contains(QStringLiteral("rows naming the same recording: rID 3 rID 4")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("%1 naming a recording another row names").arg(remarks.size() == 2 ? "1 row" : "2 rows")), qPrintable(text));
    QCOMPARE(p.Rows().size(), size_t(remarks.size() + 1)); // read-only without mend

    QCOMPARE(RunCheck(run, &c, true), int(ExitSomething));
    QCOMPARE(c.mended, remarks.size() - 1);
    text = p.TakeOutput();
    QVERIFY2(text.contains(QStringLiteral("(rID %1 kept)").arg(keptId)), qPrintable(text));
    const auto rows = p.Rows();
    QCOMPARE(rows.size(), size_t(2));
    QCOMPARE(rows[0].id, 2);
    QCOMPARE(rows[1].id, keptId);

    QCOMPARE(RunCheck(run, &c), int(ExitAllGood));
    QVERIFY(p.TakeOutput().contains(QStringLiteral("0 rows naming a recording another row names — store and folder agree")));
}

// A purge removes the day folders it emptied; a day folder that still holds anything,
// and the recordings folder itself, stay.
void TestMaintenance::purgeRemovesEmptiedDayFolders()
{
    Place p;
    const QString alone = Rec("2026-01-01", "10:00:00");
    const QString withOther = Rec("2026-01-02", "10:00:00");
    p.File(QStringLiteral("2026-01-01/") + alone);
    p.File(QStringLiteral("2026-01-02/") + withOther);
    p.File(QStringLiteral("2026-01-02/notes.txt"));
    p.UploadRow(alone);
    p.UploadRow(withOther);
    TCall direct; // a call whose recording lies in the recordings folder itself
    direct.Date = QStringLiteral("2026-01-03");
    direct.Path = p.File(QStringLiteral("abc.wav"));
    p.store->InsertCalls({direct});
    MaintenanceRun run = p.Run();
    QCOMPARE(RunPurge(run, 30, false, QDate(2026, 3, 10), p.tmp.filePath(QStringLiteral("purged.log"))), int(ExitAllGood));
    QVERIFY(!QFileInfo::exists(p.records + QStringLiteral("2026-01-01")));
    QVERIFY(QFileInfo::exists(p.records + QStringLiteral("2026-01-02/notes.txt")));
    QVERIFY(!QFileInfo::exists(p.records + QStringLiteral("abc.wav")));
    QVERIFY(QFileInfo(p.records).isDir());
}

QTEST_GUILESS_MAIN(TestMaintenance)
#include "test_maintenance.moc"
