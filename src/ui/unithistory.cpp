#include "ui/unithistory.h"

#include "common/Error.h"
#include "common/Text.h"
#include "ui/HistoryModel.h"
#include "ui/ListFont.h"
#include "ui/LocalSettings.h"
#include "ui/Seams.h"
#include "ui/unitEdit.h"
#include "ui/HistoryExport.h"
// The generated form code names its parameter after the form, like the window's global.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_unithistory.h"
#pragma GCC diagnostic pop

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QIcon>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QHelpEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

TFormHistory* FormHistory = nullptr;

// ---------------------------------------------------------------------------
// HistoryListView

QItemSelectionModel::SelectionFlags HistoryListView::selectionCommand(const QModelIndex& index,
                                                                      const QEvent* event) const
{
    // Mouse selection is decided by the window when the button is released.
    if (event) {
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
    emit resized();
}

// ---------------------------------------------------------------------------
// Pictures of the playback controls

namespace {

enum class Glyph { Play, Pause, Stop, Speaker };

QPixmap DrawGlyph(Glyph glyph, const QColor& color, int size = 15)
{
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    switch (glyph) {
    case Glyph::Play: {
        QPainterPath path;
        path.moveTo(4, 2);
        path.lineTo(12, 7.5);
        path.lineTo(4, 13);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Glyph::Pause:
        p.drawRect(QRectF(3.5, 2, 3, 11));
        p.drawRect(QRectF(8.5, 2, 3, 11));
        break;
    case Glyph::Stop:
        p.drawRect(QRectF(3, 3, 9, 9));
        break;
    case Glyph::Speaker: {
        QPainterPath body;
        body.moveTo(2, 6);
        body.lineTo(5, 6);
        body.lineTo(9, 2);
        body.lineTo(9, 14);
        body.lineTo(5, 10);
        body.lineTo(2, 10);
        body.closeSubpath();
        p.drawPath(body);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(color, 1.2));
        p.drawArc(QRectF(7, 4.5, 5, 7), -60 * 16, 120 * 16);
        p.drawArc(QRectF(7, 2, 8, 12), -60 * 16, 120 * 16);
        break;
    }
    }
    return pm;
}

// The play/pause strip: up and pressed show the black triangle, disabled the grey one,
// down the pause sign.
QIcon PlayPauseIcon()
{
    QIcon icon;
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::black), QIcon::Normal, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::black), QIcon::Active, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::gray), QIcon::Disabled, QIcon::Off);
    icon.addPixmap(DrawGlyph(Glyph::Play, Qt::gray), QIcon::Disabled, QIcon::On);
    icon.addPixmap(DrawGlyph(Glyph::Pause, Qt::black), QIcon::Normal, QIcon::On);
    icon.addPixmap(DrawGlyph(Glyph::Pause, Qt::black), QIcon::Active, QIcon::On);
    return icon;
}

// Sliders that move straight to the point clicked with the left button.
class ClickToJumpStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

// ---------------------------------------------------------------------------
// TFormHistory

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
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setShowGrid(true);
    ListView1->setWordWrap(false);
    ListView1->setSortingEnabled(false);
    ListView1->setContextMenuPolicy(Qt::NoContextMenu);
    ListView1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListView1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    {
        UseListFont(*ListView1, 13);
        ListView1->verticalHeader()->hide();
        QHeaderView* columns = ListView1->horizontalHeader();
        columns->setSectionsClickable(false);
        columns->setSortIndicatorShown(false);
        columns->setHighlightSections(false);
        columns->setStretchLastSection(false);
        columns->setSectionResizeMode(QHeaderView::Interactive);
    }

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

    UpdatePlayButton(false);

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
    connect(ListView1->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column) { Guarded([&] { ColumnResized(column); }); });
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
    Timer2->stop();
    if (audio_)
        audio_->close();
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
    LoadRecords(QString());
    PlayState = 0;
    ReadVolume();
}

QList<int> TFormHistory::DefaultColumnWidths() const
{
    // The ID column fits seven digits; the others have their designed widths.
    const QFontMetrics metrics(ListView1->font());
    const int idWidth = std::max(32, metrics.horizontalAdvance(QStringLiteral("0000000")) + 14);
    return {idWidth, 100, 100, 100, 128, 128, 100, 100};
}

