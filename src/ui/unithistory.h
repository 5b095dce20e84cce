#pragma once
// The recording browser window: the call list over the store's main result, search,
// selection, the context-menu record actions and playback of one recording at a time.
// It shows the call record store it is given (the server core's) and does not own it.

#include "common/TCall.h"
#include "intake/IntakeService.h"
#include "store/RecordStore.h"
#include "ui/AudioService.h"

#include <QElapsedTimer>
#include <QList>
#include <QTableView>
#include <QWidget>
#include <memory>

class HistoryModel;
class QItemSelection;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QSlider;
class QTimer;
class QToolButton;
class QFrame;
namespace Ui {
class FormHistory;
}

// The call list. Mouse selection follows the list rules of the window (applied when a
// button is released), so the view's own press/drag selection is switched off; keyboard
// selection stays the view's own. Ctrl+C and Del are passed to the window.
class HistoryListView final : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;

signals:
    void mouseReleased(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int row, QPoint globalPos);
    void doubleClickedAnywhere();
    void copyKey();
    void deleteKey();
    void resized();

public:
    // Whether the cell's text is wider than its column (the list then elides it and
    // shows the full text as a tooltip).
    bool TextElided(const QModelIndex& index) const;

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

class TFormHistory : public QWidget {
    Q_OBJECT
public:
    explicit TFormHistory(RecordStore& store, QWidget* parent = nullptr);
    ~TFormHistory() override;

    // ---- store and list ------------------------------------------------------
    // Opens the store; its after-connect handling builds the columns and fills the list.
    void OpenStore();
    void SetupColumns();
    void FitLastColumn();
    // Loads the rows matching text (empty: all rows) and refreshes the list and summary.
    // A failing total-duration statement throws after the count has been shown.
    void LoadRecords(const QString& text);
    // A shared store became unreachable (the summary line says so) or reachable again
    // (the list is loaded again).
    void ShowStoreAvailability(bool available);
    // Called on the UI thread for each uploaded recording (from the intake): inserts the
    // row and marks the list stale. Returns the inserted row's number (0 when the store
    // is closed); throws when the row could not be inserted (the operator is told too).
    // The list is reloaded with the search text current then, at most once per
    // kReloadInterval however many calls arrive meanwhile, and at the next pass of the
    // event loop when none was reloaded in the last interval.
    AddCallOutcome AddCall(const TCall& call);
    // Takes out the row numbered rowId (an upload that did not succeed), so the list and
    // its totals follow; looks among all rows when the shown ones lack it. Throws when
    // the store refuses.
    void RemoveCall(int64_t rowId);
    // Rows were added or taken out through another connection of this program (the
    // intake's writer): the list is reloaded as after AddCall. An added row (rowId) is
    // appended to the list without selecting again, as long as nothing else changed.
    void CallsChanged(int64_t addedRowId = 0)
    {
        if (addedRowId > 0)
            Store.NoteInserted(addedRowId);
        else
            Store.MarkChanged();
        ScheduleReload();
    }
    // Runs the reload that AddCall asked for now, when one is still due.
    void ReloadIfStale();
    bool ReloadPending() const { return reloadStale_; }
    static constexpr int kReloadInterval = 50; // ms

    RecordStore& Store;
    QList<int> Selection;      // ascending item positions shown selected
    int SelectionAnchor = -1;
    // Row of the item most recently selected (-1: none). Drawing does not change it; a
    // reload finds the same call again by its number, or forgets it when the list no
    // longer shows it.
    int CurrentRow() const { return currentRow_; }

    // ---- handlers (public so the window can be driven without a mouse) --------
    void ODBCConnection1AfterConnect();
    void SpeedButton1Click();
    void ListView1SelectItem(int item);
    void ListView1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int item, QPoint globalPos);
    void ListView1DblClick();
    void MenuItem1Click();
    void MenuItem2Click();
    void MenuItem3Click();
    void MenuItem4Click();
    void MenuItem5Click();
    void MenuItem6Click();
    void ClearListSelection();

    // ---- playback -------------------------------------------------------------
    // Replaces the playback device (tests); the window owns it. Stops nothing.
    void SetAudioService(std::unique_ptr<AudioService> audio);
    AudioService& Audio();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void Timer2Timer();
    void TrackBar1Change();
    void TrackBar2Change();
    bool StopPlayback();
    void ApplyVolume();
    void ReadVolume();
    int PlayState = 0;      // 0 closed, 1 playing, 2 paused
    int32_t PlayLength = 0; // ms, as reported right after opening
    QString PlayFile;
    int TrackBar1Tag = 0;   // 12345 while the timer moves the position bar
    static constexpr int kTimerMark = 12345;

    // Position and length as the position label shows them ("1:5/3:20").
    static QString PositionText(int64_t positionMs, int64_t lengthMs);
    // Volume arithmetic: bar percent -> channel level, and channel levels -> bar percent.
    static uint16_t VolumeLevel(int percent);
    static int VolumePercent(uint16_t left, uint16_t right);

    // ---- controls -------------------------------------------------------------
    QFrame* Panel1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* NowPlayingLabel = nullptr; // which call plays or is paused; hidden when none
    QToolButton* SpeedButton2 = nullptr;
    QToolButton* SpeedButton3 = nullptr;
    QSlider* TrackBar1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Image1 = nullptr;
    QSlider* TrackBar2 = nullptr;
    QTimer* Timer2 = nullptr;
    HistoryListView* ListView1 = nullptr;
    HistoryModel* Model = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* MenuItem1 = nullptr;
    QAction* MenuItem2 = nullptr;
    QAction* MenuItem6 = nullptr;
    QAction* MenuItem3 = nullptr;
    QAction* MenuItem4 = nullptr;
    QAction* MenuItem5 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void StartPlayback();
    // The summary line from the current count and total.
    void ShowSummary();
    void ViewSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    // Shows exactly the positions of Selection as selected in the list.
    void ShowSelection();
    // Selection := what the list shows selected.
    void ReadShownSelection();
    static bool RecordingExists(const QString& path);
    // Down (pause sign) while playing, up (play triangle) otherwise.
    void UpdatePlayButton(bool down);
    // The play/pause button is usable while a recording is open (it pauses or resumes
    // that one), else only for a current call that the list shows and whose file exists.
    void UpdatePlayControls();
    // The now-playing line from PlayState and the call opened last.
    void ShowNowPlaying();
    // "rID 58  Li  802": the call's number, name and the other party's number.
    static QString CallText(const CallRow& row);
    // Makes the last item visible, now when the list is on screen, else as soon as it
    // is shown; kept up through later resizes until the operator scrolls.
    void ScrollToLastItem();
    // Marks the list stale and starts the reload timer unless it runs (see AddCall).
    void ScheduleReload();
    static constexpr int kMinLastColumn = 60;
    static inline const QString kColumnWidthsKey = QStringLiteral("History/ColumnWidths");
    QList<int> DefaultColumnWidths() const;
    void ColumnResized(int column);
    bool settingColumns_ = false;

    std::unique_ptr<Ui::FormHistory> ui_;
    std::unique_ptr<AudioService> audio_;
    int currentRow_ = -1;
    int64_t currentId_ = 0;   // rID of the current call (0: none)
    QString currentCall_;     // CallText of the current call
    QString playingCall_;     // CallText of the call opened for playback
    bool applyingSelection_ = false;
    QTimer* reloadTimer_ = nullptr;
    QElapsedTimer lastReload_;
    bool reloadStale_ = false;
    bool followEnd_ = false;  // the last item is to be kept visible
    bool scrolling_ = false;  // our own scrolling, not the operator's
};

extern TFormHistory* FormHistory;
