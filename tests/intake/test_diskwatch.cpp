// The disk watch of the intake: the MinFreeSpace setting, the threshold, refusals that
// start and end once each (with a margin against flipping), on a free-space seam, the
// real probe on a real folder, and a real intake refusing curl's upload with 452.

#include "common/Settings.h"
#include "intake/DiskWatch.h"
#include "intake/IntakeService.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"

#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <thread>
#include <vector>

namespace {
// The 64-bit type matters: 1000 * GiB, used below, is far beyond 32 bits.
constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t MiB = uint64_t(1) << 20;
} // namespace

// Qt Test runs the private slots in order, and a slot named x_data supplies the rows for x. The
// class has no fields, so tests share only what is process-wide: the settings and the working
// directory, both changed by the last test.
class TestDiskWatch : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void threshold_data();
    void threshold();
    void refusesOnceAndResumes();
    void manyThreadsReportOnce();
    void realProbe();
    void intakeRefusesWith452();
};

// In a valid row at most one of bytes and percent is non-zero. In an invalid row both are fillers,
// since parse() compares them only when a value came back.
void TestDiskWatch::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("bytes");
    QTest::addColumn<double>("percent");
    QTest::newRow("bytes") << "1073741824" << true << quint64(GiB) << 0.0;
    // Units are binary: 3G is 3 * 2^30 = 3221225472 bytes.
    QTest::newRow("G") << "3G" << true << quint64(3 * GiB) << 0.0;
    QTest::newRow("GiB spaced") << " 3 GiB " << true << quint64(3 * GiB) << 0.0;
    QTest::newRow("mb lower") << "500mb" << true << quint64(500 * MiB) << 0.0;
    QTest::newRow("K") << "64K" << true << quint64(64 * 1024) << 0.0;
    QTest::newRow("T") << "1T" << true << quint64(GiB * 1024) << 0.0;
    QTest::newRow("percent") << "10%" << true << quint64(0) << 10.0;
    // "0" is a value and the empty text is none. The difference decides between no minimum and the
    // default one in threshold().
    QTest::newRow("zero turns it off") << "0" << true << quint64(0) << 0.0;
    QTest::newRow("empty") << "" << false << quint64(0) << 0.0;
    QTest::newRow("word") << "lots" << false << quint64(0) << 0.0;
    QTest::newRow("unit unknown") << "5Q" << false << quint64(0) << 0.0;
    QTest::newRow("negative") << "-5G" << false << quint64(0) << 0.0;
    // 99999999999 * 2^40 is about 1.1e23, beyond the 1.8e19 a uint64_t holds, so the text must be
    // rejected rather than wrapped to a small minimum.
    QTest::newRow("overflow") << "99999999999T" << false << quint64(0) << 0.0;
    QTest::newRow("percent 100") << "100%" << false << quint64(0) << 0.0;
    QTest::newRow("percent word") << "x%" << false << quint64(0) << 0.0;
}

void TestDiskWatch::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(quint64, bytes);
    QFETCH(double, percent);
    const std::optional<MinFreeSpace> m = MinFreeSpace::Parse(text);
    QCOMPARE(m.has_value(), valid);
    if (m) {
        // The cast gives both sides of QCOMPARE one type; uint64_t and quint64 can be different
        // types of the same size.
        QCOMPARE(quint64(m->bytes), bytes);
        QCOMPARE(m->percent, percent);
    }
}

void TestDiskWatch::threshold_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<quint64>("threshold");
    // The default is the smaller of 5 % and 2 GiB: 5 % of 1000 GiB would be 50 GiB, so 2 GiB
    // holds. On the 20 GiB disk of the next row 5 % is 1 GiB, which is the smaller.
    QTest::newRow("default, large disk: 2 GiB") << "" << quint64(1000 * GiB) << quint64(2 * GiB);
    QTest::newRow("default, small disk: 5 %") << "" << quint64(20 * GiB) << quint64(GiB);
    // A configured size is taken as it is; the 2 GiB bound belongs to the default alone.
    QTest::newRow("bytes") << "3G" << quint64(20 * GiB) << quint64(3 * GiB);
    QTest::newRow("percent") << "10%" << quint64(20 * GiB) << quint64(2 * GiB);
    QTest::newRow("off") << "0" << quint64(20 * GiB) << quint64(0);
}