void TFormHistory::SetupColumns()
{
    applyingSelection_ = true;
    Model->SetupColumns();
    applyingSelection_ = false;
    Selection.clear();
    QList<int> widths = SavedColumnWidths(kColumnWidthsKey, 8);
    if (widths.isEmpty())
        widths = DefaultColumnWidths();
    settingColumns_ = true;
    int sum = 0;
    for (int i = 0; i < 8; ++i) {
        ListView1->setColumnWidth(i, widths[i]);
        sum += widths[i];
    }
    ListView1->setColumnWidth(8, std::max(kMinLastColumn, ListView1->width() - sum - 5));
    settingColumns_ = false;
}

void TFormHistory::ColumnResized(int column)
{
    // Widths the operator sets are kept for the next start; the last column only
    // follows the list's width and is not kept.
    if (settingColumns_ || column >= 8 || Model->columnCount() != HistoryModel::kColumns)
        return;
    QList<int> widths;
    for (int i = 0; i < 8; ++i)
        widths.append(ListView1->columnWidth(i));
    SaveColumnWidths(kColumnWidthsKey, widths);
}

void TFormHistory::FitLastColumn()
{
    if (Model->columnCount() != HistoryModel::kColumns)
        return;
    int sum = 0;
    for (int i = 0; i < 8; ++i)
        sum += ListView1->columnWidth(i);
    // A list narrower than the other columns keeps a readable last column and scrolls.
    settingColumns_ = true;
    const auto done = qScopeGuard([this] { settingColumns_ = false; });
    ListView1->setColumnWidth(8, std::max(kMinLastColumn, ListView1->width() - sum - 22));
}

