#pragma once
// The call list's mouse selection rules. The selection is kept as ascending item
// positions with an anchor for Shift ranges; the view only shows it.

#include <QList>
#include <Qt>

class QAbstractItemModel;
class QItemSelection;

// Applies a mouse button released over item (-1: over no item) to selection and
// anchor:
// - left, no modifier: the item alone (none when -1); it becomes the anchor;
// - left with Ctrl: the item is added or taken out; it becomes the anchor;
// - left with Shift: the range from the anchor to the item (the item alone, and the
//   anchor, when there is none);
// - right: an item outside the selection becomes the only one (unless Shift or Ctrl is
//   held); without Shift it becomes the anchor.
// Returns false for any other button, which changes nothing.
bool ApplyListClick(QList<int>& selection, int& anchor, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                    int item);

// The rows at the ascending positions, whole (every column of model), as few ranges.
QItemSelection SelectionOfRows(const QList<int>& positions, const QAbstractItemModel& model);
