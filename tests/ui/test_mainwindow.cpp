// The main window on the offscreen platform: layout, the start-up sequence and its
// failures, resizing, the settings tab and autostart. The intake server, the store and
// the browser window are the real ones.
#include "main_window_fixture.h"
#include "ui/WindowPlacement.h"

#include "intake/IntakeService.h"
#include "ui/HistoryModel.h"
#include "ui/unitEdit.h"
#include "ui/unitProgress.h"
#include "ui/unitTwice.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"
#include "ui/StatsPage.h"

#include <QFontMetrics>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScreen>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QProcess>
#include <QTemporaryDir>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

// Exercises the main window by building the program, feeding it a config.ini in a temporary
// working folder and checking the window, the published settings and the files on disk. A test
// usually writes its files first, then calls create(), and then either runs the start-up handler
// or calls LoadSettings() alone when the server is not needed. Notices and errors end up in
// seams_.boxes, where a test counts and reads them. Qt Test runs the private slots as tests,
// passing each row of a _data slot to the slot of the same name; helpers stay outside that section
// so they are not run as tests.
class TestMainWindow : public QObject, ProgramTestState {
    Q_OBJECT

    void create() { createProgram(); }
    // Calls the start-up handler directly instead of waiting for its one-second timer. The handler
    // does its work before it returns, so a test can check the results on the next line.
    void start()
    {
        create();
        Form1->TimerStartupTimer();
    }
    // The path is built from the test's own configuration folder, so the tests that create and
    // delete this entry work inside it.
    QString autostartEntry() const { return folder_->configHome.path() + "/autostart/DialvoServer.desktop"; }

private slots:
    // Qt Test calls init() before and cleanup() after each test function, and again for each data
    // row. Every row therefore starts with a new set-up, and no test may count on what an earlier
    // one left behind.
    void init() { beginProgramTest(); }
    void cleanup() { endProgramTest(); }

    // ---- the window itself ---------------------------------------------------

    void windowLayout()
    {
        create();
        // The temporary folder may be reached through a symbolic link, while the current path is
        // reported resolved. Comparing against the canonical path keeps the check valid on such
        // systems.
        QCOMPARE(QDir::currentPath(), QDir(folder_->dir.path()).canonicalPath());
        QCOMPARE(Form1->windowTitle(), QStringLiteral("Korvel电销系统（服务端）"));
        // The designed size where the screen has room for it, else maximised.
        const QRect available = Form1->screen()->availableGeometry();
        // The window frame takes 16 by 40 pixels around the content, so the designed size needs at
        // least 1251 by 790 of free screen. A 1280x720 screen is wide enough but too low, and the
        // window must then be maximised.
        if (available.width() >= 1235 + 16 && available.height() >= 750 + 40)
            QCOMPARE(Form1->size(), QSize(1235, 750));
        else
            QVERIFY(Form1->isMaximized());
        QCOMPARE(Form1->Panel1->height(), 80);
        QCOMPARE(Form1->Image1->pixmap().size(), QSize(2048, 80));
        // The banner does not force the window wider than the screen.
        QVERIFY(Form1->minimumSizeHint().width() < 1235);

        const QStringList captions = {"    录音列表    ", "  短信列表  ", "    话务量统计    ", "    服务器观察    ",
                                      "    系统设置    "};
        // The object names do not follow the tab order: the second tab is TabSheet5. Code that
        // looks up a page by position has to use this order.
        const QStringList sheets = {"TabSheet1", "TabSheet5", "TabSheet2", "TabSheet3", "TabSheet4"};
        QCOMPARE(Form1->PageControl1->count(), 5);
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(Form1->PageControl1->tabText(i), captions[i]);
            QCOMPARE(Form1->PageControl1->widget(i)->objectName(), sheets[i]);
        }
        QCOMPARE(Form1->PageControl1->currentIndex(), 0);

        QCOMPARE(Form1->StatusBar1->height(), 22);
        QCOMPARE(Form1->StatusBar1FirstPanel->width(), 64);
        QCOMPARE(Form1->StatusBar1SecondPanel->width(), 50);
        QVERIFY(Form1->StatusBar1FirstPanel->text().isEmpty() && Form1->StatusBar1SecondPanel->text().isEmpty());

        // The start-up work hangs on this timer: creation only arms it, and the handler runs a
        // second later from the event loop.
        QCOMPARE(Form1->TimerStartup->interval(), 1000);
        QVERIFY(Form1->TimerStartup->isActive());

        // The six windows exist; the marker is hidden and titled for other instances.
        QVERIFY(FormFTP && FormHistory && FormEdit && FormProgress && FormTwice);
        QCOMPARE(FormTwice->windowTitle(), QStringLiteral("dialvo server"));
        QVERIFY(!FormTwice->isVisible());
        QVERIFY(Form1->isVisible());

