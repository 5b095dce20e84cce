#pragma once
// The call list's column widths: the first eight columns take the widths the operator
// gave them last time (kept in korvel-server.ini) or their designed ones, and the last
// column (the note) fills what is left of the list's width, never narrower than
// kMinLastColumn. Widths the operator sets by dragging are saved at once.

#include <QList>
#include <QObject>
#include <QString>

class HistoryListView;
class HistoryModel;

class HistoryColumnWidths : public QObject {
    Q_OBJECT
public:
    // Follows the operator's resizing of view's columns from now on.
    HistoryColumnWidths(HistoryListView* view, const HistoryModel* model, QObject* parent);

    // The saved (else the designed) widths, the last column filling the rest; for
    // columns just set up.
    void Apply();
    // The last column fills the list's present width again (after the list or one of
    // the other columns changed size).
    void FitLastColumn();

    static constexpr int kMinLastColumn = 60;
    static inline const QString kSettingsKey = QStringLiteral("History/ColumnWidths");

private:
    QList<int> DefaultWidths() const;
    void ColumnResized(int column);

    HistoryListView* view_;
    const HistoryModel* model_;
    bool setting_ = false; // our own resizing, not the operator's
};
