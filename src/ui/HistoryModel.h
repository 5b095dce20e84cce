#pragma once
// The call list's model: a window onto the store's main result. It holds no rows; it
// knows the item count and reads an item's texts from the main result when the view
// asks for them. The texts of the item being drawn are kept until another item is asked
// for, so the nine cells of a row position the main result once.

#include "store/RecordStore.h"

#include <QAbstractTableModel>
#include <QStringList>

class HistoryModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 9;

    explicit HistoryModel(RecordStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Removes all items and columns, then shows the nine columns.
    void SetupColumns();
    // The list's item count. Positions below both counts keep their selection.
    void SetItemCount(int count);
    int ItemCount() const { return count_; }
    // Every item's texts may have changed: forget the item being drawn and redraw.
    void Redraw();

    // The nine texts of item i as the list shows them; empty when the store is closed
    // or i is not a row of the main result.
    QStringList ItemTexts(int i) const;

private:
    RecordStore& store_;
    int columns_ = 0;
    int count_ = 0;
    mutable int filledRow_ = -1;
    mutable QStringList filled_;
};
