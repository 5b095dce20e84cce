// The recording browser's list, search, selection and record actions, on a real
// records.db and real recording files, driven through the real view offscreen.

#include "test_history_fixture.h"

#include "common/Error.h"
#include "common/Text.h"
#include "ui/HistoryModel.h"
#include "ui/unitEdit.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

using Clicks = QList<QPair<int, int>>; // (item, modifiers bits: 1 shift, 2 ctrl, 4 right button)
// mouseSelection_data puts Clicks values in a test-data column and QFETCH takes them out again,
// which goes through Qt's meta-type system, so the alias has to be known there.
Q_DECLARE_METATYPE(Clicks)

namespace {

// Row i is incoming for even i and outgoing for odd i, and lasts 10 + i seconds, so 12 rows add up
// to 12 * 10 + 66 = 186 seconds. The tests below rely on these numbers. The names are not padded:
// a search for 客户1 would also match 客户10, so tests that search by name keep to ten rows or fewer.
QList<Row> NumberedRows(int n)
{
    QList<Row> rows;
    for (int i = 0; i < n; ++i)
        rows.append({i % 2 ? QStringLiteral("O") : QStringLiteral("I"), QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                     QStringLiteral("0200000%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("客户%1").arg(i), 10 + i,
                     QStringLiteral("备注%1").arg(i), true});
    return rows;
}

// Reads the model, not the painted view, so the result is the full text even where the column
// elides it or the row is scrolled out of sight.
QString Cell(const TFormHistory& f, int row, int col)
{
    return f.ListView1->model()->index(row, col).data().toString();
}

// Runs body as soon as the note dialog is showing (it runs modally inside the handler).
void WhenDialogShows(std::function<void()> body)
{
    // Must be called before the action that opens the dialog: that action does not return until
    // the dialog closes, and it is the dialog's own event loop that fires this timer.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, body] {
        if (FormEdit && FormEdit->isVisible()) {
            // Stopped before body runs, so that events processed inside body cannot enter it a
            // second time. The timer is removed with deleteLater because its own slot is still
            // executing here.
            poll->stop();
            poll->deleteLater();
            body();
        }
    });
    poll->start(10);
}

} // namespace

