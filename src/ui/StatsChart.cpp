#include "ui/StatsChart.h"

#include "stats/Statistics.h"
#include "ui/StatsChartItems.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QFontMetricsF>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QPainter>
#include <QPieSeries>
#include <QPieSlice>
#include <QStackedBarSeries>
#include <QValueAxis>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kFooterMargin = 32;    // footer's distance from the chart's right edge
constexpr int kTitlePixels = 27;
constexpr int kSubtitlePixels = 15;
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

// Values of the pie marks: up to nine significant digits.
QString MarkValue(double v)
{
    return QString::asprintf("%.9g", v);
}

} // namespace

StatsChart::StatsChart(QChartView* view) : view_(view)
{
    chart_ = new QChart();
    chart_->setObjectName(QStringLiteral("Chart"));
    chart_->setBackgroundBrush(Qt::white);
    chart_->setBackgroundRoundness(0);
    chart_->setBackgroundPen(Qt::NoPen);
    chart_->legend()->hide();
    chart_->setTitleFont(StatsPixelFont(kTitlePixels));
    chart_->setTitleBrush(Qt::black);
    chart_->setAnimationOptions(QChart::NoAnimation);
    // The chart's own margins (set with its footer) are all the border it needs.
    chart_->layout()->setContentsMargins(0, 0, 0, 0);

    axisX_ = new QBarCategoryAxis();
    axisX_->setObjectName(QStringLiteral("AxisX"));
    axisX_->setMinorGridLineVisible(false);
    axisY_ = new QValueAxis();
    axisY_->setObjectName(QStringLiteral("AxisY"));
    axisY_->setTitleText(QStringLiteral("时长（单位：小时）"));
    axisY_->setMinorTickCount(0);
    axisY_->setTickType(QValueAxis::TicksDynamic);
    axisY_->setTickAnchor(0);
    axisY_->setTickInterval(0.5);
    axisY_->setLabelFormat(QStringLiteral("%.1f"));
    axisY_->setRange(0, 1);
    chart_->addAxis(axisX_, Qt::AlignBottom);
    chart_->addAxis(axisY_, Qt::AlignLeft);

    bars_ = new QStackedBarSeries();
    bars_->setObjectName(QStringLiteral("Chart1BarSeries1"));
    bars_->setBarWidth(0.5);
    chart_->addSeries(bars_);
    bars_->attachAxis(axisX_);
    bars_->attachAxis(axisY_);

    pie_ = new QPieSeries();
    pie_->setObjectName(QStringLiteral("Chart1PieSeries1"));
    pie_->setPieSize(kPieSize);
    pie_->setVerticalPosition(kPieVertical);
    chart_->addSeries(pie_);

    depthItem_ = new BarDepthItem(chart_, bars_);
    agentLabels_ = new AgentNumberLabels(chart_, bars_);
    axisX_->setLabelsVisible(false);
    footerItem_ = new QGraphicsSimpleTextItem(chart_);
    footerItem_->setFont(StatsPixelFont(kFooterPixels));
    footerItem_->setBrush(Qt::black);
    footerItem_->setZValue(11);
    emptyItem_ = new QGraphicsSimpleTextItem(NoCallsText(), chart_);
    emptyItem_->setFont(StatsPixelFont(16));
    emptyItem_->setBrush(QColor(0x40, 0x40, 0x40));
    emptyItem_->setZValue(11);
    emptyItem_->hide();

    QChart* placeholder = view_->chart(); // the view's own empty chart, released to us
    view_->setChart(chart_);
    delete placeholder;
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setBackgroundBrush(Qt::white);
    connect(chart_, &QChart::plotAreaChanged, this, [this] {
        depthItem_->Refresh();
        agentLabels_->update();
        Arrange();
    });
}

StatsChart::~StatsChart() = default;

QFont StatsChart::AgentLabelFont() const
{
    return agentLabels_->Font();
}

bool StatsChart::AgentLabelsUpright() const
{
    return agentLabels_->Upright();
}

QString StatsChart::NoCallsText()
{
    return QStringLiteral("所选日期范围内没有符合条件的通话");
}

int StatsChart::FooterRoom()
{
    return int(QFontMetricsF(StatsPixelFont(kFooterPixels)).horizontalAdvance(QStringLiteral("Korvel电销系统  制作")))
           + kFooterMargin + 120;
}

void StatsChart::Arrange()
{
    PlaceOverlays();
    LayoutPie();
}

