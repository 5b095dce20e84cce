#pragma once
// The statistics page's chart: a bar per agent (hours), with a pie over the same points
// when there are a few agents, the value axis scaled to the tallest bar, the agent
// numbers under the bars, the title fitted to the chart's width, the maker's footer and
// the note shown when a run finds no calls. The page decides what is counted and how
// wide the chart is; this fills and lays out what the chart shows.

#include <QFont>
#include <QList>
#include <QObject>
#include <QString>

class QBarCategoryAxis;
class QChart;
class QChartView;
class QGraphicsSimpleTextItem;
class QPieSeries;
class QStackedBarSeries;
class QValueAxis;
class BarDepthItem;
class AgentNumberLabels;

class StatsChart : public QObject {
    Q_OBJECT
public:
    // One data point of the chart.
    struct Point {
        double X = 0;
        double Y = 0;
        QString Color; // "$BBGGRR"
        QString Label; // agent number
    };

    // Builds the chart's axes, series and items and shows the chart in view, which owns
    // it from then on (view's own empty chart is deleted).
    explicit StatsChart(QChartView* view);
    ~StatsChart() override;

    QChart* Chart() const { return chart_; }
    QStackedBarSeries* Bars() const { return bars_; }
    QPieSeries* Pie() const { return pie_; }
    QBarCategoryAxis* AxisX() const { return axisX_; }
    QValueAxis* AxisY() const { return axisY_; }

    // The bars (and the pie, for 2 to 8 points) of points, in their order, laid out for
    // the view's present width.
    void Fill(const QList<Point>& points);
    // No bars, no axes: the note that nothing was found.
    void ShowNoCalls();
    // The title, breaking after its colon and shrinking with the subtitle under it
    // until both fit the view's width.
    void FitTitle(const QString& title, const QString& subtitle);
    // The footer's text; its leading blank lines are left out (they only pushed it
    // down). Takes effect at the next Arrange.
    void SetFooter(const QString& text) { footer_ = text; }
    const QString& Footer() const { return footer_; }
    // Places the footer and the note and lays out the pie for the chart's present size
    // (done by itself whenever the plot area changes).
    void Arrange();

    // The width a chart needs for its footer beside the value axis.
    static int FooterRoom();
    static QString NoCallsText();
    // The font and posture of the agent numbers under the bars.
    QFont AgentLabelFont() const;
    bool AgentLabelsUpright() const;

private:
    void PlaceOverlays();
    void LayoutPie();

    QChartView* view_;
    QChart* chart_ = nullptr;
    QStackedBarSeries* bars_ = nullptr;
    QPieSeries* pie_ = nullptr;
    QBarCategoryAxis* axisX_ = nullptr;
    QValueAxis* axisY_ = nullptr;
    QGraphicsSimpleTextItem* footerItem_ = nullptr;
    QGraphicsSimpleTextItem* emptyItem_ = nullptr;
    BarDepthItem* depthItem_ = nullptr;
    AgentNumberLabels* agentLabels_ = nullptr;
    QString footer_;
    double labelRoom_ = 0; // below the plot, for the agent numbers
};
