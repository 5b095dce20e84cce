#include "ui/unithistory.h"

#include "common/Error.h"
#include "common/Text.h"
#include "ui/ClickToJumpStyle.h"
#include "ui/HistoryColumnWidths.h"
#include "ui/HistoryActions.h"
#include "ui/HistoryExport.h"
#include "ui/HistoryListLoader.h"
#include "ui/HistoryListView.h"
#include "ui/HistoryModel.h"
#include "ui/ListSelection.h"
#include "ui/PlaybackGlyphs.h"
#include "ui/Seams.h"
#include "ui/unitEdit.h"
// The generated form code names its parameter after the form, like the window's global.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_unithistory.h"
#pragma GCC diagnostic pop

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFrame>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

TFormHistory* FormHistory = nullptr;

TFormHistory::TFormHistory(RecordStore& store, QWidget* parent)
    : QWidget(parent), Store(store), ui_(std::make_unique<Ui::FormHistory>())
{
    // The controls and their places come from the form file; pictures, ranges that
    // depend on code and the popup menu are set here.
    ui_->setupUi(this);
    Panel1 = ui_->Panel1;
    Edit1 = ui_->Edit1;
    SpeedButton1 = ui_->SpeedButton1;
    Label3 = ui_->Label3;
    SpeedButton2 = ui_->SpeedButton2;
    SpeedButton3 = ui_->SpeedButton3;
    TrackBar1 = ui_->TrackBar1;
    Label2 = ui_->Label2;
    Image1 = ui_->Image1;
    TrackBar2 = ui_->TrackBar2;
    Label1 = ui_->Label1;
    ListView1 = ui_->ListView1;

    Panel1->setBackgroundRole(QPalette::Button);
    // A click on the position bar jumps there instead of stepping towards it.
    auto* seekStyle = new ClickToJumpStyle;
    seekStyle->setParent(this); // outlives the bar, which is deleted with Panel1 first
    TrackBar1->setStyle(seekStyle);
    SpeedButton2->setIcon(PlayPauseIcon());
    SpeedButton3->setIcon(QIcon(DrawGlyph(Glyph::Stop, Qt::black)));
    Image1->setPixmap(DrawGlyph(Glyph::Speaker, Qt::black, 16));
    // The position text appears and goes with playback; the controls beside it stay put.
    for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(SpeedButton3)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    {
        QPalette pal = Label1->palette();
        pal.setColor(QPalette::WindowText, Qt::gray);
        Label1->setPalette(pal);
    }
    // Under the controls, where the hidden path label stands: which call plays.
    NowPlayingLabel = new QLabel(Panel1);
    NowPlayingLabel->setObjectName(QStringLiteral("NowPlayingLabel"));
    NowPlayingLabel->setTextFormat(Qt::PlainText);
    NowPlayingLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    NowPlayingLabel->hide();
    ui_->Panel1Layout->addWidget(NowPlayingLabel, 1, 3, 1, 7);

    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(10);
    Timer2->setTimerType(Qt::PreciseTimer);

    Model = new HistoryModel(Store, this);
    ListView1->setModel(Model);
    columnWidths_ = new HistoryColumnWidths(ListView1, Model, this);
    loads_ = new HistoryListLoader(Store, *Model, this);
    connect(loads_, &HistoryListLoader::listTaken, this,
            [this](const ListLoad& load, int64_t askedId) { Guarded([&] { ShowReaderLoad(load, askedId); }); });
    connect(loads_, &HistoryListLoader::reloadWanted, this, [this] { ScheduleReload(); });
    connect(loads_, &HistoryListLoader::rowsArrived, this, [this](int first, int count) {
        if (selectWhenRead_ >= first && selectWhenRead_ < first + count)
            Guarded([&] { ListView1SelectItem(selectWhenRead_); });
    });

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    auto addItem = [this](const char* name, const QString& caption, const QKeySequence& key) {
        QAction* a = PopupMenu1->addAction(caption);
        a->setObjectName(QLatin1String(name));
        if (!key.isEmpty()) {
            // Shown in the menu; the list itself handles the keys while it has focus.
            a->setShortcut(key);
            a->setShortcutContext(Qt::WidgetShortcut);
        }
        return a;
    };
    MenuItem1 = addItem("MenuItem1", QStringLiteral("播放"), {});
    MenuItem2 = addItem("MenuItem2", QStringLiteral("备注"), {});
    MenuItem6 = addItem("MenuItem6", QStringLiteral("复制电话号码"), QKeySequence(Qt::CTRL | Qt::Key_C));
    MenuItem3 = addItem("MenuItem3", QStringLiteral("删除"), QKeySequence(Qt::Key_Delete));
    MenuItem4 = addItem("MenuItem4", QStringLiteral("导出录音文件"), {});
    MenuItem5 = addItem("MenuItem5", QStringLiteral("导出录音列表"), {});

    player_.SetControls({SpeedButton2, SpeedButton3, TrackBar1, Label2, TrackBar2, NowPlayingLabel, Timer2});
    connect(&player_, &RecordingPlayer::openedOrClosed, this, [this] { UpdatePlayControls(); });

    // Every handler runs guarded: no exception crosses a Qt frame.
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton1Click(); }); });
    connect(SpeedButton2, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton2Click(); }); });
    connect(SpeedButton3, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton3Click(); }); });
    connect(Timer2, &QTimer::timeout, this, [this] { Guarded([this] { Timer2Timer(); }); });
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { Guarded([this] { TrackBar1Change(); }); });
    connect(TrackBar2, &QSlider::valueChanged, this, [this] { Guarded([this] { TrackBar2Change(); }); });
    connect(ListView1, &HistoryListView::mouseReleased, this,
            [this](Qt::MouseButton b, Qt::KeyboardModifiers m, int row, QPoint pos) {
                Guarded([&] { ListView1MouseUp(b, m, row, pos); });
            });
    connect(ListView1, &HistoryListView::doubleClickedAnywhere, this,
            [this] { Guarded([this] { ListView1DblClick(); }); });
    connect(ListView1, &HistoryListView::copyKey, this, [this] { Guarded([this] { MenuItem6Click(); }); });
    connect(ListView1, &HistoryListView::deleteKey, this, [this] { Guarded([this] { MenuItem3Click(); }); });
    connect(ListView1, &HistoryListView::resized, this, [this] {
        FitLastColumn();
        if (followEnd_)
            ScrollToLastItem();
    });
    // The operator scrolling away from the end ends the following.
    connect(ListView1->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (!scrolling_ && value < ListView1->verticalScrollBar()->maximum())
            followEnd_ = false;
    });
    reloadTimer_ = new QTimer(this);
    reloadTimer_->setSingleShot(true);
    connect(reloadTimer_, &QTimer::timeout, this, [this] { Guarded([this] { ReloadIfStale(); }); });
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& s, const QItemSelection& d) {
                Guarded([&] { ViewSelectionChanged(s, d); });
            });
    connect(MenuItem1, &QAction::triggered, this, [this] { Guarded([this] { MenuItem1Click(); }); });
    connect(MenuItem2, &QAction::triggered, this, [this] { Guarded([this] { MenuItem2Click(); }); });
    connect(MenuItem6, &QAction::triggered, this, [this] { Guarded([this] { MenuItem6Click(); }); });
    connect(MenuItem3, &QAction::triggered, this, [this] { Guarded([this] { MenuItem3Click(); }); });
    connect(MenuItem4, &QAction::triggered, this, [this] { Guarded([this] { MenuItem4Click(); }); });
    connect(MenuItem5, &QAction::triggered, this, [this] { Guarded([this] { MenuItem5Click(); }); });
}

