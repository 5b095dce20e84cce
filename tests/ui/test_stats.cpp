// The statistics tab on the offscreen platform: date shortcuts on pinned days, the
// summary on a real records.db, the list and chart it fills, and the run without calls.

#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/StatsPage.h"

#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QBarCategoryAxis>
#include <QPieSeries>
#include <QPieSlice>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedBarSeries>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeWidget>
#include <QValueAxis>
#include <QtTest>

namespace {

// Stands in for the real UI surroundings so that tests decide what today is and no message box
// waits for a user. The page reaches it through SetSeams, and tests change day or read messages
// directly.
class PinnedSeams : public UiSeams {
public:
    QDate day{2026, 3, 18};
    QStringList messages;
    QDate Today() override { return day; }
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        // The text is kept so a test can tell a reported error from a quiet run, and the immediate
        // Ok lets the calling code carry on without a dialog.
        messages.append(text);
        return QMessageBox::Ok;
    }
};

// One call to store. myNumber owns its bytes, but direction and date are bare pointers, so the
// text behind them must live until the StoreFixture constructor has read the row.
struct StatsRow {
    const char* direction;
    QByteArray myNumber;
    const char* date;
    int length;
};

// A real records.db in a fresh folder, filled through the store's own insert.
class StoreFixture {
public:
    // Opens the store on a new file and inserts the rows in order. dir is declared before store,
    // so it exists when the path is built, and on destruction the store goes before the folder
    // holding its file.
    explicit StoreFixture(const QList<StatsRow>& rows)
    {
        RecordStore::Options o;
        o.databasePath = dir.filePath(QStringLiteral("records.db"));
        store = std::make_unique<RecordStore>(o);
        store->OpenStore();
        int n = 0;
        for (const StatsRow& r : rows) {
            TCall c;
            c.Direction = QString::fromLatin1(r.direction);
            c.Date = QString::fromLatin1(r.date);
            // The seconds come from the row index modulo 60, so row 60 gets 10:00:00 again. The
            // increment happens here, which is why the path below counts from 1: the first row has
            // time 10:00:00 and file r1.wav.
            c.Time = QStringLiteral("10:00:%1").arg(n++ % 60, 2, 10, QLatin1Char('0'));
            c.Caller = QString::fromLatin1(r.myNumber);
            c.Called = QStringLiteral("13800000000");
            c.Path = dir.filePath(QStringLiteral("r%1.wav").arg(n));
            c.Length = r.length;
            // Caller and MyNumber both hold the agent's number, whatever the direction. The tests
            // expect the totals grouped under this number.
            c.MyNumber = QString::fromLatin1(r.myNumber);
            store->InsertCall(c);
        }
    }
    QTemporaryDir dir;
    std::unique_ptr<RecordStore> store;
};

// agent -> hours text, from the tab's list (header row and the one data row).
QMap<QString, QString> ListContents(const StatsPage& page)
{
    QMap<QString, QString> out;
    const QTreeWidget* list = page.ListView1;
    // With any other number of rows, the result is a single "rows" entry holding the count. It
    // matches no expected agent map, so the comparison fails and prints how many rows there were.
    if (list->topLevelItemCount() != 1)
        return {{QStringLiteral("rows"), QString::number(list->topLevelItemCount())}};
    const QTreeWidgetItem* row = list->topLevelItem(0);
    // Column 0 holds the row's own caption, so agents start at column 1.
    for (int c = 1; c < list->columnCount(); ++c)
        out.insert(list->headerItem()->text(c), row->text(c));
    return out;
}

// Finds a text drawn directly on the chart by its exact content, or gives null. Only direct
// children are searched, so callers can use mapRectToParent to get the item's place in chart
// coordinates.
QGraphicsSimpleTextItem* TextItem(QChart* chart, const QString& text)
{
    for (QGraphicsItem* item : chart->childItems())
        if (auto* t = dynamic_cast<QGraphicsSimpleTextItem*>(item); t && t->text() == text)
            return t;
    return nullptr;
}

