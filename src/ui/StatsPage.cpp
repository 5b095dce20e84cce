#include "ui/StatsPage.h"

#include "common/Error.h"
#include "stats/Statistics.h"
#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/StatsChartItems.h"
#include "ui/StatsPrint.h"
#include "ui/unithistory.h"
// The generated form code names its parameter after the form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_StatsPage.h"
#pragma GCC diagnostic pop

#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QFontMetricsF>
#include <QFrame>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPieSeries>
#include <QPieSlice>
#include <QPrinter>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStackedBarSeries>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kFooterMargin = 32;    // footer's distance from the chart's right edge
constexpr int kTitlePixels = 27;
constexpr int kSubtitlePixels = 15;
// The chart's least width on paper, in its own pixels (it spans the page's width).
constexpr double kPrintChartWidth = 1000;
constexpr int kFooterPixels = 16;
// With a few agents the bars use the lower part of the plot and the pie sits above
// them, so neither hides the other's data. One agent has no shares to show, and with
// many the slices and their marks become too small to read: the bars then have the
// whole plot to themselves.
constexpr double kBarShare = 0.45;
constexpr int kPieMaxSlices = 8;
constexpr double kPieSize = 0.34;
constexpr double kPieVertical = 0.27;
constexpr double kArmFactor = 0.12;

QColor ColorOf(const QString& text)
{
    stats::Rgb c;
    if (!stats::ParseColorText(text, c))
        return Qt::red; // bars are red unless a point brings its own colour
    return QColor(c.r, c.g, c.b);
}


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

// Values of the pie marks: up to nine significant digits.
QString MarkValue(double v)
{
    return QString::asprintf("%.9g", v);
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

    Chart = new QChart();
    Chart->setObjectName(QStringLiteral("Chart"));
    Chart->setBackgroundBrush(Qt::white);
    Chart->setBackgroundRoundness(0);
    Chart->setBackgroundPen(Qt::NoPen);
    Chart->legend()->hide();
    Chart->setTitleFont(StatsPixelFont(kTitlePixels));
    Chart->setTitleBrush(Qt::black);
    Chart->setAnimationOptions(QChart::NoAnimation);
    // The chart's own margins (set with its footer) are all the border it needs.
    Chart->layout()->setContentsMargins(0, 0, 0, 0);

    AxisX = new QBarCategoryAxis();
    AxisX->setObjectName(QStringLiteral("AxisX"));
    AxisX->setMinorGridLineVisible(false);
    AxisY = new QValueAxis();
    AxisY->setObjectName(QStringLiteral("AxisY"));
    AxisY->setTitleText(QStringLiteral("时长（单位：小时）"));
    AxisY->setMinorTickCount(0);
    AxisY->setTickType(QValueAxis::TicksDynamic);
    AxisY->setTickAnchor(0);
    AxisY->setTickInterval(0.5);
    AxisY->setLabelFormat(QStringLiteral("%.1f"));
    AxisY->setRange(0, 1);
    Chart->addAxis(AxisX, Qt::AlignBottom);
    Chart->addAxis(AxisY, Qt::AlignLeft);

    Chart1BarSeries1 = new QStackedBarSeries();
    Chart1BarSeries1->setObjectName(QStringLiteral("Chart1BarSeries1"));
    Chart1BarSeries1->setBarWidth(0.5);
    Chart->addSeries(Chart1BarSeries1);
    Chart1BarSeries1->attachAxis(AxisX);
    Chart1BarSeries1->attachAxis(AxisY);

    Chart1PieSeries1 = new QPieSeries();
    Chart1PieSeries1->setObjectName(QStringLiteral("Chart1PieSeries1"));
    Chart1PieSeries1->setPieSize(kPieSize);
    Chart1PieSeries1->setVerticalPosition(kPieVertical);
    Chart->addSeries(Chart1PieSeries1);

    depthItem_ = new BarDepthItem(Chart, Chart1BarSeries1);
    agentLabels_ = new AgentNumberLabels(Chart, Chart1BarSeries1);
    AxisX->setLabelsVisible(false);
    footerItem_ = new QGraphicsSimpleTextItem(Chart);
    footerItem_->setFont(StatsPixelFont(kFooterPixels));
    footerItem_->setBrush(Qt::black);
    footerItem_->setZValue(11);
    emptyItem_ = new QGraphicsSimpleTextItem(NoCallsText(), Chart);
    emptyItem_->setFont(StatsPixelFont(16));
    emptyItem_->setBrush(QColor(0x40, 0x40, 0x40));
    emptyItem_->setZValue(11);
    emptyItem_->hide();

    QChart* placeholder = Chart1->chart(); // the view's own empty chart, released to us
    Chart1->setChart(Chart);
    delete placeholder;
    Chart1->setRenderHint(QPainter::Antialiasing);
    Chart1->setBackgroundBrush(Qt::white);
    connect(Chart, &QChart::plotAreaChanged, this, [this] {
        depthItem_->Refresh();
        agentLabels_->update();
        PlaceOverlays();
        LayoutPie();
    });
}

