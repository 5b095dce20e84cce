// Date shortcuts, chart colours, hours texts, chart placement and print placement.

#include "stats/Statistics.h"

#include <QtTest>

using namespace stats;

// Checks the calculations behind the call statistics: where a period starts, how agents are
// ordered and coloured, how texts are formed, and where the chart goes on the panel and on paper.
// The functions tested work on plain values, so the tests share no state and may run in any order.
// Most tests are pairs: a _data method lists inputs with exact results, and the method named
// without _data runs once for each row. The rectangles rest on truncating division, so a change in
// rounding shows up as a position one pixel off.
class TestStatistics : public QObject {
    Q_OBJECT
private slots:
    // A week starts on Monday, so Sunday 8 March goes back six days to 2 March. LastWeek and
    // LastMonth are runs of 7 and 31 days with today counted in, whatever the calendar: 7 March
    // less 6 days is 1 March, and 18 March less 30 days is 16 February.
    void shortcuts_data()
    {
        QTest::addColumn<int>("shortcut");
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("start");
        const int week = int(Shortcut::ThisWeek), last7 = int(Shortcut::LastWeek);
        const int month = int(Shortcut::ThisMonth), last31 = int(Shortcut::LastMonth);
        // 2026-03-08 is a Sunday, 2026-03-09 a Monday.
        QTest::newRow("this week on a Sunday") << week << QDate(2026, 3, 8) << "2026-03-02";
        QTest::newRow("this week on a Monday") << week << QDate(2026, 3, 9) << "2026-03-09";
        QTest::newRow("this week across a year") << week << QDate(2026, 1, 1) << "2025-12-29";
        QTest::newRow("last week 2026-03-07") << last7 << QDate(2026, 3, 7) << "2026-03-01";
        QTest::newRow("last week across a month") << last7 << QDate(2026, 3, 3) << "2026-02-25";
        QTest::newRow("last month 2026-03-31") << last31 << QDate(2026, 3, 31) << "2026-03-01";
        QTest::newRow("last month in March") << last31 << QDate(2026, 3, 18) << "2026-02-16";
        QTest::newRow("this month 2026-03-18") << month << QDate(2026, 3, 18) << "2026-03-01";
        QTest::newRow("this month on the first") << month << QDate(2026, 12, 1) << "2026-12-01";
    }
    void shortcuts()
    {
        QFETCH(int, shortcut);
        QFETCH(QDate, today);
        QFETCH(QString, start);
        QCOMPARE(DateText(ShortcutStart(Shortcut(shortcut), today)), start);
    }

