// The per-user autostart entry, on a temporary XDG_CONFIG_HOME.
#include "common/Autostart.h"
#include "common/DataFolder.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestAutostart : public QObject {
    Q_OBJECT
    QTemporaryDir config_;

    static QString entryText()
    {
        QFile f(AutostartEntryPath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void init()
    {
        QVERIFY(config_.isValid());
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        QFile::remove(AutostartEntryPath());
    }

    void entryPathFollowsXdgConfigHome()
    {
        QCOMPARE(AutostartEntryPath(), config_.path() + "/autostart/DialvoServer.desktop");
        qputenv("XDG_CONFIG_HOME", "");
        QCOMPARE(AutostartEntryPath(), QDir::homePath() + "/.config/autostart/DialvoServer.desktop");
        qputenv("XDG_CONFIG_HOME", "relative/dir");
        QCOMPARE(AutostartEntryPath(), QDir::homePath() + "/.config/autostart/DialvoServer.desktop");
    }

    void switchOnAndOff()
    {
        QVERIFY(!IsAutostartRegistered());
        // The autostart folder does not exist yet: switching on creates it.
        SetAutostart(true, "/opt/korvel/korvel-server");
        QVERIFY(IsAutostartRegistered());
        QVERIFY(entryText().contains("\nExec=\"/opt/korvel/korvel-server\" 1\n"));
        QVERIFY(entryText().startsWith("[Desktop Entry]\n"));

        // Switching on again rewrites the entry with the new path.
        SetAutostart(true, "/home/u/moved/korvel-server");
        QVERIFY(entryText().contains("\nExec=\"/home/u/moved/korvel-server\" 1\n"));
        QVERIFY(!entryText().contains("/opt/korvel"));

        SetAutostart(false, "/home/u/moved/korvel-server");
        QVERIFY(!IsAutostartRegistered());
        SetAutostart(false, "/x"); // off when already off: silent
        QVERIFY(!IsAutostartRegistered());
    }

    void anyEntryCountsAsRegistered()
    {
        QVERIFY(QDir().mkpath(config_.path() + "/autostart"));
        QFile f(AutostartEntryPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("garbage");
        f.close();
        QVERIFY(IsAutostartRegistered());
    }

    void failuresAreSilent()
    {
        // The autostart "folder" is a file: nothing can be written, nothing is thrown.
        QVERIFY(QDir(config_.path() + "/autostart").removeRecursively());
        QFile f(config_.path() + "/autostart");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        SetAutostart(true, "/opt/korvel/korvel-server");
        QVERIFY(!IsAutostartRegistered());
        QVERIFY(QFile::remove(config_.path() + "/autostart"));
        // A path with a line break would corrupt the entry: it is not written.
        SetAutostart(true, "/opt/a\nExec=evil");
        QVERIFY(!IsAutostartRegistered());
        SetAutostart(true, "/opt/a", "/srv/b\nExec=evil");
        QVERIFY(!IsAutostartRegistered());
    }

    void execLineSurvivesAwkwardPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("dataFolder"); // passed with --data when not empty
        QTest::newRow("space") << "/opt/my korvel/korvel-server" << QString();
        QTest::newRow("quote dollar backtick") << "/opt/a\"b$c`d/korvel-server" << QString();
        QTest::newRow("backslash percent") << "/opt/a\\b%c/korvel-server" << QString();
        QTest::newRow("chinese") << "/opt/电销/korvel-server" << QString();
        QTest::newRow("data folder") << "/usr/bin/korvel-server" << "/var/lib/korvel-server";
        QTest::newRow("awkward data folder") << "/usr/bin/korvel-server" << "/srv/电销 \"a$b`c\\d%e";
    }
    void execLineSurvivesAwkwardPaths()
    {
        // Decode the Exec line the way a desktop launcher does: the desktop file's
        // string unescaping (Python's configparser reads the file), then the quoting
        // rules, which are those of a POSIX shell's double quotes (bash evaluates them),
        // then %% -> %.
        QFETCH(QString, path);
        QFETCH(QString, dataFolder);
        SetAutostart(true, path, dataFolder);
        const QString script = QStringLiteral(
            "import configparser,subprocess,sys\n"
            "c=configparser.RawConfigParser(interpolation=None);c.optionxform=str\n"
            "c.read(sys.argv[1],encoding='utf-8')\n"
            "v=c['Desktop Entry']['Exec'].replace('\\\\\\\\','\\\\')\n"
            "o=subprocess.run(['bash','-c','eval \"set -- $1\"; printf \"%s\\\\n\" \"$@\"','_',v],"
            "capture_output=True,check=True).stdout.decode()\n"
            "args=[a.replace('%%','%') for a in o.splitlines()]\n"
            "sys.stdout.buffer.write('\\n'.join(args).encode())\n");
        QProcess p;
        p.start("/usr/bin/python3", {"-c", script, AutostartEntryPath()});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 0);
        const QString data = dataFolder.isEmpty() ? QString() : "\n--data\n" + dataFolder;
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), path + data + "\n1");
    }

    // A program started with --data registers itself with it. Last: the option, once
    // taken, holds for the rest of the process.
    void entryKeepsTheDataFolder()
    {
        SetAutostart(true, "/usr/bin/korvel-server");
        QVERIFY(entryText().contains("\nExec=\"/usr/bin/korvel-server\" 1\n"));
        QByteArray program("korvel-server"), option("--data"), folder(QFile::encodeName(config_.path()));
        char* argv[] = {program.data(), option.data(), folder.data(), nullptr};
        int argc = 3;
        QString error;
        QVERIFY2(TakeDataFolderOption(argc, argv, error), qPrintable(error));
        QCOMPARE(argc, 1);
        QCOMPARE(argv[1], nullptr);
        SetAutostart(true, "/usr/bin/korvel-server");
        QVERIFY2(entryText().contains("\nExec=\"/usr/bin/korvel-server\" --data \"" + config_.path() + "\" 1\n"),
                 qPrintable(entryText()));
    }
};

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
