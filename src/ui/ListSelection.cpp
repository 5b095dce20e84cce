/*
 * Works out list selection as plain row numbers and converts them to Qt ranges. ApplyListClick
 * relies on the numbers being ascending and without duplicates, and leaves them so.
 */
#include "ui/ListSelection.h"

#include <QAbstractItemModel>
#include <QItemSelection>
#include <algorithm>

bool ApplyListClick(QList<int>& selection, int& anchor, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                    int item)
{
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    if (button == Qt::LeftButton) {
        if (!shift && !ctrl) {
            selection.clear();
            if (item >= 0) {
                selection.append(item);
                anchor = item;
            }
        } else if (ctrl) {
            // Ctrl toggles one row at its sorted place and wins when Shift is held as well.
            if (item >= 0) {
                const auto at = std::lower_bound(selection.begin(), selection.end(), item);
                if (at != selection.end() && *at == item)
                    selection.erase(at);
                else
                    selection.insert(at, item);
                anchor = item;
            }
        } else if (item >= 0) {
            selection.clear();
            if (anchor < 0) {
                selection.append(item);
                anchor = item;
            } else {
                // The anchor stays put, so successive Shift clicks pivot on it: with anchor 5, a
                // click on 2 selects 2 to 5, and a following click on 7 selects 5 to 7.
                for (int p = std::min(anchor, item); p <= std::max(anchor, item); ++p)
                    selection.append(p);
            }
        }
        return true;
    }
    if (button == Qt::RightButton) {
        if (item >= 0) {
            // A right click inside the selection keeps it whole, so a menu can act on all of it.
            if (!std::binary_search(selection.begin(), selection.end(), item) && !shift && !ctrl)
                selection = {item};
            if (!shift)
                anchor = item;
        }
        return true;
    }
    return false;
}

QItemSelection SelectionOfRows(const QList<int>& positions, const QAbstractItemModel& model)
{
    QItemSelection rows;
    const int last = std::max(0, model.columnCount() - 1);
    for (int i = 0; i < positions.size();) {
        int j = i;
        // Adjacent rows are merged into one range: 2, 3, 4, 7 becomes 2 to 4 and 7.
        while (j + 1 < positions.size() && positions[j + 1] == positions[j] + 1)
            ++j;
        rows.select(model.index(positions[i], 0), model.index(positions[j], last));
        i = j + 1;
    }
    return rows;
}