void TestDiskWatch::threshold()
{
    QFETCH(QString, setting);
    QFETCH(quint64, total);
    QFETCH(quint64, threshold);
    const std::optional<MinFreeSpace> m = MinFreeSpace::Parse(setting);
    // The flag tells Threshold whether a setting was given. Without it "0" could not mean off
    // while an empty text means the default.
    QCOMPARE(quint64(m.value_or(MinFreeSpace{}).Threshold(total, m.has_value())), threshold);
}

void TestDiskWatch::refusesOnceAndResumes()
{
    uint64_t available = 5 * GiB;
    bool probeWorks = true;
    // The probe captures the locals by reference, so assigning to available or probeWorks changes
    // what the next Admit finds.
    DiskWatch watch([&](const QString& folder) -> std::optional<FreeSpace> {
        if (!probeWorks || folder != QLatin1String("/rec/"))
            return std::nullopt;
        return FreeSpace{available, 100 * GiB};
    });
    QStringList said;
    watch.SetOnChange([&](bool low, const QString& text) { said << (low ? "low: " : "back: ") + text; });
    // 5 % of 100 GiB is 5 GiB, so the 2 GiB bound decides.
    watch.SetMinimum(std::nullopt); // 2 GiB on this disk

    QVERIFY(watch.Admit("/rec/"));
    available = GiB + 512 * MiB;
    QVERIFY(!watch.Admit("/rec/"));
    // The second refusal belongs to the same shortage: it returns false again but adds no message.
    QVERIFY(!watch.Admit("/rec/"));
    QVERIFY(watch.Low());
    QCOMPARE(said.size(), 1);
    QVERIFY2(said[0].startsWith("low: 磁盘空间不足：录音文件夹所在磁盘剩余 1.5 GiB，低于 2.0 GiB"), qPrintable(said[0]));

    // Back at the line, but not past its margin: still refused, nothing said.
    available = 2 * GiB + 50 * MiB;
    // 2 GiB + 50 MiB would be admitted from the normal state, but a low watch needs more. With the
    // 3 GiB step below, this pins the margin between 50 MiB and 1 GiB.
    QVERIFY(!watch.Admit("/rec/"));
    QCOMPARE(said.size(), 1);
    // The free space cannot be asked: uploads are not held back for that.
    probeWorks = false;
    // An unanswered probe admits even though the watch was low a moment ago.
    QVERIFY(watch.Admit("/rec/"));
    probeWorks = true;
    available = 3 * GiB;
    QVERIFY(watch.Admit("/rec/"));
    // The repeat checks that the end of a shortage, like its start, is told once.
    QVERIFY(watch.Admit("/rec/"));
    QVERIFY(!watch.Low());
    QCOMPARE(said.size(), 2);
    QVERIFY(said[1].startsWith("back: 磁盘空间已恢复"));

    // A configured minimum replaces the default at once.
    watch.SetMinimum(MinFreeSpace::Parse("4G"));
    // The 3 GiB still free now lie under the 4 GiB minimum, which starts a second shortage and the
    // third message.
    QVERIFY(!watch.Admit("/rec/"));
    QCOMPARE(said.size(), 3);
    watch.SetMinimum(MinFreeSpace::Parse("0"));
    QVERIFY(watch.Admit("/rec/"));
    QCOMPARE(said.size(), 4);
}

void TestDiskWatch::manyThreadsReportOnce()
{
    std::atomic<uint64_t> available{GiB};
    DiskWatch watch([&](const QString&) { return std::optional<FreeSpace>(FreeSpace{available.load(), 100 * GiB}); });
    std::atomic<int> lows{0}, backs{0};
    // The callback runs on whichever thread finds the change, hence the atomic counters.
    watch.SetOnChange([&](bool low, const QString&) { ++(low ? lows : backs); });
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                refused += watch.Admit("/rec/") ? 0 : 1;
        });
    for (auto& t : threads)
        t.join();
    QCOMPARE(refused.load(), 8000);
    // All eight threads may see the low space at the same moment, yet just one may report the
    // change.
    QCOMPARE(lows.load(), 1);
    QCOMPARE(backs.load(), 0);
}

void TestDiskWatch::realProbe()
{
    QTemporaryDir dir;
    const std::optional<FreeSpace> f = ProbeFreeSpace(dir.path());
    QVERIFY(f.has_value());
    QVERIFY(f->total > 0);
    QVERIFY(f->available <= f->total);
    // A folder that does not exist gives no value instead of zero bytes free, which would read as
    // a full disk.
    QVERIFY(!ProbeFreeSpace(dir.filePath("missing")).has_value());
}

