/*
 * Checks the text helpers: splitting lines into fields, strict conversion to 32-bit integers,
 * durations, the local code page, and making client text fit to be shown. Most tests are tables in
 * which a _data slot supplies the rows and the slot of the same name runs once for each. The
 * helpers build on one another in what they promise: DurationText fails with the same message as
 * an integer conversion, and ClientText gives what EscapeControls gives as long as the text is
 * short.
 */
#include "common/Error.h"
#include "common/Text.h"

#include <QTest>

class TestText : public QObject {
    Q_OBJECT
private slots:
    // A separator or a line end closes the field before it and does not open a new one. So "a&b&"
    // has two fields, "&" has one empty field, and an empty text has none.
    void splitFields_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("sep");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("empty text has no fields") << "" << "&" << QStringList();
        QTest::newRow("one field") << "abc" << "&" << QStringList{"abc"};
        QTest::newRow("plain") << "a&b&c" << "&" << QStringList{"a", "b", "c"};
        QTest::newRow("empty piece between separators") << "a&&c" << "&" << QStringList{"a", "", "c"};
        QTest::newRow("leading separator") << "&a" << "&" << QStringList{"", "a"};
        QTest::newRow("trailing separator adds nothing") << "a&b&" << "&" << QStringList{"a", "b"};
        QTest::newRow("only a separator") << "&" << "&" << QStringList{""};
        QTest::newRow("two separators") << "&&" << "&" << QStringList{"", ""};
        QTest::newRow("nothing trimmed") << " a & b " << "&" << QStringList{" a ", " b "};
        QTest::newRow("LF ends a field") << "a\nb&c" << "&" << QStringList{"a", "b", "c"};
        QTest::newRow("CR ends a field") << "a\rb" << "&" << QStringList{"a", "b"};
        QTest::newRow("CR LF is one end") << "a\r\nb" << "&" << QStringList{"a", "b"};
        // Only CR followed by LF counts as one end. In the other order the LF closes "a" and the
        // CR closes an empty field.
        QTest::newRow("LF CR is two ends") << "a\n\rb" << "&" << QStringList{"a", "", "b"};
        QTest::newRow("trailing CR LF adds nothing") << "a&b\r\n" << "&" << QStringList{"a", "b"};
        // The separator closes "a" and the line end then closes an empty field, so the two
        // together are not taken as one end.
        QTest::newRow("separator then line end") << "a&\nb" << "&" << QStringList{"a", "", "b"};
        QTest::newRow("tab") << "0\t88.5\t\t\xe4\xbd\xa0" << "\t"
                             << QStringList{"0", "88.5", "", QString::fromUtf8("\xe4\xbd\xa0")};
        QTest::newRow("other separator is text") << "a&b" << "\t" << QStringList{"a&b"};
    }
    void splitFields()
    {
        QFETCH(QString, text);
        QFETCH(QString, sep);
        QFETCH(QStringList, fields);
        // The column is a string for ease of writing, but only its first character is used; a row
        // with an empty separator would not work.
        QCOMPARE(SplitFields(text, sep[0]), fields);
    }

    void strToInt_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("minus zero") << "-0" << true << 0;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // 2147483648 does not fit an int, so the smallest value is written as a subtraction that
        // stays in range.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("below min") << "-2147483649" << false << 0;
        QTest::newRow("far too long") << "99999999999999999999999" << false << 0;
        QTest::newRow("plus only") << "+" << false << 0;
        QTest::newRow("two signs") << "+-1" << false << 0;
        QTest::newRow("trailing space") << "5 " << false << 0;
        QTest::newRow("hex") << "0x10" << false << 0;
        // Unicode counts this character as a digit, but only the ASCII digits 0 to 9 are accepted.
        QTest::newRow("fullwidth digit") << QString::fromUtf8("\xef\xbc\x95") << false << 0;
        QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0665)) << false << 0;
    }
    void strToInt()
    {
        QFETCH(QString, in);
        QFETCH(bool, ok);
        QFETCH(int, value);
        // No row expects -12345, so a conversion that reports success without writing its result
        // is found out.
        int32_t v = -12345;
        QCOMPARE(TryStrToInt(in, v), ok);
        if (ok) {
            QCOMPARE(v, value);
            QCOMPARE(StrToInt(in), value);
        } else {
            QVERIFY_THROWS_EXCEPTION(ConversionError, StrToInt(in));
        }
    }

    // Under the tests' UTF-8 locale the code-page crossing is UTF-8 both ways.
    void ansiCrossingUnderUtf8Locale()
    {
        // The last non-ASCII character takes four bytes in UTF-8 and a surrogate pair in UTF-16,
        // so the round trip covers text outside the basic plane too.
        const QString text = QString::fromUtf8("D:/\xe5\xbd\x95\xe9\x9f\xb3/\xf0\x9f\x98\x80 a.wav");
        QCOMPARE(ToAnsi(text), text.toUtf8());
        QCOMPARE(FromAnsi(text.toUtf8()), text);
    }
    // Minutes and seconds without leading zeros and without hours: 65 gives 1:5, and 3600 gives
    // 60:0.
    void durationText_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("0") << "0" << "0:0";
        QTest::newRow("5") << "5" << "0:5";
        QTest::newRow("65") << "65" << "1:5";
        QTest::newRow("95") << "95" << "1:35";
        QTest::newRow("3600") << "3600" << "60:0";
        // Division truncates toward zero in C++, so both parts carry the sign: -65 / 60 is -1 and
        // -65 % 60 is -5.
        QTest::newRow("-65") << "-65" << "-1:-5";
        QTest::newRow("+7") << "+7" << "0:7";
    }
    void durationText()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(DurationText(in), out);
    }
    void durationTextRejects_data()
    {
        QTest::addColumn<QString>("in");
        QTest::newRow("empty") << "";
        QTest::newRow("x") << "x";
        QTest::newRow("space") << " 5";
        QTest::newRow("sign only") << "-";
        // One more than the largest 32-bit integer; it must be refused and not wrap to a negative
        // duration.
        QTest::newRow("overflow") << "2147483648";
        QTest::newRow("dot") << "95.";
    }
    void durationTextRejects()
    {
        QFETCH(QString, in);
        try {
            DurationText(in);
            QFAIL("no error");
        } catch (const ConversionError& e) {
            QCOMPARE(e.message(), u'"' + in + "\" is an invalid integer");
        }
    }

    void escapeControls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain and Chinese") << QStringLiteral("张三 801") << QStringLiteral("张三 801");
        QTest::newRow("TAB stays") << QStringLiteral("0\t88.5") << QStringLiteral("0\t88.5");
        QTest::newRow("terminal escape") << QStringLiteral("\x1b[2J\x1b[31mroot") << QStringLiteral("\\x1b[2J\\x1b[31mroot");
        QTest::newRow("line breaks") << QStringLiteral("a\r\nb\nc") << QStringLiteral("a\\x0d\\x0ab\\x0ac");
        QTest::newRow("NUL BEL DEL") << QString(QChar(0)) + QStringLiteral("\x07\x7f") << QStringLiteral("\\x00\\x07\\x7f");
        QTest::newRow("C1") << QString(QChar(0x9b)) + QChar(0x85) << QStringLiteral("\\x9b\\x85");
        // These characters change the order in which text is displayed, so a client could make a
        // line read differently from what it holds.
        QTest::newRow("bidi overrides and isolates") << QString(QChar(0x202e)) + u'x' + QChar(0x2066) + QChar(0x2069)
                                                     << QStringLiteral("\\u202ex\\u2066\\u2069");
        QTest::newRow("line and paragraph separators") << QString(QChar(0x2028)) + QChar(0x2029) << QStringLiteral("\\u2028\\u2029");
        // The characters just outside the escaped ranges: 0xa0 follows the C1 controls, 0x2027 and
        // 0x202f enclose 0x2028 to 0x202e, and 0x2065 and 0x206a enclose 0x2066 to 0x2069.
        const QString near = QString(QChar(0xa0)) + QChar(0x2027) + QChar(0x202f) + QChar(0x2065) + QChar(0x206a);
        QTest::newRow("neighbours untouched") << near << near;
    }
    void escapeControls()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(EscapeControls(text), shown);
        QCOMPARE(ClientText(text), shown);
    }

    // Long client text is cut to the cap, never inside an escape or a surrogate pair, and
    // says how many characters were left out.
    void clientTextCap_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // The cap of 512 applies to the text as shown, where an escape such as \x1b takes four
        // characters. The number in the mark counts characters of the original text, and the mark
        // itself comes on top of the cap. 4096 characters therefore leave 4096 - 512 = 3584 out.
        const QString a(kClientTextCap, u'a');
        QTest::newRow("at the cap") << a << a;
        QTest::newRow("one more") << a + u'b' << a + QStringLiteral("…(+1)");
        QTest::newRow("4 KiB") << QString(4096, u'u') << QString(kClientTextCap, u'u') + QStringLiteral("…(+3584)");
        // 510 characters, then an escape that would end past the cap.
        QTest::newRow("escape at the end") << QString(kClientTextCap - 2, u'a') + QStringLiteral("\x1b\x1b")
                                           << QString(kClientTextCap - 2, u'a') + QStringLiteral("…(+2)");
        // One visible character made of two UTF-16 units. After 511 letters only its first half
        // would fit, so both units are dropped and counted as 2.
        const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");
        QTest::newRow("surrogate pair at the end") << QString(kClientTextCap - 1, u'a') + face
                                                   << QString(kClientTextCap - 1, u'a') + QStringLiteral("…(+2)");
        // 512 / 4 = 128 escapes fit, and 200 - 128 = 72 characters are left out.
        QTest::newRow("all escapes") << QString(200, QChar(0x1b))
                                     << QStringLiteral("\\x1b").repeated(kClientTextCap / 4) + QStringLiteral("…(+72)");
    }
    void clientTextCap()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(ClientText(text), shown);
    }
};

QTEST_GUILESS_MAIN(TestText)
#include "test_text.moc"
