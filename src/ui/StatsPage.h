#pragma once
// The statistics tab: per-agent call time for a date range, direction and minimum
// length, shown in hours as a one-row list and a bar chart (with a pie over the same
// points), and printed on one page.

#include "store/AgentTotal.h"
#include "ui/StatsChart.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QToolButton;
class QTreeWidget;
class QChartView;
class QChart;
class QStackedBarSeries;
class QPieSeries;
class QBarCategoryAxis;
class QValueAxis;
class RecordStore;
namespace Ui {
class StatsPage;
}

class StatsPage : public QWidget {
    Q_OBJECT
public:
    explicit StatsPage(QWidget* parent = nullptr);
    ~StatsPage() override;

    // The shared handler of the four date shortcuts (Label8..Label11): Edit6 := today,
    // Edit5 := the shortcut's start. Any other sender changes nothing.
    void Label10Click(QLabel* sender);
    // Runs the statistics. Errors of the store reach the caller (the click wrapper
    // sends them to the general error report); the list and chart then stay as they were.
    void SpeedButton2Click();
    // Prints the chart on one page through the print dialog.
    void SpeedButton3Click();

    // One data point of the chart.
    using ChartPoint = StatsChart::Point;

    // The store the statistics run on; by default the recording browser's.
    void SetStore(RecordStore* store) { store_ = store; }

    QString TitleText() const { return titleText_; }
    // The line under the title: direction and minimum length of the calls counted.
    QString SubtitleText() const { return subtitleText_; }
    // The last run's agents in the order shown, with their calls and seconds.
    const QList<AgentTotal>& Totals() const { return totals_; }
    QString FooterText() const { return chart_->Footer(); }
    // Shown in the chart when a run finds no calls.
    static QString NoCallsText();

    // ---- Panel2: query controls ---------------------------------------------
    QFrame* Panel2 = nullptr;
    QRadioButton* RadioButton1 = nullptr; // "呼入"
    QRadioButton* RadioButton2 = nullptr; // "呼出", checked at start
    QRadioButton* RadioButton3 = nullptr; // "全部"
    QLabel* Label5 = nullptr;
    QLineEdit* Edit5 = nullptr; // start date
    QLabel* Label6 = nullptr;
    QLineEdit* Edit6 = nullptr; // end date
    QLabel* Label8 = nullptr;   // "本周"
    QLabel* Label9 = nullptr;   // "最近一周"
    QLabel* Label10 = nullptr;  // "本月"
    QLabel* Label11 = nullptr;  // "最近一月"
    QLabel* Label7 = nullptr;
    QSpinBox* SpinEdit1 = nullptr; // minimum call length, seconds
    QToolButton* SpeedButton2 = nullptr; // "统计"
    QToolButton* SpeedButton3 = nullptr; // "打印"

    // ---- Panel3: results ------------------------------------------------------
    QFrame* Panel3 = nullptr;
    QTreeWidget* ListView1 = nullptr;
    QChartView* Chart1 = nullptr;
    QChart* Chart = nullptr;
    QStackedBarSeries* Chart1BarSeries1 = nullptr;
    QPieSeries* Chart1PieSeries1 = nullptr;
    QBarCategoryAxis* AxisX = nullptr;
    QValueAxis* AxisY = nullptr;
    QList<ChartPoint> ListChartSource1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    RecordStore& Store() const;

    std::unique_ptr<Ui::StatsPage> ui_;
    std::unique_ptr<StatsChart> chart_; // fills and lays out Chart
    RecordStore* store_ = nullptr;
    QString titleText_;
    QString subtitleText_;
    QList<AgentTotal> totals_;

public:
    // The font and posture of the agent numbers under the bars (for tests).
    QFont AgentLabelFont() const;
    bool AgentLabelsUpright() const;
};
