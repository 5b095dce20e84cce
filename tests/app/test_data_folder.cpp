// The real korvel-server with "--data DIR": the server and every command-line mode
// work in DIR (config.ini, records.db, logs/, sms.txt, the recordings below it) exactly
// as they work in the program's own folder without it; the shipped binary is run where
// it was built, a folder that holds no config.ini, so nothing can come from there.
#include "support/FtpGreeting.h"
#include "support/ProgramFolder.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

const QString kServer = ProgramFolder::Binary();
const QString kPassword = QStringLiteral("data-folder-pw");

// SIGTERM to a running program (never to process 0, which would be this test's group).
void Terminate(QProcess& p)
{
    if (p.state() == QProcess::Running && p.processId() > 0)
        ::kill(pid_t(p.processId()), SIGTERM);
}

struct Result {
    int code = -1;
    QString out, err;
};

} // namespace

class TestDataFolder : public QObject {
    Q_OBJECT
    QTemporaryDir scratch_; // runtime folder, a working directory of the caller's own
    QString verifier_;
    std::unique_ptr<ProgramFolder> data_; // the data folder of the running test
    int port_ = 0;

    QString Data() const { return data_->Path(); }
    QString Runtime() const { return scratch_.filePath("runtime"); }
    QString Elsewhere() const { return scratch_.filePath("elsewhere"); }