// Makes one outgoing call per agent, all on 2026-03-10, numbered from 8000. Agent i talks 360 * (i
// + 1) seconds, so Agents(3) gives 0.10, 0.20 and 0.30 hours and the highest number has the
// largest total.
QList<StatsRow> Agents(int count)
{
    QList<StatsRow> rows;
    for (int i = 0; i < count; ++i)
        rows.append({"O", QByteArray::number(8000 + i), "2026-03-10", 360 * (i + 1)});
    return rows;
}

} // namespace

// Most tests follow one path: fill a StoreFixture, hand its store to the page, set direction,
// minimum and dates, then run with SpeedButton2. The list, the chart series and the texts are then
// checked against the stored rows and against each other.
class TestStats : public QObject {
    Q_OBJECT
private:
    // Lives as long as the test object, so the pointer given to SetSeams outlasts every page. init
    // clears the messages but not the day: a day set by one test stays until another sets it.
    PinnedSeams seams;
    std::unique_ptr<StatsPage> page;
    QList<QByteArray> dates_; // texts the rows of a test point into

    // Sends a real mouse event to the widget's centre, so the connection from widget to handler is
    // tested too. Calls such as SpeedButton2Click() skip that part.
    void Click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

private slots:
    // Qt Test runs this before each test function and again before each data row, so no row sees
    // the dates, results or radio choice of the one before. The wait makes sure the window is
    // shown before anything is clicked or measured.
    void init()
    {
        SetSeams(&seams);
        seams.messages.clear();
        page = std::make_unique<StatsPage>();
        page->resize(1240, 620);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    }
    // The page goes first, so it is never alive without the seams installed. A StoreFixture local
    // to the test is already destroyed by now, so the page's destructor must not touch the store.
    void cleanup()
    {
        page.reset();
        SetSeams(nullptr);
    }

    // Checks a page on which nothing has been run: outgoing calls chosen, no minimum length, an
    // empty list and a hidden chart. The pixel values fix the layout that the chart geometry in
    // later tests builds on.
    void startState()
    {
        QVERIFY(page->RadioButton2->isChecked());
        QVERIFY(!page->RadioButton1->isChecked() && !page->RadioButton3->isChecked());
        QCOMPARE(page->SpinEdit1->minimum(), 0);
        QCOMPARE(page->SpinEdit1->maximum(), 100);
        QCOMPARE(page->SpinEdit1->value(), 0);
        QCOMPARE(page->SpeedButton2->text(), QStringLiteral("统计"));
        QCOMPARE(page->SpeedButton3->text(), QStringLiteral("打印"));
        QVERIFY(page->Chart1->isHidden());
        QCOMPARE(page->ListView1->topLevelItemCount(), 0);
        QCOMPARE(page->Panel2->height(), 50);
        QCOMPARE(page->Panel3->geometry().top(), 50);
        QCOMPARE(page->ListView1->height(), 63);
        QCOMPARE(page->ListView1->width(), page->Panel3->width() - 2);
        for (QLabel* l : {page->Label8, page->Label9, page->Label10, page->Label11}) {
            QCOMPARE(l->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(l->font().underline());
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(Qt::blue));
        }
    }

