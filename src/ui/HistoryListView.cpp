/*
 * Turns a table view's input into signals instead of acting on it: mouse releases, left
 * double-clicks, the copy and Del keys, and size or show events are each emitted after the base
 * class or in its place. Mouse events leave the selection alone because selectionCommand answers
 * NoUpdate for them, so a listener must set it from mouseReleased. The tooltip path measures a
 * cell's text first and suppresses the tip when the text fits its column.
 */
#include "ui/HistoryListView.h"

#include "ui/ListFont.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QToolTip>

HistoryListView::HistoryListView(QWidget* parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setWordWrap(false);
    setSortingEnabled(false);
    setContextMenuPolicy(Qt::NoContextMenu); // the window opens its menu on release
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    UseListFont(*this, 13);
    // Although hidden, this header still sets the row height, which UseListFont has just fixed
    // through its sections.
    verticalHeader()->hide();
    QHeaderView* columns = horizontalHeader();
    columns->setSectionsClickable(false);
    columns->setSortIndicatorShown(false);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setSectionResizeMode(QHeaderView::Interactive);
}

QItemSelectionModel::SelectionFlags HistoryListView::selectionCommand(const QModelIndex& index,
                                                                      const QEvent* event) const
{
    // Mouse selection is decided by the window when the button is released.
    if (event) {
        // Moves are included so that a drag cannot extend the selection. Key events and calls
        // without an event fall through to the base, which keeps arrow keys and Shift ranges
        // working.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return QItemSelectionModel::NoUpdate;
        default:
            break;
        }
    }
    return QTableView::selectionCommand(index, event);
}

void HistoryListView::mouseReleaseEvent(QMouseEvent* event)
{
    // The row and button are read before the base handler runs, since that handler emits the
    // view's own signals and their slots may change the model. A release below the last row is
    // reported as row -1.
    const QModelIndex index = indexAt(event->position().toPoint());
    const Qt::MouseButton button = event->button();
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const QPoint global = event->globalPosition().toPoint();
    QTableView::mouseReleaseEvent(event);
    emit mouseReleased(button, modifiers, index.isValid() ? index.row() : -1, global);
}

void HistoryListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    const Qt::MouseButton button = event->button();
    QTableView::mouseDoubleClickEvent(event);
    if (button == Qt::LeftButton)
        emit doubleClickedAnywhere();
}

namespace {
bool IsListKey(const QKeyEvent* event)
{
    // The keypad flag is masked out so that Del on the numeric keypad counts too, while Shift+Del
    // or Ctrl+Del does not match.
    return event->matches(QKeySequence::Copy)
           || (event->key() == Qt::Key_Delete && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier);
}
} // namespace

void HistoryListView::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        event->accept();
        emit copyKey();
        return;
    }
    // Copy has returned above, so the only key left for IsListKey to match here is Del.
    if (IsListKey(event)) {
        event->accept();
        emit deleteKey();
        return;
    }
    QTableView::keyPressEvent(event);
}

bool HistoryListView::event(QEvent* event)
{
    // The list's own keys win over any window or application shortcut while it has focus.
    if (event->type() == QEvent::ShortcutOverride && IsListKey(static_cast<QKeyEvent*>(event))) {
        // Accepting the override makes Qt deliver the key as an ordinary press, which then reaches
        // keyPressEvent.
        event->accept();
        return true;
    }
    return QTableView::event(event);
}

bool HistoryListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid() && !TextElided(index)) {
            // A tip left from another cell is hidden, and returning true keeps the base from
            // showing this cell's text.
            QToolTip::hideText();
            event->ignore();
            return true;
        }
    }
    return QTableView::viewportEvent(event);
}

bool HistoryListView::TextElided(const QModelIndex& index) const
{
    const QString text = index.data(Qt::DisplayRole).toString();
    // The item's text margins on both sides, as the style draws them.
    const int margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1);
    // With a focus margin of 2 the allowance is 2 * (2 + 1) = 6, so in a column of 100 a text of
    // 94 fits and one of 95 is elided.
    return QFontMetrics(font()).horizontalAdvance(text) + margin > columnWidth(index.column());
}

void HistoryListView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    emit resized();
}

void HistoryListView::showEvent(QShowEvent* event)
{
    QTableView::showEvent(event);
    // Showing emits the same signal, so a listener is also called when the view appears without a
    // change of size.
    emit resized();
}