void TFormHistory::LoadRecords(const QString& text)
{
    if (!Store.StoreOpen())
        return;
    // Whatever AddCall asked for is in this load.
    reloadStale_ = false;
    reloadTimer_->stop();
    lastReload_.start();
    Store.LoadMainResult(text);
    const int count = Store.RowCount();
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
        currentRow_ = Store.FindRow(currentId_);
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
    const int64_t total = Store.TotalDuration();
    Label3->setText(Label3->text() + QStringLiteral("，  总时长：") + DurationText(total));
    if (!Store.Available())
        ShowStoreAvailability(false);
    if (count > 0)
        ScrollToLastItem();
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
    AddCallOutcome outcome;
    if (!Store.StoreOpen())
        return outcome;
    QString insertError;
    try {
        outcome.rowId = Store.InsertCall(call);
    } catch (const std::exception& e) {
        // The intake's connection thread waits for this call to return: the notice is
        // shown afterwards, from the event loop, so the upload is not held up by it.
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
    QItemSelection shown;
    const int last = Model->columnCount() - 1;
    for (int i = 0; i < Selection.size();) {
        int j = i;
        while (j + 1 < Selection.size() && Selection[j + 1] == Selection[j] + 1)
            ++j;
        shown.select(Model->index(Selection[i], 0), Model->index(Selection[j], std::max(0, last)));
        i = j + 1;
    }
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
    const bool shift = modifiers.testFlag(Qt::ShiftModifier);
    const bool ctrl = modifiers.testFlag(Qt::ControlModifier);
    if (item >= Model->rowCount())
        item = -1;
    if (button == Qt::LeftButton) {
        if (!shift && !ctrl) {
            Selection.clear();
            if (item >= 0) {
                Selection.append(item);
                SelectionAnchor = item;
            }
        } else if (ctrl) {
            if (item >= 0) {
                const auto at = std::lower_bound(Selection.begin(), Selection.end(), item);
                if (at != Selection.end() && *at == item)
                    Selection.erase(at);
                else
                    Selection.insert(at, item);
                SelectionAnchor = item;
            }
        } else if (item >= 0) {
            Selection.clear();
            if (SelectionAnchor < 0) {
                Selection.append(item);
                SelectionAnchor = item;
            } else {
                for (int p = std::min(SelectionAnchor, item); p <= std::max(SelectionAnchor, item); ++p)
                    Selection.append(p);
            }
        }
    } else if (button == Qt::RightButton) {
        if (item >= 0) {
            if (!std::binary_search(Selection.begin(), Selection.end(), item) && !shift && !ctrl)
                Selection = {item};
            if (!shift)
                SelectionAnchor = item;
        }
    } else {
        return;
    }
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
    int row = currentRow_;
    auto isCall = [&](int r) {
        if (r < 0 || r >= Store.RowCount())
            return false;
        Store.GoToRow(r);
        return Store.FieldText(RecordStore::rID) == id;
    };
    if (!isCall(row)) {
        row = -1;
        for (int r = Store.RowCount() - 1; r >= 0 && row < 0; --r) {
            if (isCall(r))
                row = r;
        }
        if (row < 0)
            return; // the call is no longer in the list
        Store.GoToRow(row);
    }
    Store.SetRemark(dialog->Edit1->text());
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
    const auto answer = Seams().messageBox(
        this, QMessageBox::Question, AppTitle(),
        QStringLiteral("确定要删除选中的 %1 条通话记录吗？\r\n它们的录音文件也将被删除，且无法恢复。").arg(Selection.size()),
        QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    // Each row's delete statement runs before its file is touched, so a failing
    // statement never leaves a call whose recording is gone. Positions are visited from
    // the largest down, so the ones still to come keep pointing at the same rows.
    const QList<int> positions = Selection;
    QStringList deletedFiles;
    std::exception_ptr failure;
    for (auto p = positions.crbegin(); p != positions.crend(); ++p) {
        if (*p >= Store.RowCount())
            continue;
        Store.GoToRow(*p);
        const QString path = Store.FieldText(RecordStore::rPath);
        Store.RemoveRow();
        try {
            Store.Apply();
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        deletedFiles.append(path);
    }
    for (const QString& path : deletedFiles)
        QFile::remove(path); // a file that cannot be deleted stays; its row is gone
    if (failure) {
        Model->Redraw();
        ShowSummary();
        std::rethrow_exception(failure);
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
    audio_ = std::move(audio);
}

AudioService& TFormHistory::Audio()
{
    if (!audio_)
        audio_ = CreateMediaAudioService();
    return *audio_;
}

bool TFormHistory::RecordingExists(const QString& path)
{
    // A double quote cannot be part of a device name: such a path counts as missing.
    return !path.isEmpty() && !path.contains(u'"') && QFileInfo(path).isFile();
}

void TFormHistory::UpdatePlayButton(bool down)
{
    SpeedButton2->setChecked(down);
    const QString name = down ? QStringLiteral("暂停") : QStringLiteral("播放");
    SpeedButton2->setAccessibleName(name);
    SpeedButton2->setToolTip(name);
}

void TFormHistory::UpdatePlayControls()
{
    const bool open = PlayState == 1 || PlayState == 2;
    SpeedButton2->setEnabled(open || (currentRow_ >= 0 && RecordingExists(Label1->text())));
}

QString TFormHistory::CallText(const CallRow& row)
{
    const QString number = row.Text(RecordStore::rDirection) == u"I" ? row.Text(RecordStore::rCaller)
                                                                       : row.Text(RecordStore::rCalled);
    QStringList parts{QStringLiteral("rID ") + row.Text(RecordStore::rID)};
    if (!row.Text(RecordStore::rName).trimmed().isEmpty())
        parts << row.Text(RecordStore::rName).trimmed();
    if (!number.trimmed().isEmpty())
        parts << number.trimmed();
    return parts.join(QStringLiteral("  "));
}

void TFormHistory::ShowNowPlaying()
{
    if (PlayState == 1 || PlayState == 2) {
        NowPlayingLabel->setText((PlayState == 1 ? QStringLiteral("正在播放：") : QStringLiteral("已暂停："))
                                 + playingCall_);
        NowPlayingLabel->setToolTip(QDir::toNativeSeparators(PlayFile));
        NowPlayingLabel->show();
    } else {
        NowPlayingLabel->hide();
    }
}

void TFormHistory::ListView1DblClick()
{
    StartPlayback();
}

void TFormHistory::StartPlayback()
{
    const QString path = Label1->text();
    if (!RecordingExists(path)) {
        ShowMessage(QStringLiteral("录音文件不存在：\r\n") + path, this);
        return;
    }
    if (!StopPlayback())
        return;
    PlayFile = path;
    if (!Audio().open(PlayFile))
        return;
    int64_t length = 0;
    if (Audio().length(length))
        PlayLength = int32_t(length);
    if (!Audio().play()) {
        // Nothing is left open behind a closed state.
        Audio().close();
        return;
    }
    UpdatePlayButton(true);
    SpeedButton3->setVisible(true);
    Timer2->start();
    Label2->setVisible(true);
    PlayState = 1;
    // The path label belongs to the current call, which is the one just started.
    playingCall_ = currentCall_.isEmpty() ? QDir::toNativeSeparators(PlayFile) : currentCall_;
    UpdatePlayControls();
    ShowNowPlaying();
}

void TFormHistory::SpeedButton2Click()
{
    // The button shows down exactly while playing; a click sets it by the outcome.
    UpdatePlayButton(PlayState == 1);
    switch (PlayState) {
    case 0:
        StartPlayback();
        break;
    case 2:
        if (Audio().play()) {
            PlayState = 1;
            UpdatePlayButton(true);
            ShowNowPlaying();
        }
        break;
    case 1:
        if (Audio().pause()) {
            PlayState = 2;
            UpdatePlayButton(false);
            ShowNowPlaying();
        }
        break;
    default:
        break;
    }
}

void TFormHistory::SpeedButton3Click()
{
    StopPlayback();
}

bool TFormHistory::StopPlayback()
{
    if (PlayState != 1 && PlayState != 2)
        return true;
    Timer2->stop();
    if (!Audio().close()) {
        Timer2->start();
        return false;
    }
    UpdatePlayButton(false);
    SpeedButton3->setVisible(false);
    PlayState = 0;
    Label2->setVisible(false);
    UpdatePlayControls();
    ShowNowPlaying();
    return true;
}

QString TFormHistory::PositionText(int64_t p, int64_t l)
{
    return QStringLiteral("%1:%2/%3:%4").arg(p / 60000).arg((p / 1000) % 60).arg(l / 60000).arg((l / 1000) % 60);
}

void TFormHistory::Timer2Timer()
{
    if (PlayState != 1)
        return;
    int64_t length = 0;
    int64_t position = 0;
    // A tick whose queries fail shows nothing new; the next tick asks again.
    if (!Audio().length(length) || !Audio().position(position))
        return;
    Label2->setText(PositionText(position, length));
    TrackBar1Tag = kTimerMark;
    TrackBar1->setValue(length > 0 ? int(std::clamp<int64_t>(position * 100 / length, 0, 100)) : 0);
    TrackBar1Tag = 0; // also when the position did not change and no change event ran
    if (position > length - 100)
        StopPlayback();
}

void TFormHistory::TrackBar1Change()
{
    if (TrackBar1Tag != kTimerMark) {
        const int64_t target = int64_t(TrackBar1->value()) * PlayLength / 100;
        Audio().seek(target);
        if (PlayState == 1)
            Audio().play();
        // While paused the timer does not tick: the label shows the new position now.
        if (PlayState == 2) {
            int64_t length = 0;
            int64_t position = 0;
            if (Audio().length(length) && Audio().position(position))
                Label2->setText(PositionText(position, length));
        }
    }
    TrackBar1Tag = 0;
}

void TFormHistory::TrackBar2Change()
{
    ApplyVolume();
}

uint16_t TFormHistory::VolumeLevel(int percent)
{
    return uint16_t(uint32_t(std::clamp(percent, 0, 100)) * 65535u / 100u);
}

int TFormHistory::VolumePercent(uint16_t left, uint16_t right)
{
    return int(uint32_t(std::max(left, right)) * 100u / 65536u);
}

void TFormHistory::ApplyVolume()
{
    const uint16_t level = VolumeLevel(TrackBar2->value());
    Audio().setVolume(level, level);
}

void TFormHistory::ReadVolume()
{
    uint16_t left = 0;
    uint16_t right = 0;
    // When the device cannot tell, the bar keeps its position.
    if (Audio().volume(left, right))
        TrackBar2->setValue(VolumePercent(left, right));
}

void TFormHistory::closeEvent(QCloseEvent* event)
{
    Store.SetStoreOpen(false);
    StopPlayback();
    event->accept();
}