    void shortcuts_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("start");
        // Weeks begin on Monday, so Sunday 8 March still belongs to the week of 2 March. The next
        // row, a Monday, is the other edge: the week starts on the day itself.
        QTest::newRow("本周 on a Sunday") << QDate(2026, 3, 8) << "Label8" << "2026-03-02";
        QTest::newRow("本周 on a Monday") << QDate(2026, 3, 9) << "Label8" << "2026-03-09";
        // Seven days counting today: 7 March back to 1 March.
        QTest::newRow("最近一周 on 2026-03-07") << QDate(2026, 3, 7) << "Label9" << "2026-03-01";
        // From the 31st the start is 1 March, 30 days earlier. A bare step back of one calendar
        // month would land on 28 February, which is why this day is worth pinning.
        QTest::newRow("最近一月 on 2026-03-31") << QDate(2026, 3, 31) << "Label11" << "2026-03-01";
        QTest::newRow("本月 on 2026-03-18") << QDate(2026, 3, 18) << "Label10" << "2026-03-01";
    }
    void shortcuts()
    {
        QFETCH(QDate, today);
        QFETCH(QString, label);
        QFETCH(QString, start);
        // The day must be set before the click, because the handler works out both dates from it.
        seams.day = today;
        auto* l = page->findChild<QLabel*>(label);
        QVERIFY(l);
        Click(l); // the label reacts to a click like a link
        QCOMPARE(page->Edit5->text(), start);
        QCOMPARE(page->Edit6->text(), today.toString(QStringLiteral("yyyy-MM-dd")));
    }
    // The handler looks at its sender, and one that is not a shortcut label, or null, must leave
    // both fields alone. The texts are not dates, so any write to the fields would show.
    void otherSenderChangesNothing()
    {
        page->Edit5->setText(QStringLiteral("a"));
        page->Edit6->setText(QStringLiteral("b"));
        page->Label10Click(page->Label5);
        page->Label10Click(nullptr);
        QCOMPARE(page->Edit5->text(), QStringLiteral("a"));
        QCOMPARE(page->Edit6->text(), QStringLiteral("b"));
    }

    void summary_data()
    {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QStringList>("expected"); // agent=hours pairs
        const QString s = QStringLiteral("2026-03-01"), e = QStringLiteral("2026-03-31");
        // Outgoing calls of 801 in March: 5400 + 60 + 59 = 5519 seconds, which is 1.533 hours and
        // shows as 1.53. The call of 803 falls on 1 April, outside the range.
        QTest::newRow("outgoing") << "RadioButton2" << 0 << s << e << QStringList{"801=1.53"};
        // 801 has 1800 seconds, or 0.50 hours; its February call is out of range. 802 has 100
        // seconds, 0.0278 hours, rounded to 0.03.
        QTest::newRow("incoming") << "RadioButton1" << 0 << s << e << QStringList{"801=0.50", "802=0.03"};
        // The 59-second call drops out and the 60-second one stays: 5400 + 60 + 1800 = 7260
        // seconds, or 2.02 hours. Dropping both would give 2.00.
        QTest::newRow("all, minimum 60 keeps exactly 60")
            << "RadioButton3" << 60 << s << e << QStringList{"801=2.02", "802=0.03"};
        // One second more also removes the 60-second call, leaving 5400 seconds.
        QTest::newRow("outgoing, minimum 61") << "RadioButton2" << 61 << s << e << QStringList{"801=1.50"};
        // Both end days count. 801 gains its 3600 seconds of 28 February, making 10919 seconds or
        // 3.03 hours, and 803 appears with its call of 1 April.
        QTest::newRow("both bounds are days with calls")
            << "RadioButton3" << 0 << "2026-02-28" << "2026-04-01" << QStringList{"801=3.03", "802=0.03", "803=1.00"};
        // Start and end may be the same day; only the 60-second call remains, 0.0167 hours, shown
        // as 0.02.
        QTest::newRow("single day") << "RadioButton3" << 0 << "2026-03-31" << "2026-03-31"
                                    << QStringList{"801=0.02"};
    }
    void summary()
    {
        QFETCH(QString, radio);
        QFETCH(int, minimum);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QStringList, expected);
        StoreFixture f({
            {"O", "801", "2026-03-01", 5400}, // start date
            {"O", "801", "2026-03-31", 60},   // end date, exactly the minimum
            {"O", "801", "2026-03-15", 59},
            {"I", "802", "2026-03-10", 100},
            {"I", "801", "2026-03-20", 1800},
            {"I", "801", "2026-02-28", 3600}, // before the month
            {"O", "803", "2026-04-01", 3600}, // after the month
        });
        page->SetStore(f.store.get());
        Click(page->findChild<QRadioButton*>(radio));
        page->SpinEdit1->setValue(minimum);
        page->Edit5->setText(start);
        page->Edit6->setText(end);
        Click(page->SpeedButton2);
        // Checked before the results so that a failed run shows its own message instead of a
        // puzzling difference in the list.
        QVERIFY2(seams.messages.isEmpty(), qPrintable(seams.messages.join(u'\n')));

        QMap<QString, QString> want;
        for (const QString& p : expected)
            want.insert(p.section(u'=', 0, 0), p.section(u'=', 1));
        QCOMPARE(ListContents(*page), want);
        QCOMPARE(page->ListView1->topLevelItem(0)->text(0), QStringLiteral("时长"));
        // The chart's points carry the same agents and values.
        QCOMPARE(page->ListChartSource1.size(), want.size());
        for (int i = 0; i < page->ListChartSource1.size(); ++i) {
            const auto& p = page->ListChartSource1[i];
            QCOMPARE(p.X, double(i + 1));
            // A label that is not among the expected agents yields an empty string here, so a
            // wrong agent fails just as a wrong value does.
            QCOMPARE(QString::asprintf("%.2f", p.Y), want.value(p.Label));
        }
    }

    void hoursTexts()
    {
        StoreFixture f({{"O", "801", "2026-03-02", 5400}, {"O", "802", "2026-03-02", 100}});
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        page->SpeedButton2Click();
        QCOMPARE(ListContents(*page), (QMap<QString, QString>{{"801", "1.50"}, {"802", "0.03"}}));
        // Each point has a set of its own, holding its value in its own category only,
        // and a pie slice marked with label and value.
        const auto sets = page->Chart1BarSeries1->barSets();
        QCOMPARE(sets.size(), 2);
        QMap<QString, QString> marks;
        for (int i = 0; i < 2; ++i) {
            // With two sets, 1 - i is the other agent's category. The series is stacked, so a
            // value there would be piled onto the other agent's bar; zero keeps each bar one agent
            // tall.
            QCOMPARE(sets[i]->at(1 - i), 0.0);
            const double y = sets[i]->at(i);
            // The chart carries the rounded hours, 0.03, and not the raw 100 / 3600 = 0.0277.
            QCOMPARE(y, sets[i]->label() == QLatin1String("801") ? 1.5 : 0.03);
            const QPieSlice* slice = page->Chart1PieSeries1->slices().at(i);
            QCOMPARE(slice->value(), y);
            marks.insert(sets[i]->label(), slice->label());
        }
        // The pie marks drop trailing zeros, so 1.5 stands here where the list says 1.50.
        QCOMPARE(marks, (QMap<QString, QString>{{"801", "801 1.5"}, {"802", "802 0.03"}}));
    }

    void threeAgentsListAndChart()
    {
        seams.day = QDate(2026, 3, 18);
        StoreFixture f(Agents(3));
        page->SetStore(f.store.get());
        // Fills in 2026-03-01 to 2026-03-18 from the pinned day, a range that takes in the calls
        // of 10 March.
        page->Label10Click(page->Label10);
        Click(page->SpeedButton2);

        QTreeWidget* list = page->ListView1;
        QCOMPARE(list->columnCount(), 4);
        QCOMPARE(list->headerItem()->text(0), QString());
        QCOMPARE(list->header()->sectionSize(0), 50);
        // The largest total first: 8002 talked most.
        for (int c = 1; c < 4; ++c) {
            // Agent numbers run against the columns: column 1 holds 8002 and column 3 holds 8000.
            QCOMPARE(list->headerItem()->text(c), QString::number(8003 - c));
            QCOMPARE(list->header()->sectionSize(c), 64);
        }

        QVERIFY(page->Chart1->isVisible());
        const QRect g = page->Chart1->geometry();
        const int panelWidth = page->Panel3->width();
        // Three bars of 64 pixels, or wider so the footer fits beside the value axis.
        QVERIFY(g.width() >= 192);
        // The chart is centred in Panel3, whatever width it ended up with.
        QCOMPARE(g.left(), (panelWidth - g.width()) / 2);
        QCOMPARE(g.top(), 72);
        QCOMPARE(g.height(), page->Panel3->height() - 63 - 64);

        QCOMPARE(page->TitleText(), QStringLiteral("话务量统计：（2026-03-01～2026-03-18）"));
        // FooterText keeps sixteen leading line breaks and CR LF line ends. The item drawn on the
        // chart, looked up below, has neither: it starts at the words and uses a plain line feed.
        QCOMPARE(page->FooterText(), QStringLiteral("\r\n").repeated(16)
                                         + QStringLiteral("Korvel电销系统  制作\r\n2026-03-18    "));
        QCOMPARE(page->AxisY->titleText(), QStringLiteral("时长（单位：小时）"));
        QVERIFY(page->Chart->title().contains(QStringLiteral("2026-03-18")));
        QGraphicsSimpleTextItem* footer = TextItem(page->Chart, QStringLiteral("Korvel电销系统  制作\n2026-03-18    "));
        QVERIFY(footer);
        QVERIFY(QRectF(QPointF(0, 0), page->Chart->size()).contains(footer->mapRectToParent(footer->boundingRect())));
        QVERIFY(page->Chart->isVisible());
    }

    void colorsOfManyAgents()
    {
        StoreFixture f(Agents(20));
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        page->resize(1100, 620); // 20 x 64 = 1280 is wider than the panel
        Click(page->SpeedButton2);

        // Too many bars for 64 pixels each, so the width is capped at the panel's less a margin of
        // 5 on either side.
        QCOMPARE(page->Chart1->width(), page->Panel3->width() - 10);
        QCOMPARE(page->Chart1->x(), 5);
        const auto sets = page->Chart1BarSeries1->barSets();
        QCOMPARE(sets.size(), 20);
        QCOMPARE(sets[0]->color(), QColor(0x80, 0, 0));   // first: maroon
        QCOMPARE(sets[14]->color(), QColor(0, 0, 0));     // fifteenth: black
        // The palette has fifteen colours and starts over, so index 15 gets the colour of index 0.
        QCOMPARE(sets[15]->color(), QColor(0x80, 0, 0));  // sixteenth: maroon again
        QCOMPARE(sets[3]->color(), QColor(0, 0, 0x80));   // fourth: navy
        QCOMPARE(page->ListChartSource1[14].Color, QStringLiteral("$000000"));
        // The text form has red in the lowest byte: maroon, red 0x80 with no green or blue, reads
        // $000080.
        QCOMPARE(page->ListChartSource1[15].Color, QStringLiteral("$000080"));
        // Twenty slices would be unreadable: the bars have the plot to themselves.
        QCOMPARE(page->Chart1PieSeries1->count(), 0);
        QVERIFY(!page->Chart1PieSeries1->isVisible());
    }

    // Three runs on one page: with calls, without, and with calls again. The middle one must clear
    // what the first left behind, and the last must clear the note.
    void runWithoutCallsSaysSo()
    {
        StoreFixture f(Agents(3));
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        QCOMPARE(page->Chart1BarSeries1->count(), 3);

        page->Edit5->setText(QStringLiteral("2025-01-01"));
        page->Edit6->setText(QStringLiteral("2025-01-31"));
        Click(page->SpeedButton2);
        QVERIFY(page->Chart1->isVisible());
        // No agents would mean no bars and no width, so the chart keeps a minimum that leaves room
        // for the note.
        QVERIFY(page->Chart1->width() >= 300);
        QGraphicsSimpleTextItem* note = TextItem(page->Chart, StatsPage::NoCallsText());
        QVERIFY(note && note->isVisible());
        QVERIFY(QRectF(QPointF(0, 0), page->Chart->size()).contains(note->mapRectToParent(note->boundingRect())));
        QCOMPARE(page->Chart1BarSeries1->count(), 0);
        QCOMPARE(page->Chart1PieSeries1->count(), 0);
        // Only the caption column is left; the three agent columns of the first run are gone.
        QCOMPARE(page->ListView1->columnCount(), 1);
        QCOMPARE(page->TitleText(), QStringLiteral("话务量统计：（2025-01-01～2025-01-31）"));

        // The next run with calls takes the note away again.
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        // The same item is asked again after a further run, so the page has to hide the note and
        // keep it. Deleting it would leave this pointer dangling.
        QVERIFY(!note->isVisible());
        QCOMPARE(page->Chart1BarSeries1->count(), 3);
    }

    void storeErrorLeavesResultsAndIsReported()
    {
        StoreFixture f(Agents(2));
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        const auto before = ListContents(*page);
        const QRect geometry = page->Chart1->geometry();

        // A store without an open database makes the run fail. The old list, geometry and title
        // must all survive, so the page may replace them only once it has the new totals.
        RecordStore closed; // never opened
        page->SetStore(&closed);
        page->Edit5->setText(QStringLiteral("2026-01-01"));
        Click(page->SpeedButton2);
        QCOMPARE(seams.messages.size(), 1);
        QVERIFY(seams.messages[0].contains(QStringLiteral("not open")));
        QCOMPARE(ListContents(*page), before);
        QCOMPARE(page->Chart1->geometry(), geometry);
        // The start field already says 2026-01-01, yet the title keeps the range of the last run
        // that worked.
        QCOMPARE(page->TitleText(), QStringLiteral("话务量统计：（2026-03-01～2026-03-31）"));
    }

    // From one agent to a hundred: a pie only where its slices say something and can be
    // read, the agent numbers upright with a font that fits their bars when they do not
    // fit lying, and the footer inside the chart.
    void chartReadsFromOneToAHundredAgents_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<bool>("pie");
        QTest::newRow("1") << 1 << false;
        // The pie is shown from 2 to 8 agents. The rows at 1, 2, 8 and 9 stand on both sides of
        // each limit.
        QTest::newRow("2") << 2 << true;
        QTest::newRow("8") << 8 << true;
        QTest::newRow("9") << 9 << false;
        QTest::newRow("50") << 50 << false;
        QTest::newRow("100") << 100 << false;
    }
    void chartReadsFromOneToAHundredAgents()
    {
        QFETCH(int, agents);
        QFETCH(bool, pie);
        StoreFixture f(Agents(agents));
        page->SetStore(f.store.get());
        page->resize(1227, 620);
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        // Lets queued layout and paint events run, so the plot area measured below is the final
        // one.
        QCoreApplication::processEvents();
        QCOMPARE(page->Chart1BarSeries1->count(), agents);
        QCOMPARE(page->Chart1PieSeries1->isVisible(), pie);
        QCOMPARE(page->Chart1PieSeries1->count(), pie ? agents : 0);
        const QRectF chart(QPointF(0, 0), page->Chart->size());
        const QRectF plot = page->Chart->plotArea();
        QVERIFY(chart.contains(plot));
        // The width each agent has on the axis. A plot 1000 pixels wide with 100 agents leaves 10
        // pixels: lying numbers must be narrower than that, while upright ones need only a font
        // height of at most 11.
        const double perBar = plot.width() / agents;
        const QFontMetricsF fm(page->AgentLabelFont());
        double longest = 0;
        for (const QString& c : page->AxisX->categories())
            longest = std::max(longest, fm.horizontalAdvance(c));
        if (!page->AgentLabelsUpright())
            QVERIFY2(longest < perBar, qPrintable(QStringLiteral("%1 > %2").arg(longest).arg(perBar)));
        else
            QVERIFY2(fm.height() <= perBar + 1, qPrintable(QStringLiteral("%1 > %2").arg(fm.height()).arg(perBar)));
        QVERIFY(page->AgentLabelFont().pixelSize() >= 7);
        // The numbers stand between the plot and the footer, inside the chart.
        const double labelsBottom = plot.bottom() + 4 + (page->AgentLabelsUpright() ? longest : fm.height());
        QGraphicsSimpleTextItem* footer = TextItem(
            page->Chart, QStringLiteral("Korvel电销系统  制作\n") + seams.day.toString(QStringLiteral("yyyy-MM-dd")) + "    ");
        QVERIFY(footer);
        QVERIFY(chart.contains(footer->mapRectToParent(footer->boundingRect())));
        QVERIFY(labelsBottom <= footer->mapRectToParent(footer->boundingRect()).top());
    }

    // At the program's 1280 x 720 the chart reads for 1 to 100 agents and any range:
    // no text of the chart is cut short ("…") or cut off at its edge, the agent numbers
    // fit their bars, the bars stand by total then agent number, and the title says the
    // range, the direction and the minimum length.
    void chartReadsForAnyAgentsAndRange_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("days");
        for (const int agents : {1, 5, 60, 100}) {
            QTest::addRow("%d agents, one day", agents) << agents << "2026-03-10" << 1;
            // 730 days from 2024-03-11, both ends counted, end on 2026-03-10.
            QTest::addRow("%d agents, two years", agents) << agents << "2024-03-11" << 730;
        }
    }
    void chartReadsForAnyAgentsAndRange()
    {
        QFETCH(int, agents);
        QFETCH(QString, start);
        QFETCH(int, days);
        // Agents with 3-digit and 11-digit numbers; several share a total, so their
        // order comes from their numbers.
        dates_.clear();
        QList<StatsRow> rows;
        QList<QByteArray> names;
        QMap<QByteArray, int64_t> totals;
        const QDate first = QDate::fromString(start, Qt::ISODate);
        for (int i = 0; i < agents; ++i) {
            // Every tenth agent, from index 3 on, gets an 11-digit number: index 3 becomes
            // 07558661003, while index 4 is plain 804.
            names.append(i % 10 == 3 ? QByteArray("0755866") + QByteArray::number(1000 + i) : QByteArray::number(800 + i));
            for (int k = 0; k < 12; ++k) {
                // The factor repeats every seven agents, so indexes 0 and 7 tie: 12 calls of 600
                // seconds each, 7200 in all, when the range is one day. The long range multiplies
                // each call by 20.
                const int length = 600 * ((i % 7) + 1) * (days > 1 ? 20 : 1);
                // Spreads the twelve calls from the first day to the last: with 730 days, k = 0
                // adds 0, k = 1 adds 66 and k = 11 adds 729. With one day the offset is always 0.
                const QByteArray date = first.addDays(k * (days - 1) / 11).toString(Qt::ISODate).toLatin1();
                rows.append({"I", names.last(), nullptr, length});
                dates_.append(date);
                totals[names.last()] += length;
            }
            rows.append({"O", names.last(), nullptr, 99999}); // outgoing: not counted
            dates_.append(first.toString(Qt::ISODate).toLatin1());
            rows.append({"I", names.last(), nullptr, 29}); // too short: not counted
            dates_.append(first.toString(Qt::ISODate).toLatin1());
        }
        // Every row was appended together with one date, so equal indexes belong together. The
        // pointers are taken once the list is complete and stay good because dates_ is a member
        // that is not changed again in this test.
        for (int i = 0; i < rows.size(); ++i)
            rows[i].date = dates_[i].constData();
        StoreFixture f(rows);
        page->SetStore(f.store.get());
        page->resize(1280, 640); // the tab of a 1280 x 720 window
        page->RadioButton1->setChecked(true);
        page->SpinEdit1->setValue(30);
        page->Edit5->setText(start);
        const QString end = first.addDays(days - 1).toString(Qt::ISODate);
        page->Edit6->setText(end);
        Click(page->SpeedButton2);
        QCoreApplication::processEvents();

        // Order: total, then agent number.
        QList<QByteArray> expected = names;
        // Ties compare as numbers, not as text. Indexes 3 and 10 share a total, and 810 comes
        // before 07558661003, although as text the leading zero would put the long number first.
        std::sort(expected.begin(), expected.end(), [&](const QByteArray& a, const QByteArray& b) {
            if (totals[a] != totals[b])
                return totals[a] > totals[b];
            return a.toLongLong() < b.toLongLong();
        });
        const auto sets = page->Chart1BarSeries1->barSets();
        QCOMPARE(sets.size(), agents);
        for (int i = 0; i < agents; ++i)
            QCOMPARE(sets[i]->label(), QString::fromLatin1(expected[i]));

        // Every text of the chart whole and inside it.
        const QRectF chart = page->Chart->sceneBoundingRect();
        int texts = 0;
        QString title;
        // Goes through the whole scene, not just the chart's direct children, so axis titles and
        // labels are checked too. Qt draws text with two unrelated item classes, hence the two
        // casts; all other items are skipped.
        for (QGraphicsItem* item : page->Chart1->scene()->items()) {
            if (!item->isVisible())
                continue;
            QString text;
            if (auto* rich = dynamic_cast<QGraphicsTextItem*>(item))
                text = rich->toPlainText();
            else if (auto* simple = dynamic_cast<QGraphicsSimpleTextItem*>(item))
                text = simple->text();
            else
                continue;
            if (text.isEmpty())
                continue;
            ++texts;
            if (text.startsWith(QStringLiteral("话务量统计")))
                title = text;
            // Covers both ways of showing shortened text: the single ellipsis character and three
            // dots.
            QVERIFY2(!text.contains(QChar(0x2026)) && !text.contains(QStringLiteral("...")), qPrintable(text));
            QVERIFY2(chart.contains(item->sceneBoundingRect()), qPrintable(text));
        }
        QVERIFY(texts >= 4); // title, value axis title and labels, footer
        QVERIFY2(title.contains(start + QStringLiteral("～") + end), qPrintable(title));
        QVERIFY2(title.contains(QStringLiteral("呼入通话，每通至少 30 秒")), qPrintable(title));
        QCOMPARE(page->SubtitleText(), QStringLiteral("呼入通话，每通至少 30 秒"));

        // The agent numbers under the bars fit them: lying when narrower than a bar,
        // else upright in a font no taller than the bar is wide.
        const QRectF plot = page->Chart->plotArea();
        // plotArea is in the chart's own coordinates while the rectangle above is in scene
        // coordinates, so the plot is moved by the chart's position first.
        QVERIFY(chart.contains(plot.translated(page->Chart->pos())));
        const double perBar = plot.width() / agents;
        const QFontMetricsF fm(page->AgentLabelFont());
        double longest = 0;
        for (const QString& c : page->AxisX->categories())
            longest = std::max(longest, fm.horizontalAdvance(c));
        if (!page->AgentLabelsUpright())
            QVERIFY2(longest < perBar, qPrintable(QStringLiteral("%1 > %2").arg(longest).arg(perBar)));
        else
            QVERIFY2(fm.height() <= perBar + 1, qPrintable(QStringLiteral("%1 > %2").arg(fm.height()).arg(perBar)));
        QVERIFY(page->AgentLabelFont().pixelSize() >= 7);
        // The list says the same in the same order.
        for (int i = 0; i < agents; ++i)
            QCOMPARE(page->ListView1->headerItem()->text(i + 1), QString::fromLatin1(expected[i]));
        QCOMPARE(page->Totals().size(), agents);
        // Twelve, not fourteen: the outgoing call and the 29-second call count neither in the
        // hours nor in the number of calls.
        QCOMPARE(page->Totals()[0].calls, 12);
    }

    // A column is 64 pixels unless its agent number would be cut: an 11-digit landline
    // number widens its own column until it shows whole, with its text as a tooltip.
    void longAgentNumbersWidenTheirColumns()
    {
        StoreFixture f({{"O", "801", "2026-03-10", 360}, {"O", "07558661234", "2026-03-10", 720}});
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        QTreeWidget* list = page->ListView1;
        QCOMPARE(list->columnCount(), 3);
        // Finds the long number's column without relying on the sort order. As the two agent
        // columns are 1 and 2, 3 - wide is the other one.
        const int wide = list->headerItem()->text(1) == QLatin1String("801") ? 2 : 1;
        QCOMPARE(list->headerItem()->text(wide), QStringLiteral("07558661234"));
        QCOMPARE(list->headerItem()->toolTip(wide), QStringLiteral("07558661234"));
        QCOMPARE(list->header()->sectionSize(3 - wide), 64);
        const int textWidth = QFontMetrics(list->header()->font()).horizontalAdvance(QStringLiteral("07558661234"));
        // The 8 pixels are room around the text; a column exactly as wide as the text would not
        // pass.
        QVERIFY2(list->header()->sectionSize(wide) >= textWidth + 8,
                 qPrintable(QStringLiteral("%1 < %2 + 8").arg(list->header()->sectionSize(wide)).arg(textWidth)));
    }

    void crowdedPieMarksAreHidden()
    {
        // One big agent and many tiny ones: the tiny slices' marks would pile up.
        QList<StatsRow> rows = Agents(8);
        // Eight agents is the most that still get a pie. 8000 now has 360000 of 372600 seconds,
        // about 97 percent, and the smallest slice, 720 seconds, is about 0.2 percent.
        rows[0].length = 360000;
        StoreFixture f(rows);
        page->SetStore(f.store.get());
        page->Edit5->setText(QStringLiteral("2026-03-01"));
        page->Edit6->setText(QStringLiteral("2026-03-31"));
        Click(page->SpeedButton2);
        QCoreApplication::processEvents();
        const auto slices = page->Chart1PieSeries1->slices();
        // Slices follow the order by total, so the first is the big agent, whose mark has to stay.
        QVERIFY(slices[0]->isLabelVisible());
        int hidden = 0;
        for (const QPieSlice* s : slices)
            hidden += s->isLabelVisible() ? 0 : 1;
        // Hiding must be selective: at least one mark gives way, but not all of them.
        QVERIFY(hidden > 0);
        QVERIFY(hidden < slices.size());
    }
};

// Supplies a main that creates the application and runs the private slots as tests. The moc
// include below is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestStats)
#include "test_stats.moc"
