// The real korvel-server, started as a process in a temporary program folder without a
// display: the instance guard, the headless run, signals, and one upload end to end.
#include "support/FtpGreeting.h"
#include "support/ProgramFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

namespace {

// One copy of the program in a folder of its own, with its own config home; the
// runtime folder (and so the one-instance lock) is the test's.
class Installation : public ProgramFolder {
public:
    QString runtimeDir;

    explicit Installation(const QString& sharedRuntime) : ProgramFolder(true), runtimeDir(sharedRuntime) {}
    void writeConfig(const QString& verifier, const QString& records = QString(), const QString& portText = QString())
    {
        QVERIFY(WriteConfig(verifier, records, portText));
    }
    QProcessEnvironment environment(bool offscreenWithDisplay = false) const
    {
        return Environment(runtimeDir, FilePath("config-home"), offscreenWithDisplay);
    }
};

class Running {
public:
    QProcess process;
    QByteArray out;

    void start(const Installation& inst, const QStringList& args = {}, bool offscreenWithDisplay = false)
    {
        process.setProcessEnvironment(inst.environment(offscreenWithDisplay));
        // A different working directory: the program must move to its own folder.
        process.setWorkingDirectory(QDir::tempPath());
        process.start(inst.Exe(), args);
    }
    // Waits until standard output holds needle.
    bool waitFor(const QByteArray& needle, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!out.contains(needle) && t.elapsed() < ms) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
            if (process.state() == QProcess::NotRunning) {
                out += process.readAllStandardOutput();
                break;
            }
        }
        return out.contains(needle);
    }
    bool stop(int signal = SIGTERM)
    {
        if (process.state() == QProcess::NotRunning)
            return true;
        ::kill(pid_t(process.processId()), signal);
        const bool done = process.waitForFinished(60000);
        out += process.readAllStandardOutput();
        return done;
    }
    ~Running()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

int Curl(int port, const QString& name, const QByteArray& data, const QString& password = "secret")
{
    return ProgramFolder::Upload(port, name, data, password);
}

} // namespace

