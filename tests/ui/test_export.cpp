// The two exports of the recording browser, run as its menu runs them, on a real records.db
// with real recording files; spreadsheets are read back with xlrd and openpyxl.

#include "common/Settings.h"
#include "ui/FileDialogs.h"
#include "ui/Seams.h"
#include "ui/unitProgress.h"
#include "ui/HistoryExport.h"
#include "ui/unithistory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <memory>

namespace {

// Stands in for the person at the screen: the pickers return the prepared answers, and each
// message is kept in a list chosen by its icon. Tests set the answers before an export and read
// the lists and counters after it.
class ExportSeams : public UiSeams {
public:
    QString folder;   // answer of the folder picker ("" = cancelled)
    QString saveName; // answer of the save dialog ("" = cancelled)
    int folderAsked = 0, saveAsked = 0;
    QStringList notices, errors, questions;
    QMessageBox::StandardButton answer = QMessageBox::Yes; // to questions
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        // Questions get the prepared answer; everything else is acknowledged with OK. Whatever is
        // neither a question nor critical is filed as a notice.
        if (icon == QMessageBox::Question) {
            questions.append(text);
            return answer;
        }
        (icon == QMessageBox::Critical ? errors : notices).append(text);
        return QMessageBox::Ok;
    }
    QString ExistingDirectory(QWidget*) override
    {
        // Counted even when the answer is empty, so a test can tell a cancelled picker from one
        // that was never opened.
        ++folderAsked;
        return folder;
    }
    QString SaveFileName(QWidget*) override
    {
        ++saveAsked;
        return saveName;
    }
};

// One row for the fixture. Date, time, own number and path are filled in by Open().
struct Call {
    QString direction, caller, called, name, remark;
    int length = 0;
    QString file; // recording file name in the fixture's rec folder; "" = none exists
};

// A file that cannot be opened reads as a marker text instead of as empty, so absent and empty
// files stay distinct. A folder gives the marker too.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Rows of a spreadsheet as read by a reader nobody here wrote, cells joined by "|".
QStringList ReadSheet(const QString& file)
{
    // The reader is chosen by extension, ignoring case: openpyxl for .xlsx and xlrd for everything
    // else, including names without an extension. Empty workbook cells become empty text. In the
    // BIFF branch every cell must be a text cell, so a number stored as a number fails the reader.
    const QString script = QStringLiteral(
        "import sys\n"
        "name = sys.argv[1]\n"
        "rows = []\n"
        "if name.lower().endswith('.xlsx'):\n"
        "    import openpyxl\n"
        "    ws = openpyxl.load_workbook(name).worksheets[0]\n"
        "    for r in ws.iter_rows(values_only=True):\n"
        "        rows.append('|'.join('' if v is None else str(v) for v in r))\n"
        "else:\n"
        "    import xlrd\n"
        "    ws = xlrd.open_workbook(name).sheet_by_index(0)\n"
        "    for i in range(ws.nrows):\n"
        "        cells = ws.row(i)\n"
        "        assert all(c.ctype == xlrd.XL_CELL_TEXT for c in cells), cells\n"
        "        rows.append('|'.join(c.value for c in cells))\n"
        "sys.stdout.buffer.write('\\n'.join(rows).encode('utf-8'))\n");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, file});
    // A reader that does not start, hangs or fails yields one row with its error output, so the
    // comparison in the test fails and shows the reason.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {QStringLiteral("reader failed: ") + QString::fromUtf8(p.readAllStandardError())};
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
}

const QString kHeader = QStringLiteral("ID|日期|时间|方向|主叫号码|被叫号码|姓名|长度|备注");

} // namespace

// Runs both exports from the browser window down to the files on disk. For every test init() makes
// a fresh working folder with "rec" for recordings and "out" for results, Open() fills a new store
// and window, and the test then selects rows, prepares the answers in the seams, exports, and
// checks files, notices and progress. The progress dialog is the exception: it is created once and
// lives through all tests, so its caption and label still show the latest export.
class TestExport : public QObject {
    Q_OBJECT
private:
    ExportSeams seams;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<RecordStore> store; // the window shows it; it outlives the window
    // Declared after the store, so it is destroyed before it; the window keeps using the store it
    // was given.
    std::unique_ptr<TFormHistory> form;
    // Values the progress bar went through, in order. The bar signals only changes, so a value set
    // twice in a row appears once.
    QList<int> progress;
    QString oldCwd;

    QString Rec(const QString& name) const { return dir->filePath(QStringLiteral("rec/") + name); }
    QString OutDir() const { return dir->filePath(QStringLiteral("out")); }
    QString Out(const QString& name) const { return OutDir() + u'/' + name; }