TFormHistory::~TFormHistory()
{
    Timer2->stop(); // the player closes the device
    if (FormHistory == this)
        FormHistory = nullptr;
}

// ---- store and list ---------------------------------------------------------

void TFormHistory::OpenStore()
{
    Store.AfterConnect = [this] { ODBCConnection1AfterConnect(); };
    // Rows changed by another server sharing the store: the list shows them.
    Store.ChangedElsewhere = [this] { Guarded([this] { LoadRecords(Edit1->text()); }); };
    Store.OpenStore();
    if (!isVisible())
        show();
}

void TFormHistory::ODBCConnection1AfterConnect()
{
    SetupColumns();
    Store.SetStoreOpen(true);
    loads_->UseStore();
    LoadRecords(QString());
    PlayState = 0;
    ReadVolume();
}

void TFormHistory::SetupColumns()
{
    applyingSelection_ = true;
    Model->SetupColumns();
    applyingSelection_ = false;
    Selection.clear();
    columnWidths_->Apply();
}

void TFormHistory::FitLastColumn()
{
    columnWidths_->FitLastColumn();
}

void TFormHistory::LoadRecords(const QString& text)
{
    if (!Store.StoreOpen())
        return;
    // Whatever AddCall asked for is in this load.
    reloadStale_ = false;
    reloadTimer_->stop();
    lastReload_.start();
    if (loads_->Remote()) {
        loads_->Load(text, currentId_); // shown when it arrives (ShowReaderLoad)
        return;
    }
    Store.LoadMainResult(text);
    ShowLoadedList(Store.RowCount(), currentId_ > 0 ? Store.FindRow(currentId_) : -1, QString());
}

