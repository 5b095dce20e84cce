// SMS record fields, result texts and the log file sms.txt.
#include "common/Error.h"
#include "sms/SmsLog.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Checks the SMS log from the text of a result code to the bytes in sms.txt and back. A record is
// one line of TAB-separated fields, beginning with the result code and ending with the message
// text. SmsFields splits it, IsLoggableSmsRecord decides whether it may be logged, the append
// functions add it as UTF-8 with CR LF, and ReadSmsLog returns the usable lines. Reading is more
// lenient than the check before writing: a record of eight fields is not loggable, but is read as
// its first seven. Tests that need a file make their own temporary folder, so they do not depend
// on each other.
class TestSmsLog : public QObject {
    Q_OBJECT
private slots:
    void resultTable()
    {
        const QStringList t = BuildSmsResultTexts();
        // One text for success and one for each of the 15 negative codes listed in
        // resultText_data. Two texts occur twice: -5 and -1001 share one, and so do -6 and -10.
        QCOMPARE(t.size(), 16);
        QCOMPARE(t[4], t[15]);
        QCOMPARE(t[5], t[9]);
    }

    // Zero and positive codes count as success. A negative code in a gap of the list, such as -4
    // or -104, shows as its number, so an unknown result is not given a neighbour's text.
    void resultText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "成功";
        QTest::newRow("5") << 5 << "成功";
        QTest::newRow("max") << 2147483647 << "成功";
        QTest::newRow("-1") << -1 << "帐号不存在";
        QTest::newRow("-2") << -2 << "其他错误";
        QTest::newRow("-3") << -3 << "帐号密码错";
        QTest::newRow("-4 unlisted") << -4 << "-4";
        QTest::newRow("-5") << -5 << "余额不足";
        QTest::newRow("-6") << -6 << "定时发送错";
        QTest::newRow("-7") << -7 << "签名错";
        QTest::newRow("-8") << -8 << "内容长度错";
        QTest::newRow("-9") << -9 << "号码是空的";
        QTest::newRow("-10") << -10 << "定时发送错";
        QTest::newRow("-11 unlisted") << -11 << "-11";
        QTest::newRow("-99 unlisted") << -99 << "-99";
        QTest::newRow("-100") << -100 << "IP黑名单";
        QTest::newRow("-101") << -101 << "速度太快";
        QTest::newRow("-102") << -102 << "帐号黑名单";
        QTest::newRow("-103") << -103 << "IP未导白";
        QTest::newRow("-104 unlisted") << -104 << "-104";
        QTest::newRow("-999 unlisted") << -999 << "-999";
        QTest::newRow("-1000") << -1000 << "未处理";
        QTest::newRow("-1001") << -1001 << "余额不足";
        QTest::newRow("-1002 unlisted") << -1002 << "-1002";
        // Written as a subtraction because 2147483648 does not fit an int. A lookup that negated
        // the code would overflow on this value.
        QTest::newRow("min unlisted") << int(-2147483647 - 1) << "-2147483648";
    }
    void resultText()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(SmsResultText(code, BuildSmsResultTexts()), text);
    }

    void resultTextWithoutTable()
    {
        // Before the table is built every code shows as its number.
        QCOMPARE(SmsResultText(0, {}), QStringLiteral("0"));
        QCOMPARE(SmsResultText(-5, {}), QStringLiteral("-5"));
        // A table of 15 texts is refused as a whole: -1 shows as its number although only the last
        // text is gone.
        QStringList shortTable = BuildSmsResultTexts();
        shortTable.removeLast();
        QCOMPARE(SmsResultText(-1, shortTable), QStringLiteral("-1"));
    }

    // A line break parts fields just as a TAB does, with CR LF counting as one, so a break inside
    // the text turns seven fields into eight. An empty field in the middle is counted but an empty
    // one at the end is not, so a record without text has six.
    void fields_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<int>("count");
        QTest::newRow("seven") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好" << 7;
        QTest::newRow("eight") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好\tx" << 8;
        QTest::newRow("empty text ends in TAB") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t" << 6;
        QTest::newRow("line break in text") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你\r\n好" << 8;
        QTest::newRow("empty middle field") << "0\t\t2026-03-05\t14:10:00\t802\t801\tx" << 7;
    }
    void fields()
    {
        QFETCH(QString, record);
        QFETCH(int, count);
        QCOMPARE(SmsFields(record).size(), count);
    }

    void appendWritesUtf8CrLfWithoutBom()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sms.txt");
        EnsureSmsLog(path);
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFileInfo(path).size(), 0);
        const QString r1 = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好");
        const QString r2 = QStringLiteral("-5\t0\t2026-03-06\t09:00:00\t803\t804\tabc");
        AppendSmsRecord(path, r1);
        AppendSmsRecord(path, r2);
        EnsureSmsLog(path); // an existing log is left alone
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), (r1 + "\r\n" + r2 + "\r\n").toUtf8());
    }

    // What an append leaves, whatever an earlier end of the program left behind: a line
    // it was still writing (never acknowledged) is cut off, whole records stay.
    void appendAfterUnfinishedLine_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        const QByteArray rec = "0\t1\td\tt\ts\tr\tnew\r\n";
        QTest::newRow("no file") << QByteArray() << rec;
        QTest::newRow("whole records") << QByteArray("a\r\nb\r\n") << "a\r\nb\r\n" + rec;
        QTest::newRow("LF only") << QByteArray("a\n") << "a\n" + rec;
        QTest::newRow("cut line") << QByteArray("a\r\n0\t1\td\tt\ts\tr\tcu") << "a\r\n" + rec;
        // CR alone does not finish a record here, so b is cut off; LF alone does, as the "LF only"
        // row shows.
        QTest::newRow("cut after CR") << QByteArray("a\r\nb\r") << "a\r\n" + rec;
        QTest::newRow("only a cut line") << QByteArray("0\t1\td") << rec;
        // The last line end lies 10000 bytes before the end of the file, so looking through a
        // short tail would not find it.
        QTest::newRow("long cut line") << "a\r\n" + QByteArray(10000, 'x') << "a\r\n" + rec;
    }

    void appendAfterUnfinishedLine()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        const QString path = dir.filePath("sms.txt");
        // An empty before means no file at all, so the append has to create it. The block closes
        // f, which writes its bytes out before the append opens the same path.
        if (!before.isEmpty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before);
        }
        QVERIFY(!AppendSmsRecordDurably(path, QStringLiteral("0\t1\td\tt\ts\tr\tnew")));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), after);
    }

    // Only a record of seven fields with a whole-number code is written to the log.
    void loggableRecords_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<bool>("loggable");
        QTest::newRow("good") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好" << true;
        // Letters pass in the places of date and time: a loggable record needs the right number of
        // fields and a numeric code, not a valid date.
        QTest::newRow("negative code") << "-1001\t0\td\tt\ts\tr\tx" << true;
        QTest::newRow("eight fields") << "0\t1\td\tt\ts\tr\tx\textra" << false;
        QTest::newRow("empty text") << "0\t1\td\tt\ts\tr\t" << false;
        QTest::newRow("line break") << "0\t1\td\tt\ts\tr\tx\r\ny" << false;
        QTest::newRow("code not a number") << "ok\t1\td\tt\ts\tr\tx" << false;
    }
    void loggableRecords()
    {
        QFETCH(QString, record);
        QFETCH(bool, loggable);
        QCOMPARE(IsLoggableSmsRecord(record), loggable);
    }

    void appendFailureThrows()
    {
        QTemporaryDir dir;
        // A folder in the file's place cannot be opened for appending.
        QVERIFY(QDir(dir.path()).mkdir("sms.txt"));
        QVERIFY_THROWS_EXCEPTION(KorvelError, AppendSmsRecord(dir.filePath("sms.txt"), "x"));
        QVERIFY_THROWS_EXCEPTION(KorvelError, ReadSmsLog(dir.filePath("missing.txt")));
    }

    // Six lines go in and four come out, so lines[1] is the one with code -5. The line with ok
    // stays, since reading does not check the code as IsLoggableSmsRecord does. CR alone ends a
    // line here, unlike in the append.
    void readKeepsSevenFieldsAndSkipsShortLines()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("sms.txt");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("0\ta\tb\tc\td\te\t\xe4\xbd\xa0\r\n"      // seven fields
                "1\ta\tb\tc\td\te\r\n"                   // six: skipped
                "-5\ta\tb\tc\td\te\tf\textra\n"          // eight, LF only: first seven
                "\r\n"                                   // empty line: skipped
                "ok\ta\tb\tc\td\te\tf\r"                 // CR only, code not a number
                "-1001\ta\tb\tc\td\te\tlast");           // no line end at all
        f.close();
        const auto lines = ReadSmsLog(path);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0].fields, QStringList({"0", "a", "b", "c", "d", "e", "你"}));
        QCOMPARE(lines[1].fields, QStringList({"-5", "a", "b", "c", "d", "e", "f"}));
        QCOMPARE(lines[2].fields[0], QStringLiteral("ok"));
        QCOMPARE(lines[3].fields[6], QStringLiteral("last"));
    }
};

QTEST_GUILESS_MAIN(TestSmsLog)
#include "test_smslog.moc"
