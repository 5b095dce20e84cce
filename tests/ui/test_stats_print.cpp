// Printing the statistics: printed to a PDF file on A4, the pages' text read back with
// pdftotext, the first page turned into a picture by pdftoppm and measured.

#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/StatsPage.h"

#include <QChart>
#include <QChartView>
#include <QLineEdit>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <numeric>

namespace {

class PrintSeams : public UiSeams {
public:
    bool accept = true;
    QString pdf;
    QSizeF pagePoints{4760, 6800}; // at 72 dpi one point is one printer pixel
    bool a4 = false;               // keep the page the program sets up (A4)
    int dialogs = 0;
    QStringList errors;
    QDate Today() override { return QDate(2026, 3, 18); }
    bool PrintDialog(QPrinter& printer, QWidget*) override
    {
        ++dialogs;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        if (!a4) {
            printer.setResolution(72);
            printer.setPageSize(QPageSize(pagePoints, QPageSize::Point, QString(), QPageSize::ExactMatch));
            printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
        }
        return accept;
    }
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        errors.append(text);
        return QMessageBox::Ok;
    }
};

// The PDF's first page as a picture at dpi dots per inch; null when pdftoppm fails.
QImage Rasterize(const QString& pdf, int dpi)
{
    const QString prefix = pdf + QStringLiteral("-page");
    QProcess p;
    p.start(QStringLiteral("pdftoppm"), {QStringLiteral("-singlefile"), QStringLiteral("-f"), QStringLiteral("1"), QStringLiteral("-r"), QString::number(dpi),
                                         QStringLiteral("-png"), pdf, prefix});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {};
    return QImage(prefix + QStringLiteral(".png"));
}

// The text of one page as pdftotext reads it, in reading order.
QString PageText(const QString& pdf, int page)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-f"), QString::number(page),
                                          QStringLiteral("-l"), QString::number(page), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("pdftotext failed");
    // The CJK font draws some characters with the glyph of a radical or of a look-alike
    // (入 as ⼊, 长 as ⻓, ～ as 〜), and the PDF's text map names the first character of
    // the glyph: read them back as the characters they stand for.
    QString text;
    for (const QChar c : QString::fromUtf8(p.readAllStandardOutput())) {
        if (c.unicode() >= 0x2F00 && c.unicode() <= 0x2FDF)
            text += QString(c).normalized(QString::NormalizationForm_KC); // Kangxi radicals
        else if (c.unicode() == 0x2ED3)
            text += QChar(0x957F); // 长
        else if (c.unicode() == 0x2EDA)
            text += QChar(0x9875); // 页
        else if (c.unicode() == 0x301C)
            text += QChar(0xFF5E); // ～
        else
            text += c;
    }
    return text;
}

int PageCount(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdfinfo"), {pdf});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(QString::fromLatin1(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Bounds of the pixels that pass the test.
template <class Pred>
QRect Bounds(const QImage& img, Pred pred)
{
    int l = img.width(), t = img.height(), r = -1, b = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (pred(img.pixelColor(x, y))) {
                l = std::min(l, x);
                t = std::min(t, y);
                r = std::max(r, x);
                b = std::max(b, y);
            }
    return r < 0 ? QRect() : QRect(QPoint(l, t), QPoint(r, b));
}

bool NotWhite(const QColor& c)
{
    return c.red() < 235 || c.green() < 235 || c.blue() < 235;
}
QString Text(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height());
}

} // namespace