void TFormHistory::ShowLoadedList(int count, int found, const QString& totalError)
{
    selectWhenRead_ = -1; // positions may hold other calls now
    // Positions past the new count leave the shown selection with their rows; the others
    // stay selected, so Selection keeps them.
    applyingSelection_ = true;
    Model->SetItemCount(count);
    applyingSelection_ = false;
    ReadShownSelection();
    Model->Redraw();
    // The current call is found again by its number: the same position may now hold
    // another call (a search), and play must never start a call the list does not show.
    if (currentId_ > 0) {
        currentRow_ = found;
        if (currentRow_ < 0) {
            currentId_ = 0;
            currentCall_.clear();
            Label1->setText(QStringLiteral("#"));
        }
    } else if (currentRow_ >= count) {
        currentRow_ = -1;
    }
    UpdatePlayControls();
    Label3->setText(QStringLiteral("通话记录数：") + QString::number(count));
    if (!totalError.isEmpty())
        throw KorvelError(totalError);
    const int64_t total = Store.TotalDuration();
    Label3->setText(Label3->text() + QStringLiteral("，  总时长：") + DurationText(total));
    if (!Store.Available())
        ShowStoreAvailability(false);
    if (count > 0)
        ScrollToLastItem();
}

bool TFormHistory::LoadPending() const
{
    return loads_->Pending();
}

void TFormHistory::ShowReaderLoad(const ListLoad& load, int64_t askedId)
{
    // The operator may have chosen another call while the load ran.
    const int found = currentId_ <= 0 ? -1 : currentId_ == askedId ? load.findRow : Store.FindHeldRow(currentId_);
    ShowLoadedList(int(load.Count()), found, load.totalError);
}

void TFormHistory::NoteForReader(int64_t addedRowId)
{
    if (addedRowId > 0)
        loads_->NoteInserted(addedRowId);
    else
        loads_->NoteChanged();
}

void TFormHistory::ScrollToLastItem()
{
    followEnd_ = Model->rowCount() > 0;
    if (!followEnd_ || !ListView1->isVisible())
        return; // done when the list is shown
    scrolling_ = true;
    const auto done = qScopeGuard([this] { scrolling_ = false; });
    // The view lays out new rows later, in a pass of its own; scrolling to the bottom
    // does that layout first, so the scroll range already counts every row.
    ListView1->scrollToBottom();
}

void TFormHistory::ShowStoreAvailability(bool available)
{
    if (!available)
        Label3->setText(QStringLiteral("通话记录库无法连接，正在重试……"));
}

AddCallOutcome TFormHistory::AddCall(const TCall& call)
{
    // Before the store opened, after its opening failed or once the window closed, a
    // call would have no row: refused like the store's other writes then.
    if (!Store.StoreOpen())
        throw KorvelError(QStringLiteral("The call record store is not open."));
    AddCallOutcome outcome;
    QString insertError;
    try {
        outcome.rowId = Store.InsertCall(call);
    } catch (const std::exception& e) {
        // The caller may be waiting for this call to return: the notice is shown
        // afterwards, from the event loop, so it is not held up by it.
        insertError = ErrorMessage(e);
        QMetaObject::invokeMethod(this, [this, insertError] { ShowMessage(insertError, this); }, Qt::QueuedConnection);
    }
    if (!insertError.isEmpty())
        throw KorvelError(insertError);
    ScheduleReload();
    return outcome;
}

void TFormHistory::ScheduleReload()
{
    reloadStale_ = true;
    if (!reloadTimer_->isActive()) {
        const qint64 since = lastReload_.isValid() ? lastReload_.elapsed() : kReloadInterval;
        reloadTimer_->start(int(std::clamp<qint64>(kReloadInterval - since, 0, kReloadInterval)));
    }
}

