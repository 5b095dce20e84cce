/*
 * Checks the settings code from the bytes of config.ini up to the record that running threads
 * share. The file tests write config.ini in a temporary folder, read it back as lines and look up
 * values, which are then converted to a port, a switch or a folder. The password tests make
 * verifiers, damage them and offer passwords against them and against plain stored values. The
 * last two tests publish records through GeneralSettings(), which is shared by the whole process,
 * so each publishes its own record before it reads one.
 */
#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>
#include <vector>

namespace {
// Returns the bytes as stored, so CR LF stays visible to the comparison. The marker text keeps a
// file that cannot be opened from passing for an empty one.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<cannot open>");
}

// Opening for writing alone truncates, so nothing of an earlier test's file remains. A failed
// check returns from this helper only, but it still marks the running test as failed.
void WriteRaw(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Verifiers in tests use a small iteration count; the default count is checked once.
constexpr int kFast = 1000;
}

// One config.ini in dir_ serves the whole run. Tests that read it write it first, so they do not
// depend on what an earlier test left there.
class TestSettings : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString ini() const { return dir_.filePath("config.ini"); }

private slots:
    void saveWritesFiveCrLfLinesAndReadsBack()
    {
        const QString verifier = MakePasswordVerifier("s3cret", kFast);
        const QString folder = QString::fromUtf8("/srv/\xe5\xbd\x95\xe9\x9f\xb3/");
        // The leading space in the user name and the non-ASCII folder must both come back
        // unchanged: values are neither trimmed nor converted to a local code page.
        WriteConfigLines(ini(), ComposeConfigLines(" agent", verifier, "2121", folder, true));
        QCOMPARE(ReadAll(ini()), "UserName= agent\r\npassword=" + verifier.toUtf8() + "\r\nServerPort=2121\r\n"
                                     "RecordsPath=" + folder.toUtf8() + "\r\nExportRemark=True\r\n");
        const QStringList lines = ReadConfigLines(ini());
        QCOMPARE(ConfigValue(lines, "UserName"), QString(" agent"));
        QCOMPARE(ConfigValue(lines, "password"), verifier);
        QCOMPARE(StrToInt(ConfigValue(lines, "ServerPort")), 2121);
        QCOMPARE(ConfigValue(lines, "RecordsPath"), folder);
        QVERIFY(ConfigBool(ConfigValue(lines, "ExportRemark")));

        // A second save replaces the whole file, unknown keys and all.
        WriteRaw(ini(), "Extra=1\r\nUserName=old\r\n" + QByteArray(200, 'x'));
        // The old file has 223 bytes and the new one 76, so a save that overwrote in place without
        // truncating would leave a tail of x behind.
        WriteConfigLines(ini(), ComposeConfigLines("u", "p", "21", "/r/", false));
        QCOMPARE(ReadAll(ini()), QByteArray("UserName=u\r\npassword=p\r\nServerPort=21\r\nRecordsPath=/r/\r\n"
                                            "ExportRemark=False\r\n"));
    }

    // A line is parted at its first "=", the key is compared without regard to case, and nothing
    // is trimmed on either side. The first line with the key decides; a key that is not found
    // gives an empty string.
    void configValue_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << QByteArray("UserName=a\r\n") << "UserName" << "a";
        QTest::newRow("key in other case") << QByteArray("USERNAME=a\r\n") << "UserName" << "a";
        QTest::newRow("lower-case key asked in upper") << QByteArray("password=p\r\n") << "PASSWORD" << "p";
        QTest::newRow("first line wins") << QByteArray("UserName=a\r\nusername=b\r\n") << "UserName" << "a";
        QTest::newRow("space after = kept") << QByteArray("UserName= a \r\n") << "UserName" << " a ";
        // The key here is "UserName" with a space at its end, which is a different key, so the
        // lookup finds nothing.
        QTest::newRow("space before = is part of key") << QByteArray("UserName =a\r\n") << "UserName" << "";
        QTest::newRow("leading space in key") << QByteArray(" UserName=a\r\n") << "UserName" << "";
        // Only the first "=" parts key and value. Base64 text may end in "=", so a split at a
        // later one would spoil a stored verifier.
        QTest::newRow("value with =") << QByteArray("password=a=b=\r\n") << "password" << "a=b=";
        // An empty value still counts as found: the search stops at the first line and does not go
        // on to "b".
        QTest::newRow("empty value") << QByteArray("UserName=\r\nUserName=b\r\n") << "UserName" << "";
        QTest::newRow("missing key") << QByteArray("Other=a\r\n") << "UserName" << "";
        QTest::newRow("line starting with =") << QByteArray("=UserName=a\r\nUserName=b") << "UserName" << "b";
        QTest::newRow("line without =") << QByteArray("UserName\r\nUserName=b") << "UserName" << "b";
        QTest::newRow("LF ends") << QByteArray("A=1\nUserName=a\nB=2") << "UserName" << "a";
        QTest::newRow("CR ends") << QByteArray("A=1\rUserName=a\rB=2") << "UserName" << "a";
        // CR LF is one line end, the lone CR after it closes an empty line, and the LF closes
        // "B=2". The empty line does no harm to the lookup.
        QTest::newRow("mixed ends") << QByteArray("A=1\r\n\rB=2\nUserName=a") << "UserName" << "a";
        QTest::newRow("no end on last line") << QByteArray("UserName=a") << "UserName" << "a";
        QTest::newRow("tab kept") << QByteArray("UserName=\ta\t\r\n") << "UserName" << "\ta\t";
        QTest::newRow("UTF-8 value") << QByteArray("RecordsPath=/\xe5\xbd\x95/\r\n") << "RecordsPath"
                                     << QString::fromUtf8("/\xe5\xbd\x95/");
        QTest::newRow("sections are just lines") << QByteArray("[main]\r\nUserName=a\r\n") << "UserName" << "a";
        QTest::newRow("empty file") << QByteArray() << "UserName" << "";
    }
    void configValue()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, key);
        QFETCH(QString, value);
        WriteRaw(ini(), file);
        QCOMPARE(ConfigValue(ReadConfigLines(ini()), key), value);
    }

    // What a save keeps of the file it replaces: every line it does not write, in order.
    void keepOtherConfigLines_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("no file") << QStringList{} << QStringList{};
        QTest::newRow("only the five") << QStringList{"UserName=old", "password=x", "ServerPort=1", "RecordsPath=/o/",
                                                      "ExportRemark=True"}
                                       << QStringList{};
        QTest::newRow("optional lines in order")
            << QStringList{"TlsCertificate=tls/cert.pem", "UserName=old", "TlsKey=tls/key.pem", "RequireTls=True"}
            << QStringList{"TlsCertificate=tls/cert.pem", "TlsKey=tls/key.pem", "RequireTls=True"};
        // The keys about to be written are matched without regard to case, so USERNAME and
        // serverport are dropped and do not end up in the file twice. The empty line goes too.
        QTest::newRow("written keys in any case, empty lines")
            << QStringList{"USERNAME=old", "", "serverport=9", "StoreUrl=postgresql://db/korvel"}
            << QStringList{"StoreUrl=postgresql://db/korvel"};
        // Lines with no usable key are kept as they are. The whole key has to match: UserNameX
        // begins like UserName but is a key of its own.
        QTest::newRow("lines without a key") << QStringList{"; a note", "=odd", "UserNameX=1"}
                                             << QStringList{"; a note", "=odd", "UserNameX=1"};
    }
    void keepOtherConfigLines()
    {
        QFETCH(QStringList, existing);
        QFETCH(QStringList, kept);
        const QStringList written = ComposeConfigLines("u", "p", "21", "/r/", false);
        // The written lines come first and the kept ones follow. As the first line with a key wins
        // on reading, the new values are the ones found.
        QCOMPARE(KeepOtherConfigLines(written, existing), written + kept);
    }

    // Only the word "true", in any case, switches on. Other words, "1" and a value with a space
    // around it count as off and raise no error.
    void configBool_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("on");
        QTest::newRow("True") << "True" << true;
        QTest::newRow("true") << "true" << true;
        QTest::newRow("TRUE") << "TRUE" << true;
        QTest::newRow("tRuE") << "tRuE" << true;
        QTest::newRow("False") << "False" << false;
        QTest::newRow("yes") << "yes" << false;
        QTest::newRow("1") << "1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading space") << " true" << false;
        QTest::newRow("trailing space") << "true " << false;
    }
    void configBool()
    {
        QFETCH(QString, value);
        QFETCH(bool, on);
        QCOMPARE(ConfigBool(value), on);
    }

    void portMustBeAnInteger_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");
        QTest::newRow("letters") << QByteArray("ServerPort=abc\r\n") << "\"abc\" is an invalid integer";
        QTest::newRow("empty") << QByteArray("ServerPort=\r\n") << "\"\" is an invalid integer";
        // A missing key reads as an empty string, so it gives the same message as an empty value.
        QTest::newRow("missing") << QByteArray("UserName=a\r\n") << "\"\" is an invalid integer";
        QTest::newRow("space kept") << QByteArray("ServerPort= 21\r\n") << "\" 21\" is an invalid integer";
    }
    void portMustBeAnInteger()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        WriteRaw(ini(), file);
        try {
            StrToInt(ConfigValue(ReadConfigLines(ini()), "ServerPort"));
            QFAIL("no error");
        } catch (const ConversionError& e) {
            QCOMPARE(e.message(), message);
        }
    }

    // The port: 1 to 65535, else an error naming config.ini, the key and the value.
    void configPort_data()
    {
        QTest::addColumn<QString>("value");
        // 0 can stand for a refusal because it is itself outside the allowed range of 1 to 65535.
        QTest::addColumn<int>("port");       // 0: refused
        QTest::addColumn<QString>("message");
        QTest::newRow("2121") << "2121" << 2121 << "";
        QTest::newRow("1") << "1" << 1 << "";
        QTest::newRow("65535") << "65535" << 65535 << "";
        // A number out of range and a text that is no number give different messages. 70000
        // converts well but is over 65535, while " 2199" already fails in the conversion.
        QTest::newRow("70000") << "70000" << 0 << "config.ini: ServerPort=\"70000\": not a port number (1-65535)";
        QTest::newRow("65536") << "65536" << 0 << "config.ini: ServerPort=\"65536\": not a port number (1-65535)";
        QTest::newRow("0") << "0" << 0 << "config.ini: ServerPort=\"0\": not a port number (1-65535)";
        QTest::newRow("-1") << "-1" << 0 << "config.ini: ServerPort=\"-1\": not a port number (1-65535)";
        QTest::newRow("space") << " 2199" << 0 << "config.ini: ServerPort=\" 2199\": \" 2199\" is an invalid integer";
        QTest::newRow("empty") << "" << 0 << "config.ini: ServerPort=\"\": \"\" is an invalid integer";
        // The escape character must appear as the four characters \x1b in both places where the
        // message quotes the value, so that showing the error cannot drive a terminal.
        QTest::newRow("escape") << "21\x1b[2J" << 0
                                << "config.ini: ServerPort=\"21\\x1b[2J\": \"21\\x1b[2J\" is an invalid integer";
    }
    void configPort()
    {
        QFETCH(QString, value);
        QFETCH(int, port);
        QFETCH(QString, message);
        try {
            QCOMPARE(ConfigPort(value), port);
            // Reached only when no error was raised. Should ConfigPort return 0 for a refused row,
            // the comparison above would pass and this line would catch it.
            QVERIFY(port != 0);
        } catch (const KorvelError& e) {
            // Rows with a valid port have an empty message here, so an unexpected error for them
            // fails as well.
            QCOMPARE(e.message(), message);
        }
    }

    void fileErrorsNameTheFile()
    {
        // The folder "nothere" is not there either, so reading and writing both fail: a write does
        // not create missing folders.
        const QString missing = dir_.filePath("nothere/config.ini");
        try {
            ReadConfigLines(missing);
            QFAIL("no error reading");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(missing), qPrintable(e.message()));
        }
        // A folder where the file should be cannot be read as one.
        try {
            ReadConfigLines(dir_.path());
            QFAIL("no error reading a folder");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(dir_.path()), qPrintable(e.message()));
        }
        try {
            WriteConfigLines(missing, {"a=b"});
            QFAIL("no error writing");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(missing), qPrintable(e.message()));
        }
    }

    void verifierRoundTrip()
    {
        const QString v = MakePasswordVerifier(QString::fromUtf8("p\xc3\xa4ss \xe5\xaf\x86"), kFast);
        QVERIFY(v.startsWith(QLatin1String(kVerifierMarker)));
        // The verifier is stored as the value of one config.ini line, so a line break inside it
        // would cut it in two.
        QVERIFY(!v.contains(u'\n') && !v.contains(u'\r'));
        QVERIFY(!v.contains(QString::fromUtf8("p\xc3\xa4ss")));
        QVERIFY(IsPasswordVerifier(v));
        QVERIFY(CheckPassword(v, QString::fromUtf8("p\xc3\xa4ss \xe5\xaf\x86")));
        // Differs from the right password only in the case of its first letter.
        QVERIFY(!CheckPassword(v, QString::fromUtf8("P\xc3\xa4ss \xe5\xaf\x86")));
        QVERIFY(!CheckPassword(v, ""));
        // Someone who has read the stored verifier must not be able to log in by offering it as
        // the password.
        QVERIFY(!CheckPassword(v, v));
        // Fresh salt each time: the same password never gives the same verifier.
        const QString again = MakePasswordVerifier(QString::fromUtf8("p\xc3\xa4ss \xe5\xaf\x86"), kFast);
        QVERIFY(again != v);
        // sizeof counts the closing NUL of the marker, hence the -1. What follows the marker is
        // the iteration count, the salt and the key, parted by "$".
        const QStringList a = v.mid(int(sizeof(kVerifierMarker) - 1)).split(u'$');
        QCOMPARE(a.size(), 3);
        QVERIFY(QByteArray::fromBase64(a[1].toLatin1()).size() >= 16);
        // 32 bytes is the length of one SHA-256 output.
        QCOMPARE(QByteArray::fromBase64(a[2].toLatin1()).size(), 32);
    }

    void defaultVerifierUsesCurrentIterationCount()
    {
        const QString v = MakePasswordVerifier("pw");
        const QStringList a = v.mid(int(sizeof(kVerifierMarker) - 1)).split(u'$');
        // A lower bound and not an exact count, so raising the default does not break the test.
        QVERIFY(a[0].toInt() >= 600000);
        QVERIFY(CheckPassword(v, "pw"));
    }

    // A changed stored key must fail, and a damaged verifier that no longer parses is
    // a plain value, never a wildcard.
    void tamperedVerifier()
    {
        const QString v = MakePasswordVerifier("pw", kFast);
        QString flipped = v;
        // The fifth character of the key. It lies well before the end, where base64 may hold
        // padding or unused bits, so changing it does change the decoded bytes.
        const qsizetype inKey = flipped.lastIndexOf(u'$') + 5;
        // Picks Q when the character is already A, so the text differs whatever the random salt
        // has made of the key. Both letters are valid base64 and the length stays, so the value
        // still parses.
        flipped[inKey] = flipped[inKey] == u'A' ? u'Q' : u'A';
        QVERIFY(IsPasswordVerifier(flipped));
        QVERIFY(!CheckPassword(flipped, "pw"));
        const QString truncated = v.left(v.lastIndexOf(u'$'));
        QVERIFY(!IsPasswordVerifier(truncated));
        QVERIFY(!CheckPassword(truncated, "pw"));
    }

    // A stored value without the marker is compared as plain text: the match is exact, with no
    // trimming and no folding of case.
    void plainOlderValue_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<bool>("ok");
        QTest::newRow("exact") << "Secret1" << "Secret1" << true;
        QTest::newRow("case differs") << "Secret1" << "secret1" << false;
        QTest::newRow("trailing space") << "Secret1" << "Secret1 " << false;
        QTest::newRow("prefix") << "Secret1" << "Secret" << false;
        QTest::newRow("Chinese") << QString::fromUtf8("\xe5\xaf\x86\xe7\xa0\x81") << QString::fromUtf8("\xe5\xaf\x86\xe7\xa0\x81") << true;
        // A lone surrogate has no valid UTF-8 form. If encoding put "?" in its place before the
        // comparison, this input would match "a?".
        QTest::newRow("unpaired surrogate is not ?") << "a?" << QString("a") + QChar(0xD800) << false;
        // A damaged verifier line is never a plain password: its own text does not log in.
        QTest::newRow("marker but malformed, its own text") << "$pbkdf2-sha256$x$y$z" << "$pbkdf2-sha256$x$y$z" << false;
        QTest::newRow("malformed marker, other text") << "$pbkdf2-sha256$x$y$z" << "x" << false;
    }
    void plainOlderValue()
    {
        QFETCH(QString, stored);
        QFETCH(QString, offered);
        QFETCH(bool, ok);
        // Holds for the rows that begin with the marker too: the marker alone does not make a
        // verifier, the parts after it have to parse.
        QVERIFY(!IsPasswordVerifier(stored));
        QCOMPARE(CheckPassword(stored, offered), ok);
    }

    // A password value that starts like a verifier but does not parse is a settings
    // error naming config.ini, the key and what is wrong; a verifier and a plain older
    // value are not.
    void damagedVerifierIsAnError_data()
    {
        const QString good = MakePasswordVerifier("pw", kFast);
        // The verifier begins with "$", so section 0 is empty, 1 is the name of the scheme, 2 the
        // iteration count, 3 the salt and 4 the key.
        const QString salt = good.section(u'$', 3, 3);
        const QString key = good.section(u'$', 4, 4);
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("problem"); // part of the error; empty: no error
        QTest::newRow("verifier") << good << QString();
        QTest::newRow("plain") << "Secret1" << QString();
        QTest::newRow("empty") << "" << QString();
        // 32 bytes need at least 43 base64 characters, and with six cut off fewer than that
        // remain.
        QTest::newRow("key cut short") << good.left(good.size() - 6) << "the key is not base64 of 32 bytes";
        QTest::newRow("key missing") << good.left(good.lastIndexOf(u'$')) << "separated by \"$\"";
        // What follows the 6 are letters O and not zeros. Salt and key are good, so only the count
        // can be reported.
        QTest::newRow("iterations not a number") << "$pbkdf2-sha256$6OOOOO$" + salt + "$" + key << "the iteration count";
        QTest::newRow("salt not base64") << "$pbkdf2-sha256$1000$!!$" + key << "the salt";
        QTest::newRow("extra part") << good + "$x" << "separated by \"$\"";
    }
    void damagedVerifierIsAnError()
    {
        QFETCH(QString, stored);
        QFETCH(QString, problem);
        QCOMPARE(PasswordValueProblem(stored).isEmpty(), problem.isEmpty());
        if (problem.isEmpty()) {
            // A sound value must pass without an exception; one thrown here would fail the test.
            CheckPasswordValue(stored);
            return;
        }
        // Neither the damaged text itself nor the password it was made from logs in.
        QVERIFY(!CheckPassword(stored, stored));
        QVERIFY(!CheckPassword(stored, "pw"));
        try {
            CheckPasswordValue(stored);
            QFAIL("no error");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("config.ini: password=\"")), qPrintable(e.message()));
            QVERIFY2(e.message().contains(problem), qPrintable(e.message()));
        }
    }

    void emptyRecordsPathIsAnError()
    {
        QCOMPARE(ConfigRecordsPath("/r/"), QStringLiteral("/r/"));
        // This line proves that an error is raised. The try block below checks only its text and
        // would pass unnoticed if nothing were thrown.
        QVERIFY_THROWS_EXCEPTION(KorvelError, ConfigRecordsPath(QString()));
        try {
            ConfigRecordsPath(QString());
        } catch (const KorvelError& e) {
            QCOMPARE(e.message(), QStringLiteral("config.ini: RecordsPath=\"\": no recordings folder is set"));
        }
    }

    // The login check follows the published record: after a password change the old
    // password no longer logs in, even though it succeeded just before.
    void ftpPasswordFollowsSettings()
    {
        TGeneralSettings s;
        s.UserName = "agent";
        s.password = MakePasswordVerifier("first", kFast);
        GeneralSettings().set(s);
        QVERIFY(CheckFtpPassword("first"));
        // Asked a second time so that a remembered success, if one is kept, is in play before the
        // record changes. The old password must fail after the next set() all the same.
        QVERIFY(CheckFtpPassword("first"));
        s.password = MakePasswordVerifier("second", kFast);
        GeneralSettings().set(s);
        QVERIFY(!CheckFtpPassword("first"));
        QVERIFY(CheckFtpPassword("second"));
        s.password = "plainold";
        GeneralSettings().set(s);
        QVERIFY(CheckFtpPassword("plainold"));
        QVERIFY(!CheckFtpPassword("second"));
    }

    // Readers on other threads see whole records only: every field of a snapshot
    // belongs to the same published record.
    void readersNeverSeeAMixture()
    {
        // Each field is derived from i, so a snapshot can be checked against the record rebuilt
        // from its ServerPort. For i = 3 the password is "pw3-" four times over and ExportRemark
        // is true. The changing lengths make a mixture of two records easier to notice.
        auto record = [](int i) {
            TGeneralSettings s;
            s.UserName = QStringLiteral("user%1").arg(i);
            s.password = QStringLiteral("pw%1-").arg(i).repeated(1 + i % 7);
            s.RecordsPath = QStringLiteral("/srv/rec%1/").arg(i);
            s.ExportRemark = i % 2;
            s.ServerPort = i;
            return s;
        };
        // Must come before the readers start: they would count the record left by the test before,
        // whose fields do not fit this pattern, as bad.
        GeneralSettings().set(record(0));
        constexpr int kSaves = 20000;
        std::atomic<bool> done{false};
        std::atomic<int> bad{0};
        std::atomic<int> started{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                int last = 0;
                started.fetch_add(1);
                // The test of done comes last, so each reader checks at least one snapshot even if
                // the saves finish early.
                do {
                    const auto s = GeneralSettings().get();
                    const int i = s->ServerPort;
                    // A smaller number than last time would mean that a reader went back to an
                    // older record. The full comparison finds a snapshot with fields from two
                    // different saves.
                    if (i < last || i > kSaves || !(*s == record(i)))
                        bad.fetch_add(1);
                    last = i;
                } while (!done.load(std::memory_order_acquire));
            });
        // Waits until the three readers run, so the saves do not start before there is someone to
        // read.
        while (started.load() < 3)
            std::this_thread::yield();
        for (int i = 1; i <= kSaves; ++i)
            GeneralSettings().set(record(i));
        done.store(true, std::memory_order_release);
        // The threads use these local variables by reference and must end before the function
        // does. The checks come after the joins because a failing QCOMPARE returns at once, and
        // destroying a thread not yet joined ends the program.
        for (auto& r : readers)
            r.join();
        QCOMPARE(bad.load(), 0);
        QCOMPARE(*GeneralSettings().get(), record(kSaves));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