        const QStringList headers = {"序号", "发送结果", "帐户余额", "发送日期", "发送时间", "发件人", "收件人", "短信内容"};
        // Seven widths for eight columns: the last one, the message text, has no fixed width and
        // is checked separately below.
        const int widths[] = {50, 80, 80, 80, 80, 80, 80};
        QCOMPARE(Form1->ListViewSMS->columnCount(), 8);
        for (int c = 0; c < 8; ++c)
            QCOMPARE(Form1->ListViewSMS->horizontalHeaderItem(c)->text(), headers[c]);
        // At least the designed widths; wider where the usual content needs it.
        for (int c = 0; c < 7; ++c)
            QVERIFY(Form1->ListViewSMS->columnWidth(c) >= widths[c]);
        // The seven designed widths add up to 530, so 200 more for the text needs 730 pixels. A
        // table narrower than 800, as on a small screen, is exempt from the check.
        QVERIFY(Form1->ListViewSMS->columnWidth(7) >= 200 || Form1->ListViewSMS->width() < 800);
    }

    // The window is never partly off-screen: centred at its designed size when it fits
    // the screen's available area, maximised when not.
    void placementOnCommonScreens_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<bool>("maximised");
        QTest::addColumn<QRect>("geometry");
        // The position is half of what is left after window and frame: (1600 - 1235 - 16) / 2 =
        // 174 after rounding down, and (1000 - 750 - 40) / 2 = 105.
        QTest::newRow("1600x1000") << QRect(0, 0, 1600, 1000) << false << QRect(174, 105, 1235, 750);
        // The available area starts at y = 40, so that offset is added to the centred position:
        // (1040 - 790) / 2 = 125, plus 40 gives 165.
        QTest::newRow("1920x1040 beside a panel") << QRect(0, 40, 1920, 1040) << false << QRect(334, 165, 1235, 750);
        // The width would fit (1251 of 1280), but the height would not (790 of 720). One side too
        // small is enough to maximise, and the geometry is then the available area less the frame:
        // 1264 by 680.
        QTest::newRow("1280x720") << QRect(0, 0, 1280, 720) << true << QRect(0, 0, 1264, 680);
        QTest::newRow("1366x768") << QRect(0, 0, 1366, 768) << true << QRect(0, 0, 1350, 728);
        // A screen to the right of the first has its origin at x = 1920, and the centred offset
        // counts from there: 1920 + 174 = 2094.
        QTest::newRow("second screen") << QRect(1920, 0, 1600, 1000) << false << QRect(2094, 105, 1235, 750);
    }
    void placementOnCommonScreens()
    {
        QFETCH(QRect, available);
        QFETCH(bool, maximised);
        QFETCH(QRect, geometry);
        const Placement p = PlaceWindow(QSize(1235, 750), QSize(16, 40), available);
        QCOMPARE(p.maximised, maximised);
        QCOMPARE(p.geometry, geometry);
        // The frame lies outside the content geometry, so it is added back before asking whether
        // the window stays on the screen. This must hold for the maximised rows too.
        QVERIFY(available.contains(p.geometry.adjusted(0, 0, 16, 40)));
    }

    // Size and place the operator gives the window are kept for the next start, in
    // korvel-server.ini, never in config.ini.
    void geometryIsRemembered()
    {
        // The window may come up maximised on a small screen, so it is first brought to its normal
        // state; otherwise the geometry set next would not be the one in effect. 700 by 500
        // differs from the designed size, so a start that ignored the stored value would show.
        create();
        Form1->showNormal();
        Form1->setGeometry(30, 40, 700, 500);
        QTRY_COMPARE(Form1->size(), QSize(700, 500));
        // Closing the program and creating it again in the same folder stands for a restart. The
        // test wrote no config.ini, so finding one here would mean that the placement had been
        // stored in it.
        destroyProgram();
        QVERIFY(QFileInfo::exists(folder_->path("korvel-server.ini")));
        QVERIFY(!QFileInfo::exists(folder_->path("config.ini")));
        create();
        QCOMPARE(Form1->size(), QSize(700, 500));
    }

    void settingsControls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("text");
        // Geometry is relative to the settings tab. Shape1 and Bevel1 are drawn decoration and the
        // edit fields start blank, so their text is empty. These are the values right after
        // creation, before any settings are loaded.
        QTest::newRow("Shape1") << "Shape1" << QRect(22, 21, 496, 353) << "";
        QTest::newRow("CheckBox2") << "CheckBox2" << QRect(45, 56, 398, 17) << "启动WINDOWS时，自动运行。";
        QTest::newRow("Label1") << "Label1" << QRect(45, 96, 92, 14) << "录音保存路径：";
        QTest::newRow("Edit1") << "Edit1" << QRect(136, 92, 304, 21) << "";
        QTest::newRow("Button1") << "Button1" << QRect(450, 89, 54, 25) << "浏览...";
        QTest::newRow("Label2") << "Label2" << QRect(44, 136, 92, 14) << "服务器用户名：";
        QTest::newRow("Edit2") << "Edit2" << QRect(136, 134, 200, 21) << "";
        QTest::newRow("Label3") << "Label3" << QRect(88, 176, 32, 14) << "密码：";
        QTest::newRow("Edit3") << "Edit3" << QRect(136, 173, 200, 21) << "";
        QTest::newRow("Label4") << "Label4" << QRect(44, 216, 73, 14) << "服务器端口：";
        QTest::newRow("Edit4") << "Edit4" << QRect(136, 214, 56, 21) << "";
        QTest::newRow("Label12") << "Label12" << QRect(219, 216, 209, 14) << "服务器IP地址：";
        QTest::newRow("CheckBox1") << "CheckBox1" << QRect(44, 256, 351, 17) << "导出录音文件时，备注文字也放入文件名";
        QTest::newRow("Bevel1") << "Bevel1" << QRect(137, 298, 365, 2) << "";
        QTest::newRow("SpeedButton1") << "SpeedButton1" << QRect(410, 324, 70, 28) << "保存";
    }
    void settingsControls()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(QString, text);
        create();
        // findChild searches nested children as well. The parent check that follows makes sure the
        // control sits directly on the tab, without which its geometry would be relative to some
        // other widget.
        auto* w = Form1->TabSheet4->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(w->parentWidget(), Form1->TabSheet4);
        QCOMPARE(w->geometry(), geometry);
        // Stays null for widgets that are neither button, label nor line edit, such as the frame
        // shapes. A null QString compares equal to the empty text of their rows.
        QString shown;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            shown = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w))
            shown = l->text();
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            shown = e->text();
        QCOMPARE(shown, text);
    }

    void settingsKeyboardOrderAndMasking()
    {
        create();
        QList<QWidget*> order = {Form1->Edit1, Form1->Button1, Form1->Edit2, Form1->Edit3,
                                 Form1->CheckBox1, Form1->Edit4, Form1->CheckBox2};
        // The next control that takes keyboard focus by Tab, after each one.
        auto nextTabStop = [](QWidget* w) {
            // The focus chain also holds labels and inner widgets that Tab passes over, so the
            // loop steps on until the policy includes Tab. The chain is a ring, so starting from a
            // control that accepts Tab the loop ends at that control at the latest.
            do
                w = w->nextInFocusChain();
            while (!(w->focusPolicy() & Qt::TabFocus));
            return w;
        };
        // Seven controls give six neighbouring pairs. The order is not that of the positions on
        // the tab: CheckBox1 comes before the port field Edit4, and CheckBox2, the topmost, comes
        // last.
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(nextTabStop(order[i]), order[i + 1]);
        // The recordings folder is chosen through the Browse button, so its field does not take
        // typing. It still counts in the chain above, because being disabled does not change a
        // widget's focus policy.
        QVERIFY(!Form1->Edit1->isEnabled());
        QCOMPARE(Form1->Edit3->echoMode(), QLineEdit::Password);
        QVERIFY(!Form1->SpeedButton1->isEnabled());
    }

    // ---- start-up --------------------------------------------------------------

    void startupRunsOnceAboutASecondAfterCreation()
    {
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port));
        QElapsedTimer clock;
        // The clock starts before the window is created, so the measured time includes the whole
        // timer interval. The limit below is 900 and not 1000 ms because a coarse Qt timer may
        // fire about 5 percent early.
        clock.start();
        create();
        // Resizing before the first tick does nothing: the browser is not placed.
        const QSize browserBefore = FormHistory->size();
        Form1->resize(900, 600);
        QCoreApplication::processEvents();
        // Without a parent the browser is still a window of its own. A resize handler that placed
        // or sized it this early would show here or in the size comparison.
        QVERIFY(!FormHistory->parentWidget());
        QCOMPARE(FormHistory->size(), browserBefore);

        // Waits with the event loop running, so the real timer triggers the sequence. The long
        // limit is for slow machines; the wait ends as soon as start-up is done.
        QTRY_VERIFY_WITH_TIMEOUT(Form1->StartupDone(), 30000);
        QVERIFY(clock.elapsed() >= 900);
        QVERIFY(!Form1->TimerStartup->isActive());
        QVERIFY(seams_.boxes.isEmpty());
        QVERIFY(Listening(port));

        // Afterwards the browser follows the first tab, one pixel smaller each way.
        Form1->resize(1100, 700);
        QTRY_COMPARE(FormHistory->size(), Form1->TabSheet1->size() - QSize(1, 1));
        Form1->resize(1300, 800);
        QTRY_COMPARE(FormHistory->size(), Form1->TabSheet1->size() - QSize(1, 1));

        // Running the handler again does nothing more.
        Form1->TimerStartupTimer();
        QVERIFY(seams_.boxes.isEmpty());
    }

    void startupFillsEverything()
    {
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port));
        // One message is one line of seven tab-separated fields. The list has eight columns
        // because it puts a sequence number in front, so the result code 0 ends up in column 1,
        // where the end of this test expects its wording.
        WriteFile(folder_->path("sms.txt"), "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好\r\n");
        // Another tab active at the tick: the sequence selects the first one.
        create();
        Form1->PageControl1->setCurrentIndex(4);
        Form1->TimerStartupTimer();

        // The condition inside the message argument keeps boxes[0] from being read when the list
        // is empty, which is the passing case.
        QVERIFY2(seams_.boxes.isEmpty(), seams_.boxes.isEmpty() ? "" : qPrintable(seams_.boxes[0].text));
        QCOMPARE(Form1->PageControl1->currentIndex(), 0);
        // Settings shown and published.
        QCOMPARE(Form1->Edit2->text(), QStringLiteral("agent"));
        QCOMPARE(Form1->Edit4->text(), QString::number(port));
        QCOMPARE(Form1->Edit1->text(), folder_->recordings());
        // The password field stays blank after loading, although a password is stored. Later tests
        // rely on this: a blank field at saving means that the stored password is kept.
        QVERIFY(Form1->Edit3->text().isEmpty());
        QVERIFY(Form1->Label12->text().startsWith(QStringLiteral("服务器IP地址：")));
        QVERIFY(Form1->Label12->text().size() > QStringLiteral("服务器IP地址：").size());
        QVERIFY(!Form1->SpeedButton1->isEnabled());
        // get() hands out the settings that the rest of the program works with, which are separate
        // from the text in the fields. Both are checked, since loading has to fill the two of
        // them.
        const auto s = GeneralSettings().get();
        QCOMPARE(s->UserName, QStringLiteral("agent"));
        QCOMPARE(s->ServerPort, port);
        QCOMPARE(s->RecordsPath, folder_->recordings());
        // The settings hold a verifier and not the password itself; CheckFtpPassword() tests a
        // plain password against it.
        QCOMPARE(s->password, folder_->verifier);
        QVERIFY(CheckFtpPassword("secret"));
        // Statistics dates: this month so far.
        QCOMPARE(Form1->StatsTab->Edit5->text(), QStringLiteral("2026-03-01"));
        // The expected dates are fixed, so the program's today has to be 2026-03-18 during this
        // test whatever the machine's clock says.
        QCOMPARE(Form1->StatsTab->Edit6->text(), QStringLiteral("2026-03-18"));
        // Browser in the first tab, store open; intake window in the server tab.
        QCOMPARE(FormHistory->parentWidget(), Form1->TabSheet1);
        // A widget given a parent stops being a window of its own. That, position (0, 0) and being
        // visible together show that the browser is embedded in the tab.
        QVERIFY(!FormHistory->isWindow());
        QCOMPARE(FormHistory->pos(), QPoint(0, 0));
        QVERIFY(FormHistory->isVisible());
        QVERIFY(FormHistory->Store.StoreOpen());
        QVERIFY(QFile::exists(folder_->path("records.db")));
        QCOMPARE(FormFTP->parentWidget(), Form1->TabSheet3);
        QVERIFY(!FormFTP->isWindow());
        QVERIFY(Listening(port));
        // SMS list loaded.
        QCOMPARE(Form1->ListViewSMS->rowCount(), 1);
        QCOMPARE(Form1->ListViewSMS->item(0, 1)->text(), QStringLiteral("成功"));
    }

    // Without a display the program runs in full (store, intake, list, log) but shows
    // no window and paints nothing.
    void headlessShowsAndPaintsNothing()
    {
        // Installed on the application object, the filter sees the events of the widgets before
        // they do. Returning false lets each event go on, so counting does not change how the
        // program behaves.
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (e->type() == QEvent::Paint)
                    ++paints;
                return false;
            }
        } counter;
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port));
        SetHeadless(true);
        // A failing check returns from the function at once, so the flag is reset by a guard.
        // Without it, one failure here would leave the following tests without windows.
        const auto restore = qScopeGuard([] { SetHeadless(false); });
        qApp->installEventFilter(&counter);
        // Guards run in reverse order of declaration, before the counter declared above them is
        // destroyed, so the filter is taken off while the counter still exists.
        const auto uninstall = qScopeGuard([&] { qApp->removeEventFilter(&counter); });
        create();
        Form1->TimerStartupTimer();
        QVERIFY(FormHistory->Store.StoreOpen());
        QVERIFY(Listening(port));

        // A recording uploaded by a seat: curl runs while this thread serves the intake.
        QTemporaryDir tmp;
        WriteFile(tmp.filePath("a.wav"), "RIFF");
        QProcess curl;
        // The call's data travels in the file name, separated by ampersands: date, time with
        // underscores, then five more fields. QProcess passes the arguments without a shell, so
        // the ampersands need no quoting.
        curl.start("curl", {"-s", "-S", "--max-time", "60", "-T", tmp.filePath("a.wav"), "--user", "agent:secret",
                            QStringLiteral("ftp://127.0.0.1:%1/2026-03-05&14_07_09&I&801&802&Test&95.wav").arg(port)});
        // The intake is served by this thread, so the wait must keep the event loop running. A
        // blocking waitForFinished() would stop the server, and curl would sit there until its own
        // 60-second limit.
        QTRY_VERIFY_WITH_TIMEOUT(curl.state() == QProcess::NotRunning, 60000);
        QCOMPARE(curl.exitCode(), 0);
        // The call shows up in the list through the event loop, possibly after curl has ended, so
        // this is polled instead of checked once.
        QTRY_COMPARE(FormHistory->Model->rowCount(), 1);
        // The receipt is in the day's log file; the hidden log box lays nothing out.
        const QString dayLog = folder_->path(QDate::currentDate().toString(QStringLiteral("'logs/'yyyy-MM-dd'.log'")));
        QTRY_VERIFY(QString::fromUtf8(ReadAll(dayLog)).contains(QStringLiteral("接收录音：")));
        // Lets pending events through before the final checks, so a paint or log update that is
        // still queued gets counted and does not slip past the end of the test.
        QApplication::processEvents();
        QCOMPARE(FormFTP->Memo1->toPlainText(), QString());

        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY2(!w->isVisible(), qPrintable(w->objectName()));
        QCOMPARE(counter.paints, 0);
    }

    // No config.ini is written here, so the sequence fails at its first need. The checks below go
    // through the later steps one by one: browser, intake window, store, server and SMS log must
    // all be untouched.
    void noConfigReportsAndPlacesNothing()
    {
        create();
        Form1->TimerStartupTimer();
        QCOMPARE(seams_.boxes.size(), 1);
        const ShownBox box = seams_.boxes[0];
        QCOMPARE(box.icon, QMessageBox::Critical);
        // An error offers OK and Cancel and ends with the fixed two-line advice checked below,
        // while a notice has OK alone. The lines are separated by bare carriage returns, which the
        // comparison has to match exactly.
        QCOMPARE(box.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        QVERIFY(box.text.contains("config.ini"));
        QVERIFY(box.text.endsWith(".\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program."));
        QVERIFY(!FormHistory->parentWidget());
        QVERIFY(!FormFTP->parentWidget());
        QVERIFY(!FormHistory->Store.StoreOpen());
        QVERIFY(!core_->Intake().Running());
        QVERIFY(!QFile::exists(folder_->path("sms.txt")));
        QVERIFY(Form1->Edit2->text().isEmpty());
        QVERIFY(!Form1->TimerStartup->isActive());
        // The program keeps running; the sequence is not retried.
        QTest::qWait(1300);
        QCOMPARE(seams_.boxes.size(), 1);
    }

    void portNotAnInteger_data()
    {
        QTest::addColumn<QString>("port");
        QTest::newRow("letters") << "abc";
        QTest::newRow("empty") << "";
        // The value is taken as written: a leading space is not trimmed away and makes the number
        // invalid. The next row has digits only, but 99999999999 is beyond the 32-bit maximum of
        // 2147483647.
        QTest::newRow("space") << " 2121";
        QTest::newRow("too big") << "99999999999";
    }
    void portNotAnInteger()
    {
        QFETCH(QString, port);
        const int realPort = FreePort();
        // Builds a valid configuration first and then swaps the port number for the bad text, so
        // the port is the one thing wrong with it. realPort is kept to check at the end that
        // nothing listens there.
        folder_->writeConfig(folder_->config(realPort).replace(QByteArray::number(realPort), port.toUtf8()));
        start();
        QCOMPARE(seams_.errors().size(), 1);
        QVERIFY2(seams_.errors()[0].text.startsWith("config.ini: ServerPort=\"" + port + "\": \"" + port + "\" is an invalid integer.\r\r"),
                 qPrintable(seams_.errors()[0].text));
        // Fields shown, user name and password published, the rest not.
        QCOMPARE(Form1->Edit4->text(), port);
        QCOMPARE(Form1->Edit2->text(), QStringLiteral("agent"));
        const auto s = GeneralSettings().get();
        QCOMPARE(s->UserName, QStringLiteral("agent"));
        QCOMPARE(s->password, folder_->verifier);
        // Loading publishes values step by step and stops at the port, so the port and the
        // recordings folder keep their initial 0 and empty values. Moving the conversion ahead of
        // the user name would break the checks above.
        QCOMPARE(s->ServerPort, 0);
        QVERIFY(s->RecordsPath.isEmpty());
        QVERIFY(!FormHistory->parentWidget());
        QVERIFY(!FormFTP->parentWidget());
        QVERIFY(!core_->Intake().Running());
        QVERIFY(!Listening(realPort));
    }

    void missingRecordingsFolderNoticedOnceThenContinues()
    {
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port, folder_->dir.path() + "/nowhere/"));
        // Starts as true, the failing value: if the box callback never ran, the check below would
        // fail instead of passing unnoticed.
        bool browserPlacedAtNotice = true;
        QString userAtNotice;
        // Runs at the moment the notice is requested and records how far the sequence has come.
        // After start() returns, that could no longer be told, because the later steps have run by
        // then.
        seams_.onBox = [&](const ShownBox&) {
            browserPlacedAtNotice = FormHistory->parentWidget() != nullptr;
            userAtNotice = GeneralSettings().get()->UserName;
        };
        start();
        QCOMPARE(seams_.boxes.size(), 1);
        QCOMPARE(seams_.boxes[0].text, QStringLiteral("录音文件夹不存在。"));
        QVERIFY(seams_.boxes[0].icon != QMessageBox::Critical);
        QCOMPARE(seams_.boxes[0].buttons, QMessageBox::Ok);
        // Shown after the settings were loaded and before the browser was placed.
        QCOMPARE(userAtNotice, QStringLiteral("agent"));
        QVERIFY(!browserPlacedAtNotice);
        // The rest of the sequence ran.
        QVERIFY(Listening(port));
        QVERIFY(QFile::exists(folder_->path("sms.txt")));
        QCOMPARE(FormHistory->parentWidget(), Form1->TabSheet1);
    }

    void portInUseStopsBeforeSmsLog()
    {
        QTcpServer blocker;
        // Port 0 lets the system pick a free port. The blocker holds it until the test ends, so
        // the intake's own attempt to listen there has to fail.
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        folder_->writeConfig(folder_->config(blocker.serverPort()));
        WriteFile(folder_->path("other.txt"), "");
        start();
        // errors() and boxes both hold one entry, so the failure is reported once and no notice
        // comes with it.
        QCOMPARE(seams_.errors().size(), 1);
        QCOMPARE(seams_.boxes.size(), 1);
        // Steps before the server ran; the SMS log start-up did not.
        QVERIFY(FormHistory->Store.StoreOpen());
        QCOMPARE(FormHistory->parentWidget(), Form1->TabSheet1);
        QCOMPARE(FormFTP->parentWidget(), Form1->TabSheet3);
        QVERIFY(!QFile::exists(folder_->path("sms.txt")));
        // The SMS steps come after the server in the sequence, so the list stays empty. For the
        // same reason a result code is shown as its bare number in the next check.
        QCOMPARE(Form1->ListViewSMS->rowCount(), 0);
        QCOMPARE(Form1->SmsResultText(-5), QStringLiteral("-5")); // table not built
    }

    // ---- settings --------------------------------------------------------------

    void saveWritesFiveLinesAndReadsBack()
    {
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port));
        start();
        // The user name has non-ASCII letters and a space, so the file check below also proves
        // that the text is written as UTF-8 and without quoting.
        Form1->Edit2->setText(QStringLiteral("坐席 01"));
        Form1->Edit3->setText(QStringLiteral("n3w pass"));
        Form1->Edit4->setText(QStringLiteral("2122"));
        Form1->CheckBox1->setChecked(true);
        // This is what the folder dialog will answer. It has no final slash; the program must add
        // one, because the stored folder is expected to end with it.
        seams_.directory = folder_->dir.path() + "/recordings";
        QTest::mouseClick(Form1->Button1, Qt::LeftButton);
        QCOMPARE(Form1->Edit1->text(), folder_->dir.path() + "/recordings/");
        // click() does nothing on a disabled button, so this check also makes sure that the save
        // below really takes place.
        QVERIFY(Form1->SpeedButton1->isEnabled());
        Form1->SpeedButton1->click();
        // The intake goes on where it listens; the operator is told when the new port
        // takes effect.
        QCOMPARE(seams_.boxes.size(), 1);
        QCOMPARE(seams_.boxes[0].text, QStringLiteral("服务器端口已保存为 2122，重新启动本程序后生效；在此之前，服务器仍在端口 %1 上接收上传。").arg(port));
        QVERIFY(seams_.boxes[0].icon != QMessageBox::Critical);
        QVERIFY(Listening(port));
        QVERIFY(!Form1->SpeedButton1->isEnabled());
        QVERIFY(Form1->Edit3->text().isEmpty());

        // Splitting at LF leaves the CR at the end of each line and an empty sixth piece after the
        // last line end. A missing final line end would leave only five pieces.
        const QList<QByteArray> lines = ReadAll(folder_->path("config.ini")).split('\n');
        QCOMPARE(lines.size(), 6); // five CR LF-terminated lines
        QVERIFY(lines[5].isEmpty());
        QCOMPARE(lines[0], QStringLiteral("UserName=坐席 01\r").toUtf8());
        QVERIFY(lines[1].startsWith("password=$pbkdf2-sha256$"));
        QVERIFY(!lines[1].contains("n3w"));
        QCOMPARE(lines[2], QByteArray("ServerPort=2122\r"));
        QCOMPARE(lines[3], ("RecordsPath=" + folder_->dir.path() + "/recordings/\r").toUtf8());
        QCOMPARE(lines[4], QByteArray("ExportRemark=True\r"));
        QVERIFY(CheckFtpPassword("n3w pass"));
        QVERIFY(!CheckFtpPassword("secret"));
        // Copies the settings by value, so the comparison below is against this state and not
        // against whatever is published later.
        const TGeneralSettings saved = *GeneralSettings().get();
        QCOMPARE(saved.ServerPort, 2122);
        QVERIFY(saved.ExportRemark);

        // Reading it back gives the same settings.
        GeneralSettings().set({});
        Form1->LoadSettings();
        QCOMPARE(*GeneralSettings().get(), saved);
        QVERIFY(Form1->Edit3->text().isEmpty());
        QVERIFY(!Form1->SpeedButton1->isEnabled());

        // Saving with an empty password field keeps the stored password.
        Form1->Edit2->setText("agent2");
        Form1->SpeedButton1->click();
        QCOMPARE(GeneralSettings().get()->password, saved.password);
        QVERIFY(ReadAll(folder_->path("config.ini")).contains("password=" + saved.password.toUtf8() + "\r\n"));
    }

    // The settings tab shows TLS off without a certificate; with one (named relative to
    // the program folder) it shows it on, required or not, its expiry and the fingerprint
    // openssl prints; a save keeps the TLS lines it does not write.
    void tlsStateShownAndKept()
    {
        const int port = FreePort();
        folder_->writeConfig(folder_->config(port));
        create();
        // Loads the settings without running the start-up sequence: the TLS labels are filled by
        // loading and do not depend on a running server.
        Form1->LoadSettings();
        QCOMPARE(Form1->TlsStateLabel->text(), QStringLiteral("FTP加密（TLS）：未启用"));
        QVERIFY(Form1->TlsFingerprintLabel->text().isEmpty());

        // The reference values come from openssl itself: it creates a self-signed certificate
        // valid for 30 days and then prints that certificate's fingerprint and end date.
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
                                  "30", "-subj", "/CN=127.0.0.1", "-keyout", folder_->path("key.pem"), "-out",
                                  folder_->path("cert.pem")});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        openssl.start("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-enddate", "-dateopt", "iso_8601", "-in",
                                  folder_->path("cert.pem")});
        QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
        const QStringList facts = QString::fromUtf8(openssl.readAllStandardOutput()).split('\n');
        // Each output line is a name, an equals sign and the value; section() takes what follows
        // the first equals sign. value() gives an empty string for a missing line, which the check
        // below catches. The ISO date is cut to its ten characters of year, month and day.
        const QString fingerprint = facts.value(0).section('=', 1);
        const QString expiry = facts.value(1).section('=', 1).left(10);
        QVERIFY(!fingerprint.isEmpty() && !expiry.isEmpty());

        const QByteArray tlsLines = "TlsCertificate=cert.pem\r\nTlsKey=key.pem\r\nRequireTls=True\r\n";
        folder_->writeConfig(folder_->config(port) + tlsLines);
        Form1->TimerStartupTimer();
        QVERIFY(seams_.errors().isEmpty());
        QVERIFY(Listening(port));
        QCOMPARE(Form1->TlsStateLabel->text(), QStringLiteral("FTP加密（TLS）：已启用，必须加密；证书有效期至 ") + expiry);
        // The line is shown whole, expiry included.
        QVERIFY(QFontMetrics(Form1->TlsStateLabel->font()).horizontalAdvance(Form1->TlsStateLabel->text()) <= Form1->TlsStateLabel->width());
        // A SHA-256 fingerprint is 32 bytes: 64 hex digits and 31 colons, 95 characters. The first
        // 16 bytes take 32 + 15 = 47 characters, the colon at index 47 gives way to the line
        // break, and the second half starts at index 48.
        QCOMPARE(Form1->TlsFingerprintLabel->text(),
                 QStringLiteral("证书指纹（SHA-256）：\n") + fingerprint.left(47) + "\n" + fingerprint.mid(48));
        QCOMPARE(fingerprint.size(), 95);
        // Not required: the longer wording is shown whole too.
        folder_->writeConfig(folder_->config(port) + "TlsCertificate=cert.pem\r\nTlsKey=key.pem\r\n");
        Form1->LoadSettings();
        QCOMPARE(Form1->TlsStateLabel->text(), QStringLiteral("FTP加密（TLS）：已启用，允许不加密；证书有效期至 ") + expiry);
        QVERIFY(QFontMetrics(Form1->TlsStateLabel->font()).horizontalAdvance(Form1->TlsStateLabel->text()) <= Form1->TlsStateLabel->width());
        // Brings back the file that requires TLS before saving, so that the save has all three
        // extra lines to keep.
        folder_->writeConfig(folder_->config(port) + tlsLines);
        Form1->LoadSettings();

        Form1->Edit2->setText(QStringLiteral("agent2"));
        Form1->SpeedButton1->click();
        const QByteArray saved = ReadAll(folder_->path("config.ini"));
        // The user name must be the new one, which proves that the file was rewritten, while the
        // TLS lines must follow the program's own five lines unchanged and in the same order.
        QVERIFY2(saved.startsWith("UserName=agent2\r\n") && saved.endsWith("ExportRemark=False\r\n" + tlsLines),
                 saved.constData());
    }

    void configReadingEdgeCases_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("remark");
        // Shared remaining lines without ExportRemark. Rows that do not add it expect false, which
        // is the value of a missing key.
        const QByteArray rest = "password=x\r\nServerPort=2121\r\nRecordsPath=/r/\r\n";
        QTest::newRow("remark True") << "UserName=a\r\n" + rest + "ExportRemark=True" << "a" << true;
        // Keys are matched without regard to case, and LF alone ends a line just as CR LF does.
        // The next row does the same with CR alone.
        QTest::newRow("remark TRUE, key case") << "username=a\n" + rest + "EXPORTREMARK=TRUE\n" << "a" << true;
        QTest::newRow("remark tRuE, CR only") << "UserName=a\r" + rest + "exportremark=tRuE\r" << "a" << true;
        QTest::newRow("remark yes") << "UserName=a\r\n" + rest + "ExportRemark=yes\r\n" << "a" << false;
        QTest::newRow("remark 1") << "UserName=a\r\n" + rest + "ExportRemark=1\r\n" << "a" << false;
        // The value is compared with nothing trimmed, so "true " with its trailing space is not
        // true. The same rule keeps the leading space of the user name two rows further down.
        QTest::newRow("remark with space") << "UserName=a\r\n" + rest + "ExportRemark=true \r\n" << "a" << false;
        QTest::newRow("first key wins") << "UserName=first\r\nUserName=second\r\n" + rest << "first" << false;
        QTest::newRow("space after = kept") << "UserName= lead\r\n" + rest << " lead" << false;
        // A line without an equals sign is skipped, and "=UserName=x" has an empty key because the
        // first equals sign ends the key. The third line is therefore the first real UserName.
        QTest::newRow("no = and leading =") << "UserName\r\n=UserName=x\r\nUserName=ok\r\n" + rest << "ok" << false;
    }
    void configReadingEdgeCases()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, user);
        QFETCH(bool, remark);
        folder_->writeConfig(config);
        create();
        Form1->LoadSettings();
        QCOMPARE(Form1->Edit2->text(), user);
        QCOMPARE(GeneralSettings().get()->UserName, user);
        QCOMPARE(Form1->CheckBox1->isChecked(), remark);
        QCOMPARE(GeneralSettings().get()->ExportRemark, remark);
        QVERIFY(!Form1->SpeedButton1->isEnabled());
    }

    void olderPlainPasswordBecomesVerifierAtSave()
    {
        // The password line holds plain text and not a verifier. Loading has to accept it as it
        // is, and it stays in the file until the next save replaces it.
        folder_->writeConfig("UserName=agent\r\npassword=Plain Pw\r\nServerPort=2121\r\nRecordsPath=/r/\r\n"
                             "ExportRemark=False\r\n");
        create();
        Form1->LoadSettings();
        QVERIFY(CheckFtpPassword("Plain Pw"));
        QVERIFY(!CheckFtpPassword("plain pw"));
        QVERIFY(Form1->Edit3->text().isEmpty()); // never shown back
        // Calls the change handler directly to enable saving without altering a value, so the
        // password conversion is the effect of the save and not of some edit.
        Form1->Edit2Change();
        Form1->SpeedButton1->click();
        const QByteArray file = ReadAll(folder_->path("config.ini"));
        QVERIFY(!file.contains("Plain Pw"));
        QVERIFY(file.contains("password=$pbkdf2-sha256$"));
        QVERIFY(CheckFtpPassword("Plain Pw"));
    }

    void saveButtonEnabling()
    {
        folder_->writeConfig(folder_->config(2121));
        create();
        Form1->LoadSettings();
        QVERIFY(!Form1->SpeedButton1->isEnabled());
        // The port field alone does not enable saving.
        QTest::keyClicks(Form1->Edit4, "1");
        QVERIFY(!Form1->SpeedButton1->isEnabled());
        QTest::keyClicks(Form1->Edit2, "x");
        QVERIFY(Form1->SpeedButton1->isEnabled());
        // The button is disabled again after each step; otherwise it would still be enabled from
        // the step before, and the next control would prove nothing.
        Form1->SpeedButton1->setEnabled(false);
        QTest::keyClicks(Form1->Edit3, "p");
        QVERIFY(Form1->SpeedButton1->isEnabled());
        Form1->SpeedButton1->setEnabled(false);
        Form1->CheckBox1->click();
        QVERIFY(Form1->SpeedButton1->isEnabled());

        // A cancelled folder dialog leaves the folder but enables saving.
        Form1->SpeedButton1->setEnabled(false);
        const QString before = Form1->Edit1->text();
        // An empty folder is what the program gets from a cancelled dialog. It must not overwrite
        // the field, not even with a lone separator.
        seams_.directory.clear();
        Form1->Button1->click();
        QCOMPARE(Form1->Edit1->text(), before);
        QVERIFY(Form1->SpeedButton1->isEnabled());
        // The root folder is not given a second separator.
        seams_.directory = "/";
        Form1->Button1->click();
        QCOMPARE(Form1->Edit1->text(), QStringLiteral("/"));
    }

    // The port field takes only what can be a port; what is typed otherwise never
    // reaches the field. A field left empty or at 0, and an empty user name, are refused
    // with a plain notice before anything is taken over or written.
    void settingsRefuseWhatWouldTrap_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("notice"); // empty: saved
        const QString portNotice = QStringLiteral("服务器端口必须是 1～65535 之间的数字。请填写端口后再保存。");
        const QString userNotice = QStringLiteral("服务器用户名不能为空：坐席用它登录FTP服务器。请填写用户名后再保存。");
        QTest::newRow("letters") << "agent" << "abc" << "" << portNotice;
        QTest::newRow("letter after digits") << "agent" << "21x" << "21" << "";
        // Keys are judged one by one: 7000 is accepted, but another 0 would make 70000, above
        // 65535, so that key is dropped and 7000 is what gets saved.
        QTest::newRow("above the range") << "agent" << "70000" << "7000" << "";
        QTest::newRow("highest port") << "agent" << "65535" << "65535" << "";
        QTest::newRow("zero") << "agent" << "0" << "" << portNotice;
        // A zero is refused as the first digit, which leaves 2121. The row before shows the other
        // side: a lone 0 leaves the field empty, and saving is refused.
        QTest::newRow("leading zero") << "agent" << "02121" << "2121" << "";
        QTest::newRow("sign and separator") << "agent" << "-2,121" << "2121" << "";
        QTest::newRow("spaces") << "agent" << " 21 " << "21" << "";
        QTest::newRow("empty user name") << "" << "2121" << "2121" << userNotice;
        QTest::newRow("user name of blanks") << "   " << "2121" << "2121" << userNotice;
    }
    void settingsRefuseWhatWouldTrap()
    {
        QFETCH(QString, user);
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QString, notice);
        folder_->writeConfig(folder_->config(2121));
        create();
        Form1->LoadSettings();
        const QByteArray fileBefore = ReadAll(folder_->path("config.ini"));
        const TGeneralSettings before = *GeneralSettings().get();
        Form1->Edit2->setText(user);
        Form1->Edit4->clear();
        // Typed key by key, because the filter acts on keyboard input; text set by the program
        // would go round it.
        QTest::keyClicks(Form1->Edit4, typed);
        QCOMPARE(Form1->Edit4->text(), shown);
        // The port field does not enable the button, and setting the user name to the same "agent"
        // is no change. Without this line the click would do nothing in most rows.
        Form1->SpeedButton1->setEnabled(true); // as after any other change of the tab
        Form1->SpeedButton1->click();
        QVERIFY(seams_.errors().isEmpty());
        if (notice.isEmpty()) {
            const int port = shown.toInt();
            QCOMPARE(GeneralSettings().get()->ServerPort, port);
            QVERIFY(ReadAll(folder_->path("config.ini")).contains("ServerPort=" + shown.toUtf8() + "\r\n"));
            // The restart notice appears when the saved port differs from the loaded 2121. The
            // "leading zero" row ends up at 2121 again and so expects no box.
            QCOMPARE(seams_.boxes.size(), port == 2121 ? 0 : 1); // the restart notice
            return;
        }
        QCOMPARE(seams_.boxes.size(), 1);
        QCOMPARE(seams_.boxes[0].text, notice);
        QVERIFY(seams_.boxes[0].icon != QMessageBox::Critical);
        // The refusal comes before the first step of saving, so both the file and the published
        // settings must be exactly as before. The button stays enabled so that the operator can
        // correct the entry and save again.
        QCOMPARE(ReadAll(folder_->path("config.ini")), fileBefore);
        QCOMPARE(*GeneralSettings().get(), before);
        QVERIFY(Form1->SpeedButton1->isEnabled());
    }

    void saveWithBadPortStopsHalfway()
    {
        folder_->writeConfig(folder_->config(2121));
        create();
        Form1->LoadSettings();
        const QByteArray fileBefore = ReadAll(folder_->path("config.ini"));
        Form1->Edit2->setText("newuser");
        // setText() is not held back by the field's input filter, so "21x" gets in here although
        // typing it would give 21. The text is not empty or 0, and saving fails at the conversion
        // to a number instead of with the plain notice.
        Form1->Edit4->setText("21x");
        Form1->CheckBox1->setChecked(true);
        Form1->SpeedButton1->click();
        QCOMPARE(seams_.errors().size(), 1);
        QVERIFY(seams_.errors()[0].text.startsWith("config.ini: ServerPort=\"21x\": \"21x\" is an invalid integer."));
        QCOMPARE(ReadAll(folder_->path("config.ini")), fileBefore);
        QVERIFY(Form1->SpeedButton1->isEnabled());
        const auto s = GeneralSettings().get();
        // Saving publishes in the order user name, port, remark option and writes the file last,
        // so a bad port leaves the new name in use while the file still has the old one.
        QCOMPARE(s->UserName, QStringLiteral("newuser")); // taken over before the port
        QCOMPARE(s->ServerPort, 2121);                     // kept
        QVERIFY(!s->ExportRemark);                         // kept
    }

    void unwritableConfigReportsAfterUpdating()
    {
        folder_->writeConfig(folder_->config(2121));
        create();
        Form1->LoadSettings();
        QVERIFY(QFile::remove(folder_->path("config.ini")));
        // A folder of the same name blocks the write whatever rights the test runs with; removing
        // write permission would not stop an administrator account.
        QVERIFY(QDir(folder_->dir.path()).mkdir("config.ini")); // cannot be replaced by a file
        Form1->Edit2->setText("later");
        Form1->SpeedButton1->click();
        QCOMPARE(seams_.errors().size(), 1);
        QVERIFY(seams_.errors()[0].text.contains("config.ini"));
        // Publishing comes before writing, so the new name is in use although the file could not
        // be written. The button is already disabled too: another change is needed before saving
        // can be tried again.
        QCOMPARE(GeneralSettings().get()->UserName, QStringLiteral("later"));
        QVERIFY(!Form1->SpeedButton1->isEnabled());
    }

    // ---- autostart -------------------------------------------------------------

    void autostartFollowsProgramAndSwitchesAtOnce()
    {
        folder_->writeConfig(folder_->config(2121));
        // An entry written by an older copy elsewhere: loading rewrites it.
        QVERIFY(QDir().mkpath(folder_->configHome.path() + "/autostart"));
        WriteFile(autostartEntry(), "[Desktop Entry]\nExec=\"/old/place/korvel-server\" 1\n");
        create();
        Form1->LoadSettings();
        // The check box reflects whether the entry exists, not which program it names. Loading
        // then points the entry to the running program's own path, keeping the argument 1.
        QVERIFY(Form1->CheckBox2->isChecked());
        const QByteArray entry = ReadAll(autostartEntry());
        QVERIFY(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\" 1\n"));
        QVERIFY(!entry.contains("/old/place"));

        // Unchecking deletes it at once, without saving; config.ini is untouched.
        const QByteArray config = ReadAll(folder_->path("config.ini"));
        Form1->CheckBox2->click();
        QVERIFY(!QFile::exists(autostartEntry()));
        QCOMPARE(ReadAll(folder_->path("config.ini")), config);
        // Autostart is not part of config.ini, so switching it must not suggest that there is
        // something to save.
        QVERIFY(!Form1->SpeedButton1->isEnabled());
        Form1->CheckBox2->click();
        QVERIFY(QFile::exists(autostartEntry()));
        // Saving never touches it.
        Form1->Edit2Change();
        // Removes the entry behind the program's back while the box is still checked. A save that
        // wrote autostart as well would create it again, and the last check would fail.
        QVERIFY(QFile::remove(autostartEntry()));
        Form1->SpeedButton1->click();
        QVERIFY(!QFile::exists(autostartEntry()));
    }

    void autostartAbsentStaysAbsent()
    {
        folder_->writeConfig(folder_->config(2121));
        create();
        Form1->LoadSettings();
        QVERIFY(!Form1->CheckBox2->isChecked());
        // The check is on the folder, not just the entry: loading without autostart must not
        // create it.
        QVERIFY(!QFile::exists(folder_->configHome.path() + "/autostart"));
    }
};

// Provides main() with an application object and runs the test slots. The generated moc file has
// to be included at the end because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