// Each test function builds its own HistoryFixture, so records and files do not carry over from
// one test to the next. The note dialog FormEdit is the one object shared by the whole run.
class TestHistory : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The note dialog is a global that WhenDialogShows polls, and the note tests reach its
        // edit field and buttons through it, so it has to exist before the first test runs.
        FormEdit = new TFormEdit;
    }
    void cleanupTestCase()
    {
        delete FormEdit;
        // WhenDialogShows tests this pointer before using it, so it must not be left pointing at
        // the deleted dialog.
        FormEdit = nullptr;
    }

    void emptyTableShowsColumnsAndZeroSummary()
    {
        HistoryFixture fx;
        // This form's store is not opened, so the checks up to the reset describe the window
        // before OpenStore: placeholder summary, no columns, nothing to play, and the path label
        // hidden.
        auto form = std::make_unique<TFormHistory>(fx.NewStore());
        form->resize(1000, 600);
        QCOMPARE(form->Label3->text(), QStringLiteral("共0条录音，总时长："));
        QCOMPARE(form->ListView1->model()->columnCount(), 0);
        QVERIFY(!form->SpeedButton2->isEnabled());
        QCOMPARE(form->Label1->text(), QStringLiteral("#"));
        QVERIFY(form->Label1->isHidden());
        // The unopened form is destroyed before a second one is opened on the same fixture.
        form.reset();

        TFormHistory& f = fx.Open();
        QAbstractItemModel* m = f.ListView1->model();
        QCOMPARE(m->columnCount(), 9);
        QCOMPARE(m->rowCount(), 0);
        const QStringList captions = {"ID", "日期", "时间", "方向", "主叫号码", "被叫号码", "姓名", "长度", "备注"};
        // Widths of columns 1 to 7, hence the index c - 1 below. Column 0 depends on the font and
        // column 8 takes the remaining room, so neither has a fixed width to compare.
        const QList<int> widths = {100, 100, 100, 128, 128, 100, 100};
        for (int c = 0; c < 9; ++c)
            QCOMPARE(m->headerData(c, Qt::Horizontal).toString(), captions[c]);
        for (int c = 1; c < 8; ++c)
            QCOMPARE(f.ListView1->columnWidth(c), widths[c - 1]);
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：0，  总时长：0:0"));
        QCOMPARE(f.ListView1->font().pixelSize(), 13);
        QVERIFY(f.ListView1->showGrid());
        QCOMPARE(f.ListView1->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(f.ListView1->selectionMode(), QAbstractItemView::ExtendedSelection);
    }

    void columnWidthsFollowTheList()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open();
        f.SetupColumns();
        // 756 is the sum of the fixed widths of columns 1 to 7: five of 100 and two of 128. Column
        // 0 is measured because its width follows the font.
        const int others = f.ListView1->columnWidth(0) + 756;
        // The last column gets what the others leave of the list's width, less a margin of 5
        // pixels.
        QCOMPARE(f.ListView1->columnWidth(8), f.ListView1->width() - others - 5);
        // The operator widened a column; resizing refits the last one with the current widths.
        f.ListView1->setColumnWidth(2, 150);
        f.resize(1200, 600);
        // The list takes its new width when the layout handles the resize, which may be after
        // resize() returns, so the test waits for it before checking the columns.
        QTRY_COMPARE(f.ListView1->width(), 1200);
        // Column 2 went from 100 to 150, hence the extra 50. A resize leaves a margin of 22
        // pixels, not the 5 of SetupColumns. With column 0 at width w this gives 1200 - (w + 806)
        // - 22 = 372 - w.
        QCOMPARE(f.ListView1->columnWidth(8), 1200 - (others + 50) - 22);
        // Narrower than the other columns: the last column keeps a usable width.
        f.resize(500, 600);
        QTRY_COMPARE(f.ListView1->width(), 500);
        // Columns 1 to 7 alone need more than 500 pixels here, so the plain subtraction would give
        // a negative width.
        QVERIFY(f.ListView1->columnWidth(8) > 0);
    }

    // Seven-digit IDs and long numbers are shown whole; text wider than its column is
    // elided and offers its full text as a tooltip, text that fits offers none.
    void cellsShowTheirTextWholeOrAsTooltip()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open({{"I", "13800138000", "02088886666", "张三", 65, QString(80, u'长'), true}});
        const QFontMetrics metrics(f.ListView1->font());
        // Room for seven digits plus 8 pixels of padding, measured in the list's own font so that
        // the check holds whatever font the platform supplies.
        QVERIFY(f.ListView1->columnWidth(0) >= metrics.horizontalAdvance(QStringLiteral("9999999")) + 8);
        // The ID is changed directly in the database, behind the form's back; the search click
        // that follows reads the row again and brings the new ID into the list.
        fx.Exec("update records set rID = 9999999");
        f.SpeedButton1Click();
        QCOMPARE(Cell(f, 0, 0), QStringLiteral("9999999"));
        QVERIFY(!f.ListView1->TextElided(f.ListView1->model()->index(0, 0)));
        // Covers the fixed-width columns with realistic eleven-digit numbers. Column 8 is left out
        // because its 80-character note is meant to be too wide.
        for (int c = 1; c < 8; ++c)
            QVERIFY2(!f.ListView1->TextElided(f.ListView1->model()->index(0, c)), qPrintable(Cell(f, 0, c)));
        const QModelIndex note = f.ListView1->model()->index(0, 8);
        QVERIFY(f.ListView1->TextElided(note));
        QCOMPARE(note.data(Qt::ToolTipRole).toString(), QString(80, u'长'));
        // The summary of a million calls with a seven-digit total is not cut.
        f.Label3->setText(QStringLiteral("通话记录数：1000000，  总时长：7491483:2"));
        QVERIFY(f.Label3->width() >= QFontMetrics(f.Label3->font()).horizontalAdvance(f.Label3->text()));
    }

    // Widths the operator gives the columns are kept in the working folder's
    // korvel-server.ini (never config.ini) and used at the next start.
    void columnWidthsAreRemembered()
    {
        HistoryFixture fx;
        {
            TFormHistory& f = fx.Open();
            // Resizing a section through the header makes it emit its resize signal, as dragging
            // the column border does.
            f.ListView1->horizontalHeader()->resizeSection(4, 190);
            f.ListView1->horizontalHeader()->resizeSection(7, 70);
        }
        // The widths have to be on disk by the time the form is gone, since the next form can
        // learn them from nowhere else.
        fx.form.reset();
        QVERIFY(QFileInfo::exists(fx.dir.filePath("korvel-server.ini")));
        QVERIFY(!QFileInfo::exists(fx.dir.filePath("config.ini")));
        TFormHistory& again = fx.Open();
        QCOMPARE(again.ListView1->columnWidth(4), 190);
        QCOMPARE(again.ListView1->columnWidth(7), 70);
        // A column that was not touched comes back with its default width.
        QCOMPARE(again.ListView1->columnWidth(1), 100);
    }

    void durationsTextsAndSummary()
    {
        // Durations show minutes and seconds without padding, and minutes do not roll over into
        // hours: 65 seconds is 1:5, 3060 is 51:0. The sum is 65 + 600 + 3060 = 3725 seconds, that
        // is 62 * 60 + 5, shown as 62:5.
        HistoryFixture fx;
        TFormHistory& f = fx.Open({{"I", "13800138000", "02088886666", " 张三 ", 65, "\t老客户 ", true},
                                   {"O", "02088886666", "13912345678", "李四", 600, "", true},
                                   {"", "02088886666", "13700000000", "王五", 3060, "", true}});
        QCOMPARE(f.ListView1->model()->rowCount(), 3);
        QCOMPARE(Cell(f, 0, 7), QStringLiteral("1:5"));
        QCOMPARE(Cell(f, 1, 7), QStringLiteral("10:0"));
        QCOMPARE(Cell(f, 2, 7), QStringLiteral("51:0"));
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：3，  总时长：62:5"));
        QCOMPARE(Cell(f, 0, 3), QStringLiteral("呼入"));
        QCOMPARE(Cell(f, 1, 3), QStringLiteral("呼出"));
        QCOMPARE(Cell(f, 2, 3), QStringLiteral("呼出")); // empty direction
        QCOMPARE(Cell(f, 0, 6), QStringLiteral("张三"));   // trimmed for display
        QCOMPARE(Cell(f, 0, 8), QStringLiteral("老客户"));
        QCOMPARE(Cell(f, 0, 0), QString::number(fx.Ids().at(0)));
        QCOMPARE(Cell(f, 0, 4), QStringLiteral("13800138000"));
        QCOMPARE(Cell(f, 2, 5), QStringLiteral("13700000000"));
        // The stored text keeps its blanks: only the list trims.
        QCOMPARE(fx.Value("select rName from records order by rID limit 1").toString(), QStringLiteral(" 张三 "));
    }

    void rowColoursAlternate()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(4));
        // A selected or current row may be painted in highlight colours, so both are cleared, and
        // pending repaints are handled, before the picture is taken.
        f.ListView1->clearSelection();
        f.ListView1->setCurrentIndex(QModelIndex());
        QApplication::processEvents();
        const QImage img = f.ListView1->viewport()->grab().toImage();
        // The right end of the note column, away from any text.
        const int x = f.ListView1->columnViewportPosition(8) + f.ListView1->columnWidth(8) - 6;
        for (int row = 0; row < 4; ++row) {
            const int y = f.ListView1->rowViewportPosition(row) + f.ListView1->rowHeight(row) / 2;
            const QColor expected = row % 2 == 0 ? QColor(0xF4, 0xF4, 0xF4) : QColor(Qt::white);
            // The grabbed image is measured in device pixels while the view reports logical ones.
            // At a ratio of 2 the point (x, y) lies at (2x, 2y) in the image.
            QCOMPARE(img.pixelColor(img.devicePixelRatio() * QPoint(x, y)).name(), expected.name());
        }
    }

    void searchSelectsMatchingRows()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open({{"I", "13800138000", "02088886666", "赵一", 65, "", true},
                                   {"O", "02088886666", "13912345678", "张二", 600, "", true},
                                   {"O", "02088886666", "13700000000", "钱三", 3060, "回访138", true},
                                   {"O", "02088886666", "13600000000", "孙四", 5, "", true}});
        // Blanks, even doubled ones, separate the words, and a row matches if one of them occurs
        // in it. Row 0 has 138 in its caller number, row 1 has 张 in its name and row 2 has 138 in
        // its note. Row 3 has neither and drops out.
        f.Edit1->setText(QStringLiteral("138  张"));
        QTest::keyClick(f.Edit1, Qt::Key_Return); // Enter does not search
        QCOMPARE(f.ListView1->model()->rowCount(), 4);
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        // records.db is searched and read at once, on the window's thread: nothing waits.
        QVERIFY(!f.LoadPending());
        QVERIFY(!f.ListView1->model()->index(0, 0).data(HistoryModel::kPendingRole).toBool());
        QCOMPARE(f.ListView1->model()->rowCount(), 3);
        QCOMPARE(Cell(f, 0, 6), QStringLiteral("赵一"));
        QCOMPARE(Cell(f, 1, 6), QStringLiteral("张二"));
        QCOMPARE(Cell(f, 2, 6), QStringLiteral("钱三"));
        // The summary covers the listed rows, not the whole table: the 5 seconds of the row that
        // was filtered out are missing from 65 + 600 + 3060.
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：3，  总时长：62:5"));

        f.Edit1->setText(QStringLiteral("没有这个"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        QCOMPARE(f.ListView1->model()->rowCount(), 0);
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：0，  总时长：0:0"));
    }

    // Whatever the row count, and whether or not the window is on screen yet when the
    // list is loaded, the last item ends up visible.
    void reloadScrollsToTheLastItem_data()
    {
        // The row count includes the one row stored by fx.Open, so the test inserts rows - 1 more.
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("shownFirst");
        QTest::newRow("120 rows, search on a shown window") << 120 << true;
        QTest::newRow("50,000 rows, search on a shown window") << 50000 << true;
        QTest::newRow("50,000 rows, loaded before the window is shown") << 50000 << false;
    }
    void reloadScrollsToTheLastItem()
    {
        QFETCH(int, rows);
        QFETCH(bool, shownFirst);
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(1));
        // A single recursive statement creates all the rows, so 50,000 of them do not need as many
        // inserts. IDs start at 101, clear of the row already stored: for 120 rows, i runs from 1
        // to 119 and the IDs from 101 to 219. The paths lead nowhere because this test plays no
        // file.
        fx.Exec(QStringLiteral("insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, "
                               "rPath, rRemark, rMyNumber) "
                               "with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                               "select 100 + i, '2026-12-15', '10:00:00', 'I', '1390000' || i, '020', '客户' || i, "
                               "i % 300, '/nowhere/' || i || '.wav', '', '020' from n")
                    .arg(rows - 1));
        // A partly visible row counts as visible. With an empty model last is -1, the index is
        // invalid and the lambda returns false.
        auto lastVisible = [](TFormHistory& w) {
            const int last = w.ListView1->model()->rowCount() - 1;
            const QRect r = w.ListView1->visualRect(w.ListView1->model()->index(last, 0));
            return last >= 0 && w.ListView1->viewport()->rect().intersects(r);
        };
        if (shownFirst) {
            // From an empty result (scrolled to the top) to all rows.
            f.Edit1->setText(QStringLiteral("没有这个"));
            // Emptying the list first makes sure that a later position at the end comes from the
            // reload and was not left over from the first load.
            QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
            QCOMPARE(f.ListView1->model()->rowCount(), 0);
            f.Edit1->clear();
            QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
            QCOMPARE(f.ListView1->model()->rowCount(), rows);
            QVERIFY(lastVisible(f));
            QApplication::processEvents();
            // Checked again after the pending events, because a delayed layout of the view could
            // still move the scroll position away from the end.
            QVERIFY(lastVisible(f));
            // Shows that the list really scrolled, and that the last row is not visible merely
            // because all rows fit.
            QVERIFY(f.ListView1->verticalScrollBar()->value() > 0);
            return;
        }
        // A second window on the same store, loaded while hidden, then shown (as at
        // start-up, where the store opens before the window is on screen).
        RecordStore hiddenStore;
        // Declared after its store and therefore destroyed before it.
        TFormHistory hidden(hiddenStore);
        hidden.resize(900, 500);
        hidden.OpenStore(); // shows the window at its end, as the start-up sequence does
        QCOMPARE(hidden.ListView1->model()->rowCount(), rows);
        QVERIFY(QTest::qWaitForWindowExposed(&hidden));
        QApplication::processEvents();
        QVERIFY(lastVisible(hidden));
        // A later resize keeps the end in view until the operator scrolls away.
        hidden.resize(900, 300);
        QApplication::processEvents();
        QVERIFY(lastVisible(hidden));
        // Stands for the operator scrolling to the top. From here on a resize must leave the
        // position alone.
        hidden.ListView1->verticalScrollBar()->setValue(0);
        hidden.resize(900, 400);
        QApplication::processEvents();
        QVERIFY(!lastVisible(hidden));
    }

    void mouseSelection_data()
    {
        // Each case lists clicks as item and modifier bits, then the state expected after the last
        // one. Item -1 means a point below the last row. The selection, the anchor for
        // shift-clicks and the current record are separate values, and several cases differ in
        // just one of them.
        QTest::addColumn<Clicks>("clicks");
        QTest::addColumn<QList<int>>("selection");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<int>("current"); // item whose row is the current record
        const int S = 1, C = 2, R = 4;
        QTest::newRow("click then shift-click") << Clicks{{3, 0}, {7, S}} << QList<int>{3, 4, 5, 6, 7} << 3 << 7;
        QTest::newRow("shift-click upwards") << Clicks{{7, 0}, {3, S}} << QList<int>{3, 4, 5, 6, 7} << 7 << 3;
        // Removing item 5 moves the anchor to it but leaves 7 as the current record. In the next
        // case a second ctrl-click adds 5 back, and that does make it current.
        QTest::newRow("ctrl-click removes") << Clicks{{3, 0}, {7, S}, {5, C}} << QList<int>{3, 4, 6, 7} << 5 << 7;
        QTest::newRow("ctrl-click again adds") << Clicks{{3, 0}, {7, S}, {5, C}, {5, C}} << QList<int>{3, 4, 5, 6, 7} << 5 << 5;
        QTest::newRow("ctrl+shift toggles like ctrl") << Clicks{{2, 0}, {6, C | S}} << QList<int>{2, 6} << 6 << 6;
        // Without an anchor a shift-click acts as a plain click and sets both anchor and current
        // record.
        QTest::newRow("shift-click without anchor") << Clicks{{4, S}} << QList<int>{4} << 4 << 4;
        QTest::newRow("right-click inside keeps") << Clicks{{3, 0}, {7, S}, {5, R}} << QList<int>{3, 4, 5, 6, 7} << 5 << 5;
        QTest::newRow("right-click outside selects alone") << Clicks{{3, 0}, {7, S}, {9, R}} << QList<int>{9} << 9 << 9;
        // Item 9 is outside the selection, yet with shift held nothing changes. With ctrl held, in
        // the next case, the anchor alone moves to 9.
        QTest::newRow("shift right-click keeps anchor") << Clicks{{3, 0}, {9, R | S}} << QList<int>{3} << 3 << 3;
        QTest::newRow("ctrl right-click outside adds nothing") << Clicks{{3, 0}, {9, R | C}} << QList<int>{3} << 9 << 3;
        // The selection is emptied, but the anchor stays at 3 and the current record at 7, so the
        // path label and the play button still refer to item 7.
        QTest::newRow("left click below the items empties") << Clicks{{3, 0}, {7, S}, {-1, 0}} << QList<int>{} << 3 << 7;
        QTest::newRow("shift-click below the items changes nothing") << Clicks{{3, 0}, {-1, S}} << QList<int>{3} << 3 << 3;
    }
    void mouseSelection()
    {
        QFETCH(Clicks, clicks);
        QFETCH(QList<int>, selection);
        QFETCH(int, anchor);
        QFETCH(int, current);
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(12));
        for (const auto& [item, bits] : clicks) {
            Qt::KeyboardModifiers mods;
            // The bits combine: C | S is 3 and sets both modifiers, R | S is 5 and gives a right
            // click with shift.
            if (bits & 1)
                mods |= Qt::ShiftModifier;
            if (bits & 2)
                mods |= Qt::ControlModifier;
            const Qt::MouseButton button = bits & 4 ? Qt::RightButton : Qt::LeftButton;
            HistoryFixture::Click(f, item, button, mods);
        }
        // The form keeps its own list of selected positions beside the view's selection. Both are
        // compared, because record actions work from positions while the operator sees the
        // highlighting.
        QCOMPARE(f.Selection, selection);
        QCOMPARE(HistoryFixture::Shown(f), selection);
        QCOMPARE(f.SelectionAnchor, anchor);
        QCOMPARE(f.CurrentRow(), current);
        QCOMPARE(f.Label1->text(), fx.RecordingPath(current));
        // Follows the current record, whose file exists for all of these rows, and so holds even
        // in the case that ends with an empty selection.
        QVERIFY(f.SpeedButton2->isEnabled());
    }

    void rightButtonOpensTheMenuAtThePointer()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(5));
        QStringList captions;
        for (QAction* a : f.PopupMenu1->actions())
            captions << a->text();
        QCOMPARE(captions, (QStringList{"播放", "备注", "复制电话号码", "删除", "导出录音文件", "导出录音列表"}));
        // The menu has to open over an item and also over the empty area below the items, for
        // which -1 stands.
        for (int item : {2, -1}) {
            const QPoint at = HistoryFixture::ItemPoint(f, item);
            QTest::mouseClick(f.ListView1->viewport(), Qt::RightButton, {}, at);
            QTRY_VERIFY(f.PopupMenu1->isVisible());
            // The menu's position is in screen coordinates, so the clicked point is mapped from
            // the viewport before comparing.
            QCOMPARE(f.PopupMenu1->pos(), f.ListView1->viewport()->mapToGlobal(at));
            // Hidden before the next round, so that the visibility check there cannot be met by
            // the menu of this one.
            f.PopupMenu1->hide();
        }
        QTest::mouseClick(f.ListView1->viewport(), Qt::LeftButton, {}, HistoryFixture::ItemPoint(f, 1));
        QVERIFY(!f.PopupMenu1->isVisible());
    }

    void keyboardSelectAllAndReloadKeepSelectionInStep()
    {
        HistoryFixture fx;
        QList<Row> rows = NumberedRows(10);
        // Gives the last row a number of its own. The search below can then keep rows 0 to 4 and
        // this one, which moves from position 9 to position 5.
        rows[9].caller = QStringLiteral("99999");
        TFormHistory& f = fx.Open(rows);
        HistoryFixture::Click(f, 2);
        f.ListView1->setFocus();
        QTest::keyClick(f.ListView1, Qt::Key_Down);
        // Keyboard moves are made by the view itself, so this checks that the form's own list
        // follows them.
        QCOMPARE(f.Selection, QList<int>{3});
        QCOMPARE(f.CurrentRow(), 3);
        QTest::keyClick(f.ListView1, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(f.Selection, (QList<int>{3, 4}));
        QTest::keyClick(f.ListView1, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.Selection.size(), 10);
        QCOMPARE(HistoryFixture::Shown(f), f.Selection);

        // A search leaving 6 items keeps positions 0..5 and drops the rest, in the list too.
        f.Edit1->setText(QStringLiteral("13800000000 13800000001 13800000002 13800000003 13800000004 99999"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        QCOMPARE(f.ListView1->model()->rowCount(), 6);
        // The selection is kept by position, not by record: position 5 stays selected although it
        // now holds the former row 9.
        QCOMPARE(f.Selection, (QList<int>{0, 1, 2, 3, 4, 5}));
        QCOMPARE(HistoryFixture::Shown(f), f.Selection);
        QCOMPARE(Cell(f, 5, 4), QStringLiteral("99999"));

        // Shift-click after the reload spans from the last anchor still in range.
        HistoryFixture::Click(f, 1);
        HistoryFixture::Click(f, 4, Qt::LeftButton, Qt::ShiftModifier);
        QCOMPARE(f.Selection, (QList<int>{1, 2, 3, 4}));
        QCOMPARE(HistoryFixture::Shown(f), f.Selection);
    }

    void selectingAnItemEnablesPlayOnlyWithItsFile()
    {
        HistoryFixture fx;
        QList<Row> rows = NumberedRows(3);
        // The record keeps its path but the file is not created. Selecting it must still show the
        // path while play is disabled.
        rows[1].withFile = false;
        TFormHistory& f = fx.Open(rows);
        HistoryFixture::Click(f, 0);
        QVERIFY(f.SpeedButton2->isEnabled());
        QCOMPARE(f.Label1->text(), fx.RecordingPath(0));
        HistoryFixture::Click(f, 1);
        QVERIFY(!f.SpeedButton2->isEnabled());
        QCOMPARE(f.Label1->text(), fx.RecordingPath(1));
        HistoryFixture::Click(f, 2);
        // Going back to a row with a file enables play again, so the state is worked out anew at
        // each selection.
        QVERIFY(f.SpeedButton2->isEnabled());
    }

    void noteEditAndCancel()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open({{"I", "1", "2", "甲", 1, "老客户，回访", true}, {"O", "3", "4", "乙", 2, "第二条", true}});
        HistoryFixture::Click(f, 0);
        // Right-click on an item outside the selection makes it the record the note is for.
        HistoryFixture::Click(f, 1, Qt::RightButton);
        QString shown;
        // Read before the dialog opens, because the window title expected inside the callback
        // contains it.
        const QString id = fx.Value("select rID from records where rName = '乙'").toString();
        // Moves the window to a known place first, as the callback checks that the dialog is
        // centred over it.
        f.move(200, 150);
        WhenDialogShows([&] {
            shown = FormEdit->Edit1->text();
            // It names its call (number, name, the other party's number) and stands
            // over the window it was opened from.
            QCOMPARE(FormEdit->windowTitle(), QStringLiteral("编写备注：rID %1  乙  4").arg(id));
            QVERIFY(f.window()->frameGeometry().contains(FormEdit->geometry().center()));
            FormEdit->Edit1->setText(QStringLiteral("已成交：下周送货"));
            QTest::mouseClick(FormEdit->Button1, Qt::LeftButton);
        });
        // Returns after the callback has pressed a button and the dialog has closed, so the checks
        // that follow see the final state. This is also why the callback may capture local
        // variables by reference.
        f.MenuItem2->trigger();
        QCOMPARE(shown, QStringLiteral("第二条"));
        QCOMPARE(Cell(f, 1, 8), QStringLiteral("已成交：下周送货"));
        QCOMPARE(fx.Value("select rRemark from records where rName = '乙'").toString(), QStringLiteral("已成交：下周送货"));
        // The other record, which was selected first, must not have received the note.
        QCOMPARE(fx.Value("select rRemark from records where rName = '甲'").toString(), QStringLiteral("老客户，回访"));

        // OK without a change stores the same Chinese text; Cancel changes nothing.
        HistoryFixture::Click(f, 0);
        WhenDialogShows([&] {
            shown = FormEdit->Edit1->text();
            QTest::mouseClick(FormEdit->Button1, Qt::LeftButton);
        });
        f.MenuItem2->trigger();
        QCOMPARE(shown, QStringLiteral("老客户，回访"));
        QCOMPARE(fx.Value("select rRemark from records where rName = '甲'").toString(), QStringLiteral("老客户，回访"));
        // Kept so that the cancelled edit can be shown to leave the summary unchanged as well as
        // the note.
        const QString summary = f.Label3->text();
        WhenDialogShows([&] {
            FormEdit->Edit1->setText(QStringLiteral("不该保存"));
            QTest::mouseClick(FormEdit->Button2, Qt::LeftButton);
        });
        f.MenuItem2->trigger();
        QCOMPARE(Cell(f, 0, 8), QStringLiteral("老客户，回访"));
        QCOMPARE(fx.Value("select rRemark from records where rName = '甲'").toString(), QStringLiteral("老客户，回访"));
        QCOMPARE(f.Label3->text(), summary);

        // An emptied note is stored empty.
        WhenDialogShows([&] {
            FormEdit->Edit1->clear();
            QTest::mouseClick(FormEdit->Button1, Qt::LeftButton);
        });
        f.MenuItem2->trigger();
        // Qt treats an empty and a null string as equal, so this holds whether the database
        // returns an empty text or NULL.
        QCOMPARE(fx.Value("select rRemark from records where rName = '甲'").toString(), QString());
        QCOMPARE(Cell(f, 0, 8), QString());
    }

    void noteGoesToItsCallWhenAnUploadReloadsMeanwhile()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(3));
        // Leaves 客户1 and 客户2 listed, which puts 客户2 at position 1. 新客户 matches nothing until the
        // upload adds it.
        f.Edit1->setText(QStringLiteral("客户1 客户2 新客户"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        HistoryFixture::Click(f, 1); // 客户2
        WhenDialogShows([&] {
            // An upload while the dialog is open; the standing search now lists it first.
            const TCall c = fx.Call({"I", "0", "0", "新客户", 1, "", true}, 50);
            // Changing the search and adding a call while the dialog is open changes what a list
            // position refers to, so the note must be tied to its record and not to the clicked
            // row.
            f.Edit1->setText(QStringLiteral("新客户 客户2"));
            f.AddCall(c);
            FormEdit->Edit1->setText(QStringLiteral("给客户2"));
            QTest::mouseClick(FormEdit->Button1, Qt::LeftButton);
        });
        f.MenuItem2->trigger();
        QCOMPARE(fx.Value("select rRemark from records where rName = '客户2'").toString(), QStringLiteral("给客户2"));
        // Exactly one record may carry the note; a second one would mean it was also written to
        // whatever row stood at the clicked position.
        QCOMPARE(fx.Value("select count(*) from records where rRemark = '给客户2'").toInt(), 1);
    }

    void copyPhoneNumber_data()
    {
        QTest::addColumn<QString>("direction");
        QTest::addColumn<bool>("byKey");
        QTest::addColumn<QString>("expected");
        QTest::newRow("incoming, menu") << "I" << false << "13800138000";
        QTest::newRow("incoming, Ctrl+C") << "I" << true << "13800138000";
        QTest::newRow("outgoing, Ctrl+C") << "O" << true << "02088886666";
        QTest::newRow("empty direction") << "" << false << "02088886666";
        QTest::newRow("lower-case i is not incoming") << "i" << false << "02088886666";
    }
    void copyPhoneNumber()
    {
        QFETCH(QString, direction);
        QFETCH(bool, byKey);
        QFETCH(QString, expected);
        HistoryFixture fx;
        // Row 0 holds different numbers, so copying from the first row instead of the selected one
        // would be noticed.
        TFormHistory& f = fx.Open({{"O", "111", "222", "x", 1, "", true}, {direction, "13800138000", "02088886666", "y", 1, "", true}});
        // A known text in the clipboard tells a copy that did not happen from one that did.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        HistoryFixture::Click(f, 1);
        if (byKey) {
            f.ListView1->setFocus();
            QTest::keyClick(f.ListView1, Qt::Key_C, Qt::ControlModifier);
        } else {
            f.MenuItem6->trigger();
        }
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(f.Selection, QList<int>{1});
    }

    void deleteRemovesExactlyTheSelectedRowsAndFiles()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(12));
        const QList<int> idsBefore = fx.Ids();
        const QString summary = f.Label3->text();
        HistoryFixture::Click(f, 2);
        HistoryFixture::Click(f, 5, Qt::LeftButton, Qt::ControlModifier);
        HistoryFixture::Click(f, 9, Qt::LeftButton, Qt::ControlModifier);
        QCOMPARE(f.Selection, (QList<int>{2, 5, 9}));
        f.ListView1->setFocus();
        QTest::keyClick(f.ListView1, Qt::Key_Delete);

        QList<int> expectedIds = idsBefore;
        // Taken from the highest position down, because each removal shifts the positions after
        // it.
        for (int p : {9, 5, 2})
            expectedIds.removeAt(p);
        QCOMPARE(fx.Ids(), expectedIds);
        // The files go together with their rows: those of 2, 5 and 9 are gone and the other nine
        // are still there.
        for (int n = 0; n < 12; ++n)
            QCOMPARE(QFileInfo::exists(fx.RecordingPath(n)), n != 2 && n != 5 && n != 9);
        QCOMPARE(f.ListView1->model()->rowCount(), 9);
        QVERIFY(f.Selection.isEmpty());
        QVERIFY(HistoryFixture::Shown(f).isEmpty());
        // Asked once with the count; the summary follows the delete (lengths 10 + i).
        QCOMPARE(fx.seams.questions.size(), 1);
        QVERIFY2(fx.seams.questions[0].contains(QStringLiteral(" 3 条")), qPrintable(fx.seams.questions[0]));
        QVERIFY(f.Label3->text() != summary);
        // Twelve rows last 186 seconds in total. The deleted ones lasted 12, 15 and 19, which
        // leaves 140 seconds, or 2 minutes 20.
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：9，  总时长：") + DurationText(int64_t(12 * 10 + 66 - 12 - 15 - 19)));
        // No keeps everything.
        fx.seams.answer = QMessageBox::No;
        HistoryFixture::Click(f, 0);
        f.MenuItem3->trigger();
        QCOMPARE(fx.seams.questions.size(), 2);
        QVERIFY2(fx.seams.questions[1].contains(QStringLiteral(" 1 条")), qPrintable(fx.seams.questions[1]));
        QCOMPARE(fx.Ids().size(), 9);
        QCOMPARE(f.ListView1->model()->rowCount(), 9);
        QVERIFY(QFileInfo::exists(fx.RecordingPath(0)));
        fx.seams.answer = QMessageBox::Yes;
        // The highlighting in the view and the form's own list are cleared separately; the Del key
        // check below needs both to be empty.
        f.ClearListSelection();
        f.Selection.clear();
        // With 2, 5 and 9 gone the list holds 0, 1, 3, 4, 6, 7, 8, 10 and 11, so position 2 is 客户3
        // and position 8 is 客户11.
        QCOMPARE(Cell(f, 2, 6), QStringLiteral("客户3"));
        QCOMPARE(Cell(f, 8, 6), QStringLiteral("客户11"));

        // Del with nothing selected does nothing.
        QTest::keyClick(f.ListView1, Qt::Key_Delete);
        QCOMPARE(fx.Ids(), expectedIds);
        QCOMPARE(f.ListView1->model()->rowCount(), 9);
    }

    void failingDeleteKeepsTheFilesOfRowsItDidNotDelete()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(12));
        const QList<int> ids = fx.Ids();
        // The statement for item 5 fails; items are deleted from the largest position down.
        fx.Exec(QStringLiteral("create trigger keep5 before delete on records when old.rID = %1 "
                               "begin select raise(abort, 'row is locked'); end").arg(ids[5]));
        HistoryFixture::Click(f, 2);
        HistoryFixture::Click(f, 5, Qt::LeftButton, Qt::ControlModifier);
        HistoryFixture::Click(f, 9, Qt::LeftButton, Qt::ControlModifier);
        f.MenuItem3->trigger();
        QCOMPARE(fx.seams.messages.size(), 1);
        QVERIFY2(fx.seams.messages[0].contains(QStringLiteral("row is locked")), qPrintable(fx.seams.messages[0]));
        // The failure does not undo what went before: item 9 was deleted first and stays deleted,
        // item 5 is refused, and item 2 is not reached and keeps its row and file.
        QVERIFY(!fx.Ids().contains(ids[9]));
        QVERIFY(fx.Ids().contains(ids[5]));
        QVERIFY(fx.Ids().contains(ids[2]));
        QVERIFY(!QFileInfo::exists(fx.RecordingPath(9)));
        QVERIFY(QFileInfo::exists(fx.RecordingPath(5)));
        QVERIFY(QFileInfo::exists(fx.RecordingPath(2)));
    }

    void uploadWhileASearchTextStands()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(4));
        f.Edit1->setText(QStringLiteral("张"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        QCOMPARE(f.ListView1->model()->rowCount(), 0);
        f.ListView1->setFocus();

        Row match{"I", "13511112222", "02000000000", "张先生", 125, "", true};
        f.AddCall(fx.Call(match, 20));
        // The reload runs later from the event loop, not inside AddCall, so the new row has to be
        // waited for. Its 125 seconds appear as 2:5 in the summary.
        QTRY_COMPARE(f.ListView1->model()->rowCount(), 1);
        QCOMPARE(Cell(f, 0, 6), QStringLiteral("张先生"));
        QCOMPARE(f.Label3->text(), QStringLiteral("通话记录数：1，  总时长：2:5"));
        QVERIFY(f.ListView1->isVisible());
        QVERIFY(f.ListView1->hasFocus());

        Row other{"O", "02000000000", "13511113333", "李女士", 10, "", true};
        f.AddCall(fx.Call(other, 21));
        // This call does not match the search, so the row count stays the same and cannot tell
        // when the reload is done; the pending flag can.
        QTRY_VERIFY(!f.ReloadPending());
        QCOMPARE(f.ListView1->model()->rowCount(), 1);
        // Four initial rows and both uploads. The call hidden by the search is stored all the
        // same.
        QCOMPARE(fx.Value("select count(*) from records").toInt(), 6);
        QCOMPARE(f.Edit1->text(), QStringLiteral("张"));
        // Numbers keep counting whatever the search box holds.
        const QList<int> ids = fx.Ids();
        QCOMPARE(ids.at(5), ids.at(4) + 1);
    }

    // A burst of uploads: every row is inserted at once (the upload does not wait for
    // the list), the list is reloaded once for the lot with the search text standing
    // then, and shows the matching calls in the order they arrived.
    void uploadBurstIsListedInOrderWithTheSearchTextOfTheReload()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(3));
        f.Edit1->setText(QStringLiteral("王"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        QCOMPARE(f.ListView1->model()->rowCount(), 0);
        QStringList expected;
        for (int i = 0; i < 40; ++i) {
            // Even numbers get the surname 王 and odd ones 李, so 20 of the 40 calls match the
            // search and are collected in expected in upload order.
            const QString name = (i % 2 ? QStringLiteral("李") : QStringLiteral("王")) + QString::number(i);
            f.AddCall(fx.Call({"I", "1351111" + QString::number(1000 + i), "020", name, 60 + i, "", false}, 100 + i));
            if (i % 2 == 0)
                expected << name;
        }
        // Inserted, not listed yet: no reload ran inside the uploads.
        QCOMPARE(fx.Value("select count(*) from records").toInt(), 43);
        QVERIFY(f.ReloadPending());
        QCOMPARE(f.ListView1->model()->rowCount(), 0);
        // The search text at the time of the reload is the one applied.
        f.Edit1->setText(QStringLiteral("王 客户1"));
        QTRY_VERIFY(!f.ReloadPending());
        // One 客户1 among the initial rows plus the 20 calls named 王. It was stored first and stands
        // at position 0, so the comparison below starts at row 1.
        QCOMPARE(f.ListView1->model()->rowCount(), 21);
        QCOMPARE(Cell(f, 0, 6), QStringLiteral("客户1"));
        QStringList shown;
        for (int r = 1; r < 21; ++r)
            shown << Cell(f, r, 6);
        QCOMPARE(shown, expected);
        // The first eight characters are the five of the caption, the colon and the two digits of
        // the count; the total duration after them is not compared.
        QCOMPARE(f.Label3->text().left(8), QStringLiteral("通话记录数：21"));
        // A further upload is listed too.
        f.AddCall(fx.Call({"O", "1", "2", "王后来", 5, "", false}, 200));
        QTRY_COMPARE(f.ListView1->model()->rowCount(), 22);
        QCOMPARE(Cell(f, 21, 6), QStringLiteral("王后来"));
    }

    // An upload keeps a multi-selection as it is (its positions are all below the new
    // count); a search that leaves fewer items drops only the positions past them.
    void uploadKeepsTheSelection()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(10));
        HistoryFixture::Click(f, 2);
        HistoryFixture::Click(f, 4, Qt::LeftButton, Qt::ControlModifier);
        HistoryFixture::Click(f, 7, Qt::LeftButton, Qt::ControlModifier);
        QCOMPARE(f.Selection, (QList<int>{2, 4, 7}));
        f.ListView1->setFocus();
        f.AddCall(fx.Call({"I", "1", "2", "新", 3, "", false}, 30));
        QTRY_COMPARE(f.ListView1->model()->rowCount(), 11);
        QApplication::processEvents();
        QCOMPARE(f.Selection, (QList<int>{2, 4, 7}));
        QCOMPARE(HistoryFixture::Shown(f), f.Selection);
        // The anchor is still the item of the last ctrl-click, so a shift-click after an upload
        // continues from there.
        QCOMPARE(f.SelectionAnchor, 7);
        QVERIFY(f.ListView1->hasFocus());

        f.Edit1->setText(QStringLiteral("客户0 客户1 客户2 客户3 客户4 客户5"));
        QTest::mouseClick(f.SpeedButton1, Qt::LeftButton);
        QCOMPARE(f.ListView1->model()->rowCount(), 6);
        // Six rows remain, at positions 0 to 5, so position 7 is dropped while 2 and 4 stay.
        QCOMPARE(f.Selection, (QList<int>{2, 4}));
        QCOMPARE(HistoryFixture::Shown(f), f.Selection);
    }

    void failedInsertIsReportedAfterTheUploadReturns()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open(NumberedRows(2));
        // Created after fx.Open has stored its two rows, since from here on the trigger refuses
        // any insert.
        fx.Exec(QStringLiteral("create trigger noinsert before insert on records "
                               "begin select raise(abort, 'database is read-only'); end"));
        // The failure reaches the intake (which refuses the upload), after the reload.
        QVERIFY_THROWS_EXCEPTION(KorvelError, f.AddCall(fx.Call({"I", "1", "2", "丙", 3, "", true}, 7)));
        QVERIFY(fx.seams.messages.isEmpty()); // not while the upload waits
        QVERIFY(f.ListView1->isVisible());
        QCOMPARE(f.ListView1->model()->rowCount(), 2);
        // The message arrives from the event loop once AddCall has thrown, so a dialog does not
        // hold up the upload.
        QTRY_COMPARE(fx.seams.messages.size(), 1);
        QVERIFY2(fx.seams.messages[0].contains(QStringLiteral("database is read-only")), qPrintable(fx.seams.messages[0]));
    }

    void callWithoutAnOpenStoreIsRefused_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("rowsStored"); // -1: there is no records.db to look at
        // With -1 the row count is not checked at the end. The closed window has a database with
        // two rows, which must still be two afterwards.
        QTest::newRow("store never opened") << QStringLiteral("never opened") << -1;
        QTest::newRow("opening failed") << QStringLiteral("opening failed") << -1;
        QTest::newRow("window closed") << QStringLiteral("window closed") << 2;
    }
    void callWithoutAnOpenStoreIsRefused()
    {
        QFETCH(QString, state);
        QFETCH(int, rowsStored);
        HistoryFixture fx;
        if (state == QLatin1String("window closed")) {
            // Closing the window closes its store, but the form object stays in the fixture and
            // can still be called.
            fx.Open(NumberedRows(2)).close();
        } else {
            fx.form = std::make_unique<TFormHistory>(fx.NewStore());
            fx.form->show();
            if (state == QLatin1String("opening failed")) {
                // A folder where the file should be: the store cannot be opened.
                QVERIFY(QDir(fx.dir.path()).mkdir(QStringLiteral("records.db")));
                QVERIFY_THROWS_EXCEPTION(KorvelError, fx.form->OpenStore());
            }
        }
        TFormHistory& f = *fx.form;
        // Precondition shared by the three cases: however the state came about, the store must not
        // be open when the call arrives.
        QVERIFY(!f.Store.StoreOpen());
        const TCall call = fx.Call({"I", "13800001111", "020", "丁", 3, "", true}, 9);
        QString refusal;
        // Caught by hand because the text of the error is checked as well as its type. If the call
        // is accepted, QFAIL ends the test with the row it was given.
        try {
            const AddCallOutcome outcome = f.AddCall(call);
            QFAIL(qPrintable(QStringLiteral("accepted as row %1").arg(outcome.rowId)));
        } catch (const KorvelError& e) {
            refusal = e.message();
        }
        QVERIFY2(refusal.contains(QStringLiteral("not open")), qPrintable(refusal));
        // A refused call must not leave a reload scheduled, as there is no open store to read
        // from.
        QVERIFY(!f.ReloadPending());
        QApplication::processEvents();
        QVERIFY(fx.seams.messages.isEmpty()); // the caller reports it, as for the store's writes
        if (rowsStored >= 0)
            QCOMPARE(fx.Ids().size(), rowsStored);
    }
};

QTEST_MAIN(TestHistory)
#include "test_history.moc"