class TestProgram : public QObject {
    Q_OBJECT
    QTemporaryDir runtime_;
    QString verifier_;

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(ProgramFolder::Binary()));
        verifier_ = ProgramFolder::Verifier("secret");
        QVERIFY(verifier_.startsWith("$pbkdf2-sha256$"));
    }

    void secondStartEndsSilently()
    {
        Installation first(runtime_.path());
        first.writeConfig(verifier_);
        Running a;
        a.start(first, {"1"}); // the autostart argument changes nothing
        QVERIFY2(a.waitFor("[log]"), a.out.constData());
        QVERIFY(Listening(first.Port()));

        // From the same folder and from another copy, with and without the argument.
        Installation other(runtime_.path());
        other.writeConfig(verifier_);
        const QList<QPair<const Installation*, QStringList>> starts = {
            {&first, {}}, {&first, {"1"}}, {&other, {}}, {&other, {"1"}}};
        for (const auto& [inst, args] : starts) {
            QProcess second;
            second.setProcessEnvironment(inst->environment());
            second.start(inst->Exe(), args);
            QVERIFY(second.waitForFinished(30000));
            QCOMPARE(second.exitStatus(), QProcess::NormalExit);
            QCOMPARE(second.exitCode(), 0);
            QCOMPARE(second.readAllStandardOutput(), QByteArray());
            QCOMPARE(second.readAllStandardError(), QByteArray());
        }
        QVERIFY(!Listening(other.Port()));
        QVERIFY(!QFile::exists(other.FilePath("sms.txt")));
        // The first is untouched.
        QCOMPARE(a.process.state(), QProcess::Running);
        QVERIFY(Listening(first.Port()));
        QVERIFY(a.stop());
        QCOMPARE(a.process.exitCode(), 0);
    }

    void instanceOfAKilledProgramDoesNotBlock()
    {
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        {
            Running a;
            a.start(inst);
            QVERIFY2(a.waitFor("[log]"), a.out.constData());
            QVERIFY(a.stop(SIGKILL)); // leaves its lock behind
        }
        inst.NewPort();
        inst.writeConfig(verifier_);
        Running b;
        b.start(inst);
        QVERIFY2(b.waitFor("[log]"), b.out.constData());
        QVERIFY(Listening(inst.Port()));
        QVERIFY(b.stop(SIGINT));
        QCOMPARE(b.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(b.process.exitCode(), 0);
    }

    void headlessNoticesArePrinted()
    {
        // Missing recordings folder: printed, start-up goes on.
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_, inst.Path() + "/nowhere/");
        Running a;
        a.start(inst, {}, true);
        QVERIFY2(a.waitFor("[notice] 录音文件夹不存在。"), a.out.constData());
        QVERIFY2(a.waitFor("[log]"), a.out.constData());
        QVERIFY(Listening(inst.Port()));
        QCOMPARE(a.out.count("录音文件夹不存在。"), 1);
        QVERIFY(a.stop());
    }

    // An error of the start-up sequence is printed and ends the program with exit code
    // 1, so a service manager restarts it and shows why; it holds no lock afterwards, so
    // the corrected start runs.
    void headlessStartupErrorEndsTheProgram_data()
    {
        QTest::addColumn<QString>("port");     // ServerPort as written; "busy": a port in use
        QTest::addColumn<bool>("config");      // false: no config.ini at all
        QTest::addColumn<QString>("expected"); // the printed error line starts so
        QTest::newRow("port not a number") << "21x" << true
                                           << "[error] config.ini: ServerPort=\"21x\": \"21x\" is an invalid integer.";
        QTest::newRow("port out of range") << "70000" << true << "[error] config.ini: ServerPort=\"70000\": ";
        QTest::newRow("port in use") << "busy" << true << "[error] FTP port ";
        QTest::newRow("no config.ini") << "" << false << "[error] ";
    }
    void headlessStartupErrorEndsTheProgram()
    {
        QFETCH(QString, port);
        QFETCH(bool, config);
        QFETCH(QString, expected);
        QTcpServer blocker;
        Installation inst(runtime_.path());
        if (port == "busy") {
            QVERIFY(blocker.listen(QHostAddress::Any, 0));
            inst.writeConfig(verifier_, QString(), QString::number(blocker.serverPort()));
        } else if (config) {
            inst.writeConfig(verifier_, QString(), port);
        }
        Running bad;
        bad.start(inst);
        QVERIFY(bad.process.waitForFinished(60000));
        bad.out += bad.process.readAllStandardOutput();
        QCOMPARE(bad.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bad.process.exitCode(), 1);
        const QList<QByteArray> lines = bad.out.split('\n');
        QVERIFY2(!lines.isEmpty() && bad.out.count("[error] ") == 1, bad.out.constData());
        QByteArray errorLine;
        for (const QByteArray& line : lines)
            if (line.startsWith("[error] "))
                errorLine = line;
        QVERIFY2(errorLine.startsWith(expected.toUtf8()), bad.out.constData());
        QVERIFY2(!errorLine.contains("Press"), errorLine.constData()); // nobody to press anything
        QVERIFY(!QFile::exists(inst.FilePath("sms.txt")));

        // Mended, it starts at once: the failed start left no lock behind.
        inst.NewPort();
        inst.writeConfig(verifier_);
        Running good;
        good.start(inst);
        QVERIFY2(good.waitFor("FTP服务已启动"), good.out.constData());
        QVERIFY(Listening(inst.Port()));
        QVERIFY(good.stop());
        QCOMPARE(good.process.exitCode(), 0);
    }

    // Without a display the program is the server alone: no window system is loaded (no
    // platform plugin, so no window can exist), no multimedia backend, no audio server
    // is asked for, and it serves and stops as it should.
    void headlessLoadsNoWindowSystemNorMedia()
    {
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        Running a;
        a.process.setProcessChannelMode(QProcess::MergedChannels); // warnings on stderr too
        a.start(inst);
        QVERIFY2(a.waitFor("FTP服务已启动"), a.out.constData());
        QCOMPARE(Curl(inst.Port(), "2026-03-05&14_07_09&I&801&802&Li&95.wav", "RIFF"), 0);
        const QString sms = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好");
        QCOMPARE(Curl(inst.Port(), QString::fromLatin1(sms.toUtf8().toHex().toUpper()) + ".dat", "x"), 0);
        QVERIFY2(a.waitFor(sms.toUtf8()), a.out.constData());

        const QByteArray maps = ProgramFolder::ReadAll(QStringLiteral("/proc/%1/maps").arg(a.process.processId()));
        QVERIFY(maps.contains("korvel-server"));
        for (const char* loaded : {"/plugins/platforms/", "/plugins/multimedia/", "libgstreamer", "/plugins/xcbglintegrations/"})
            QVERIFY2(!maps.contains(loaded), loaded);
        QVERIFY(a.stop());
        QCOMPARE(a.process.exitCode(), 0);
        for (const char* warning : {"PulseAudio", "pa_context", "qt.multimedia", "QWidget", "qt.qpa"})
            QVERIFY2(!a.out.contains(warning), a.out.constData());
    }

    // Closing the terminal that runs the server (SIGHUP), SIGQUIT, SIGINT and SIGTERM
    // all stop it the normal way: what was received is kept, exit code 0.
    void terminationSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGQUIT") << int(SIGQUIT);
    }
    void terminationSignals()
    {
        QFETCH(int, signal);
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        Running a;
        a.start(inst);
        QVERIFY2(a.waitFor("FTP服务已启动"), a.out.constData());
        const QString sms = QStringLiteral("0\t1\t2026-03-05\t14:10:00\t802\t801\tbye");
        QCOMPARE(Curl(inst.Port(), QString::fromLatin1(sms.toUtf8().toHex().toUpper()) + ".dat", "x"), 0);
        QVERIFY(a.stop(signal));
        QCOMPARE(a.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(a.process.exitCode(), 0);
        QCOMPARE(ProgramFolder::ReadAll(inst.FilePath("sms.txt")), (sms + "\r\n").toUtf8());
        QVERIFY(QFile::exists(inst.FilePath("iphist.dat"))); // written as the program ended
        QVERIFY(!Listening(inst.Port()));
    }

    void uploadsEndToEnd()
    {
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        Running a;
        a.start(inst);
        QVERIFY2(a.waitFor("[log]"), a.out.constData());

        const QString name = "2026-03-05&14_07_09&I&801&802&Li&95&callback.wav";
        QByteArray wav("RIFF....WAVEfmt ");
        wav += QByteArray(70000, '\x5a');
        QCOMPARE(Curl(inst.Port(), name, wav), 0);
        const QString sms = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好");
        QCOMPARE(Curl(inst.Port(), QString::fromLatin1(sms.toUtf8().toHex().toUpper()) + ".dat", "filler"), 0);
        QCOMPARE(Curl(inst.Port(), "x.wav", "no", "wrong"), 67); // refused login

        const QString stored = inst.Path() + "/recordings/2026-03-05/" + name;
        // Stopped the normal way right after the uploads: everything received is kept,
        // the SMS record included, and every log entry is printed.
        QVERIFY(a.stop(SIGTERM));
        QVERIFY2(a.out.contains(stored.toUtf8()), a.out.constData());
        QVERIFY2(a.out.contains(sms.toUtf8()), a.out.constData());
        QCOMPARE(a.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(a.process.exitCode(), 0);

        // Every mirrored log entry is a dated line.
        for (const QByteArray& line : a.out.split('\n'))
            if (line.startsWith("[log] "))
                QVERIFY2(QRegularExpression("^\\[log\\] \\d{4}-\\d\\d-\\d\\d  \\d\\d:\\d\\d:\\d\\d    ")
                             .match(QString::fromUtf8(line))
                             .hasMatch(),
                         line.constData());

        QCOMPARE(ProgramFolder::ReadAll(stored), wav);
        QCOMPARE(ProgramFolder::ReadAll(inst.FilePath("sms.txt")), (sms + "\r\n").toUtf8());
        QVERIFY(QFile::exists(inst.FilePath("iphist.dat")));

        // The row, read by SQLite's own Python module.
        QProcess py;
        py.start("/usr/bin/python3",
                 {"-c",
                  "import sqlite3,sys\n"
                  "c=sqlite3.connect(sys.argv[1])\n"
                  "for r in c.execute('select rDate,rTime,rDirection,rCaller,rCalled,rName,rLength,rPath,rRemark,"
                  "rMyNumber from records'):\n"
                  "  sys.stdout.buffer.write('|'.join(str(v) for v in r).encode()+b'\\n')\n",
                  inst.FilePath("records.db")});
        QVERIFY(py.waitForFinished(60000));
        QCOMPARE(py.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()),
                 "2026-03-05|14:07:09|I|801|802|Li|95|" + stored + "|callback|802\n");
    }

    // Under a low open-files limit the program raises its soft limit to the hard one and
    // derives its connection cap from it: a crowd from several addresses gets 421 beyond
    // the cap, logged once, the program lives on, and a seat uploads once it has gone.
    void crowdUnderLowFileLimit()
    {
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        Running a;
        a.process.setProcessEnvironment(inst.environment());
        a.process.setWorkingDirectory(QDir::tempPath());
        a.process.start("prlimit", {"--nofile=128:256", "--", inst.Exe()});
        QVERIFY2(a.waitFor("FTP连接数上限："), a.out.constData());
        QVERIFY(a.waitFor("\n", 5000));
        const auto limits = QRegularExpression(QStringLiteral("打开文件数上限：(\\d+)   FTP连接数上限：(\\d+)"))
                                .match(QString::fromUtf8(a.out));
        QVERIFY2(limits.hasMatch(), a.out.constData());
        QCOMPARE(limits.captured(1), QStringLiteral("256"));
        const int cap = limits.captured(2).toInt();
        QVERIFY2(cap >= 10 && cap <= 40, qPrintable(limits.captured(2)));

        QProcess crowd;
        crowd.start("/usr/bin/python3", {KORVEL_SOURCE_DIR "/tests/ftp/crowd_client.py", "crowd", "127.0.0.1",
                                         QString::number(inst.Port()), QString::number(cap + 20), "127.0.0.2",
                                         "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
        QVERIFY(crowd.waitForStarted(10000));
        crowd.write("go\n");
        QByteArray tally;
        while (tally.count('\n') < 3 && crowd.waitForReadyRead(120000))
            tally += crowd.readAllStandardOutput();
        QCOMPARE(tally, QStringLiteral("220 %1\n421 20\nnone 0\n").arg(cap).toUtf8());
        crowd.closeWriteChannel();
        QVERIFY(crowd.waitForFinished(60000));
        QCOMPARE(a.process.state(), QProcess::Running);

        const QString name = "2026-03-05&14_07_09&I&801&802&Li&95.wav";
        int curl = -1;
        for (int attempt = 0; attempt < 20 && curl != 0; ++attempt) { // slots come back as sessions end
            curl = Curl(inst.Port(), name, "RIFF-after-the-crowd");
            if (curl != 0)
                QTest::qWait(200);
        }
        QCOMPARE(curl, 0);
        QCOMPARE(ProgramFolder::ReadAll(inst.Path() + "/recordings/2026-03-05/" + name), QByteArray("RIFF-after-the-crowd"));
        QVERIFY(a.stop(SIGTERM));
        QCOMPARE(a.out.count(QStringLiteral("FTP连接数已达上限（%1）").arg(cap).toUtf8()), 1);
    }

    // With a minimum of free space above what the disk has, recording uploads are
    // refused with 452 before anything is written, and the log says so once.
    void fullDiskRefusesUploads()
    {
        Installation inst(runtime_.path());
        inst.writeConfig(verifier_);
        {
            QFile config(inst.FilePath("config.ini"));
            QVERIFY(config.open(QIODevice::Append));
            config.write("MinFreeSpace=99%\r\n");
        }
        Running a;
        a.start(inst);
        QVERIFY2(a.waitFor("[log]"), a.out.constData());
        const QString name = "2026-03-05&14_07_09&I&801&802&Li&95.wav";
        QCOMPARE(Curl(inst.Port(), name, "RIFF"), 25); // curl: the server refused the upload
        QCOMPARE(Curl(inst.Port(), name, "RIFF"), 25);
        QVERIFY(!QFile::exists(inst.Path() + "/recordings/2026-03-05"));
        QVERIFY(a.stop(SIGTERM));
        QCOMPARE(a.out.count(QByteArray("磁盘空间不足：录音文件夹所在磁盘剩余 ")), 1);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
