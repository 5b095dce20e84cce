#include "ui/HistoryColumnWidths.h"

#include "ui/HistoryListView.h"
#include "ui/HistoryModel.h"
#include "ui/LocalSettings.h"
#include "ui/Seams.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QScopeGuard>
#include <algorithm>

namespace {
constexpr int kKeptColumns = 8; // all but the last
} // namespace

HistoryColumnWidths::HistoryColumnWidths(HistoryListView* view, const HistoryModel* model, QObject* parent)
    : QObject(parent), view_(view), model_(model)
{
    connect(view_->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column) { Guarded([&] { ColumnResized(column); }); });
}

QList<int> HistoryColumnWidths::DefaultWidths() const
{
    // The ID column fits seven digits; the others have their designed widths.
    const QFontMetrics metrics(view_->font());
    const int idWidth = std::max(32, metrics.horizontalAdvance(QStringLiteral("0000000")) + 14);
    return {idWidth, 100, 100, 100, 128, 128, 100, 100};
}

void HistoryColumnWidths::Apply()
{
    QList<int> widths = SavedColumnWidths(kSettingsKey, kKeptColumns);
    if (widths.isEmpty())
        widths = DefaultWidths();
    setting_ = true;
    int sum = 0;
    for (int i = 0; i < kKeptColumns; ++i) {
        view_->setColumnWidth(i, widths[i]);
        sum += widths[i];
    }
    view_->setColumnWidth(kKeptColumns, std::max(kMinLastColumn, view_->width() - sum - 5));
    setting_ = false;
}

void HistoryColumnWidths::ColumnResized(int column)
{
    // Widths the operator sets are kept for the next start; the last column only
    // follows the list's width and is not kept.
    if (setting_ || column >= kKeptColumns || model_->columnCount() != HistoryModel::kColumns)
        return;
    QList<int> widths;
    for (int i = 0; i < kKeptColumns; ++i)
        widths.append(view_->columnWidth(i));
    SaveColumnWidths(kSettingsKey, widths);
}

void HistoryColumnWidths::FitLastColumn()
{
    if (model_->columnCount() != HistoryModel::kColumns)
        return;
    int sum = 0;
    for (int i = 0; i < kKeptColumns; ++i)
        sum += view_->columnWidth(i);
    // A list narrower than the other columns keeps a readable last column and scrolls.
    setting_ = true;
    const auto done = qScopeGuard([this] { setting_ = false; });
    view_->setColumnWidth(kKeptColumns, std::max(kMinLastColumn, view_->width() - sum - 22));
}
