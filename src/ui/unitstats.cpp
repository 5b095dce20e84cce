#include "ui/unitstats.h"

#include "common/Error.h"
#include "stats/Statistics.h"
#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/unithistory.h"
// The generated form code names its parameter after the form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_unitstats.h"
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
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPieSeries>
#include <QPieSlice>
#include <QPrinter>
#include <QRadioButton>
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

constexpr int kDepth = 5;            // 3-D depth of the bars, pixels
constexpr int kFooterMargin = 32;    // footer's distance from the chart's right edge
constexpr int kTitlePixels = 27;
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

QFont PixelFont(int pixels, bool bold = false)
{
    QFont f = QApplication::font();
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

// Values of the pie marks: up to nine significant digits.
QString MarkValue(double v)
{
    return QString::asprintf("%.9g", v);
}

} // namespace

// Draws the top and right faces of every bar, so the bars read as blocks with depth.
class TStatsPage::DepthItem : public QGraphicsItem {
public:
    DepthItem(QChart* chart, QStackedBarSeries* series) : QGraphicsItem(chart), chart_(chart), series_(series)
    {
        setZValue(10);
    }
    void Refresh()
    {
        prepareGeometryChange();
        update();
    }
    QRectF boundingRect() const override { return chart_->plotArea().adjusted(-1, -kDepth - 1, kDepth + 1, 1); }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        if (!series_->isVisible())
            return;
        const auto sets = series_->barSets();
        const double half = series_->barWidth() / 2;
        painter->setRenderHint(QPainter::Antialiasing, true);
        for (int i = 0; i < sets.size(); ++i) {
            const double v = sets[i]->at(i);
            if (v <= 0)
                continue;
            const QPointF topLeft = chart_->mapToPosition(QPointF(i - half, v), series_);
            const QPointF bottomRight = chart_->mapToPosition(QPointF(i + half, 0), series_);
            const double l = topLeft.x(), t = topLeft.y(), r = bottomRight.x(), b = bottomRight.y();
            const QColor c = sets[i]->color();
            const QPolygonF top({QPointF(l, t), QPointF(l + kDepth, t - kDepth), QPointF(r + kDepth, t - kDepth),
                                 QPointF(r, t)});
            const QPolygonF side({QPointF(r, t), QPointF(r + kDepth, t - kDepth), QPointF(r + kDepth, b - kDepth),
                                  QPointF(r, b)});
            painter->setPen(QPen(c.darker(160), 0.6));
            painter->setBrush(c.lightness() > 200 ? c.darker(115) : c.lighter(140));
            painter->drawPolygon(top);
            painter->setBrush(c.darker(150));
            painter->drawPolygon(side);
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(QRectF(QPointF(l, t), QPointF(r, b)));
        }
    }

private:
    QChart* chart_;
    QStackedBarSeries* series_;
};

// The agent numbers under the bars, each centred under its bar: lying when they fit the
// bar's width, else standing upright, with a font no taller than the bar is wide. Drawn
// here rather than by the axis, which cuts a number that does not fit to "…".
class TStatsPage::AgentLabels : public QGraphicsItem {
public:
    AgentLabels(QChart* chart, QStackedBarSeries* series) : QGraphicsItem(chart), chart_(chart), series_(series)
    {
        setZValue(10);
    }
    // Lays the numbers out for bars of perBar pixels; returns the height they need.
    double Layout(const QStringList& labels, double perBar)
    {
        prepareGeometryChange();
        labels_ = labels;
        font_ = PixelFont(12);
        if (perBar < 16)
            font_.setPixelSize(std::max(7, int(perBar) - 3));
        const QFontMetricsF fm(font_);
        longest_ = 0;
        for (const QString& l : labels_)
            longest_ = std::max(longest_, fm.horizontalAdvance(l));
        upright_ = longest_ + 6 > perBar;
        return labels_.isEmpty() ? 0 : (upright_ ? longest_ : fm.height()) + 6;
    }
    bool Upright() const { return upright_; }
    QFont Font() const { return font_; }
    QRectF boundingRect() const override
    {
        const QRectF plot = chart_->plotArea();
        return QRectF(plot.left() - 20, plot.bottom(), plot.width() + 40, longest_ + QFontMetricsF(font_).height() + 8);
    }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override
    {
        if (!series_->isVisible() || labels_.isEmpty())
            return;
        painter->setFont(font_);
        painter->setPen(Qt::black);
        const QFontMetricsF fm(font_);
        const double top = chart_->plotArea().bottom() + 4;
        for (int i = 0; i < labels_.size(); ++i) {
            const double x = chart_->mapToPosition(QPointF(i, 0), series_).x();
            const double w = fm.horizontalAdvance(labels_[i]);
            if (!upright_) {
                painter->drawText(QPointF(x - w / 2, top + fm.ascent()), labels_[i]);
                continue;
            }
            // Read from bottom to top, ending just below the axis.
            painter->save();
            painter->translate(x + (fm.ascent() - fm.descent()) / 2, top + w);
            painter->rotate(-90);
            painter->drawText(QPointF(0, 0), labels_[i]);
            painter->restore();
        }
    }

private:
    QChart* chart_;
    QStackedBarSeries* series_;
    QStringList labels_;
    QFont font_;
    double longest_ = 0;
    bool upright_ = false;
};

