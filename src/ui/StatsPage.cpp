#include "ui/StatsPage.h"

#include "common/Error.h"
#include "stats/Statistics.h"
#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/StatsPrint.h"
#include "ui/unithistory.h"
// The generated form code names its parameter after the form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_StatsPage.h"
#pragma GCC diagnostic pop

#include <QChart>
#include <QChartView>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsLayout>
#include <QHeaderView>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QValueAxis>
#include <algorithm>

namespace {

// The chart's least width on paper, in its own pixels (it spans the page's width).
constexpr double kPrintChartWidth = 1000;

// A printer: the sheet going in at the top, the body, the printed sheet coming out.
// Drawn here so that it looks the same on every machine, with or without an icon theme.
QIcon PrinterIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(size / 32.0, size / 32.0);
        const QPen outline(QColor(0x30, 0x30, 0x30), 1.6);
        p.setPen(outline);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(9, 3, 14, 10)); // sheet going in
        p.setBrush(QColor(0x70, 0x78, 0x80));
        p.drawRoundedRect(QRectF(3, 11, 26, 12), 2.5, 2.5); // body
        p.setBrush(QColor(0x40, 0xC0, 0x40));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(25, 15), 1.4, 1.4); // power light
        p.setPen(outline);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(8, 19, 16, 10)); // printed sheet
        p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.2));
        p.drawLine(QPointF(11, 23), QPointF(21, 23));
        p.drawLine(QPointF(11, 26), QPointF(18, 26));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

StatsPage::StatsPage(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::StatsPage>())
{
    // The controls and their places come from the form file; the chart's contents, the
    // pictures and the link look of the date shortcuts are set here.
    ui_->setupUi(this);
    Panel2 = ui_->Panel2;
    RadioButton1 = ui_->RadioButton1;
    RadioButton2 = ui_->RadioButton2;
    RadioButton3 = ui_->RadioButton3;
    Label5 = ui_->Label5;
    Edit5 = ui_->Edit5;
    Label6 = ui_->Label6;
    Edit6 = ui_->Edit6;
    Label8 = ui_->Label8;
    Label9 = ui_->Label9;
    Label10 = ui_->Label10;
    Label11 = ui_->Label11;
    Label7 = ui_->Label7;
    SpinEdit1 = ui_->SpinEdit1;
    SpeedButton2 = ui_->SpeedButton2;
    SpeedButton3 = ui_->SpeedButton3;
    Panel3 = ui_->Panel3;
    ListView1 = ui_->ListView1;
    Chart1 = ui_->Chart1;

    for (QLabel* l : {Label8, Label9, Label10, Label11}) {
        // Drawn as links: blue underlined text and a hand-shaped pointer.
        QFont f = l->font();
        f.setUnderline(true);
        l->setFont(f);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, Qt::blue);
        l->setPalette(p);
        l->setCursor(Qt::PointingHandCursor);
        // Tall enough for the underline below the glyphs.
        l->resize(l->width(), std::max(l->height(), l->sizeHint().height()));
        l->installEventFilter(this);
    }
    SpeedButton2->setIcon(QIcon::fromTheme(QStringLiteral("view-statistics"),
                                           style()->standardIcon(QStyle::SP_FileDialogContentsView)));
    SpeedButton3->setIcon(PrinterIcon());
    connect(SpeedButton2, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton2Click(); }); });
    connect(SpeedButton3, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton3Click(); }); });

    QPalette white = Panel3->palette();
    white.setColor(QPalette::Window, Qt::white);
    Panel3->setPalette(white);
    Panel3->installEventFilter(this);
    // The list starts without columns; each run sets its own.
    ListView1->setColumnCount(0);
    ListView1->header()->setSectionsMovable(false);

    chart_ = std::make_unique<StatsChart>(Chart1);
    Chart = chart_->Chart();
    Chart1BarSeries1 = chart_->Bars();
    Chart1PieSeries1 = chart_->Pie();
    AxisX = chart_->AxisX();
    AxisY = chart_->AxisY();
}

StatsPage::~StatsPage() = default;

QFont StatsPage::AgentLabelFont() const
{
    return chart_->AgentLabelFont();
}

bool StatsPage::AgentLabelsUpright() const
{
    return chart_->AgentLabelsUpright();
}

QString StatsPage::NoCallsText()
{
    return StatsChart::NoCallsText();
}

