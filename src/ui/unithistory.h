#pragma once
// The recording browser window: the call list over the store's main result, search,
// selection, the context-menu record actions and playback of one recording at a time.
// It shows the call record store it is given (the server core's) and does not own it.

#include "common/TCall.h"
#include "intake/IntakeService.h"
#include "store/ListLoad.h"
#include "store/RecordStore.h"
#include "ui/AudioService.h"
#include "ui/HistoryListView.h"
#include "ui/RecordingPlayer.h"

#include <QElapsedTimer>
#include <QList>
#include <QWidget>
#include <memory>

class HistoryColumnWidths;
class HistoryListLoader;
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

class TFormHistory : public QWidget {
    Q_OBJECT
    // First among the members: the playback fields below refer into it.
    RecordingPlayer player_{this};

public:
    explicit TFormHistory(RecordStore& store, QWidget* parent = nullptr);
    ~TFormHistory() override;

    // ---- store and list ------------------------------------------------------
    // Opens the store; its after-connect handling builds the columns and fills the list.
    void OpenStore();
    // Builds the list's columns with their saved (else designed) widths.
    void SetupColumns();
    // The last column fills the list's width again.
    void FitLastColumn();
    // Loads the rows matching text (empty: all rows) and refreshes the list and summary.
    // A failing total-duration statement throws after the count has been shown.
    //
    // On a shared database the load runs on a thread of its own (ListReader) and the
    // list, its count and total change when its result arrives; until then the list
    // shows the last result and stays usable. One load is under way at a time: a load
    // asked for meanwhile waits for it, and a later one replaces it; a result whose text
    // a later request changed is not shown.
    void LoadRecords(const QString& text);
    // Whether a load of the list is under way or waiting (shared database only).
    bool LoadPending() const;
    // A shared store became unreachable (the summary line says so) or reachable again
    // (the list is loaded again).
    void ShowStoreAvailability(bool available);
    // Enters one call through the window's own connection (the intake enters its calls
    // through the server core's writer; the tests and the list benchmark use this): inserts
    // the row and marks the list stale. Returns the inserted row's number; throws
    // KorvelError when the store is not open, and when the row could not be inserted (the
    // operator is told too).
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
        if (addedRowId > 0) {
            Store.NoteInserted(addedRowId);
            NoteForReader(addedRowId);
        } else {
            Store.MarkChanged();
            NoteForReader(0);
        }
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

    // ---- playback (the player does it; these are the window's handlers) --------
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
    // The player's state, under the window's names.
    int& PlayState = player_.PlayState;        // 0 closed, 1 playing, 2 paused
    int32_t& PlayLength = player_.PlayLength;  // ms, as reported right after opening
    QString& PlayFile = player_.PlayFile;
    int& TrackBar1Tag = player_.TrackBar1Tag;  // kTimerMark while the timer moves the position bar
    static constexpr int kTimerMark = RecordingPlayer::kTimerMark;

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
    // Plays the current call's recording (the path label's).
    void StartPlayback();
    // The summary line from the current count and total.
    void ShowSummary();
    void ViewSelectionChanged(const QItemSelection& selected, const QItemSelection& deselected);
    // Shows exactly the positions of Selection as selected in the list.
    void ShowSelection();
    // Selection := what the list shows selected.
    void ReadShownSelection();
    // The play/pause button is usable while a recording is open (it pauses or resumes
    // that one), else only for a current call that the list shows and whose file exists.
    void UpdatePlayControls();
    // Makes the last item visible, now when the list is on screen, else as soon as it
    // is shown; kept up through later resizes until the operator scrolls.
    void ScrollToLastItem();
    // Marks the list stale and starts the reload timer unless it runs (see AddCall).
    void ScheduleReload();
    // The list, the selection, the current call and the summary after a load of count
    // rows (found: the current call's position, -1 when the list lacks it).
    void ShowLoadedList(int count, int found, const QString& totalError);
    // Shared database: a load of the reader's shown (askedId: the call whose position
    // it carries), and what the reader's next load is told (a row added, 0: another
    // change through another connection of this program).
    void ShowReaderLoad(const ListLoad& load, int64_t askedId);
    void NoteForReader(int64_t addedRowId);

    std::unique_ptr<Ui::FormHistory> ui_;
    HistoryColumnWidths* columnWidths_ = nullptr; // the list's column widths, saved and fitted
    int currentRow_ = -1;
    int64_t currentId_ = 0;   // rID of the current call (0: none)
    QString currentCall_;     // CallText of the current call
    bool applyingSelection_ = false;
    QTimer* reloadTimer_ = nullptr;
    QElapsedTimer lastReload_;
    bool reloadStale_ = false;
    bool followEnd_ = false;  // the last item is to be kept visible
    bool scrolling_ = false;  // our own scrolling, not the operator's
    HistoryListLoader* loads_ = nullptr; // loads and row reads on a shared database
    int selectWhenRead_ = -1;            // chosen when its row arrives (shared database)
};

extern TFormHistory* FormHistory;
