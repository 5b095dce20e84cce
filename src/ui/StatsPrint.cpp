/*
 * Draws the statistics on paper: the chart scaled into the top of the first page, then a table of
 * agents closed by a total line, continued on as many pages as it needs. Page holds the fonts and
 * measures in printer pixels, and its methods draw one row, heading or foot at a position they are
 * given. PrintStatistics owns the flow: it fixes the chart's rectangle, derives from it how many
 * lines each page holds, and only then draws, because every foot states the page count. A failure
 * to start, continue or finish the job is thrown as KorvelError.
 */
#include "ui/StatsPrint.h"

#include "common/Error.h"
#include "stats/Statistics.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QChart>
#include <QGraphicsScene>
#include <QPainter>
#include <QPrinter>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

// Sizes on paper, in millimetres, and of the table's text in points.
constexpr double kGapMm = 6;
constexpr double kChartShare = 0.55; // of the page's height at most
constexpr double kTablePoints = 10;
constexpr double kFootPoints = 8;

class Page {
public:
    // Needs a painter already begun on the printer, since the font measures below use its device.
    // The area starts at (0, 0) because the painter's origin is the corner of the printable area,
    // not of the sheet. One inch is 25.4 mm, so at 600 dots per inch a millimetre is about 23.6
    // pixels.
    Page(QPrinter& printer, QPainter& painter) : painter_(painter)
    {
        area_ = QRectF(QPointF(0, 0), QSizeF(printer.pageLayout().paintRectPixels(printer.resolution()).size()));
        mm_ = printer.resolution() / 25.4;
        table_ = QApplication::font();
        table_.setPointSizeF(kTablePoints);
        bold_ = table_;
        bold_.setBold(true);
        foot_ = table_;
        foot_.setPointSizeF(kFootPoints);
        heading_ = bold_;
        heading_.setPointSizeF(kTablePoints + 2);
    }
    double Mm(double mm) const { return mm * mm_; }
    const QRectF& Area() const { return area_; }
    // Measured against the printer: its resolution turns points into far more pixels than a
    // screen's, and screen metrics would make the rows overlap.
    double RowHeight() const { return QFontMetricsF(table_, painter_.device()).height() * 1.6; }
    double FootHeight() const { return QFontMetricsF(foot_, painter_.device()).height() + Mm(3); }
    double HeadingHeight() const { return QFontMetricsF(heading_, painter_.device()).height() * 1.8; }

    // The columns: agent, calls, hours; the table spans the page's width.
    std::array<QRectF, 3> Cells(double top) const
    {
        const double w = area_.width();
        const double h = RowHeight();
        return {QRectF(area_.left(), top, w * 0.4, h), QRectF(area_.left() + w * 0.4, top, w * 0.3, h),
                QRectF(area_.left() + w * 0.7, top, w * 0.3, h)};
    }
    void Row(double top, const std::array<QString, 3>& texts, bool bold, bool shaded)
    {
        const auto cells = Cells(top);
        // The cells adjoin, so the first and last together span the whole row. The shading is
        // painted before the texts, which it would otherwise cover.
        const QRectF all = cells[0].united(cells[2]);
        if (shaded)
            painter_.fillRect(all, QColor(0xF0, 0xF0, 0xF0));
        painter_.setFont(bold ? bold_ : table_);
        painter_.setPen(Qt::black);
        const double pad = Mm(2);
        painter_.drawText(cells[0].adjusted(pad, 0, -pad, 0), Qt::AlignLeft | Qt::AlignVCenter, texts[0]);
        painter_.drawText(cells[1].adjusted(pad, 0, -pad, 0), Qt::AlignRight | Qt::AlignVCenter, texts[1]);
        painter_.drawText(cells[2].adjusted(pad, 0, -pad, 0), Qt::AlignRight | Qt::AlignVCenter, texts[2]);
        painter_.setPen(QPen(QColor(0xB0, 0xB0, 0xB0), Mm(0.2)));
        painter_.drawLine(all.bottomLeft(), all.bottomRight());
    }
    void Heading(double top, const QString& text)
    {
        painter_.setFont(heading_);
        painter_.setPen(Qt::black);
        painter_.drawText(QRectF(area_.left(), top, area_.width(), HeadingHeight()), Qt::AlignLeft | Qt::AlignVCenter,
                          text);
    }
    void Foot(const QString& maker, int page, int pages)
    {
        painter_.setFont(foot_);
        painter_.setPen(Qt::black);
        // FootHeight includes 3 mm of clearance above the text; the text itself gets only the
        // rest, at the page's bottom edge.
        const QRectF r(area_.left(), area_.bottom() - FootHeight() + Mm(3), area_.width(), FootHeight() - Mm(3));
        painter_.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, maker);
        painter_.drawText(r, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("第 %1 页，共 %2 页").arg(page).arg(pages));
    }