bool StatsPage::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Panel3 && event->type() == QEvent::Resize) {
        // The list is aligned to the top of its panel: it follows the panel's width.
        ListView1->setGeometry(1, 1, std::max(0, Panel3->width() - 2), ListView1->height());
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* label = qobject_cast<QLabel*>(watched);
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (label && mouse->button() == Qt::LeftButton && label->rect().contains(mouse->position().toPoint())) {
            Guarded([&] { Label10Click(label); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StatsPage::Label10Click(QLabel* sender)
{
    stats::Shortcut which;
    if (sender == Label8)
        which = stats::Shortcut::ThisWeek;
    else if (sender == Label9)
        which = stats::Shortcut::LastWeek;
    else if (sender == Label10)
        which = stats::Shortcut::ThisMonth;
    else if (sender == Label11)
        which = stats::Shortcut::LastMonth;
    else
        return;
    const QDate today = Seams().Today();
    Edit6->setText(stats::DateText(today));
    Edit5->setText(stats::DateText(stats::ShortcutStart(which, today)));
}

RecordStore& StatsPage::Store() const
{
    if (store_)
        return *store_;
    if (!FormHistory)
        throw KorvelError(QStringLiteral("The call record store is not open"));
    return FormHistory->Store;
}

void StatsPage::SpeedButton2Click()
{
    QString direction;
    if (RadioButton1->isChecked())
        direction = QStringLiteral("I");
    else if (RadioButton2->isChecked())
        direction = QStringLiteral("O");
    const QString start = Edit5->text();
    const QString end = Edit6->text();
    QList<AgentTotal> totals = Store().QueryAgentTotals(direction, start, SpinEdit1->value(), end);
    // The largest total first, so the chart and the list read the same every run.
    stats::OrderByTotal(totals);

    ListView1->clear();
    ListView1->setColumnCount(1);
    ListView1->setHeaderLabels({QString()});
    ListView1->header()->resizeSection(0, 50);
    QStringList row{QStringLiteral("时长")};
    ListChartSource1.clear();
    // Columns are 64 pixels, wider where the agent number or the total would be cut
    // (an 11-digit landline number does not fit 64 pixels).
    const QFontMetrics headerMetrics(ListView1->header()->font());
    const QFontMetrics cellMetrics(ListView1->font());
    const int padding = 2 * ListView1->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, ListView1) + 8;
    int n = 0;
    for (const AgentTotal& total : totals) {
        const QString& agent = total.agent;
        const int64_t seconds = total.seconds;
        ++n;
        const QString hours = stats::HoursText(seconds);
        ListView1->setColumnCount(n + 1);
        ListView1->headerItem()->setText(n, agent);
        ListView1->headerItem()->setToolTip(n, agent);
        ListView1->headerItem()->setTextAlignment(n, Qt::AlignRight | Qt::AlignVCenter);
        const int needed = std::max(headerMetrics.horizontalAdvance(agent), cellMetrics.horizontalAdvance(hours)) + padding;
        ListView1->header()->resizeSection(n, std::max(stats::kColumnWidth, needed));
        row << hours;
        ListChartSource1.append({double(n), hours.toDouble(), stats::ChartColorText(n), agent});
    }
    auto* item = new QTreeWidgetItem(row);
    for (int c = 1; c < row.size(); ++c)
        item->setTextAlignment(c, Qt::AlignRight | Qt::AlignVCenter);
    ListView1->addTopLevelItem(item);

    // No calls: a chart wide enough to say so, instead of one nobody can see.
    // However few agents, the chart is wide enough for its footer beside the value axis.
    const int minWidth = n == 0 ? stats::kEmptyChartWidth : std::max(stats::kMinChartWidth, StatsChart::FooterRoom());
    Chart1->setGeometry(
        stats::ChartGeometry(n, Panel3->width(), Panel3->height(), ListView1->height(), Chart1->y(), minWidth));

    titleText_ = QStringLiteral("话务量统计：（") + start + QStringLiteral("～") + end + QStringLiteral("）");
    subtitleText_ = stats::SubtitleText(direction, SpinEdit1->value());
    totals_ = totals;
    chart_->SetFooter(QStringLiteral("\r\n").repeated(16) + QStringLiteral("Korvel电销系统  制作\r\n")
                      + Seams().Today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("    "));
    AxisY->setTitleText(QStringLiteral("时长（单位：小时）"));

    if (n == 0)
        chart_->ShowNoCalls();
    else
        chart_->Fill(ListChartSource1);
    chart_->FitTitle(titleText_, subtitleText_);
    Chart1->show();
    chart_->Arrange();
}

void StatsPage::SpeedButton3Click()
{
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageOrientation(QPageLayout::Portrait);
    printer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    if (!Seams().PrintDialog(printer, this))
        return;
    // A chart resized since it was last drawn lays itself out before it is printed.
    if (QGraphicsLayout* layout = Chart->layout())
        layout->activate();
    StatsPrintout content;
    content.title = titleText_;
    content.subtitle = subtitleText_;
    content.maker = QStringLiteral("Korvel电销系统  制作    ") + Seams().Today().toString(QStringLiteral("yyyy-MM-dd"));
    content.rows = totals_;
    // On paper the chart spans the page: a chart narrowed to a few agents' bars is laid
    // out wider for the print, and back before the screen is drawn again.
    const QSizeF onScreen = Chart->size();
    const auto relayout = [this] {
        if (QGraphicsLayout* layout = Chart->layout())
            layout->activate();
        chart_->Arrange();
    };
    const auto back = qScopeGuard([&] {
        Chart->resize(onScreen);
        relayout();
    });
    if (onScreen.width() < kPrintChartWidth) {
        Chart->resize(QSizeF(kPrintChartWidth, onScreen.height()));
        relayout();
    }
    PrintStatistics(printer, *Chart, content);
}