TStatsPage::TStatsPage(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::StatsPage>())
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
    SpeedButton3->setIcon(QIcon::fromTheme(QStringLiteral("document-print"),
                                           style()->standardIcon(QStyle::SP_DialogSaveButton)));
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
    Chart->setTitleFont(PixelFont(kTitlePixels));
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

    depthItem_ = new DepthItem(Chart, Chart1BarSeries1);
    agentLabels_ = new AgentLabels(Chart, Chart1BarSeries1);
    AxisX->setLabelsVisible(false);
    footerItem_ = new QGraphicsSimpleTextItem(Chart);
    footerItem_->setFont(PixelFont(kFooterPixels));
    footerItem_->setBrush(Qt::black);
    footerItem_->setZValue(11);
    emptyItem_ = new QGraphicsSimpleTextItem(NoCallsText(), Chart);
    emptyItem_->setFont(PixelFont(16));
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

TStatsPage::~TStatsPage() = default;

QFont TStatsPage::AgentLabelFont() const
{
    return agentLabels_->Font();
}

bool TStatsPage::AgentLabelsUpright() const
{
    return agentLabels_->Upright();
}

QString TStatsPage::NoCallsText()
{
    return QStringLiteral("所选日期范围内没有符合条件的通话");
}

bool TStatsPage::eventFilter(QObject* watched, QEvent* event)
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

void TStatsPage::Label10Click(QLabel* sender)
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
    const QDate today = Seams().today();
    Edit6->setText(stats::DateText(today));
    Edit5->setText(stats::DateText(stats::ShortcutStart(which, today)));
}

RecordStore& TStatsPage::Store() const
{
    if (store_)
        return *store_;
    if (!FormHistory)
        throw KorvelError(QStringLiteral("The call record store is not open"));
    return FormHistory->Store;
}

