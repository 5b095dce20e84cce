/*
 * Turns call records into table cells for a Qt view. Display, tooltip and pending queries all go
 * through data(), which fills a one-row text cache; filledRow_ names the cached row, and whatever
 * may change the texts sets it back to -1. With elsewhere_ off, a miss reads the row from the
 * store at once. With it on, HeldTexts looks only at what the store holds and otherwise emits a
 * request, and RowsArrived later makes the view query those cells again.
 */
#include "ui/HistoryModel.h"
#include "common/Text.h"

#include <QColor>
#include <exception>

namespace {
// Same order as the texts built in Texts(): data() and headerData() both index by column number,
// so a change to one needs the same change in the other.
const char16_t* const kCaptions[HistoryModel::kColumns] = {u"ID",       u"日期",     u"时间", u"方向", u"主叫号码",
                                                           u"被叫号码", u"姓名", u"长度", u"备注"};
}

HistoryModel::HistoryModel(RecordStore& store, QObject* parent) : QAbstractTableModel(parent), store_(store) {}

int HistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || columns_ == 0 ? 0 : count_;
}

int HistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : columns_;
}

QStringList HistoryModel::Texts(const CallRow& row)
{
    const CallRow* r = &row;
    QStringList t;
    t.reserve(kColumns);
    // Any direction other than "I" is shown as outgoing.
    t << TrimBlanks(r->Text(CallRow::rID)) << TrimBlanks(r->Text(CallRow::rDate)) << TrimBlanks(r->Text(CallRow::rTime))
      << (r->Text(CallRow::rDirection) == u"I" ? QStringLiteral("呼入") : QStringLiteral("呼出"))
      << TrimBlanks(r->Text(CallRow::rCaller)) << TrimBlanks(r->Text(CallRow::rCalled))
      << TrimBlanks(r->Text(CallRow::rName)) << TrimBlanks(DurationText(r->Int(CallRow::rLength)))
      << TrimBlanks(r->Text(CallRow::rRemark));
    return t;
}

QStringList HistoryModel::ItemTexts(int i) const
{
    if (!store_.StoreOpen() || i < 0 || i >= store_.RowCount())
        return QStringList(kColumns, QString());
    // A row gone from the table since the load is drawn with empty fields.
    return Texts(store_.Row(i).value_or(CallRow{}));
}

bool HistoryModel::HeldTexts(int i, QStringList& texts) const
{
    if (!store_.StoreOpen() || i < 0 || i >= store_.RowCount()) {
        texts = QStringList(kColumns, QString());
        // True although nothing was read: no request could bring a row for this position, so it
        // must not stay pending.
        return true;
    }
    bool held = false;
    const std::optional<CallRow> row = store_.HeldRow(i, held);
    if (held) {
        texts = Texts(row.value_or(CallRow{}));
        return true;
    }
    texts = QStringList(kColumns, QString());
    const quint64 epoch = store_.RowsEpoch();
    // Requests belong to one epoch. When it moves on, earlier ones no longer count and blocks may
    // be asked for again.
    if (epoch != askedEpoch_) {
        askedEpoch_ = epoch;
        asked_.clear();
        keysAsked_ = false;
    }
    int first = 0;
    std::vector<int64_t> keys;
    if (store_.BlockKeys(i, first, keys)) {
        // The nine cells of a row, and other rows of its block, all come through here; only the
        // first insertion of the block's position emits.
        if (asked_.insert(first).second)
            emit rowsWanted(epoch, first, keys);
    } else if (!keysAsked_) {
        keysAsked_ = true;
        emit keysWanted(epoch);
    }
    return false;
}

void HistoryModel::SetRowsReadElsewhere(bool elsewhere)
{
    elsewhere_ = elsewhere;
    filledRow_ = -1;
    asked_.clear();
    keysAsked_ = false;
}

void HistoryModel::RowsArrived(int first, int count)
{
    filledRow_ = -1;
    // Clamped because the list may have shrunk meanwhile: with count_ 100, rows 90 to 109 redraw
    // 90 to 99; with count_ 80, last is 79, below first, and nothing is signalled.
    const int last = std::min(count_, first + count) - 1;
    if (columns_ > 0 && first >= 0 && first <= last)
        emit dataChanged(index(first, 0), index(last, columns_ - 1), {Qt::DisplayRole, Qt::ToolTipRole, kPendingRole});
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() >= columns_)
        return {};
    const int row = index.row();
    switch (role) {
    case Qt::BackgroundRole:
        return QColor(row % 2 == 0 ? QColor(0xF4, 0xF4, 0xF4) : QColor(Qt::white));
    case kPendingRole:
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        if (elsewhere_ && row != filledRow_) {
            // Drawing never waits: a row not held yet is drawn empty and asked for.
            QStringList texts;
            // filledRow_ stays unchanged here, so the empty texts are not cached and the next
            // query looks in the store again.
            if (!HeldTexts(row, texts))
                return role == kPendingRole ? QVariant(true) : QVariant(QString());
            filled_ = texts;
            filledRow_ = row;
        }
        if (role == kPendingRole)
            return false;
        if (row != filledRow_) {
            // Drawing never raises: a row that cannot be read is drawn empty.
            try {
                filled_ = ItemTexts(row);
            } catch (const std::exception&) {
                filled_ = QStringList(kColumns, QString());
            }
            // Set after a failed read too, so the row's other cells don't repeat the failure while
            // the row stays cached.
            filledRow_ = row;
        }
        // Every cell offers its full text as a tooltip; the list shows it only where the
        // column is too narrow for the text.
        return filled_.value(index.column());
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
        return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < columns_)
        return QString::fromUtf16(kCaptions[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

void HistoryModel::SetupColumns()
{
    beginResetModel();
    columns_ = 0;
    count_ = 0;
    filledRow_ = -1;
    endResetModel();
    beginInsertColumns(QModelIndex(), 0, kColumns - 1);
    columns_ = kColumns;
    endInsertColumns();
}

void HistoryModel::SetItemCount(int count)
{
    count = std::max(0, count);
    filledRow_ = -1;
    // Without columns rowCount() reports 0, so announcing inserted rows would contradict it.
    if (columns_ == 0) {
        count_ = count;
        return;
    }
    if (count > count_) {
        // Going from 5 to 8 items announces rows 5 to 7. An equal count signals nothing, so
        // changed texts then need Redraw().
        beginInsertRows(QModelIndex(), count_, count - 1);
        count_ = count;
        endInsertRows();
    } else if (count < count_) {
        beginRemoveRows(QModelIndex(), count, count_ - 1);
        count_ = count;
        endRemoveRows();
    }
}

void HistoryModel::Redraw()
{
    filledRow_ = -1;
    if (count_ > 0 && columns_ > 0)
        emit dataChanged(index(0, 0), index(count_ - 1, columns_ - 1), {Qt::DisplayRole});
}