    // The text is $ and then blue, green and red in two hex digits each, so maroon, a
    // half-strength red, ends in 80. The 15 colours repeat: 16 gives colour 1 again and 30 gives
    // colour 15.
    void colors_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("1 maroon") << 1 << "$000080";
        QTest::newRow("2 green") << 2 << "$008000";
        QTest::newRow("4 navy is blue-first") << 4 << "$800000";
        QTest::newRow("9 red") << 9 << "$0000FF";
        QTest::newRow("11 yellow") << 11 << "$00FFFF";
        QTest::newRow("12 blue") << 12 << "$FF0000";
        QTest::newRow("14 aqua") << 14 << "$FFFF00";
        QTest::newRow("15 black") << 15 << "$000000";
        QTest::newRow("16 maroon again") << 16 << "$000080";
        QTest::newRow("30 black") << 30 << "$000000";
    }
    void colors()
    {
        QFETCH(int, n);
        QFETCH(QString, text);
        QCOMPARE(ChartColorText(n), text);
        Rgb parsed;
        QVERIFY(ParseColorText(text, parsed));
        const Rgb c = ChartColor(n);
        QCOMPARE(parsed.r, c.r);
        QCOMPARE(parsed.g, c.g);
        QCOMPARE(parsed.b, c.b);
    }
    void colorTextRejectsOtherTexts()
    {
        Rgb out;
        // In turn: nothing, no $, five digits, seven digits, the wrong sign in front, and a letter
        // that is no hex digit.
        for (const char* bad : {"", "000080", "$00008", "$0000800", "#000080", "$00G080"})
            QVERIFY2(!ParseColorText(QString::fromLatin1(bad), out), bad);
    }

    void hours_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // The cast is needed because a row's value must have exactly the type of its column, and a
        // plain int is not a qint64.
        QTest::newRow("5400") << qint64(5400) << "1.50";
        QTest::newRow("100 rounds to 0.03") << qint64(100) << "0.03";
        QTest::newRow("0") << qint64(0) << "0.00";
        // 17 / 3600 is about 0.0047, just under the half step of 0.005 that 18 seconds would
        // reach.
        QTest::newRow("17 rounds down") << qint64(17) << "0.00";
        QTest::newRow("large") << qint64(3600) * 100000 + 36 << "100000.01";
    }
    void hours()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(HoursText(seconds), text);
    }

    // The largest total first; equal totals by agent number, by value where both are
    // whole numbers, else as text; the same order whatever order the store returned.
    void orderByTotal_data()
    {
        QTest::addColumn<QString>("given");    // "agent=seconds,..."
        QTest::addColumn<QString>("expected"); // agents in order
        QTest::newRow("by total") << "801=10,802=30,803=20" << "802,803,801";
        // 08 counts as 8 and so comes before 9; sorted as text, 10 and 801 would come before 9 as
        // well.
        QTest::newRow("ties by number value") << "9=5,10=5,801=5,08=5" << "08,9,10,801";
        QTest::newRow("ties, text after numbers") << "b=5,a=5,80=5" << "80,a,b";
        QTest::newRow("empty agent number") << "=5,801=5" << ",801";
        QTest::newRow("one agent") << "801=0" << "801";
    }
    void orderByTotal()
    {
        QFETCH(QString, given);
        QFETCH(QString, expected);
        QList<AgentTotal> totals;
        // The third member is 1 for every agent, so it cannot decide the order. An entry such as
        // =5 gives an empty agent number.
        for (const QString& part : given.split(u','))
            totals.append({part.section(u'=', 0, 0), part.section(u'=', 1).toLongLong(), 1});
        // Every order the store may return gives the same result.
        QList<AgentTotal> reversed(totals.crbegin(), totals.crend());
        for (QList<AgentTotal>* list : {&totals, &reversed}) {
            stats::OrderByTotal(*list);
            QStringList agents;
            for (const AgentTotal& t : *list)
                agents << t.agent;
            QCOMPARE(agents.join(u','), expected);
        }
    }

    void subtitle_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<QString>("expected");
        QTest::newRow("incoming, 30 s") << "I" << 30 << "呼入通话，每通至少 30 秒";
        QTest::newRow("outgoing, any") << "O" << 0 << "呼出通话，不限通话时长";
        QTest::newRow("all, 100 s") << "" << 100 << "全部通话（呼入和呼出），每通至少 100 秒";
    }
    void subtitle()
    {
        QFETCH(QString, direction);
        QFETCH(int, minimum);
        QFETCH(QString, expected);
        QCOMPARE(stats::SubtitleText(direction, minimum), expected);
    }

    // Each agent gets 64 pixels. minWidth can raise that, and the panel width less 10 then caps
    // it, so the cap wins over the floor: a panel of 300 gives 290. Three agents take 3 * 64 = 192
    // and start at (1225 - 192) / 2 = 516; forty would need 2560 and get 1215.
    void chartGeometry_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<int>("panelWidth");
        QTest::addColumn<int>("minWidth");
        QTest::addColumn<QRect>("rect");
        // Panel 1225 x 600, list 63 high: height 600 - 63 - 64 = 473.
        QTest::newRow("three agents") << 3 << 1225 << 0 << QRect(516, 72, 192, 473);
        QTest::newRow("odd remainder truncated") << 1 << 1225 << 0 << QRect(580, 72, 64, 473);
        QTest::newRow("exactly the cap") << 19 << 1226 << 0 << QRect(5, 72, 1216, 473);
        QTest::newRow("beyond the cap") << 40 << 1225 << 0 << QRect(5, 72, 1215, 473);
        QTest::newRow("no agents") << 0 << 1225 << 0 << QRect(612, 72, 0, 473);
        QTest::newRow("one agent, floor") << 1 << 1225 << kMinChartWidth << QRect(516, 72, 192, 473);
        QTest::newRow("four agents, floor unused") << 4 << 1225 << kMinChartWidth << QRect(484, 72, 256, 473);
        QTest::newRow("floor beyond the cap") << 0 << 300 << kEmptyChartWidth << QRect(5, 72, 290, 473);
    }
    void chartGeometry()
    {
        QFETCH(int, agents);
        QFETCH(int, panelWidth);
        QFETCH(int, minWidth);
        QFETCH(QRect, rect);
        QCOMPARE(ChartGeometry(agents, panelWidth, 600, 63, 72, minWidth), rect);
    }

    // The interval grows until at most eight steps reach the wanted value. 4.0 is exactly eight
    // steps of 0.5, but 4.01 would need nine, so it gets steps of 1 up to 5. For 126.6, seven
    // steps of 20 end at 140. A wanted 0 still gets an axis of 0.01, which keeps the division in
    // axis() away from zero.
    void axis_data()
    {
        QTest::addColumn<double>("wanted");
        QTest::addColumn<double>("interval");
        QTest::addColumn<double>("max");
        QTest::addColumn<int>("decimals");
        QTest::newRow("nothing") << 0.0 << 0.01 << 0.01 << 2;
        QTest::newRow("0.42 hours") << 0.42 << 0.1 << 0.5 << 1;
        QTest::newRow("exactly 4 in steps of 0.5") << 4.0 << 0.5 << 4.0 << 1;
        QTest::newRow("just above 4") << 4.01 << 1.0 << 5.0 << 0;
        QTest::newRow("a month of calls") << 126.6 << 20.0 << 140.0 << 0;
        QTest::newRow("large") << 12345.0 << 2000.0 << 14000.0 << 0;
    }
    void axis()
    {
        QFETCH(double, wanted);
        QFETCH(double, interval);
        QFETCH(double, max);
        QFETCH(int, decimals);
        const AxisScale a = NiceAxis(wanted);
        QCOMPARE(a.interval, interval);
        QCOMPARE(a.max, max);
        QCOMPARE(a.decimals, decimals);
        QVERIFY(a.max >= wanted);
        // The small excess leaves room for rounding in the division, as an interval like 0.1 has
        // no exact binary form.
        QVERIFY(a.max / a.interval <= 8.000001);
    }

    // A picture is enlarged by a whole factor, the smaller of the two truncated quotients, and
    // then centred: 4760 / 360 gives 13 and 6800 / 344 gives 19, so 13 is used, for 4680 x 4472
    // with margins of 40 and 1164.
    void printGeometry_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("page");
        QTest::addColumn<int>("factor");
        QTest::addColumn<QRect>("target");
        QTest::newRow("360x344 on 4760x6800")
            << QSize(360, 344) << QSize(4760, 6800) << 13 << QRect(40, 1164, 4680, 4472);
        // Wide chart on a portrait page: the width decides (4760 / 1000 = 4, 6800 / 400 = 17).
        QTest::newRow("wide chart, width decides")
            << QSize(1000, 400) << QSize(4760, 6800) << 4 << QRect(380, 2600, 4000, 1600);
        QTest::newRow("same size as the page")
            << QSize(4760, 6800) << QSize(4760, 6800) << 1 << QRect(0, 0, 4760, 6800);
        // Larger than the page: scaled down to fit instead of an empty rectangle.
        QTest::newRow("wider than the page")
            << QSize(2000, 500) << QSize(1000, 1000) << 0 << QRect(0, 375, 1000, 250);
        QTest::newRow("higher than the page")
            << QSize(300, 2000) << QSize(1000, 1000) << 0 << QRect(425, 0, 150, 1000);
        // Factor 0 also stands for a picture scaled down to fit; the null rectangle is what marks
        // that there is nothing to print.
        QTest::newRow("empty picture") << QSize(0, 344) << QSize(4760, 6800) << 0 << QRect();
    }
    void printGeometry()
    {
        QFETCH(QSize, picture);
        QFETCH(QSize, page);
        QFETCH(int, factor);
        QFETCH(QRect, target);
        const PrintPlacement p = PrintGeometry(picture, page);
        QCOMPARE(p.factor, factor);
        QCOMPARE(p.target, target);
        // A null rectangle does not count as contained in the page, so the empty picture has to
        // skip this check.
        if (!target.isNull())
            QVERIFY(QRect(QPoint(0, 0), page).contains(p.target));
    }
};

// This main creates no application object, so a test added here cannot use anything that needs
// one.
QTEST_APPLESS_MAIN(TestStatistics)
#include "test_statistics.moc"