void TFormHistory::RemoveCall(int64_t rowId)
{
    if (!Store.StoreOpen() || rowId <= 0)
        return;
    const QString text = Edit1->text();
    int row = Store.FindRow(rowId);
    if (row < 0 && !text.isEmpty()) {
        Store.LoadMainResult(QString());
        row = Store.FindRow(rowId);
    }
    if (row >= 0) {
        Store.GoToRow(row);
        Store.RemoveRow();
        loads_->NoteChanged(); // the reader's list selects again
        Store.Apply();
    }
    LoadRecords(text);
}

void TFormHistory::ReloadIfStale()
{
    if (reloadStale_)
        LoadRecords(Edit1->text());
}

void TFormHistory::SpeedButton1Click()
{
    LoadRecords(Edit1->text());
}

// ---- selection ----------------------------------------------------------------

void TFormHistory::ReadShownSelection()
{
    QList<int> rows;
    const int count = Model->rowCount();
    for (const QItemSelectionRange& range : ListView1->selectionModel()->selection()) {
        for (int r = range.top(); r <= range.bottom() && r < count; ++r)
            rows.append(r);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    Selection = rows;
}

void TFormHistory::ShowSelection()
{
    const QItemSelection shown = SelectionOfRows(Selection, *Model);
    applyingSelection_ = true;
    const auto done = qScopeGuard([this] { applyingSelection_ = false; });
    ListView1->selectionModel()->select(shown, QItemSelectionModel::ClearAndSelect);
}

void TFormHistory::ViewSelectionChanged(const QItemSelection& selected, const QItemSelection&)
{
    if (applyingSelection_)
        return;
    ReadShownSelection();
    // Keyboard and select-all: the newly selected item that has the focus, else the
    // last newly selected one, becomes the current record.
    int item = -1;
    const int focus = ListView1->currentIndex().row();
    for (const QItemSelectionRange& range : selected) {
        if (focus >= range.top() && focus <= range.bottom())
            item = focus;
    }
    if (item < 0) {
        for (const QItemSelectionRange& range : selected)
            item = std::max(item, range.bottom());
    }
    if (item >= 0)
        ListView1SelectItem(item);
}

void TFormHistory::ListView1MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int item,
                                    QPoint globalPos)
{
    if (item >= Model->rowCount())
        item = -1;
    if (!ApplyListClick(Selection, SelectionAnchor, button, modifiers, item))
        return;
    ShowSelection();
    // The item clicked, when it ends up selected, is the most recently selected one.
    if (item >= 0 && std::binary_search(Selection.begin(), Selection.end(), item))
        ListView1SelectItem(item);
    if (button == Qt::RightButton)
        PopupMenu1->popup(globalPos);
}

void TFormHistory::ListView1SelectItem(int item)
{
    if (!Store.StoreOpen() || item < 0 || item >= Store.RowCount())
        return;
    selectWhenRead_ = -1;
    if (loads_->Remote()) {
        // A row the list does not hold yet (the keyboard moved past what is drawn) is
        // read on the reader's thread first and chosen when it arrives.
        bool held = false;
        Store.HeldRow(item, held);
        if (!held) {
            selectWhenRead_ = item;
            Model->index(item, 0).data(HistoryModel::kPendingRole); // asks for its block
            return;
        }
    }
    currentRow_ = item;
    const std::optional<CallRow> row = Store.Row(item);
    Store.GoToRow(item);
    const QString path = Store.FieldText(RecordStore::rPath);
    currentId_ = row ? row->Int(RecordStore::rID) : 0;
    currentCall_ = row ? CallText(*row) : QString();
    Label1->setText(path);
    UpdatePlayControls();
}

void TFormHistory::ClearListSelection()
{
    if (Model->rowCount() < 1)
        return;
    applyingSelection_ = true;
    const auto done = qScopeGuard([this] { applyingSelection_ = false; });
    ListView1->selectionModel()->clearSelection();
}

// ---- record actions -----------------------------------------------------------

void TFormHistory::MenuItem1Click()
{
    StartPlayback();
}

