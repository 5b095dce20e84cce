// The command-line modes of the real korvel-server, run as a process in a program
// folder of its own while another instance holds the one-instance lock: exit codes,
// the summary line, the reason when a mode cannot run, the purge log's place.

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the built server binary in its maintenance modes and judges it from outside: by exit code,
// by the text it prints and by the files it leaves. The binary is copied once into a temporary
// program folder; Run starts it there and hands back a Result. The tests share that folder and
// depend on the order they are declared in: first there is no config.ini, then wholeRound writes
// it and fills the store, then oneWriterAtATime works on that store.
const QString kServer = QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server");

// A code of -1 stands for a run without an exit code of its own: it did not start, did not finish
// in time, or crashed. Summary works on empty output too, since split then still gives one empty
// string for last() to take.
struct Result {
    int code = -1;
    QString out, err;
    QString Summary() const { return out.trimmed().split(u'\n').last(); }
};

} // namespace

class TestMaintenanceProgram : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString runtime_;
    // Held from initTestCase until the class is destroyed. Members are destroyed in reverse order,
    // so the lock is released before dir_ deletes the folder it lies in.
    std::unique_ptr<QLockFile> otherInstance_;

    // Blocks until the program ends. Without a display in the environment, a mode that needed a
    // window would fail here; the runtime folder points the program at the lock taken in
    // initTestCase.
    Result Run(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("XDG_RUNTIME_DIR", runtime_);
        env.insert("LC_ALL", "C.UTF-8");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QDir::tempPath()); // the program moves to its own folder
        p.start(dir_.filePath("korvel-server"), args);
        Result r;
        // On a timeout the untouched Result goes back with code -1, and the destructor of p kills
        // a program that is still running.
        if (!p.waitForFinished(120000))
            return r;
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }
    // The call's details lie in the file name, parted by &, and the day folder repeats the date.
    // wholeRound looks for the same values in the purge log, where 10_00_00 has become 10:00:00.
    QString Recording(const QString& date, const QByteArray& bytes = "RIFF")
    {
        const QString name = date + QStringLiteral("&10_00_00&I&801&802&Li&95.wav");
        const QString path = dir_.filePath("recordings/") + date + u'/' + name;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write");
        f.write(bytes);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::copy(kServer, dir_.filePath("korvel-server")));
        QFile::setPermissions(dir_.filePath("korvel-server"),
                              QFile::permissions(dir_.filePath("korvel-server")) | QFileDevice::ExeOwner);
        runtime_ = dir_.filePath("runtime");
        QDir().mkpath(runtime_);
        // A server "running": the modes must not be held back by it.
        otherInstance_ = std::make_unique<QLockFile>(runtime_ + "/dialvo server.lock");
        QVERIFY(otherInstance_->tryLock(0));
    }

    void arguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("complaint");
        QTest::newRow("purge without days") << QStringList{"--purge"} << "--purge needs --older-than DAYS";
        QTest::newRow("negative days") << QStringList{"--purge", "--older-than", "-3"} << "0 or more";
        QTest::newRow("days not a number") << QStringList{"--purge", "--older-than", "10x"} << "\"10x\"";
        QTest::newRow("check with more") << QStringList{"--check", "now"} << "--check takes only --mend";
        QTest::newRow("import two folders") << QStringList{"--import", "a", "b"} << "one folder at most";
    }
    void arguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, complaint);
        const Result r = Run(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(complaint), qPrintable(r.err));
        QVERIFY(r.err.contains("usage: korvel-server --check"));
    }

    // Must stay ahead of wholeRound, which writes config.ini. The reason comes as the summary line
    // on standard output, unlike the argument complaints, which go to the error output.
    void withoutConfiguration()
    {
        const Result r = Run({"--check"});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.Summary().startsWith("check: cannot check: Unable to open file \"config.ini\""), qPrintable(r.out));
    }

    void wholeRound()
    {
        QFile config(dir_.filePath("config.ini"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(("UserName=agent\r\npassword=x\r\nServerPort=2121\r\nRecordsPath=" + dir_.filePath("recordings")
                      + "/\r\nExportRemark=False\r\n").toUtf8());
        config.close();
        QDir().mkpath(dir_.filePath("recordings"));

        // No store yet: the check cannot check, and creates none.
        Result r = Run({"--check"});
        QCOMPARE(r.code, 2);
        QVERIFY2(r.Summary().startsWith("check: cannot check: there is no call record store"), qPrintable(r.out));
        QVERIFY(!QFile::exists(dir_.filePath("records.db")));

        // The store rebuilt from the folder alone.
        const QString old = Recording(QStringLiteral("2020-01-01"), QByteArray(500, 'o'));
        // Today's date keeps this call younger than 30 days whenever the test runs, so the purge
        // takes one call and not two.
        const QString recent = Recording(QDate::currentDate().toString(Qt::ISODate));
        r = Run({"--import"});
        QCOMPARE(r.code, 0);
        QCOMPARE(r.Summary(), QStringLiteral("import: 2 files, 2 calls added, 0 already listed, 0 files copied, "
                                             "0 names not recordings, 0 names taken by other content, 0 copies failed"));
        QVERIFY(QFile::exists(dir_.filePath("records.db")));
        r = Run({"--import"});
        QCOMPARE(r.code, 0);
        QVERIFY(r.Summary().contains("0 calls added, 2 already listed"));

        r = Run({"--check"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.Summary().startsWith("check: 2 rows, 2 recordings, 0 rows without their recording"), qPrintable(r.out));
        QVERIFY(r.err.isEmpty()); // fewer than 10,000 items: no progress line

        QFile::remove(recent);
        r = Run({"--check"});
        // Code 1 means that the check ran and found something; 2 is for a check that could not
        // run.
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains("row without its recording: rID 3"));
        QVERIFY(r.Summary().contains("1 row without its recording"));

        r = Run({"--purge", "--dry-run", "--older-than", "30"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.Summary().startsWith("purge (dry run): 1 call would be removed, 500 bytes"), qPrintable(r.out));
        QVERIFY(QFile::exists(old));

        r = Run({"--purge", "--older-than", "30"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.Summary().startsWith("purge: 1 call removed, 500 bytes"), qPrintable(r.out));
        QVERIFY(!QFile::exists(old));
        QFile log(dir_.filePath("logs/purged.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        // Splitting text that ends in a line break leaves an empty last part, so a single log line
        // gives 2.
        QCOMPARE(lines.size(), 2); // one line and the end
        QVERIFY(lines[0].contains("\t2\t2020-01-01\t10:00:00\t801\t802\tLi\t95\t"));
        // The emptied day folder went with its last recording.
        QVERIFY(!QFileInfo::exists(dir_.filePath("recordings/2020-01-01")));
        QVERIFY(QFileInfo::exists(dir_.filePath("recordings")));
    }

    // A writing mode while another one holds the store: exit 2, naming the other; a
    // reading check still runs. A lock left by a process that died is taken over.
    void oneWriterAtATime()
    {
        QVERIFY(QFile::exists(dir_.filePath("records.db"))); // made by wholeRound
        QLockFile other(dir_.filePath("records.db.maintenance-lock"));
        QVERIFY(other.tryLock(0));
        for (const QStringList& args : {QStringList{"--import"}, QStringList{"--purge", "--older-than", "30"},
                                        QStringList{"--check", "--mend"}}) {
            const Result r = Run(args);
            QCOMPARE(r.code, 2);
            // This test process holds the lock, so the message must carry its own application name
            // and process number.
            QVERIFY2(r.Summary().contains(QStringLiteral("another maintenance run is writing to the call record store: %1, process %2")
                                              .arg(QCoreApplication::applicationName())
                                              .arg(QCoreApplication::applicationPid())),
                     qPrintable(r.out));
        }
        // wholeRound deleted the recording of row 3 and its purge left that row alone, so the
        // check still has something to report and 0 cannot be expected.
        QVERIFY(Run({"--check"}).code != 2);
        // A dead process's lock (the same lines, with a process number no process has)
        // is taken over.
        QFile lockFile(dir_.filePath("records.db.maintenance-lock"));
        QVERIFY(lockFile.open(QIODevice::ReadOnly));
        // Read while the lock is still held, since unlock() deletes the file. The first line is
        // the process number, which is replaced below.
        QList<QByteArray> lines = lockFile.readAll().split('\n');
        lockFile.close();
        other.unlock();
        lines[0] = "999999999";
        QVERIFY(lockFile.open(QIODevice::WriteOnly));
        lockFile.write(lines.join('\n'));
        lockFile.close();
        QCOMPARE(Run({"--import"}).code, 0);
        QVERIFY(!QFile::exists(dir_.filePath("records.db.maintenance-lock")));
    }
};

QTEST_GUILESS_MAIN(TestMaintenanceProgram)
#include "test_maintenance_program.moc"