    // runtime: the folder of the one-instance-per-user lock (default: the test's own).
    QProcessEnvironment Environment(const QString& runtime = QString()) const
    {
        return ProgramFolder::Environment(runtime.isEmpty() ? Runtime() : runtime, scratch_.filePath("config-home"));
    }
    // Runs the program to its end from a working directory that is neither folder.
    Result Run(const QStringList& args, const QString& workingDirectory = QString())
    {
        QProcess p;
        p.setProcessEnvironment(Environment());
        p.setWorkingDirectory(workingDirectory.isEmpty() ? Elsewhere() : workingDirectory);
        p.start(kServer, args);
        Result r;
        if (!p.waitForFinished(120000))
            return r;
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    int Curl(const QString& name, const QByteArray& content)
    {
        return ProgramFolder::Upload(port_, name, content, kPassword);
    }

    void StartServer(QProcess& server, const QStringList& args, const QString& cwd = QString(),
                     const QString& runtime = QString())
    {
        server.setProcessEnvironment(Environment(runtime));
        server.setWorkingDirectory(cwd.isEmpty() ? Elsewhere() : cwd);
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(kServer, args);
        server.waitForStarted(30000);
    }
    bool WaitListening(QProcess& server)
    {
        QElapsedTimer t;
        t.start();
        while (!Listening(port_) && t.elapsed() < 60000 && server.state() == QProcess::Running)
            server.waitForReadyRead(200);
        return Listening(port_);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch_.isValid());
        QVERIFY(QDir(scratch_.path()).mkpath("runtime"));
        QFile::setPermissions(Runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(QDir(scratch_.path()).mkpath("elsewhere"));
        // The folder of the binary is the default data folder: it must hold no
        // config.ini, so that what the program finds can only come from --data.
        QVERIFY(!QFile::exists(QFileInfo(kServer).absolutePath() + "/config.ini"));
        verifier_ = ProgramFolder::Verifier(kPassword);
        QVERIFY(!verifier_.isEmpty());
    }
    void init()
    {
        data_ = std::make_unique<ProgramFolder>(false, scratch_.path());
        QVERIFY(data_->IsValid());
        port_ = data_->Port();
        QVERIFY(data_->WriteConfig(verifier_));
    }

    // The server takes an upload into the data folder, whichever way the option is
    // written and wherever it was started from.
    void serverWorksInDataFolder_data()
    {
        QTest::addColumn<QString>("form");
        QTest::newRow("separate") << "separate";
        QTest::newRow("joined") << "joined";
        QTest::newRow("relative") << "relative";
    }
    void serverWorksInDataFolder()
    {
        QFETCH(QString, form);
        QStringList args;
        QString cwd;
        if (form == "separate") {
            args = {"--data", Data()};
        } else if (form == "joined") {
            args = {"--data=" + Data()};
        } else {
            args = {"--data", QFileInfo(Data()).fileName()};
            cwd = QFileInfo(Data()).absolutePath();
        }
        const QString programFolder = QFileInfo(kServer).absolutePath();
        const bool programFolderHadStore = QFile::exists(programFolder + "/records.db");

        QProcess server;
        QByteArray out;
        StartServer(server, args, cwd);
        QVERIFY2(WaitListening(server), (out += server.readAll()).constData());

        const QString name = "2026-03-05&14_07_09&I&801&802&Li&95.wav";
        QCOMPARE(Curl(name, "RIFF-data-folder"), 0);
        Terminate(server);
        QVERIFY(server.waitForFinished(60000));
        out += server.readAll();
        QCOMPARE(server.exitCode(), 0);

        const QString stored = Data() + "/recordings/2026-03-05/" + name;
        QCOMPARE(ProgramFolder::ReadAll(stored), QByteArray("RIFF-data-folder"));
        const QString dayLog = data_->FilePath("logs/" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
        QVERIFY2(ProgramFolder::ReadAll(dayLog).contains(stored.toUtf8()), out.constData());
        // The group the data folder is shared with may write what the server made
        // (records.db is made with the mode of the first one that opens it).
        for (const QString& made : {Data() + "/recordings/2026-03-05", Data() + "/logs", dayLog})
            QVERIFY2(QFile::permissions(made) & QFileDevice::WriteGroup, qPrintable(made));
        QVERIFY(QFile::exists(data_->FilePath("records.db")));
        // Nothing was written beside the program or in the caller's working directory.
        QCOMPARE(QFile::exists(programFolder + "/records.db"), programFolderHadStore);
        QVERIFY(QDir(Elsewhere()).isEmpty());

        // The command-line modes read the same store: the upload has its row and file.
        const Result check = Run({"--check", "--data", Data()});
        QVERIFY2(check.code == 0, qPrintable(check.out + check.err));
    }

    // The command-line modes work in the data folder, the option before or after the
    // mode; their relative names (logs/purged.log) land there too.
    void modesWorkInDataFolder()
    {
        const QString day = Data() + "/recordings/2020-01-02";
        QVERIFY(QDir().mkpath(day));
        const QString name = "2020-01-02&09_00_00&O&801&13800000000&Wu&30.wav";
        {
            QFile f(day + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("RIFF-old");
        }
        // No store yet: --check says where it looked.
        Result r = Run({"--check", "--data", Data()});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.out.contains(Data()), qPrintable(r.out));

        r = Run({"--data", Data(), "--import"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(QFile::exists(data_->FilePath("records.db")));
        r = Run({"--check", "--data=" + Data()});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));

        r = Run({"--purge", "--older-than", "30", "--data", Data()});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(!QFile::exists(day + "/" + name));
        QVERIFY(ProgramFolder::ReadAll(data_->FilePath("logs/purged.log")).contains(name.toUtf8()));
        QVERIFY(QDir(Elsewhere()).isEmpty());

        // --copy-store reads the records.db of the data folder (here there is none).
        QVERIFY(QFile::remove(data_->FilePath("records.db")));
        r = Run({"--data", Data(), "--copy-store", "postgresql://nobody@/nothing?host=/nonexistent"});
        QCOMPARE(r.code, 2);
        QVERIFY2((r.out + r.err).contains(Data() + "/records.db"), qPrintable(r.out + r.err));
    }

    // A data folder has one server: a second one (another user's window while the
    // service runs, say; here another instance-lock folder stands for another user)
    // names the one that holds it and ends without touching the port. The hold ends
    // with its holder, also when that one is killed.
    void oneServerPerDataFolder()
    {
        QVERIFY(QDir(scratch_.path()).mkpath("runtime-first"));
        QProcess first;
        StartServer(first, {"--data", Data()}, QString(), scratch_.filePath("runtime-first"));
        QVERIFY2(WaitListening(first), first.readAll().constData());

        const Result second = Run({"--data", Data()});
        QCOMPARE(second.code, 2);
        QVERIFY2(second.err.contains(QStringLiteral("the data folder %1 is in use by another korvel-server (process %2)")
                                         .arg(Data())
                                         .arg(first.processId())),
                 qPrintable(second.err));
        QVERIFY(Listening(port_));
        QCOMPARE(first.state(), QProcess::Running);
        // The command-line modes run beside a server, as without --data.
        const Result check = Run({"--data", Data(), "--check"});
        QVERIFY2(check.code == 0, qPrintable(check.out + check.err));

        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QProcess third;
        StartServer(third, {"--data", Data()});
        QVERIFY2(WaitListening(third), third.readAll().constData());
        Terminate(third);
        QVERIFY(third.waitForFinished(60000));
        QCOMPARE(third.exitCode(), 0);
    }

    // An option the program cannot follow ends it at once with exit code 2 and the
    // reason, before anything is opened or created.
    void badOptionRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no folder") << QStringList{"--data"} << "--data needs a folder";
        QTest::newRow("empty folder") << QStringList{"--data="} << "--data needs a folder";
        QTest::newRow("missing folder") << QStringList{"--data", "/nonexistent/korvel"} << "does not exist";
        QTest::newRow("a file") << QStringList{"--data", "/etc/hostname"} << "does not exist";
        QTest::newRow("twice") << QStringList{"--data", "/tmp", "--data", "/tmp"} << "more than once";
        QTest::newRow("with a mode") << QStringList{"--check", "--data", "/nonexistent/korvel"} << "does not exist";
    }
    void badOptionRefused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        const Result r = Run(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith("korvel-server: ") && r.err.contains(reason), qPrintable(r.err));
        QVERIFY(!Listening(port_));
        QVERIFY(QDir(Elsewhere()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDataFolder)
#include "test_data_folder.moc"
