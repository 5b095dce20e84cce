#pragma once
// The statistics tab's arithmetic, free of widgets: date shortcuts, chart colours,
// hours texts, where the chart sits in its panel and where a printed chart lands on
// the page.

#include "store/AgentTotal.h"

#include <QDate>
#include <QList>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>

namespace stats {

// The four date shortcuts of the statistics tab.
enum class Shortcut {
    ThisWeek,  // "本周": Monday of the current week
    LastWeek,  // "最近一周": today - 6
    ThisMonth, // "本月": the first of the month
    LastMonth, // "最近一月": today - 30
};

// Start date of a shortcut for the given today; the end date is always today.
QDate ShortcutStart(Shortcut s, QDate today);
// Dates as the date fields show them: yyyy-mm-dd.
QString DateText(QDate d);

// Colour of the n-th result row (n from 1): entry n mod 15 of the 15-colour table.
struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};
Rgb ChartColor(int n);
// The same colour as "$BBGGRR" (blue, green, red as upper-case hex).
QString ChartColorText(int n);
// Parses a "$BBGGRR" text; false when it is not one.
bool ParseColorText(const QString& text, Rgb& out);

// Seconds as hours with two decimals ("%.2f"): 5400 -> "1.50".
QString HoursText(int64_t seconds);

// Orders the agents' totals as the statistics show them: the largest total first;
// equal totals by agent number (by value when both are whole numbers, else as text),
// so that every run shows the same order.
void OrderByTotal(QList<AgentTotal>& totals);
// The line under the chart's title: which calls were counted ("呼入通话", "呼出通话" or
// "全部通话（呼入和呼出）", then the minimum length).
QString SubtitleText(const QString& direction, int minimumSeconds);

// The bar chart's place in its panel: width 64 per agent but at least minWidth, capped
// at the panel's width - 10, centred (division truncated); height the panel's height
// less the list's height and 64. top is where the chart already sits.
QRect ChartGeometry(int agents, int panelWidth, int panelHeight, int listHeight, int top, int minWidth = 0);
inline constexpr int kColumnWidth = 64;
// Narrower charts cannot show their title, axis and footer legibly.
inline constexpr int kMinChartWidth = 3 * kColumnWidth;
// A chart that says there were no calls keeps the chart's first size.
inline constexpr int kEmptyChartWidth = 360;

// The value axis of the chart: from 0 to a whole number of steps reaching at least
// `wanted`; a step is 1, 2 or 5 times a power of ten (0.01 at the least, 0.5 hours
// among them), the smallest that needs at most eight steps. decimals: what the labels
// need to show a step.
struct AxisScale {
    double interval = 0.5;
    double max = 0.5;
    int decimals = 1;
};
AxisScale NiceAxis(double wanted);

// Where a printed picture of size `picture` lands on a printable area of size `page`
// (origin 0,0): enlarged by the largest whole factor that fits, centred (divisions
// truncated). A picture larger than the page in either direction is scaled down,
// keeping its proportions, to the largest size that fits, and centred; factor is then 0.
struct PrintPlacement {
    int factor = 0;
    QRect target;
};
PrintPlacement PrintGeometry(QSize picture, QSize page);

} // namespace stats