StatsPage::~StatsPage() = default;

QFont StatsPage::AgentLabelFont() const
{
    return agentLabels_->Font();
}

bool StatsPage::AgentLabelsUpright() const
{
    return agentLabels_->Upright();
}

QString StatsPage::NoCallsText()
{
    return QStringLiteral("所选日期范围内没有符合条件的通话");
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
    const int footerRoom = int(QFontMetricsF(StatsPixelFont(kFooterPixels))
                                   .horizontalAdvance(QStringLiteral("Korvel电销系统  制作")))
                           + kFooterMargin + 120;
    const int minWidth = n == 0 ? stats::kEmptyChartWidth : std::max(stats::kMinChartWidth, footerRoom);
    Chart1->setGeometry(
        stats::ChartGeometry(n, Panel3->width(), Panel3->height(), ListView1->height(), Chart1->y(), minWidth));

    titleText_ = QStringLiteral("话务量统计：（") + start + QStringLiteral("～") + end + QStringLiteral("）");
    subtitleText_ = stats::SubtitleText(direction, SpinEdit1->value());
    totals_ = totals;
    footerText_ = QStringLiteral("\r\n").repeated(16) + QStringLiteral("Korvel电销系统  制作\r\n")
                  + Seams().Today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("    ");
    AxisY->setTitleText(QStringLiteral("时长（单位：小时）"));

    if (n == 0)
        ShowNoCalls();
    else
        FillChart();
    FitTitle();
    Chart1->show();
    PlaceOverlays();
    LayoutPie();
}

void StatsPage::FillChart()
{
    emptyItem_->hide();
    const int n = int(ListChartSource1.size());
    Chart1BarSeries1->clear();
    Chart1PieSeries1->clear();
    QStringList categories;
    double top = 0;
    for (int i = 0; i < n; ++i) {
        const ChartPoint& p = ListChartSource1[i];
        categories << p.Label;
        auto* set = new QBarSet(p.Label);
        const QColor c = ColorOf(p.Color);
        set->setColor(c);
        set->setBorderColor(c);
        set->setPen(Qt::NoPen);
        // One set per point, holding its value in its own category only: every bar
        // keeps its point's colour.
        for (int k = 0; k < n; ++k)
            set->append(k == i ? p.Y : 0.0);
        Chart1BarSeries1->append(set);
        top = std::max(top, p.Y);

        QPieSlice* slice = Chart1PieSeries1->append(p.Label + u' ' + MarkValue(p.Y), p.Y);
        slice->setColor(c);
        slice->setBorderColor(c);
        slice->setPen(Qt::NoPen);
        slice->setLabelColor(Qt::black);
        slice->setLabelFont(StatsPixelFont(10));
        slice->setLabelPosition(QPieSlice::LabelOutside);
        slice->setLabelArmLengthFactor(kArmFactor);
        slice->setLabelVisible(true);
    }
    AxisX->clear();
    AxisX->append(categories);
    // The agent numbers are drawn by their own item, below the plot.
    const double perBar = (Chart1->width() - 95.0) / std::max(n, 1);
    labelRoom_ = agentLabels_->Layout(categories, perBar);
    // With a pie the bars take the lower part of the plot and the pie the room above.
    const bool pie = n >= 2 && n <= kPieMaxSlices;
    const stats::AxisScale scale = stats::NiceAxis(pie ? top / kBarShare : top);
    AxisY->setTickInterval(scale.interval);
    AxisY->setRange(0, scale.max);
    AxisY->setLabelFormat(QStringLiteral("%.") + QString::number(scale.decimals) + QStringLiteral("f"));
    AxisX->setVisible(true);
    AxisY->setVisible(true);
    Chart1BarSeries1->setVisible(true);
    if (!pie)
        Chart1PieSeries1->clear();
    Chart1PieSeries1->setVisible(pie);
    depthItem_->Refresh();
}

void StatsPage::ShowNoCalls()
{
    labelRoom_ = agentLabels_->Layout({}, 1);
    Chart1BarSeries1->clear();
    Chart1PieSeries1->clear();
    AxisX->clear();
    AxisX->setVisible(false);
    AxisY->setVisible(false);
    emptyItem_->show();
    depthItem_->Refresh();
}

