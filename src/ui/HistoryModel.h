#pragma once
// The call list's model: a window onto the store's main result. It holds no rows; it
// knows the item count and reads an item's texts from the main result when the view
// asks for them. The texts of the item being drawn are kept until another item is asked
// for, so the nine cells of a row position the main result once.
//
// On a store whose rows are read on another thread (a shared database, see
// ListReader.h) drawing never reads: a row the main result does not hold yet is drawn
// empty, its block is asked for (rowsWanted, or keysWanted when the keys before the
// list's tail are not read yet), and the row is drawn again when RowsArrived says so.

#include "store/RecordStore.h"

#include <QAbstractTableModel>
#include <QStringList>
#include <set>
#include <vector>

class HistoryModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 9;
    // data() for this role: true while the row's texts are not read yet.
    static constexpr int kPendingRole = Qt::UserRole + 1;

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

    // Rows are read on another thread: drawing asks for what the main result does not
    // hold instead of reading it.
    void SetRowsReadElsewhere(bool elsewhere);
    bool RowsReadElsewhere() const { return elsewhere_; }
    // The rows first .. first + count - 1 are held now (or their keys are): drawn again.
    void RowsArrived(int first, int count);

signals:
    // The block of keys at position first is wanted, under the store's RowsEpoch.
    void rowsWanted(quint64 epoch, int first, const std::vector<int64_t>& keys) const;
    // Every key of the list is wanted (a row before the tail is to be drawn).
    void keysWanted(quint64 epoch) const;

private:
    // The texts of item i without reading; false (and the block asked for) when the
    // main result does not hold its row yet.
    bool HeldTexts(int i, QStringList& texts) const;
    static QStringList Texts(const CallRow& r);

    RecordStore& store_;
    int columns_ = 0;
    int count_ = 0;
    mutable int filledRow_ = -1;
    mutable QStringList filled_;
    bool elsewhere_ = false;
    // Blocks asked for under askedEpoch_ (their first positions).
    mutable quint64 askedEpoch_ = 0;
    mutable std::set<int> asked_;
    mutable bool keysAsked_ = false;
};
