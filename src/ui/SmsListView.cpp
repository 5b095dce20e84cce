/*
 * Shows SMS records as table rows: AddRow appends a numbered row and FillRow sets its other cells,
 * replacing them if called again for the same row. Two scroll bar signals share followEnd_: a
 * change of value sets it, a change of range reads it.
 */
#include "ui/SmsListView.h"

#include "sms/SmsLog.h"
#include "ui/ListFont.h"

#include <QHeaderView>
#include <QScrollBar>
#include <algorithm>

SmsListView::SmsListView(QWidget* parent) : QTableWidget(0, 8, parent)
{
    setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("发送结果"), QStringLiteral("帐户余额"),
                               QStringLiteral("发送日期"), QStringLiteral("发送时间"), QStringLiteral("发件人"),
                               QStringLiteral("收件人"), QStringLiteral("短信内容")});
    UseListFont(*this, 13);
    // Each column at least as wide as its usual content: phone numbers of 14 digits,
    // dates, times and balances whole.
    const int widths[8] = {50, 80, 80, 80, 80, 80, 80, 200};
    const char* const samples[8] = {"99999", "发送成功", "99999.99", "2026-03-05", "14:10:00",
                                    "13912345678901", "13912345678901", ""};
    const QFontMetrics metrics(font());
    // The wider of the fixed width and the sample text plus 16 pixels wins, so a larger font
    // widens the columns.
    for (int c = 0; c < 8; ++c)
        setColumnWidth(c, std::max(widths[c], metrics.horizontalAdvance(QString::fromUtf8(samples[c])) + 16));
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setSectionsClickable(false);
    verticalHeader()->hide();
    setShowGrid(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    QScrollBar* bar = verticalScrollBar();
    // New rows extend the range without moving the bar, so followEnd_ still tells whether the view
    // stood at the old end.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd_)
            bar->setValue(maximum);
    });
    // With a maximum of 40, a value of 40 follows and 39 stops following.
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { followEnd_ = value >= bar->maximum(); });
}

int SmsListView::AddRow()
{
    const int row = rowCount();
    insertRow(row);
    setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
    return row;
}

void SmsListView::FillRow(int row, const QStringList& fields, const QString& resultText)
{
    setItem(row, 1, new QTableWidgetItem(resultText));
    // Field 0, the result code, is left out because resultText stands in its column; field c goes
    // to column c + 1. The list needs kSmsFieldCount entries.
    for (int c = 1; c < kSmsFieldCount; ++c)
        setItem(row, c + 1, new QTableWidgetItem(fields[c]));
    for (int c = 1; c <= kSmsFieldCount; ++c) {
        if (QTableWidgetItem* cell = item(row, c))
            cell->setToolTip(cell->text());
    }
}
