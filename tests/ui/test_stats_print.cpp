// Printing the statistics chart: printed to a PDF file, the page turned into a picture
// by pdftoppm, and the picture measured.

#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/unitstats.h"

#include <QChart>
#include <QChartView>
#include <QLineEdit>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

class PrintSeams : public UiSeams {
public:
    bool accept = true;
    QString pdf;
    QSizeF pagePoints{4760, 6800}; // at 72 dpi one point is one printer pixel
    int dialogs = 0;
    QStringList errors;
    QDate today() override { return QDate(2026, 3, 18); }
    bool printDialog(QPrinter& printer, QWidget*) override
    {
        ++dialogs;
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        printer.setResolution(72);
        printer.setPageSize(QPageSize(pagePoints, QPageSize::Point, QString(), QPageSize::ExactMatch));
        printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
        return accept;
    }
    QMessageBox::StandardButton messageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        errors.append(text);
        return QMessageBox::Ok;
    }
};

// The PDF's only page as a picture at dpi dots per inch; null when pdftoppm fails.
QImage Rasterize(const QString& pdf, int dpi)
{
    const QString prefix = pdf + QStringLiteral("-page");
    QProcess p;
    p.start(QStringLiteral("pdftoppm"), {QStringLiteral("-singlefile"), QStringLiteral("-r"), QString::number(dpi),
                                         QStringLiteral("-png"), pdf, prefix});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return {};
    return QImage(prefix + QStringLiteral(".png"));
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
bool Dark(const QColor& c)
{
    return c.red() < 90 && c.green() < 90 && c.blue() < 90;
}

bool Near(const QRect& a, const QRect& b, int tolerance)
{
    return std::abs(a.left() - b.left()) <= tolerance && std::abs(a.top() - b.top()) <= tolerance
           && std::abs(a.right() - b.right()) <= tolerance && std::abs(a.bottom() - b.bottom()) <= tolerance;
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
    std::unique_ptr<TStatsPage> page;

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
        page = std::make_unique<TStatsPage>();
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

    void enlargedByAWholeFactorAndCentred()
    {
        // The chart's first size on the page of the example: factor 13 at 40, 1164.
        page->Chart1->resize(360, 344);
        // A tinted background makes the printed picture's edges measurable.
        page->Chart->setBackgroundBrush(QColor(255, 220, 150));
        QTest::mouseClick(page->SpeedButton3, Qt::LeftButton);
        QCOMPARE(seams.dialogs, 1);
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QCOMPARE(PageCount(seams.pdf), 1);

        const QImage img = Rasterize(seams.pdf, 9); // 1/8 of a printer pixel
        QVERIFY(!img.isNull());
        QCOMPARE(img.size(), QSize(595, 850));
        const QRect expected(5, 146, 585, 559); // 40,1164 4680x4472 divided by 8
        const QRect printed = Bounds(img, NotWhite);
        QVERIFY2(Near(printed, expected, 2), qPrintable(Text(printed)));

        // The whole chart, not only its plot: the title near the top of the picture and
        // the footer near its bottom right are printed too.
        const QRect dark = Bounds(img, Dark);
        QVERIFY2(dark.top() < expected.top() + expected.height() / 8, qPrintable(Text(dark)));
        QVERIFY2(dark.bottom() > expected.bottom() - expected.height() / 10, qPrintable(Text(dark)));
        const QImage footer = img.copy(QRect(expected.center().x(), expected.bottom() - expected.height() / 10,
                                             expected.width() / 2, expected.height() / 10));
        QVERIFY(!Bounds(footer, Dark).isNull());
        // Printing changes nothing on screen.
        QCOMPARE(page->Chart1->size(), QSize(360, 344));
    }

    void wideChartIsLimitedByThePageWidth()
    {
        page->Chart1->resize(1000, 400); // 4760 / 1000 = 4 < 6800 / 400 = 17
        page->Chart->setBackgroundBrush(QColor(255, 220, 150));
        page->SpeedButton3Click();
        const QImage img = Rasterize(seams.pdf, 9);
        QVERIFY(!img.isNull());
        const QRect printed = Bounds(img, NotWhite);
        QVERIFY2(Near(printed, QRect(47, 325, 500, 200), 2), qPrintable(Text(printed))); // 380,2600 4000x1600
    }

    void chartLargerThanThePageIsScaledToFit()
    {
        seams.pagePoints = QSizeF(300, 300);
        page->Chart1->resize(360, 344);
        page->Chart->setBackgroundBrush(QColor(255, 220, 150));
        page->SpeedButton3Click();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        const QImage img = Rasterize(seams.pdf, 72);
        QVERIFY(!img.isNull());
        QCOMPARE(img.size(), QSize(300, 300));
        const QRect printed = Bounds(img, NotWhite);
        // 360x344 kept in proportion within 300x300: 300x286, centred.
        QVERIFY2(Near(printed, QRect(0, 7, 300, 286), 2), qPrintable(Text(printed)));
        QVERIFY(!Bounds(img, Dark).isNull());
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