void StatsPage::FitTitle()
{
    // The title (the range) and under it, smaller, which calls were counted. A title
    // wider than the chart breaks after its colon, and both lines shrink when they still
    // do not fit, instead of being cut short.
    const double room = Chart1->width() - 40;
    QFont font = StatsPixelFont(kTitlePixels);
    QFont small = StatsPixelFont(kSubtitlePixels);
    QStringList lines{titleText_};
    const auto widest = [&] {
        double w = QFontMetricsF(small).horizontalAdvance(subtitleText_);
        for (const QString& l : lines)
            w = std::max(w, QFontMetricsF(font).horizontalAdvance(l));
        return w;
    };
    if (QFontMetricsF(font).horizontalAdvance(titleText_) > room) {
        const qsizetype colon = titleText_.indexOf(QStringLiteral("：（"));
        if (colon > 0)
            lines = QStringList{titleText_.left(colon + 1), titleText_.mid(colon + 1)};
    }
    while (font.pixelSize() > 9 && widest() > room) {
        font.setPixelSize(font.pixelSize() - 1);
        small.setPixelSize(std::max(8, std::min(small.pixelSize(), font.pixelSize() - 4)));
    }
    Chart->setTitleFont(font);
    QStringList escaped;
    for (const QString& l : lines)
        escaped << l.toHtmlEscaped();
    QString html = QStringLiteral("<p align=\"center\">") + escaped.join(QStringLiteral("<br>"));
    if (!subtitleText_.isEmpty())
        html += QStringLiteral("<br><span style=\"font-size:%1px\">").arg(small.pixelSize()) + subtitleText_.toHtmlEscaped()
                + QStringLiteral("</span>");
    Chart->setTitle(html + QStringLiteral("</p>"));
}

void StatsPage::PlaceOverlays()
{
    // The footer's lines (its leading blank lines only push it down) stand right-aligned
    // at the bottom of the chart; the chart keeps room for them below the axis labels.
    QStringList lines = footerText_.split(QStringLiteral("\r\n"));
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    footerItem_->setText(lines.join(u'\n'));
    const QRectF fr = footerItem_->boundingRect();
    const QMarginsF wantedMargins(8, 20, 8 + kBarDepth, fr.height() + 8 + labelRoom_);
    if (Chart->margins() != wantedMargins.toMargins())
        Chart->setMargins(wantedMargins.toMargins());
    const QSizeF size = Chart->size();
    footerItem_->setPos(size.width() - kFooterMargin - fr.width(), size.height() - fr.height() - 4);
    if (footerItem_->pos().x() < 4)
        footerItem_->setX(4);
    const QRectF er = emptyItem_->boundingRect();
    emptyItem_->setPos((size.width() - er.width()) / 2, (size.height() - er.height()) / 2);
}

void StatsPage::LayoutPie()
{
    // The pie stands above the bars in the middle of the plot, as large as its marks
    // allow. A mark that would overlap a mark already placed, or stick out of the plot
    // (where it would be cut), is hidden. Marks stand at the end of their arm, text to
    // the right on the right half and to the left on the left half.
    const auto slices = Chart1PieSeries1->slices();
    if (slices.isEmpty())
        return;
    const QRectF plot = Chart->plotArea();
    if (plot.width() < 4 || plot.height() < 4)
        return;
    double markWidth = 0, markHeight = 0;
    for (const QPieSlice* s : slices) {
        const QFontMetricsF fm(s->labelFont());
        markWidth = std::max(markWidth, fm.horizontalAdvance(s->label()));
        markHeight = std::max(markHeight, fm.height());
    }
    const double centreX = plot.center().x();
    const double centreY = plot.top() + plot.height() * kPieVertical;
    const double byHeight = (plot.height() * kPieVertical - markHeight - 6) / (1 + kArmFactor);
    const double byWidth = (plot.width() / 2 - markWidth - 8) / (1 + 2 * kArmFactor);
    const double roomy = std::max(12.0, std::min(plot.height() * kPieVertical - 4, plot.width() / 2 - 4));
    // Without room for marks beside it the pie still takes the room it has.
    const double radius = std::clamp(std::min(byHeight, byWidth) < 12 ? roomy * 0.8 : std::min(byHeight, byWidth),
                                      8.0, roomy);
    Chart1PieSeries1->setPieSize(std::min(1.0, 2 * radius / std::min(plot.width(), plot.height())));
    Chart1PieSeries1->setHorizontalPosition(0.5);

    QList<QRectF> placed;
    for (QPieSlice* s : slices) {
        const double mid = qDegreesToRadians(s->startAngle() + s->angleSpan() / 2);
        const double reach = radius * (1 + kArmFactor);
        const QPointF end(centreX + reach * std::sin(mid), centreY - reach * std::cos(mid));
        const QFontMetricsF fm(s->labelFont());
        const double w = fm.horizontalAdvance(s->label()) + 4, h = fm.height() + 2;
        const double lead = radius * kArmFactor + 2; // the arm's horizontal end
        const QRectF r = end.x() >= centreX ? QRectF(end.x() + lead, end.y() - h / 2, w, h)
                                            : QRectF(end.x() - lead - w, end.y() - h / 2, w, h);
        const bool clash = s->value() <= 0 || !plot.contains(r)
                           || std::any_of(placed.cbegin(), placed.cend(),
                                          [&](const QRectF& p) { return p.intersects(r); });
        s->setLabelVisible(!clash);
        if (!clash)
            placed.append(r);
    }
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
        PlaceOverlays();
        LayoutPie();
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
