// korvel-server --web-user: the page's users managed from the command line of the real
// program, in a program folder of its own; the password read from standard input.
#include "common/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// The slots run in the order they are declared and share dir, so each one meets the users' file
// the last one left. addListChangeRemove leaves 王主管 behind, and the "twice" row of refusals needs
// that user. fileErrorsAreErrors works on a folder of its own.
class TestWebUserCommand : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString exe;

    // What one call of the program left behind. The code is -1 when the process crashed, so a
    // crash matches none of the expected 0, 1 or 2.
    struct Run {
        int code = -1;
        QString out, err;
    };
    // Options in before go ahead of --web-user, which is where --data has to stand; args is the
    // verb with its operands.
    Run run(const QStringList& args, const QByteArray& input = {}, const QStringList& before = {})
    {
        QProcess p;
        p.start(exe, before + QStringList{QStringLiteral("--web-user")} + args);
        p.write(input);
        // Closing the channel gives the program an end of input. Without it, a program that waits
        // for a password would not learn that none is coming, as in the "no password" row.
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }
    // Without --data the users' file is expected beside the program, which is why the copy in dir
    // is run and not the built one.
    QString usersFile() const { return dir.filePath(QStringLiteral("webusers.ini")); }

private slots:
    void initTestCase()
    {
        exe = dir.filePath(QStringLiteral("korvel-server"));
        QVERIFY(QFile::copy(QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server"), exe));
    }

    void addListChangeRemove()
    {
        QCOMPARE(run({QStringLiteral("add"), QStringLiteral("王主管"), QStringLiteral("supervisor")}, "first-secret\n").code, 0);
        QCOMPARE(run({QStringLiteral("add"), QStringLiteral("ann"), QStringLiteral("admin")}, "second-secret\n").code, 0);
        const Run list = run({QStringLiteral("list")});
        QCOMPARE(list.code, 0);
        // ann was added second but is listed first: the list is sorted and not in order of adding.
        // Name and role are parted by a tab.
        QCOMPARE(list.out, QStringLiteral("ann\tadmin\n王主管\tsupervisor\n"));
        // Only the owner may read the verifiers; no password in the clear.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther;
        QCOMPARE(QFile::permissions(usersFile()) & others, QFileDevice::Permissions());
        QFile f(usersFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        QVERIFY(!text.contains(QStringLiteral("secret")));
        // The user's line has a colon before the verifier, and section(':', 1) takes all that
        // follows the first one. The check passes without the line feed that ended the input, so
        // that is not part of the password.
        const QString line = text.split(u'\n').filter(QStringLiteral("ann=")).value(0);
        QVERIFY(CheckPassword(line.section(u':', 1), QStringLiteral("second-secret")));

        QCOMPARE(run({QStringLiteral("passwd"), QStringLiteral("ann")}, "third-secret\n").code, 0);
        QFile again(usersFile()); // the file was replaced as a whole
        QVERIFY(again.open(QIODevice::ReadOnly));
        const QString after = QString::fromUtf8(again.readAll()).split(u'\n').filter(QStringLiteral("ann=")).value(0);
        QVERIFY(CheckPassword(after.section(u':', 1), QStringLiteral("third-secret")));

        QCOMPARE(run({QStringLiteral("remove"), QStringLiteral("ann")}).code, 0);
        // The supervisor's line must survive the removal of another user.
        QCOMPARE(run({QStringLiteral("list")}).out, QStringLiteral("王主管\tsupervisor\n"));
    }

    // Exit code 1 means the verb was understood but the request refused; 2 means there was no verb
    // to carry out.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::newRow("bad role") << QStringList{"add", "bob", "root"} << QByteArray("long-enough\n") << 1;
        QTest::newRow("bad name") << QStringList{"add", "../bob", "listener"} << QByteArray("long-enough\n") << 1;
        QTest::newRow("short password") << QStringList{"add", "bob", "listener"} << QByteArray("short\n") << 1;
        QTest::newRow("no password") << QStringList{"add", "bob", "listener"} << QByteArray() << 1;
        // Adding an existing name is refused and does not act as a change of role or password.
        QTest::newRow("twice") << QStringList{"add", "王主管", "listener"} << QByteArray("long-enough\n") << 1;
        QTest::newRow("passwd of nobody") << QStringList{"passwd", "nobody"} << QByteArray("long-enough\n") << 1;
        QTest::newRow("remove nobody") << QStringList{"remove", "nobody"} << QByteArray() << 1;
        QTest::newRow("no verb") << QStringList{} << QByteArray() << 2;
        QTest::newRow("unknown verb") << QStringList{"grant", "bob"} << QByteArray() << 2;
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(int, code);
        const Run r = run(args, input);
        QCOMPARE(r.code, code);
        QVERIFY(!r.err.isEmpty());
        // Most rows try to create bob, so a refusal that had still written the user would show
        // here. "nobody" does not contain "bob" and cannot upset the check.
        QVERIFY(!run({QStringLiteral("list")}).out.contains(QStringLiteral("bob")));
    }

    // A users' file that cannot be read or written is an error (2), not a refusal (1).
    void fileErrorsAreErrors()
    {
        QTemporaryDir other;
        QVERIFY(QDir(other.path()).mkdir(QStringLiteral("webusers.ini"))); // a folder where the file goes
        const QStringList data{QStringLiteral("--data"), other.path()};
        const Run add = run({QStringLiteral("add"), QStringLiteral("bob"), QStringLiteral("listener")}, "long-enough\n", data);
        QCOMPARE(add.code, 2);
        QVERIFY2(add.err.contains(QStringLiteral("webusers.ini")), qPrintable(add.err));
        QCOMPARE(run({QStringLiteral("list")}, {}, data).code, 2);
        // The failed add must leave the folder in place and not replace it with a file.
        QVERIFY(QFileInfo(other.filePath(QStringLiteral("webusers.ini"))).isDir());
    }
};

QTEST_GUILESS_MAIN(TestWebUserCommand)
#include "test_web_user_command.moc"