void TFormHistory::MenuItem2Click()
{
    if (!Store.StoreOpen() || currentRow_ < 0 || currentRow_ >= Store.RowCount())
        return;
    Store.GoToRow(currentRow_);
    const QString id = Store.FieldText(RecordStore::rID);
    std::unique_ptr<TFormEdit> own;
    TFormEdit* dialog = FormEdit;
    if (!dialog) {
        own = std::make_unique<TFormEdit>(this);
        dialog = own.get();
    }
    // The caption names the call; the dialog opens over the window it was asked from.
    const std::optional<CallRow> call = Store.Row(currentRow_);
    dialog->setWindowTitle(QStringLiteral("编写备注：") + (call ? CallText(*call) : QStringLiteral("rID ") + id));
    dialog->Edit1->setText(Store.FieldText(RecordStore::rRemark));
    const QRect over = window()->frameGeometry();
    dialog->move(over.center() - QPoint(dialog->width() / 2, dialog->height() / 2));
    if (dialog->exec() != TFormEdit::mrOK)
        return;
    // An upload may have reloaded the list while the dialog was open; the note goes to
    // the call it was written for.
    if (FindCallRow(Store, currentRow_, id) < 0)
        return; // the call is no longer in the list
    Store.SetRemark(dialog->Edit1->text());
    loads_->NoteChanged(); // the reader's list selects again
    Store.Apply();
    Model->Redraw();
}

void TFormHistory::MenuItem6Click()
{
    if (!Store.StoreOpen() || currentRow_ < 0 || currentRow_ >= Store.RowCount())
        return;
    Store.GoToRow(currentRow_);
    const QString number = Store.FieldText(RecordStore::rDirection) == u"I" ? Store.FieldText(RecordStore::rCaller)
                                                                            : Store.FieldText(RecordStore::rCalled);
    QGuiApplication::clipboard()->setText(number);
}

void TFormHistory::MenuItem3Click()
{
    if (!Store.StoreOpen() || Selection.isEmpty())
        return;
    // Deleting cannot be undone: the operator confirms the number of calls first.
    const auto answer = Seams().MessageBox(
        this, QMessageBox::Question, AppTitle(),
        QStringLiteral("确定要删除选中的 %1 条通话记录吗？\r\n它们的录音文件也将被删除，且无法恢复。").arg(Selection.size()),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    loads_->NoteChanged(); // the reader's list selects again
    try {
        DeleteCalls(Store, Selection);
    } catch (...) {
        // The rows deleted before the refusal are gone: the list and totals say so.
        Model->Redraw();
        ShowSummary();
        throw;
    }
    Selection.clear();
    ClearListSelection();
    applyingSelection_ = true;
    Model->SetItemCount(Store.RowCount());
    applyingSelection_ = false;
    Model->Redraw();
    currentRow_ = -1;
    currentId_ = 0;
    currentCall_.clear();
    UpdatePlayControls();
    ShowSummary();
}

void TFormHistory::ShowSummary()
{
    // The count first, so a failing total statement still leaves the right count shown.
    Label3->setText(QStringLiteral("通话记录数：") + QString::number(Store.RowCount()));
    Label3->setText(Label3->text() + QStringLiteral("，  总时长：") + DurationText(Store.TotalDuration()));
}

void TFormHistory::MenuItem4Click()
{
    ExportRecordingFiles(*this);
}

void TFormHistory::MenuItem5Click()
{
    ExportRecordingList(*this);
}

// ---- playback ---------------------------------------------------------------------

void TFormHistory::SetAudioService(std::unique_ptr<AudioService> audio)
{
    player_.SetAudioService(std::move(audio));
}

AudioService& TFormHistory::Audio()
{
    return player_.Audio();
}

void TFormHistory::UpdatePlayControls()
{
    SpeedButton2->setEnabled(player_.IsOpen()
                             || (currentRow_ >= 0 && RecordingPlayer::RecordingExists(Label1->text())));
}

void TFormHistory::ListView1DblClick()
{
    StartPlayback();
}

void TFormHistory::StartPlayback()
{
    // The path label belongs to the current call, which is the one started.
    player_.Start(Label1->text(), currentCall_);
}

void TFormHistory::SpeedButton2Click()
{
    player_.PlayPause(Label1->text(), currentCall_);
}

void TFormHistory::SpeedButton3Click()
{
    player_.Stop();
}

bool TFormHistory::StopPlayback()
{
    return player_.Stop();
}

void TFormHistory::Timer2Timer()
{
    player_.Tick();
}

void TFormHistory::TrackBar1Change()
{
    player_.PositionMoved();
}

void TFormHistory::TrackBar2Change()
{
    player_.ApplyVolume();
}

void TFormHistory::ApplyVolume()
{
    player_.ApplyVolume();
}

void TFormHistory::ReadVolume()
{
    player_.ReadVolume();
}

void TFormHistory::closeEvent(QCloseEvent* event)
{
    Store.SetStoreOpen(false);
    StopPlayback();
    event->accept();
}