void TStatsPage::SpeedButton2Click()
{
    QString direction;
    if (RadioButton1->isChecked())
        direction = QStringLiteral("I");
    else if (RadioButton2->isChecked())
        direction = QStringLiteral("O");
    const QString start = Edit5->text();
    const QString end = Edit6->text();
    const auto totals = Store().QueryCallTotals(direction, start, SpinEdit1->value(), end);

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
    for (const auto& [agent, seconds] : totals) {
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
    const int footerRoom = int(QFontMetricsF(PixelFont(kFooterPixels))
                                   .horizontalAdvance(QStringLiteral("Korvel电销系统  制作")))
                           + kFooterMargin + 120;
    const int minWidth = n == 0 ? stats::kEmptyChartWidth : std::max(stats::kMinChartWidth, footerRoom);
    Chart1->setGeometry(
        stats::ChartGeometry(n, Panel3->width(), Panel3->height(), ListView1->height(), Chart1->y(), minWidth));

    titleText_ = QStringLiteral("话务量统计：（") + start + QStringLiteral("～") + end + QStringLiteral("）");
    footerText_ = QStringLiteral("\r\n").repeated(16) + QStringLiteral("Korvel电销系统  制作\r\n")
                  + Seams().today().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("    ");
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

void TStatsPage::FillChart()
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
        slice->setLabelFont(PixelFont(10));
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

void TStatsPage::ShowNoCalls()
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

void TStatsPage::FitTitle()
{
    // A title wider than the chart breaks after its colon, and shrinks when even its
    // longer line does not fit, instead of being cut short.
    const double room = Chart1->width() - 40;
    QFont font = PixelFont(kTitlePixels);
    QStringList lines{titleText_};
    if (QFontMetricsF(font).horizontalAdvance(titleText_) > room) {
        const qsizetype colon = titleText_.indexOf(QStringLiteral("：（"));
        if (colon > 0)
            lines = QStringList{titleText_.left(colon + 1), titleText_.mid(colon + 1)};
        const auto widest = [&] {
            double w = 0;
            for (const QString& l : lines)
                w = std::max(w, QFontMetricsF(font).horizontalAdvance(l));
            return w;
        };
        while (font.pixelSize() > 9 && widest() > room)
            font.setPixelSize(font.pixelSize() - 1);
    }
    Chart->setTitleFont(font);
    QStringList escaped;
    for (const QString& l : lines)
        escaped << l.toHtmlEscaped();
    Chart->setTitle(lines.size() == 1 ? titleText_
                                      : QStringLiteral("<p align=\"center\">") + escaped.join(QStringLiteral("<br>"))
                                            + QStringLiteral("</p>"));
}

void TStatsPage::PlaceOverlays()
{
    // The footer's lines (its leading blank lines only push it down) stand right-aligned
    // at the bottom of the chart; the chart keeps room for them below the axis labels.
    QStringList lines = footerText_.split(QStringLiteral("\r\n"));
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    footerItem_->setText(lines.join(u'\n'));
    const QRectF fr = footerItem_->boundingRect();
    const QMarginsF wantedMargins(8, 20, 8 + kDepth, fr.height() + 8 + labelRoom_);
    if (Chart->margins() != wantedMargins.toMargins())
        Chart->setMargins(wantedMargins.toMargins());
    const QSizeF size = Chart->size();
    footerItem_->setPos(size.width() - kFooterMargin - fr.width(), size.height() - fr.height() - 4);
    if (footerItem_->pos().x() < 4)
        footerItem_->setX(4);
    const QRectF er = emptyItem_->boundingRect();
    emptyItem_->setPos((size.width() - er.width()) / 2, (size.height() - er.height()) / 2);
}

void TStatsPage::LayoutPie()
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

void TStatsPage::SpeedButton3Click()
{
    QPrinter printer(QPrinter::HighResolution);
    if (!Seams().printDialog(printer, this))
        return;

    // A chart resized since it was last drawn lays itself out before it is pictured.
    if (QGraphicsLayout* layout = Chart->layout())
        layout->activate();
    const QSize chartSize = Chart1->size();
    const QRect page(QPoint(0, 0), printer.pageLayout().paintRectPixels(printer.resolution()).size());
    const stats::PrintPlacement place = stats::PrintGeometry(chartSize, page.size());
    if (place.target.isEmpty())
        throw KorvelError(QStringLiteral("Printer error: the page has no printable area"));

    // The whole chart (title, plot, footer) drawn into a picture of the chart's size.
    // The picture carries as many device pixels as it will cover on paper (up to a
    // bound), so the print stays sharp instead of showing enlarged screen pixels.
    const double wantedRatio = double(place.target.width()) / chartSize.width();
    const double ratio = std::clamp(std::min(wantedRatio, 4000.0 / std::max(chartSize.width(), chartSize.height())),
                                    1.0, 16.0);
    QImage picture(chartSize * ratio, QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::white);
    {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        Chart1->render(&p, QRectF(QPointF(0, 0), QSizeF(chartSize)), Chart1->viewport()->rect());
    }

    QPainter painter;
    if (!painter.begin(&printer))
        throw KorvelError(QStringLiteral("Printer error: the print job could not be started"));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Files (PDF) get the picture without lossy compression: no grey haze, no blur.
    painter.setRenderHint(QPainter::LosslessImageRendering);
    painter.drawImage(QRectF(place.target), picture);
    if (!painter.end())
        throw KorvelError(QStringLiteral("Printer error: the print job could not be finished"));
}
