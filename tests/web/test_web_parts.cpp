// The web page's pieces on their own: byte ranges, the users file, sessions and the
// audit log.
#include "web/AuditLog.h"
#include "web/ByteRange.h"
#include "web/WebSessions.h"
#include "web/WebUsers.h"
#include "common/Error.h"
#include "common/Settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace web;
using namespace std::chrono_literals;

// Qt Test runs each slot on its own, and one with a _data twin once per row. Every test makes its
// own objects and files, so no state passes between tests or rows.
class TestWebParts : public QObject {
    Q_OBJECT
private slots:
    // The kind travels as an int, which needs no metatype registration. Rows that are not a Part
    // carry 0 and -1 as fillers, which byteRange() does not compare.
    void byteRange_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        // A file of 1000 bytes.
        QTest::newRow("none") << QByteArray() << int(ByteRange::Whole) << 0LL << -1LL;
        QTest::newRow("from-to") << QByteArray("bytes=0-99") << int(ByteRange::Part) << 0LL << 99LL;
        QTest::newRow("open end") << QByteArray("bytes=500-") << int(ByteRange::Part) << 500LL << 999LL;
        // The last 10 of 1000 bytes are 990 to 999, as both ends are inclusive.
        QTest::newRow("suffix") << QByteArray("bytes=-10") << int(ByteRange::Part) << 990LL << 999LL;
        // A suffix longer than the file is cut to the whole file but stays a Part, not Whole.
        QTest::newRow("suffix longer than file") << QByteArray("bytes=-5000") << int(ByteRange::Part) << 0LL << 999LL;
        QTest::newRow("end past the file") << QByteArray("bytes=900-5000") << int(ByteRange::Part) << 900LL << 999LL;
        QTest::newRow("last byte") << QByteArray("bytes=999-999") << int(ByteRange::Part) << 999LL << 999LL;
        // The last byte is 999, so 1000 is the first start that selects nothing.
        QTest::newRow("start at end") << QByteArray("bytes=1000-") << int(ByteRange::Unsatisfiable) << 0LL << -1LL;
        QTest::newRow("start far past") << QByteArray("bytes=99999999-") << int(ByteRange::Unsatisfiable) << 0LL << -1LL;
        // A suffix of no bytes is well formed but selects nothing, hence Unsatisfiable and not
        // Whole.
        QTest::newRow("empty suffix") << QByteArray("bytes=-0") << int(ByteRange::Unsatisfiable) << 0LL << -1LL;
        // From here on the header is malformed or unsupported, and is treated as if it were absent
        // instead of being refused.
        QTest::newRow("reversed") << QByteArray("bytes=50-10") << int(ByteRange::Whole) << 0LL << -1LL;
        QTest::newRow("several") << QByteArray("bytes=0-1,5-9") << int(ByteRange::Whole) << 0LL << -1LL;
        QTest::newRow("other unit") << QByteArray("items=0-1") << int(ByteRange::Whole) << 0LL << -1LL;
        QTest::newRow("letters") << QByteArray("bytes=a-b") << int(ByteRange::Whole) << 0LL << -1LL;
        // This begins like a suffix, so a parser must not stop after "-1" and return the last
        // byte.
        QTest::newRow("negative") << QByteArray("bytes=-1-5") << int(ByteRange::Whole) << 0LL << -1LL;
        // The number does not fit in 64 bits. It makes the header invalid, whereas the readable
        // 5000 above is cut to the file's end.
        QTest::newRow("huge number") << QByteArray("bytes=0-99999999999999999999999") << int(ByteRange::Whole) << 0LL << -1LL;
        QTest::newRow("no dash") << QByteArray("bytes=5") << int(ByteRange::Whole) << 0LL << -1LL;
    }
    void byteRange()
    {
        QFETCH(QByteArray, header);
        QFETCH(int, kind);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        const ByteRange r = ParseByteRange(header, 1000);
        QCOMPARE(int(r.kind), kind);
        if (r.kind == ByteRange::Part) {
            QCOMPARE(r.first, first);
            QCOMPARE(r.last, last);
        }
    }

    // Two WebUsers objects share one file, and each must see what the other changed without being
    // reopened.
    void usersFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("webusers.ini"));
        WebUsers users(path, 1000);
        // The file does not exist yet, which counts as having no users and is not an error.
        QVERIFY(users.list().empty());
        // A name outside ASCII must be accepted and survive the trip through the file, as the
        // lookup through the second object shows.
        users.add(QStringLiteral("王主管"), Role::Supervisor, QStringLiteral("secret-pass-1"));
        users.add(QStringLiteral("ann"), Role::Listener, QStringLiteral("secret-pass-2"));
        // Readable and writable by the owner only; no password in the clear.
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                            | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(path) & others, QFileDevice::Permissions());
        QVERIFY(QFile::permissions(path).testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        // Both passwords contain this text, so one search covers them.
        QVERIFY(!text.contains("secret-pass"));
        QVERIFY(text.contains("$pbkdf2-sha256$"));
        // Another reader of the file (the command line and the server) sees the same users.
        WebUsers other(path, 1000);
        QCOMPARE(other.list().size(), size_t(2));
        QCOMPARE(other.find(QStringLiteral("王主管"))->role, Role::Supervisor);
        QVERIFY(CheckPassword(other.verifierFor(QStringLiteral("ann")), QStringLiteral("secret-pass-2")));
        QVERIFY(!CheckPassword(other.verifierFor(QStringLiteral("ann")), QStringLiteral("secret-pass-1")));
        // An unknown name is checked against a verifier that nothing matches.
        QVERIFY(!CheckPassword(other.verifierFor(QStringLiteral("nobody")), QStringLiteral("")));
        other.setRole(QStringLiteral("ann"), Role::Admin);
        other.setPassword(QStringLiteral("ann"), QStringLiteral("new-password"));
        QCOMPARE(users.find(QStringLiteral("ann"))->role, Role::Admin); // re-read after the change
        QVERIFY(CheckPassword(users.verifierFor(QStringLiteral("ann")), QStringLiteral("new-password")));
        // The removal goes the other way, from the first object to the second.
        users.remove(QStringLiteral("ann"));
        QVERIFY(!other.find(QStringLiteral("ann")));
    }

    // Each row breaks one rule and keeps the other field acceptable, so a refusal can be traced to
    // that rule. The "exists" row relies on the bob that usersRefused() adds first.
    void usersRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::newRow("empty name") << QString() << QStringLiteral("password1");
        QTest::newRow("slash") << QStringLiteral("../x") << QStringLiteral("password1");
        QTest::newRow("equals") << QStringLiteral("a=b") << QStringLiteral("password1");
        QTest::newRow("space") << QStringLiteral("a b") << QStringLiteral("password1");
        QTest::newRow("too long") << QString(33, u'a') << QStringLiteral("password1");
        QTest::newRow("short password") << QStringLiteral("ann") << QStringLiteral("short");
        // Ten characters, so it is the line break and not the length that must be refused.
        QTest::newRow("line break") << QStringLiteral("ann") << QStringLiteral("pass\nword1");
        QTest::newRow("exists") << QStringLiteral("bob") << QStringLiteral("password1");
    }
    void usersRefused()
    {
        QFETCH(QString, name);
        QFETCH(QString, password);
        QTemporaryDir dir;
        WebUsers users(dir.filePath(QStringLiteral("webusers.ini")), 1000);
        users.add(QStringLiteral("bob"), Role::Admin, QStringLiteral("password0"));
        QVERIFY_THROWS_EXCEPTION(KorvelError, users.add(name, Role::Listener, password));
        // A refused add must leave the list as it was, with bob alone; this also shows that the
        // duplicate made no second entry.
        QCOMPARE(users.list().size(), size_t(1));
    }

    void sessions()
    {
        // Most steps pass their own time, counted from t0, so a limit of 60 seconds is tested
        // without waiting.
        WebSessions s(60s);
        const auto t0 = WebSessions::Clock::now();
        const QByteArray a = s.open(QStringLiteral("ann"), t0);
        const QByteArray b = s.open(QStringLiteral("bob"), t0);
        QCOMPARE(a.size(), 43);
        QVERIFY(a != b);
        const auto sa = s.touch(a, t0 + 50s);
        QVERIFY(sa);
        QCOMPARE(sa->user, QStringLiteral("ann"));
        // The CSRF token must differ from the session token, since the page's scripts are given
        // the one and the cookie holds the other.
        QVERIFY(sa->csrf.size() >= 32 && sa->csrf != a);
        // The idle time restarts at every request: 50 s after the last one, still alive.
        QVERIFY(s.touch(a, t0 + 100s));
        // Exactly 60 s after the touch at 100 the session still lives, so the limit is inclusive.
        // alive() must not restart the idle time, or the touch at 161 would succeed.
        QVERIFY(s.alive(a, t0 + 160s));
        QVERIFY(!s.touch(a, t0 + 161s)); // idle too long
        // At this time the session would not be idle too long, so the failure shows that the
        // expired touch removed it.
        QVERIFY(!s.touch(a, t0 + 1s));   // and forgotten
        // Bob's session was last used at t0; the touches of ann's must not have prolonged it.
        QVERIFY(!s.touch(b, t0 + 61s));
        const QByteArray c = s.open(QStringLiteral("carl"));
        // The session has only just been opened, so its end comes from closeUser and not from
        // idling.
        s.closeUser(QStringLiteral("carl"));
        QVERIFY(!s.touch(c));
        // An empty token, as from a request without a cookie, must match no session.
        QVERIFY(!s.touch(QByteArray()));
    }

    void auditLog()
    {
        QTemporaryDir dir;
        // Neither the logs folder nor the file exists yet: tail() must return nothing, and the
        // first append must create both.
        AuditLog log(dir.filePath(QStringLiteral("logs/audit.log")));
        QVERIFY(log.tail(10).isEmpty());
        log.append(QStringLiteral("ann"), QStringLiteral("10.0.0.5"), QStringLiteral("listen"), 7);
        log.append(QStringLiteral("b\tob\n"), QStringLiteral("::1"), QStringLiteral("delete"), 8);
        const auto t = log.tail(10);
        // Asking for more lines than there are returns just those present.
        QCOMPARE(t.size(), 2);
        QCOMPARE(t[0].user, QStringLiteral("b ob ")); // a TAB or line break cannot forge a line
        QCOMPARE(t[0].action, QStringLiteral("delete"));
        QCOMPARE(t[0].rID, 8);
        QCOMPARE(t[1].address, QStringLiteral("10.0.0.5"));
        QVERIFY(QDateTime::fromString(t[1].time, QStringLiteral("yyyy-MM-dd HH:mm:ss")).isValid());
        // Many lines: the last ones, newest first, across read blocks.
        for (int i = 0; i < 5000; ++i)
            log.append(QStringLiteral("u"), QStringLiteral("a"), QStringLiteral("listen"), 100 + i);
        // The loop wrote rIDs 100 to 5099, so the last three are 5099, 5098 and 5097.
        const auto last = log.tail(3);
        QCOMPARE(last.size(), 3);
        QCOMPARE(last[0].rID, 5099);
        QCOMPARE(last[2].rID, 5097);
    }
};

// The guiless main makes a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestWebParts)
#include "test_web_parts.moc"