class TestStatsPrint : public QObject {
    Q_OBJECT
private:
    PrintSeams seams;
    QTemporaryDir dir;
    std::unique_ptr<RecordStore> store;
    std::unique_ptr<StatsPage> page;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        RecordStore::Options o;
        o.databasePath = dir.filePath(QStringLiteral("records.db"));
        store = std::make_unique<RecordStore>(o);
        store->OpenStore();
        for (int a = 0; a < 3; ++a) {
            TCall c;
            c.Direction = QStringLiteral("O");
            c.Date = QStringLiteral("2026-03-10");
            c.Time = QStringLiteral("10:00:00");
            c.Caller = c.MyNumber = QString::number(801 + a);
            c.Called = QStringLiteral("13800000000");
            c.Path = QStringLiteral("/none.wav");
            c.Length = 3600 * (a + 1);
            store->InsertCall(c);
        }
    }
    void init()
    {
        seams = PrintSeams();
        seams.pdf = dir.filePath(QStringLiteral("%1.pdf").arg(QTest::currentTestFunction()));
        QFile::remove(seams.pdf);
        SetSeams(&seams);
        page = std::make_unique<StatsPage>();
        page->SetStore(store.get());
        page->resize(1240, 640);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        page->Label10Click(page->Label10);
        page->SpeedButton2Click();
    }
    void cleanup()
    {
        page.reset();
        SetSeams(nullptr);
    }

    // On A4 the chart spans the printable width; the table of agents (agent, calls,
    // hours) stands beneath it in the chart's order and goes on over as many pages as
    // it needs, each page numbered; the text is read back with pdftotext.
    void printoutOnA4_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<int>("pages");
        QTest::newRow("3 agents") << 3 << 1;
        QTest::newRow("100 agents") << 100 << 3;
    }
    void printoutOnA4()
    {
        QFETCH(int, agents);
        QFETCH(int, pages);
        seams.a4 = true;
        QTemporaryDir data;
        RecordStore::Options o;
        o.databasePath = data.filePath(QStringLiteral("records.db"));
        RecordStore many(o);
        many.OpenStore();
        std::vector<TCall> calls;
        for (int a = 0; a < agents; ++a) {
            for (int k = 0; k <= a % 3; ++k) {
                TCall c;
                c.Direction = QStringLiteral("O");
                c.Date = k == 0 ? QStringLiteral("2024-03-19") : QStringLiteral("2026-03-18");
                c.Time = QStringLiteral("10:00:00");
                c.Caller = c.MyNumber = QString::number(801 + a);
                c.Called = QStringLiteral("13800000000");
                c.Path = QStringLiteral("/none.wav");
                c.Length = 360 * (a + 1);
                calls.push_back(c);
            }
        }
        many.InsertCalls(calls);
        page->SetStore(&many);
        page->resize(1280, 640);
        page->Edit5->setText(QStringLiteral("2024-03-19"));
        page->Edit6->setText(QStringLiteral("2026-03-18"));
        page->SpeedButton2Click();
        QCoreApplication::processEvents();
        QTest::mouseClick(page->SpeedButton3, Qt::LeftButton);
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QCOMPARE(PageCount(seams.pdf), pages);

        // Every page: the range (the first in the chart's title), its number.
        QStringList tableLines;
        for (int p = 1; p <= pages; ++p) {
            const QString text = PageText(seams.pdf, p);
            QVERIFY2(text.contains(QStringLiteral("2024-03-19～2026-03-18")), qPrintable(text.left(400)));
            QVERIFY2(text.contains(QStringLiteral("第 %1 页，共 %2 页").arg(p).arg(pages)), qPrintable(text.right(400)));
            QVERIFY(text.contains(QStringLiteral("Korvel电销系统")));
            QVERIFY(text.contains(QStringLiteral("坐席")) && text.contains(QStringLiteral("通话数"))
                    && text.contains(QStringLiteral("时长（小时）")));
            if (p == 1)
                QVERIFY2(text.contains(QStringLiteral("呼出通话，不限通话时长")), qPrintable(text.left(400)));
            else
                QVERIFY(text.contains(QStringLiteral("（续）")));
            for (const QString& line : text.split(u'\n')) {
                const QStringList cells = line.simplified().split(u' ');
                if (cells.size() == 3 && cells[0].toInt() > 800 && cells[1].toInt() > 0 && !cells[1].contains(u'.') && cells[2].contains(u'.'))
                    tableLines << cells.join(u' ');
            }
            QVERIFY(p < pages || text.contains(QStringLiteral("合计（%1 名坐席）").arg(agents)));
        }
        // Agents by total, the largest first, each with its calls and hours.
        QList<int> order(agents);
        std::iota(order.begin(), order.end(), 0);
        const auto total = [](int a) { return (a % 3 + 1) * 360 * (a + 1); };
        std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return total(x) > total(y); });
        QStringList expected;
        for (int a : order)
            expected << QStringLiteral("%1 %2 %3").arg(801 + a).arg(a % 3 + 1).arg(QString::asprintf("%.2f", total(a) / 3600.0));
        QCOMPARE(tableLines, expected);

        // The chart spans the printable width of the first page (15 mm margins).
        const QImage img = Rasterize(seams.pdf, 24);
        QVERIFY(!img.isNull());
        const QRect printed = Bounds(img.copy(0, 0, img.width(), img.height() / 2), NotWhite);
        const double mm = 24 / 25.4;
        QVERIFY2(printed.left() <= int(16 * mm) && printed.right() >= img.width() - int(16 * mm) - 1,
                 qPrintable(Text(printed)));
        QCOMPARE(page->Chart1->size().width() > 0, true);
    }

    // Printing changes nothing on screen.
    void printingLeavesTheScreenAlone()
    {
        seams.a4 = true;
        const QSize before = page->Chart1->size();
        const QString title = page->Chart->title();
        page->SpeedButton3Click();
        QVERIFY(QFileInfo::exists(seams.pdf));
        QCOMPARE(page->Chart1->size(), before);
        QCOMPARE(page->Chart->title(), title);
    }

    void cancelPrintsNothing()
    {
        seams.accept = false;
        QTest::mouseClick(page->SpeedButton3, Qt::LeftButton);
        QCOMPARE(seams.dialogs, 1);
        QVERIFY(!QFileInfo::exists(seams.pdf));
        QVERIFY(seams.errors.isEmpty());
    }

    void printerErrorIsReported()
    {
        seams.pdf = dir.filePath(QStringLiteral("no/such/folder/out.pdf"));
        QTest::mouseClick(page->SpeedButton3, Qt::LeftButton);
        QCOMPARE(seams.errors.size(), 1);
        QVERIFY(!QFileInfo::exists(seams.pdf));
    }
};

QTEST_MAIN(TestStatsPrint)
#include "test_stats_print.moc"