private:
    QPainter& painter_;
    QRectF area_;
    double mm_ = 1;
    QFont table_, bold_, foot_, heading_;
};

} // namespace

void PrintStatistics(QPrinter& printer, QChart& chart, const StatsPrintout& content)
{
    QPainter painter;
    if (!painter.begin(&printer))
        throw KorvelError(QStringLiteral("Printer error: the print job could not be started"));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    Page page(printer, painter);
    const QRectF area = page.Area();
    if (area.width() < 10 || area.height() < 10)
        throw KorvelError(QStringLiteral("Printer error: the page has no printable area"));

    // The chart across the page's width, in its proportions, at most a share of the
    // page's height (then narrower, centred).
    const QRectF source = chart.sceneBoundingRect();
    const QSizeF chartSize = source.size();
    double width = area.width();
    // On an area of 8000 by 11000, a 1000 by 500 chart becomes 8000 by 4000. A 1000 by 900 one
    // would be 7200 high, over the limit of 6050, so it shrinks to about 6722 by 6050.
    double height = chartSize.width() > 0 ? width * chartSize.height() / chartSize.width() : 0;
    if (height > area.height() * kChartShare) {
        height = area.height() * kChartShare;
        width = height * chartSize.width() / std::max(1.0, chartSize.height());
    }
    const QRectF chartTarget(area.left() + (area.width() - width) / 2, area.top(), width, height);

    // How many table lines each page holds: the agents, then their total.
    const int lines = int(content.rows.size()) + 1;
    const double rowHeight = page.RowHeight();
    const double foot = page.FootHeight();
    const double firstTop = chartTarget.bottom() + page.Mm(kGapMm);
    const double laterTop = area.top() + page.HeadingHeight();
    const int onFirst = std::max(0, int((area.bottom() - foot - firstTop) / rowHeight) - 1); // less the header
    // At least one line per later page keeps the division below valid and lets the table always
    // advance.
    const int onLater = std::max(1, int((area.bottom() - foot - laterTop) / rowHeight) - 1);
    // Rounds up: with 12 lines on the first page and 25 on later ones, 31 lines give 1 + (19 + 24)
    // / 25 = 2 pages, and 38 give 3.
    const int pages = 1 + (lines > onFirst ? (lines - onFirst + onLater - 1) / onLater : 0);

    if (QGraphicsScene* scene = chart.scene())
        scene->render(&painter, chartTarget, source, Qt::KeepAspectRatio);

    // Summed in whole seconds and converted to hours once, so rounding in the agents' rows cannot
    // build up in the total.
    int64_t calls = 0, seconds = 0;
    for (const AgentTotal& t : content.rows) {
        calls += t.calls;
        seconds += t.seconds;
    }
    const std::array<QString, 3> header{QStringLiteral("坐席"), QStringLiteral("通话数"), QStringLiteral("时长（小时）")};
    // Runs on across the pages; the index just past the last agent stands for the total, which is
    // therefore printed even when there are no agents.
    int line = 0;
    for (int p = 1; p <= pages; ++p) {
        double top = firstTop;
        if (p > 1) {
            // The first page is already open once the painter has begun, so only later ones are
            // requested, before anything is drawn on them.
            if (!printer.newPage())
                throw KorvelError(QStringLiteral("Printer error: a new page could not be started"));
            page.Heading(area.top(), content.title + QStringLiteral("（续）  ") + content.subtitle);
            top = laterTop;
        }
        page.Row(top, header, true, true);
        top += rowHeight;
        const int last = std::min(lines, line + (p == 1 ? onFirst : onLater));
        for (; line < last; ++line, top += rowHeight) {
            if (line < content.rows.size()) {
                const AgentTotal& t = content.rows[line];
                page.Row(top, {t.agent, QString::number(t.calls), stats::HoursText(t.seconds)}, false, false);
            } else {
                page.Row(top, {QStringLiteral("合计（%1 名坐席）").arg(content.rows.size()), QString::number(calls),
                               stats::HoursText(seconds)},
                         true, false);
            }
        }
        page.Foot(content.maker, p, pages);
    }
    // Ended explicitly because the painter's destructor would also end the job but could not
    // report a failure.
    if (!painter.end())
        throw KorvelError(QStringLiteral("Printer error: the print job could not be finished"));
}
