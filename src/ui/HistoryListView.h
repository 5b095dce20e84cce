#pragma once
// The call list of the recording browser: a table view over the store's main result.

#include <QTableView>

// Mouse selection follows the list rules of the window (applied when a button is
// released), so the view's own press/drag selection is switched off; keyboard selection
// stays the view's own. Ctrl+C and Del are passed to the window.
class HistoryListView final : public QTableView {
    Q_OBJECT
public:
    // Rows are selected whole, several at a time; nothing is edited in place, columns
    // are not sorted and the list never scrolls sideways (the last column fills it).
    explicit HistoryListView(QWidget* parent = nullptr);

    // Whether the cell's text is wider than its column (the list then elides it and
    // shows the full text as a tooltip).
    bool TextElided(const QModelIndex& index) const;

signals:
    void mouseReleased(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int row, QPoint globalPos);
    void doubleClickedAnywhere();
    void copyKey();
    void deleteKey();
    void resized();

protected:
    bool viewportEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event = nullptr) const override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
};