    void Open(const QList<Call>& calls)
    {
        // The old window goes first, since the next line destroys the store it works on.
        form.reset();
        store = std::make_unique<RecordStore>();
        form = std::make_unique<TFormHistory>(*store);
        form->resize(1000, 600);
        form->OpenStore();
        // Counts the seconds of the call time from 0. It is already one higher when the path is
        // built: the third row has the time 14:07:02 and, without a recording, the path gone3.wav.
        int n = 0;
        for (const Call& c : calls) {
            TCall t;
            t.Direction = c.direction;
            t.Date = QStringLiteral("2026-03-05");
            t.Time = QStringLiteral("14:07:%1").arg(n++, 2, 10, QLatin1Char('0'));
            t.Caller = c.caller;
            t.Called = c.called;
            t.Name = c.name;
            t.Remark = c.remark;
            t.Length = c.length;
            // An incoming call belongs to the number that was called, an outgoing one to the
            // number that called.
            t.MyNumber = c.direction == QLatin1String("I") ? c.called : c.caller;
            t.Path = Rec(c.file.isEmpty() ? QStringLiteral("gone%1.wav").arg(n) : c.file);
            if (!c.file.isEmpty()) {
                QFile f(t.Path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                // The content carries the file's name, so a copy can be traced back to its
                // recording.
                f.write("RIFF-" + c.file.toUtf8());
                f.close();
                // An old modification time, which the copy must carry over.
                QVERIFY(f.open(QIODevice::ReadWrite));
                // Set on a second opening, after the writing has been closed, so that no later
                // write can renew the time. Opening for reading and writing does not cut the
                // content.
                QVERIFY(f.setFileTime(QDateTime(QDate(2026, 3, 5), QTime(14, 7, n)), QFileDevice::FileModificationTime));
            }
            form->AddCall(t);
        }
        // Brings the added calls into the window's list; the row numbers used by the selection
        // count on that.
        form->ReloadIfStale();
        QCOMPARE(form->Store.RowCount(), int(calls.size()));
    }
    // Selects by row number in list order, which is the order the exports work in.
    void SelectAll()
    {
        form->Selection.clear();
        for (int i = 0; i < form->Store.RowCount(); ++i)
            form->Selection.append(i);
    }
    // What the browser's menu items run: the export, errors to the general error report.
    void ExportFiles() { Guarded([this] { ExportRecordingFiles(*form); }); }
    // The list export runs on a thread of its own; this waits until it has ended and
    // its closing notice or error report has been given.
    void ExportList()
    {
        // Guarded() reports errors raised while starting. When nothing was started, because the
        // selection was empty, the dialog was cancelled or the target was refused, the wait below
        // ends at once.
        Guarded([this] { ExportRecordingList(*form); });
        QTRY_VERIFY_WITH_TIMEOUT(!ListExportRunning(), 240000);
    }
    QString DoneNotice(int calls, const QString& file) const
    {
        return QStringLiteral("已导出 %1 条通话到“%2”。").arg(calls).arg(QDir::toNativeSeparators(file));
    }

    // The store numbers new rows itself; names and cells start with that number.
    QString Id(int row)
    {
        // Reading goes through the store's current row, so each call moves it.
        form->Store.GoToRow(row);
        return form->Store.FieldText(RecordStore::rID);
    }
    // Folders are listed too, so one standing in the place of a copy is seen. QDir sorts by name,
    // and as names start with the ID, the expected lists are written in row order.
    QStringList OutFiles() const { return QDir(OutDir()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); }

private slots:
    void initTestCase()
    {
        oldCwd = QDir::currentPath();
        if (!FormProgress)
            FormProgress = new TFormProgress();
        // Connected once for the whole run; connecting in init() would record each value several
        // times from the second test on.
        connect(FormProgress->ProgressBar1, &QProgressBar::valueChanged, this, [this](int v) { progress.append(v); });
    }
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("rec")));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("out")));
        QDir::setCurrent(dir->path()); // records.db lives in the working folder
        SetSeams(&seams);
        // Clears the answers and lists of the previous test. Assigning keeps the object in its
        // place, so the pointer registered above stays valid.
        seams = ExportSeams();
        seams.folder = OutDir();
        progress.clear();
        // The settings are shared by the program, so each test starts from defaults without
        // remarks; otherwise a test that switches them on would change the file names in the next.
        TGeneralSettings s;
        s.ExportRemark = false;
        GeneralSettings().set(s);
    }
    void cleanup()
    {
        // The window goes while its seams and its working folder still exist.
        form.reset();
        SetSeams(nullptr);
        // Leaves the temporary folder before it is removed.
        QDir::setCurrent(oldCwd);
        dir.reset();
    }

    void filesCopiedUnderTheirNewNames()
    {
        // With remarks on, the four rows cover the naming rules: characters that cannot stand in a
        // file name, blank names and remarks, a missing recording, and a recording without an
        // extension.
        TGeneralSettings s;
        s.ExportRemark = true;
        GeneralSettings().set(s);
        Open({
            {"I", "801", "802", "Li", "", 95, "2026-03-05&14_07_00&I&801&802&Li&95.wav"},
            {"O", "803", "139", "A&B", "a/b:c?", 60, "b.mp3"},
            {"O", "803", "139", "  ", "回电", 61, ""}, // recording missing
            {"I", "13", "804", "", " ", 5, "noext"},
        });
        SelectAll();
        ExportFiles();

        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QCOMPARE(seams.folderAsked, 1);
        // Unfit characters each become an underscore: "A&B" gives A_B and "a/b:c?" gives a_b_c_. A
        // blank name or remark is left out together with its separator, so the last name ends in
        // 804, and the extension is taken from the recording. The third row has no file and so no
        // entry.
        const QStringList expected{
            Id(0) + "_2026-03-05_14_07_00_I_801_802_Li.wav",
            Id(1) + "_2026-03-05_14_07_01_O_803_139_A_B_a_b_c_.mp3",
            Id(3) + "_2026-03-05_14_07_03_I_13_804",
        };
        QCOMPARE(OutFiles(), expected);
        QCOMPARE(ReadAll(Out(expected[0])), QByteArray("RIFF-2026-03-05&14_07_00&I&801&802&Li&95.wav"));
        QCOMPARE(ReadAll(Out(expected[2])), QByteArray("RIFF-noext"));
        // The copy keeps the recording's modification time, which Open() set to a past date.
        QCOMPARE(QFileInfo(Out(expected[1])).lastModified(), QFileInfo(Rec("b.mp3")).lastModified());
        QCOMPARE(seams.notices,
                 QStringList{"已导出 3 个录音文件，1 个录音文件不存在。\r\n本机无法访问的录音文件：\r\n" + Rec("gone3.wav")});
        // Each of the four rows is worth 25 percent, including the one whose recording is missing.
        QCOMPARE(progress, (QList<int>{0, 25, 50, 75, 100}));
        QVERIFY(!FormProgress->isVisible());
        QVERIFY(FormProgress->Button1->isHidden());
        QCOMPARE(FormProgress->windowTitle(), QStringLiteral("正在导出录音文件"));
        // Names the last file copied.
        QCOMPARE(FormProgress->Label1->text(), QStringLiteral("正在复制：") + Out(expected[2]));
    }

    void remarkOnlyWhenTheSettingIsOn()
    {
        Open({{"I", "801", "802", "Li", "回电", 95, "x.wav"}});
        SelectAll();
        ExportFiles();
        QCOMPARE(OutFiles(), QStringList{Id(0) + "_2026-03-05_14_07_00_I_801_802_Li.wav"});

        TGeneralSettings s;
        s.ExportRemark = true;
        GeneralSettings().set(s);
        // The separator must not be doubled; the label checked below shows the path as it was put
        // together.
        seams.folder = OutDir() + u'/'; // a folder that already ends with the separator
        ExportFiles();
        // The remark changes the name, so the second export adds a file and leaves the first one
        // alone.
        QCOMPARE(OutFiles(), (QStringList{Id(0) + "_2026-03-05_14_07_00_I_801_802_Li.wav",
                                          Id(0) + "_2026-03-05_14_07_00_I_801_802_Li_回电.wav"}));
        QCOMPARE(FormProgress->Label1->text(),
                 QStringLiteral("正在复制：") + Out(Id(0) + "_2026-03-05_14_07_00_I_801_802_Li_回电.wav"));
    }

    void secondExportReplacesEarlierCopies()
    {
        Open({{"O", "801", "139", "Li", "", 95, "a.wav"}});
        SelectAll();
        const QString target = Out(Id(0) + "_2026-03-05_14_07_00_O_801_139_Li.wav");
        {
            QFile old(target);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // If the copy only wrote over the beginning, the rest of these 5000 bytes would remain
            // behind the recording's text and the comparison would fail.
            old.write(QByteArray(5000, 'z')); // longer than the recording
        }
        ExportFiles();
        QCOMPARE(ReadAll(target), QByteArray("RIFF-a.wav"));
        {
            QFile rec(Rec(QStringLiteral("a.wav")));
            QVERIFY(rec.open(QIODevice::WriteOnly | QIODevice::Truncate));
            rec.write("RIFF-changed");
        }
        ExportFiles();
        QCOMPARE(ReadAll(target), QByteArray("RIFF-changed"));
        // Exporting again under the same name replaces the copy, without a numbered second one.
        QCOMPARE(OutFiles().size(), 1);
    }

    void exportIntoTheRecordingsOwnFolderKeepsTheRecording()
    {
        // The recording already carries its export name in the chosen folder: the copy
        // onto itself must not truncate it.
        Open({{"O", "801", "139", "Li", "", 95, "own.wav"}});
        const QString own = Rec(Id(0) + "_2026-03-05_14_07_00_O_801_139_Li.wav");
        QVERIFY(QFile::rename(Rec(QStringLiteral("own.wav")), own));
        {
            // The block ends the life of the connection and its query before removeDatabase(),
            // which Qt requires to happen with no connection object still in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("export-check"));
            db.setDatabaseName(dir->filePath(QStringLiteral("records.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.prepare(QStringLiteral("UPDATE records SET rPath = ?")));
            q.addBindValue(own);
            QVERIFY(q.exec());
        }
        QSqlDatabase::removeDatabase(QStringLiteral("export-check"));
        // The path was changed through another connection, so the list has to be read again before
        // the export can use it.
        form->LoadRecords(QString());
        SelectAll();
        seams.folder = dir->filePath(QStringLiteral("rec"));
        ExportFiles();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        // A recording that already is its own target counts as exported and raises no error.
        QCOMPARE(seams.notices, QStringList{"已导出 1 个录音文件。"});
        QCOMPARE(ReadAll(own), QByteArray("RIFF-own.wav"));
    }

    // Rows whose recordings this machine cannot reach (taken by another server of a
    // shared store): the summary names the first five paths and counts the rest.
    void unreachableRecordingsNamed_data()
    {
        QTest::addColumn<int>("missing");
        QTest::newRow("five: all named") << 5;
        QTest::newRow("seven: five named") << 7;
    }
    void unreachableRecordingsNamed()
    {
        QFETCH(int, missing);
        // The first row has a recording, so the missing ones start at the second row, whose path
        // is gone2.wav. That is why the expected names below use i + 2.
        QList<Call> calls{{"O", "801", "139", "", "", 1, "a.wav"}};
        for (int i = 0; i < missing; ++i)
            calls.append({"O", "802", "139", "", "", 2, ""});
        Open(calls);
        SelectAll();
        ExportFiles();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QStringList named;
        for (int i = 0; i < std::min(missing, 5); ++i)
            named << Rec(QStringLiteral("gone%1.wav").arg(i + 2));
        QString expected = QStringLiteral("已导出 1 个录音文件，%1 个录音文件不存在。\r\n本机无法访问的录音文件：\r\n").arg(missing)
                           + named.join(QStringLiteral("\r\n"));
        // The closing line gives the number of all missing recordings, not of those left unnamed:
        // with seven missing, five are listed and the line says 7. With exactly five there is no
        // such line.
        if (missing > 5)
            expected += QStringLiteral("\r\n……等 %1 个").arg(missing);
        QCOMPARE(seams.notices, QStringList{expected});
        QCOMPARE(OutFiles().size(), 1);
    }

    void failingCopyStopsAndIsReported()
    {
        Open({
            {"O", "801", "139", "", "", 1, "a.wav"},
            {"O", "802", "139", "", "", 2, "b.wav"},
            {"O", "803", "139", "", "", 3, "c.wav"},
        });
        SelectAll();
        // A folder where the second copy must go: the target cannot be created.
        const QString blocked = Out(Id(1) + "_2026-03-05_14_07_01_O_802_139.wav");
        // mkpath() makes a folder with the copy's full name, extension included.
        QVERIFY(QDir().mkpath(blocked));
        ExportFiles();

        QCOMPARE(seams.errors.size(), 1);
        QVERIFY2(seams.errors[0].contains(blocked), qPrintable(seams.errors[0]));
        // The first copy stays, the blocked one is still the folder, and the third was not
        // started.
        QCOMPARE(OutFiles(), (QStringList{Id(0) + "_2026-03-05_14_07_00_O_801_139.wav", Id(1) + "_2026-03-05_14_07_01_O_802_139.wav"}));
        QVERIFY(QFileInfo(blocked).isDir());
        // A failed export ends with the error report alone, without a summary.
        QVERIFY(seams.notices.isEmpty());
        QVERIFY(!FormProgress->isVisible());
    }

    void cancelStopsAfterTheCurrentFile()
    {
        Open({
            {"O", "801", "139", "", "", 1, "a.wav"},
            {"O", "802", "139", "", "", 2, "b.wav"},
            {"O", "803", "139", "", "", 3, "c.wav"},
        });
        SelectAll();
        // Runs at the first moment the export lets the dialog handle input.
        QTimer::singleShot(0, this, [] {
            QVERIFY(FormProgress->isVisible());
            QTest::mouseClick(FormProgress->Button1, Qt::LeftButton);
        });
        ExportFiles();
        QCOMPARE(OutFiles(), QStringList{Id(0) + "_2026-03-05_14_07_00_O_801_139.wav"});
        QCOMPARE(seams.notices, QStringList{"导出已取消。已导出 1 个录音文件，2 条通话未处理。"});
        QVERIFY(!FormProgress->isVisible());

        // The next export starts uncancelled.
        ExportFiles();
        // All three are there: the first is replaced and the other two are new.
        QCOMPARE(OutFiles().size(), 3);
    }

    void needsNotMetDoNothing()
    {
        Open({{"O", "801", "139", "", "", 1, "a.wav"}});
        form->Selection.clear();
        // Without a selection neither export gets as far as asking for a place, which the two
        // counters show.
        ExportFiles();
        ExportList();
        QCOMPARE(seams.folderAsked, 0);
        QCOMPARE(seams.saveAsked, 0);

        SelectAll();
        seams.folder.clear();
        seams.saveName.clear();
        ExportFiles();
        ExportList();
        // Each was asked once, in the second round only, and the empty answer ended the export
        // before any progress or message.
        QCOMPARE(seams.folderAsked, 1);
        QCOMPARE(seams.saveAsked, 1);
        QVERIFY(OutFiles().isEmpty());
        QVERIFY(seams.notices.isEmpty() && seams.errors.isEmpty());
        QVERIFY(progress.isEmpty());
    }

    void listOfOneCallHas18Cells()
    {
        Open({{"I", "801", "802", "Li", "回电", 95, "x.wav"}});
        SelectAll();
        seams.saveName = Out(QStringLiteral("列表.xls"));
        ExportList();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        // The nine column titles and nine cells of the one call. The length of 95 seconds is
        // written as 1:35.
        QCOMPARE(ReadSheet(seams.saveName),
                 (QStringList{kHeader, Id(0) + "|2026-03-05|14:07:00|I|801|802|Li|1:35|回电"}));
        // Head, nine cells per row, end: nothing else in the file.
        const QByteArray bytes = ReadAll(seams.saveName);
        QVERIFY(bytes.startsWith(QByteArray::fromHex("09080600000010000000")));
        QVERIFY(bytes.endsWith(QByteArray::fromHex("0a000000")));
        QCOMPARE(FormProgress->windowTitle(), QStringLiteral("正在导出录音列表"));
        QVERIFY(!FormProgress->isVisible());
        QCOMPARE(seams.notices, QStringList{DoneNotice(1, seams.saveName)});
    }

    // A workbook keeps every text whole; a BIFF cell holds 255 bytes, and the closing
    // notice says how many cells were cut.
    void listCells_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("workbook");
        // The extension alone decides the format, in either case. A name without one gets BIFF and
        // is written exactly as given.
        QTest::newRow("BIFF") << "calls.xls" << false;
        QTest::newRow("Office Open XML") << "calls.xlsx" << true;
        QTest::newRow("upper-case extension") << "CALLS.XLSX" << true;
        QTest::newRow("no extension") << "calls" << false;
    }
    void listCells()
    {
        QFETCH(QString, file);
        QFETCH(bool, workbook);
        // Longer than a BIFF cell can hold, and plain ASCII, so characters and bytes count the
        // same.
        const QString longRemark = QString(300, u'x');
        Open({
            {"I", "801", "802", "Li", "", 0, "a.wav"},
            {"O", "803", "139", "王五", longRemark, 3600, ""},
            {"O", "803", "139", "  sp  ", "a|b", 65, "c.wav"},
            {"I", "13", "804", "", "", 59, "d.wav"},
        });
        SelectAll();
        seams.saveName = Out(file);
        ExportList();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        // Lengths are minutes and seconds without padding or hours: 0 gives 0:0, 65 gives 1:5 and
        // 3600 gives 60:0. Unlike in file names, spaces and special characters stay as they are,
        // and a call whose recording is missing is still listed. The bar inside "a|b" belongs to
        // the remark, not to the joining of cells.
        QCOMPARE(ReadSheet(seams.saveName), (QStringList{
                                                kHeader,
                                                Id(0) + "|2026-03-05|14:07:00|I|801|802|Li|0:0|",
                                                Id(1) + "|2026-03-05|14:07:01|O|803|139|王五|60:0|"
                                                    + QString(workbook ? 300 : 255, u'x'),
                                                Id(2) + "|2026-03-05|14:07:02|O|803|139|  sp  |1:5|a|b",
                                                Id(3) + "|2026-03-05|14:07:03|I|13|804||0:59|",
                                            }));
        QCOMPARE(progress, (QList<int>{0, 25, 50, 75, 100}));
        QString notice = DoneNotice(4, seams.saveName);
        // Only the remark of 300 characters is cut, to 255, so the count is 1. The workbook gets
        // the plain notice.
        if (!workbook)
            notice += QStringLiteral("\r\n有 1 个单元格的文字超过“.xls”单元格的 255 字节上限，已被截断；"
                                     "把文件名改为以“.xlsx”结尾可完整保存。");
        QCOMPARE(seams.notices, QStringList{notice});
    }

    void selectionOrderAndSubset()
    {
        Open({
            {"O", "801", "139", "", "", 1, "a.wav"},
            {"O", "802", "139", "", "", 2, "b.wav"},
            {"O", "803", "139", "", "", 3, "c.wav"},
        });
        // Leaves out the middle row, to show that the export follows the selection and not the
        // whole list.
        form->Selection = {0, 2};
        seams.saveName = Out(QStringLiteral("two.xlsx"));
        ExportList();
        const QStringList rows = ReadSheet(seams.saveName);
        QCOMPARE(rows.size(), 3);
        QVERIFY(rows[1].startsWith(Id(0) + u'|'));
        QVERIFY(rows[2].startsWith(Id(2) + u'|'));
        // Percentages count the selected calls: two of them, so 50 each.
        QCOMPARE(progress, (QList<int>{0, 50, 100}));
    }

    void listStopsAtALengthThatIsNoNumber()
    {
        Open({{"O", "801", "139", "", "", 1, "a.wav"}, {"O", "802", "139", "", "", 2, "b.wav"}});
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("export-check"));
            db.setDatabaseName(dir->filePath(QStringLiteral("records.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            // Written by SQL because the fixture's length is an int and cannot carry such a text.
            QVERIFY(q.exec(QStringLiteral("UPDATE records SET rLength = '1x' WHERE rCaller = '802'")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("export-check"));
        form->LoadRecords(QString());
        SelectAll();
        seams.saveName = Out(QStringLiteral("broken.xls"));
        ExportList();
        QCOMPARE(seams.errors.size(), 1);
        // The faulty text is quoted at the start of the report, so the operator can find the call.
        QVERIFY2(seams.errors[0].startsWith(QStringLiteral("\"1x\" is an invalid integer")), qPrintable(seams.errors[0]));
        QVERIFY(!FormProgress->isVisible());
        // The rows before the faulty one are in the closed file, without the end record.
        const QByteArray bytes = ReadAll(seams.saveName);
        QVERIFY(bytes.startsWith(QByteArray::fromHex("09080600000010000000")));
        QVERIFY(!bytes.endsWith(QByteArray::fromHex("0a000000")));
        QVERIFY(bytes.contains(Id(0).toLatin1()));
    }

    void uncreatableListFileIsReported_data()
    {
        QTest::addColumn<QString>("file");
        // The folder "missing" is never made, so neither writer can create its file there.
        QTest::newRow("BIFF") << "missing/calls.xls";
        QTest::newRow("Office Open XML") << "missing/calls.xlsx";
    }
    void uncreatableListFileIsReported()
    {
        QFETCH(QString, file);
        Open({{"O", "801", "139", "", "", 1, "a.wav"}});
        SelectAll();
        seams.saveName = Out(file);
        ExportList();
        QCOMPARE(seams.errors.size(), 1);
        // The report has to name the file that could not be made.
        QVERIFY2(seams.errors[0].contains(seams.saveName), qPrintable(seams.errors[0]));
        QVERIFY(!QFileInfo::exists(seams.saveName));
        QVERIFY(!FormProgress->isVisible());
    }

    // The program's own files and the recordings folder are refused with a plain notice;
    // nothing is written and the store still works.
    void ownFilesAndRecordingsFolderAreRefused_data()
    {
        // Three kinds of target: the program's own files by name, the same database reached by
        // another spelling or through a link, and places inside the recordings folder at both
        // depths. Comparing plain path texts would miss the second kind.
        QTest::addColumn<QString>("target"); // relative to the working folder
        QTest::addColumn<bool>("list");      // list export (else file export into a folder)
        QTest::newRow("records.db") << "records.db" << true;
        QTest::newRow("its write-ahead log") << "records.db-wal" << true;
        QTest::newRow("its shared memory") << "records.db-shm" << true;
        QTest::newRow("config.ini") << "config.ini" << true;
        QTest::newRow("sms.txt") << "sms.txt" << true;
        QTest::newRow("TMPSMS.dat") << "TMPSMS.dat" << true;
        QTest::newRow("window memory") << "korvel-server.ini" << true;
        QTest::newRow("another spelling") << "out/../records.db" << true;
        QTest::newRow("a link to it") << "out/link.xls" << true;
        QTest::newRow("list into recordings") << "rec/calls.xls" << true;
        QTest::newRow("list into a day folder") << "rec/2026-03-05/calls.xlsx" << true;
        QTest::newRow("copies into recordings") << "rec" << false;
        QTest::newRow("copies into a day folder") << "rec/2026-03-05" << false;
    }
    void ownFilesAndRecordingsFolderAreRefused()
    {
        QFETCH(QString, target);
        QFETCH(bool, list);
        TGeneralSettings s;
        // This setting is what makes "rec" the recordings folder; without it the export has
        // nothing to recognise the folder by.
        s.RecordsPath = dir->filePath(QStringLiteral("rec")) + u'/';
        GeneralSettings().set(s);
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("rec/2026-03-05")));
        // Made before Open() creates the database; a symbolic link may be created before its
        // target exists.
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("records.db")), Out(QStringLiteral("link.xls"))));
        Open({{"I", "801", "802", "Li", "", 95, "a.wav"}});
        SelectAll();
        const QString path = dir->filePath(target);
        // For a folder, or a file that does not exist, this is the marker text, so the comparison
        // after the export also shows that no such file was created.
        const QByteArray before = ReadAll(path);
        // Both answers are set, but only the dialog of the chosen export reads its own.
        seams.saveName = path;
        seams.folder = path;
        if (list)
            ExportList();
        else
            ExportFiles();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QCOMPARE(seams.notices.size(), 1);
        QVERIFY2(seams.notices[0].startsWith(QStringLiteral("不能导出到")), qPrintable(seams.notices[0]));
        // The refusal comes before the question about replacing a file, though several of these
        // targets exist; answering Yes must not be a way around it.
        QVERIFY(seams.questions.isEmpty());
        QVERIFY(progress.isEmpty());
        QCOMPARE(ReadAll(path), before);
        // Lists files directly in the folder only, so the day folder made above does not appear.
        QCOMPARE(QDir(dir->filePath(QStringLiteral("rec"))).entryList(QDir::Files), QStringList{"a.wav"});
        // The store is whole: a new call goes in and the list shows both.
        TCall t;
        t.Direction = QStringLiteral("O");
        t.Date = QStringLiteral("2026-03-06");
        t.Time = QStringLiteral("09:00:00");
        t.Path = Rec(QStringLiteral("b.wav"));
        form->AddCall(t);
        form->ReloadIfStale();
        QCOMPARE(form->Store.RowCount(), 2);
    }

    // Replacing an existing file is asked first; No leaves it as it was.
    void overwriteIsAsked_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("answer");
        QTest::newRow("BIFF, no") << "old.xls" << int(QMessageBox::No);
        QTest::newRow("BIFF, yes") << "old.xls" << int(QMessageBox::Yes);
        QTest::newRow("workbook, no") << "old.xlsx" << int(QMessageBox::No);
        QTest::newRow("workbook, yes") << "old.xlsx" << int(QMessageBox::Yes);
    }
    void overwriteIsAsked()
    {
        QFETCH(QString, file);
        QFETCH(int, answer);
        Open({{"I", "801", "802", "Li", "", 95, "a.wav"}});
        SelectAll();
        seams.saveName = Out(file);
        seams.answer = QMessageBox::StandardButton(answer);
        ExportList();
        QVERIFY(seams.questions.isEmpty()); // a new file is not asked about
        QCOMPARE(ReadSheet(seams.saveName).size(), 2);
        {
            QFile f(seams.saveName);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Text that is no spreadsheet, so a kept file and a rewritten one cannot be confused.
            f.write("keep me");
        }
        ExportList();
        QCOMPARE(seams.questions.size(), 1);
        QVERIFY2(seams.questions[0].contains(QDir::toNativeSeparators(seams.saveName)), qPrintable(seams.questions[0]));
        if (answer == QMessageBox::No)
            QCOMPARE(ReadAll(seams.saveName), QByteArray("keep me"));
        else
            QCOMPARE(ReadSheet(seams.saveName).size(), 2);
        QVERIFY(seams.errors.isEmpty());
        // One closing notice per export written; a refused replacement writes nothing.
        QCOMPARE(seams.notices.size(), answer == QMessageBox::No ? 1 : 2);
        for (const QString& n : seams.notices)
            QCOMPARE(n, DoneNotice(1, seams.saveName));
    }

    // The dialogs start in the documents folder, then in the folder last exported to,
    // which is kept in korvel-server.ini of the working folder, never in config.ini.
    void lastFolderIsRemembered()
    {
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Nothing has been exported in this working folder yet, so the default applies; the home
        // folder takes over when there is no documents folder.
        QCOMPARE(DialogStartFolder(), QFileInfo(documents).isDir() ? documents : QDir::homePath());
        Open({{"I", "801", "802", "Li", "", 95, "a.wav"}});
        SelectAll();
        QVERIFY(QDir(OutDir()).mkpath(QStringLiteral("lists")));
        seams.saveName = Out(QStringLiteral("lists/calls.xlsx"));
        ExportList();
        // A list export remembers the folder of the file that was written.
        QCOMPARE(DialogStartFolder(), Out(QStringLiteral("lists")));
        seams.folder = Out(QStringLiteral("lists"));
        QVERIFY(QDir(OutDir()).mkpath(QStringLiteral("copies")));
        seams.folder = Out(QStringLiteral("copies"));
        ExportFiles();
        // A file export remembers the chosen folder itself, and both exports share the one memory.
        QCOMPARE(DialogStartFolder(), Out(QStringLiteral("copies")));
        QVERIFY(QFileInfo::exists(dir->filePath(QStringLiteral("korvel-server.ini"))));
        QVERIFY(!QFileInfo::exists(dir->filePath(QStringLiteral("config.ini"))));
        // A remembered folder that is gone is not used.
        QVERIFY(QDir(Out(QStringLiteral("copies"))).removeRecursively());
        QVERIFY(DialogStartFolder() != Out(QStringLiteral("copies")));
    }

    // More calls than a BIFF sheet holds: a plain notice suggesting .xlsx, no file and
    // no error report; the same calls as .xlsx are all written.
    void moreRowsThanABiffSheetHolds()
    {
        Open({{"I", "801", "802", "Li", "", 95, "a.wav"}});
        // A BIFF sheet has 65536 rows and the header takes one, which leaves 65535 for calls. This
        // is the smallest number that no longer fits.
        const int calls = 65536;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("export-bulk"));
            db.setDatabaseName(dir->filePath(QStringLiteral("records.db")));
            QVERIFY(db.open());
            QSqlQuery q(db);
            // One statement adds the other 65535 calls, far quicker than adding them one by one
            // through the window. The number i ends up in the called number and, modulo 600, in
            // the length, so the last row can be predicted.
            QVERIFY(q.exec(QStringLiteral(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                "INSERT INTO records (rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber) "
                "SELECT '2026-03-05', '10:00:00', 'O', '801', printf('139%08d', i), '客户', i % 600, '/none', '', '801' FROM n")
                               .arg(calls - 1)));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("export-bulk"));
        // The window learns of rows added through the other connection only by reading them again.
        form->LoadRecords(QString());
        QCOMPARE(form->Store.RowCount(), calls);
        SelectAll();

        seams.saveName = Out(QStringLiteral("big.xls"));
        ExportList();
        QVERIFY(seams.errors.isEmpty());
        QCOMPARE(seams.notices.size(), 1);
        // The notice has to give both the limit and the way out.
        QVERIFY2(seams.notices[0].contains(QStringLiteral(".xlsx")) && seams.notices[0].contains(QStringLiteral("65535")),
                 qPrintable(seams.notices[0]));
        QVERIFY(!QFileInfo::exists(seams.saveName));

        // Dropped so that the next comparison sees the workbook's notice alone.
        seams.notices.clear();
        seams.saveName = Out(QStringLiteral("big.xlsx"));
        ExportList();
        QVERIFY2(seams.errors.isEmpty(), qPrintable(seams.errors.join(u'\n')));
        QCOMPARE(seams.notices, QStringList{DoneNotice(calls, seams.saveName)});
        QProcess p;
        // A reader of its own instead of ReadSheet(): it opens the workbook in openpyxl's
        // read-only mode, meant for large sheets, and prints only the row count and two cells of
        // the last row.
        p.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import sys, openpyxl\n"
                                "ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]\n"
                                "rows = list(ws.iter_rows(values_only=True))\n"
                                "print(len(rows), rows[-1][5], rows[-1][7])\n"),
                 seams.saveName});
        QVERIFY(p.waitForFinished(240000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        // The header makes it 65537 rows. The last call has i = 65535: its number is 139 followed
        // by 00065535, and 65535 % 600 is 135 seconds, written as 2:15.
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()).trimmed(),
                 QStringLiteral("%1 13900065535 2:15").arg(calls + 1));
    }
};

QTEST_MAIN(TestExport)
#include "test_export.moc"