void StatsChart::Fill(const QList<Point>& points)
{
    emptyItem_->hide();
    const int n = int(points.size());
    bars_->clear();
    pie_->clear();
    QStringList categories;
    double top = 0;
    for (int i = 0; i < n; ++i) {
        const Point& p = points[i];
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
        bars_->append(set);
        top = std::max(top, p.Y);

        QPieSlice* slice = pie_->append(p.Label + u' ' + MarkValue(p.Y), p.Y);
        slice->setColor(c);
        slice->setBorderColor(c);
        slice->setPen(Qt::NoPen);
        slice->setLabelColor(Qt::black);
        slice->setLabelFont(StatsPixelFont(10));
        slice->setLabelPosition(QPieSlice::LabelOutside);
        slice->setLabelArmLengthFactor(kArmFactor);
        slice->setLabelVisible(true);
    }
    axisX_->clear();
    axisX_->append(categories);
    // The agent numbers are drawn by their own item, below the plot.
    const double perBar = (view_->width() - 95.0) / std::max(n, 1);
    labelRoom_ = agentLabels_->Layout(categories, perBar);
    // With a pie the bars take the lower part of the plot and the pie the room above.
    const bool pie = n >= 2 && n <= kPieMaxSlices;
    const stats::AxisScale scale = stats::NiceAxis(pie ? top / kBarShare : top);
    axisY_->setTickInterval(scale.interval);
    axisY_->setRange(0, scale.max);
    axisY_->setLabelFormat(QStringLiteral("%.") + QString::number(scale.decimals) + QStringLiteral("f"));
    axisX_->setVisible(true);
    axisY_->setVisible(true);
    bars_->setVisible(true);
    if (!pie)
        pie_->clear();
    pie_->setVisible(pie);
    depthItem_->Refresh();
}

void StatsChart::ShowNoCalls()
{
    labelRoom_ = agentLabels_->Layout({}, 1);
    bars_->clear();
    pie_->clear();
    axisX_->clear();
    axisX_->setVisible(false);
    axisY_->setVisible(false);
    emptyItem_->show();
    depthItem_->Refresh();
}

void StatsChart::FitTitle(const QString& title, const QString& subtitle)
{
    // The title (the range) and under it, smaller, which calls were counted. A title
    // wider than the chart breaks after its colon, and both lines shrink when they still
    // do not fit, instead of being cut short.
    const double room = view_->width() - 40;
    QFont font = StatsPixelFont(kTitlePixels);
    QFont small = StatsPixelFont(kSubtitlePixels);
    QStringList lines{title};
    const auto widest = [&] {
        double w = QFontMetricsF(small).horizontalAdvance(subtitle);
        for (const QString& l : lines)
            w = std::max(w, QFontMetricsF(font).horizontalAdvance(l));
        return w;
    };
    if (QFontMetricsF(font).horizontalAdvance(title) > room) {
        const qsizetype colon = title.indexOf(QStringLiteral("：（"));
        if (colon > 0)
            lines = QStringList{title.left(colon + 1), title.mid(colon + 1)};
    }
    while (font.pixelSize() > 9 && widest() > room) {
        font.setPixelSize(font.pixelSize() - 1);
        small.setPixelSize(std::max(8, std::min(small.pixelSize(), font.pixelSize() - 4)));
    }
    chart_->setTitleFont(font);
    QStringList escaped;
    for (const QString& l : lines)
        escaped << l.toHtmlEscaped();
    QString html = QStringLiteral("<p align=\"center\">") + escaped.join(QStringLiteral("<br>"));
    if (!subtitle.isEmpty())
        html += QStringLiteral("<br><span style=\"font-size:%1px\">").arg(small.pixelSize()) + subtitle.toHtmlEscaped()
                + QStringLiteral("</span>");
    chart_->setTitle(html + QStringLiteral("</p>"));
}

void StatsChart::PlaceOverlays()
{
    // The footer's lines (its leading blank lines only push it down) stand right-aligned
    // at the bottom of the chart; the chart keeps room for them below the axis labels.
    QStringList lines = footer_.split(QStringLiteral("\r\n"));
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    footerItem_->setText(lines.join(u'\n'));
    const QRectF fr = footerItem_->boundingRect();
    const QMarginsF wantedMargins(8, 20, 8 + kBarDepth, fr.height() + 8 + labelRoom_);
    if (chart_->margins() != wantedMargins.toMargins())
        chart_->setMargins(wantedMargins.toMargins());
    const QSizeF size = chart_->size();
    footerItem_->setPos(size.width() - kFooterMargin - fr.width(), size.height() - fr.height() - 4);
    if (footerItem_->pos().x() < 4)
        footerItem_->setX(4);
    const QRectF er = emptyItem_->boundingRect();
    emptyItem_->setPos((size.width() - er.width()) / 2, (size.height() - er.height()) / 2);
}

void StatsChart::LayoutPie()
{
    // The pie stands above the bars in the middle of the plot, as large as its marks
    // allow. A mark that would overlap a mark already placed, or stick out of the plot
    // (where it would be cut), is hidden. Marks stand at the end of their arm, text to
    // the right on the right half and to the left on the left half.
    const auto slices = pie_->slices();
    if (slices.isEmpty())
        return;
    const QRectF plot = chart_->plotArea();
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
    pie_->setPieSize(std::min(1.0, 2 * radius / std::min(plot.width(), plot.height())));
    pie_->setHorizontalPosition(0.5);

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