namespace {

// curl's upload run to its end while this thread serves the intake's hand-offs.
int CurlUpload(uint16_t port, const QString& name, const QString& payload, QString& err)
{
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    p.start(QStringLiteral("curl"), {"-sS", "-T", payload, "--user", "agent:secret",
                                     QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(name)});
    // If curl has already ended, its finished signal is past and a quit sent before exec() is
    // lost; the loop would then idle until the timer.
    if (p.waitForStarted(30000) && p.state() != QProcess::NotRunning)
        loop.exec();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    err = QString::fromUtf8(p.readAllStandardError());
    // A curl that crashed or was killed after the timeout gives -1, which no exit code expected
    // below matches.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace

void TestDiskWatch::intakeRefusesWith452()
{
    QTemporaryDir tmp;
    // The trailing separator is needed: file paths are built by appending to rec, and the probe
    // below compares the folder with it exactly.
    const QString rec = tmp.filePath("rec") + u'/';
    QVERIFY(QDir().mkpath(rec));
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(tmp.path()));
    TGeneralSettings s;
    s.UserName = QStringLiteral("agent");
    s.password = MakePasswordVerifier(QStringLiteral("secret"), 1000);
    s.RecordsPath = rec;
    GeneralSettings().set(s);
    QFile payload(tmp.filePath("payload.wav"));
    QVERIFY(payload.open(QIODevice::WriteOnly));
    payload.write(QByteArray(10000, 'r'));
    payload.close();

    std::atomic<uint64_t> available{100 * MiB}; // below 5 % of 100 GiB and below 2 GiB
    QStringList log;
    RecordStore::Options store;
    store.databasePath = tmp.filePath("records.db");
    // The rows the intake's writer entered, as another connection reads them.
    const auto calls = [&store] {
        RecordStore reader(store);
        reader.OpenStore();
        reader.LoadMainResult(QString());
        return reader.RowCount();
    };
    {
        // The writer is declared before the intake so that it is destroyed after it; the entry's
        // functions hold a reference to it.
        CallWriter writer(store);
        IntakeService intake;
        connect(&intake, &IntakeService::logEntry, this, [&](const QString& e) { log << e; });
        CallEntry entry;
        entry.enter = [&writer](const TCall& call) -> CallEntry::Wait {
            // Enqueue runs here, while the capture is built, so the call is queued at once; only
            // the returned function waits for its row.
            return [wait = writer.Enqueue(call)] {
                AddCallOutcome o;
                o.rowId = wait(&o.added);
                return o;
            };
        };
        entry.remove = [&writer](int64_t rowId) { writer.Remove(rowId); };
        intake.SetCallEntry(std::move(entry));
        // Set before Start, so that no upload is judged by the real disk.
        intake.Disk().SetProbe([&](const QString& folder) -> std::optional<FreeSpace> {
            if (folder != rec)
                return std::nullopt;
            return FreeSpace{available.load(), 100 * GiB};
        });
        intake.Disk().SetOnChange([&](bool, const QString& text) { intake.Log(text); });
        // Port 0 lets the system pick a free port, which Port() then reports.
        intake.Start(0);
        const QString name = QStringLiteral("2026-03-05&14_07_09&I&801&802&Li&95.wav");
        QString err;
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(CurlUpload(intake.Port(), name, payload.fileName(), err), 25); // upload refused
            QVERIFY2(err.contains("452"), qPrintable(err));
        }
        QVERIFY(!QFileInfo::exists(rec + "2026-03-05")); // nothing created, nothing written
        QCOMPARE(calls(), 0);
        // Log entries reach this thread through its event loop, so the check retries while serving
        // events.
        QTRY_COMPARE(log.filter(QStringLiteral("磁盘空间不足")).size(), 1); // said once

        available = 50 * GiB; // space is back: taken again without a restart
        QCOMPARE(CurlUpload(intake.Port(), name, payload.fileName(), err), 0);
        QCOMPARE(QFileInfo(rec + "2026-03-05/" + name).size(), 10000);
        // One row after three attempts: the two refused uploads entered none.
        QCOMPARE(calls(), 1);
        QTRY_COMPARE(log.filter(QStringLiteral("磁盘空间已恢复")).size(), 1);
        intake.Stop();
    }
    // Leaves the temporary folder before tmp deletes it at the end of the function.
    QDir::setCurrent(oldCwd);
}

QTEST_GUILESS_MAIN(TestDiskWatch)
#include "test_diskwatch.moc"
