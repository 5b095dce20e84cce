// Renders the statistics tab on a month of calls for a dozen agents, and its printout,
// for a person to look at:  stats_look <output folder>
// writes stats-tab.png and stats-print.pdf (turn the PDF into a picture with pdftoppm).

#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/StatsPage.h"

#include <QApplication>
#include <QChartView>
#include <QDir>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QToolButton>

namespace {
class LookSeams : public UiSeams {
public:
    QString pdf;
    QDate Today() override { return QDate(2026, 3, 31); }
    bool PrintDialog(QPrinter& printer, QWidget*) override
    {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(pdf);
        printer.setPageSize(QPageSize(QPageSize::A4));
        printer.setPageOrientation(QPageLayout::Portrait);
        return true;
    }
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        QTextStream(stderr) << text << '\n';
        return QMessageBox::Ok;
    }
};
} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const int agents = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 12;
    // With a third argument "years", the calls spread over two years and the range is
    // those two years, incoming calls of at least 30 seconds.
    const bool years = argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("years");
    LookSeams seams;
    seams.pdf = QDir(out).filePath(QStringLiteral("stats-print.pdf"));
    SetSeams(&seams);

    QTemporaryDir dir;
    RecordStore::Options o;
    o.databasePath = dir.filePath(QStringLiteral("records.db"));
    RecordStore store(o);
    store.OpenStore();
    QRandomGenerator rng(7);
    std::vector<TCall> calls;
    for (int day = 1; day <= 31; ++day) {
        for (int a = 0; a < agents; ++a) {
            const int perDay = int(rng.bounded(5, 25)) * (a % 4 == 3 ? 1 : 3);
            for (int k = 0; k < perDay; ++k) {
                TCall c;
                c.Direction = rng.bounded(3) == 0 ? QStringLiteral("I") : QStringLiteral("O");
                c.Date = (years ? QDate(2024, 4, 1).addDays(day * 23) : QDate(2026, 3, day))
                             .toString(QStringLiteral("yyyy-MM-dd"));
                c.Time = QStringLiteral("09:00:00");
                c.Caller = QString::number(801 + a);
                c.Called = QStringLiteral("13800000000");
                c.Path = QStringLiteral("/none.wav");
                c.Length = int(rng.bounded(20, 400));
                c.MyNumber = QString::number(801 + a);
                calls.push_back(c);
            }
        }
    }

    store.InsertCalls(calls);
    StatsPage page;
    page.SetStore(&store);
    page.resize(1280, 640); // the tab of a 1280 x 720 window
    page.show();
    QCoreApplication::processEvents();
    page.Label10Click(page.Label10);
    if (years) {
        page.Edit5->setText(QStringLiteral("2024-04-01"));
        page.Edit6->setText(QStringLiteral("2026-03-31"));
        page.RadioButton1->setChecked(true);
        page.SpinEdit1->setValue(30);
    }
    page.SpeedButton2Click();
    QCoreApplication::processEvents();
    page.grab().save(QDir(out).filePath(QStringLiteral("stats-tab.png")));
    page.SpeedButton3Click();
    SetSeams(nullptr);
    return 0;
}
