// The SMS tab: records uploaded over FTP by curl reach the list and sms.txt through the
// real intake; sms.txt is loaded at start-up.
#include "main_window_fixture.h"

#include "intake/IntakeService.h"
#include "ui/ConditionNotice.h"
#include "ui/unitftp.h"

#include <QApplication>
#include <QFontMetrics>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableWidget>

namespace {
const QString kGood = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好");
}

class TestSmsList : public QObject, ProgramTestState {
    Q_OBJECT
    int port_ = 0;

    void start()
    {
        port_ = FreePort();
        folder_->writeConfig(folder_->config(port_));
        createProgram();
        Form1->TimerStartupTimer();
        const QList<ShownBox> errors = seams_.errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.isEmpty() ? QString() : errors.first().text));
    }
    QStringList row(int r) const
    {
        QStringList cells;
        for (int c = 0; c < Form1->ListViewSMS->columnCount(); ++c) {
            const QTableWidgetItem* item = Form1->ListViewSMS->item(r, c);
            cells << (item ? item->text() : QString());
        }
        return cells;
    }
    QByteArray smsFile() const { return ReadAll(folder_->path("sms.txt")); }

private slots:
    void init() { beginProgramTest(); }
    void cleanup() { endProgramTest(); }

    void startupCreatesEmptyLog()
    {
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QVERIFY(QFile::exists(folder_->path("sms.txt")));
        QCOMPARE(smsFile(), QByteArray());
        QCOMPARE(Form1->ListViewSMS->rowCount(), 0);
    }

    void startupLoadsLogPastBadLines()
    {
        WriteFile(folder_->path("sms.txt"),
                  "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好\r\n"
                  "-5\t1\td\tt\ts\tr\ttext\textra field\r\n" // eight fields: first seven
                  "1\t2\t3\t4\t5\t6\r\n"                      // six: skipped
                  "ok\t1\td\tt\ts\tr\tbad code\r\n"           // shown as written; later lines stay
                  "-10\t2\td\tt\ts\tr\tlast\r\n");
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QVERIFY(seams_.boxes.isEmpty());
        QCOMPARE(Form1->ListViewSMS->rowCount(), 4);
        QCOMPARE(row(0), QStringList({"1", "成功", "88.5", "2026-03-05", "14:10:00", "802", "801", "你好"}));
        QCOMPARE(row(1), QStringList({"2", "余额不足", "1", "d", "t", "s", "r", "text"}));
        QCOMPARE(row(2), QStringList({"3", "ok", "1", "d", "t", "s", "r", "bad code"}));
        QCOMPARE(row(3), QStringList({"4", "定时发送错", "2", "d", "t", "s", "r", "last"}));
    }

    // Phone numbers, dates and times are shown whole; every cell offers its text as a
    // tooltip for when the operator narrows a column.
    void cellsShownWhole()
    {
        WriteFile(folder_->path("sms.txt"), "0\t88888.85\t2026-03-05\t14:10:00\t13800138000\t13912345678\t你好\r\n");
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        const QFontMetrics metrics(Form1->ListViewSMS->font());
        for (int c = 0; c < 7; ++c) {
            const QTableWidgetItem* item = Form1->ListViewSMS->item(0, c);
            QVERIFY2(metrics.horizontalAdvance(item->text()) + 8 <= Form1->ListViewSMS->columnWidth(c),
                     qPrintable(item->text()));
            if (c > 0)
                QCOMPARE(item->toolTip(), item->text());
        }
    }

    void unreadableLogAtStartupIsReported()
    {
        QVERIFY(QDir(folder_->dir.path()).mkdir("sms.txt"));
        port_ = FreePort();
        folder_->writeConfig(folder_->config(port_));
        createProgram();
        Form1->TimerStartupTimer();
        QCOMPARE(seams_.errors().size(), 1);
        QVERIFY(seams_.errors()[0].text.contains("sms.txt"));
        QCOMPARE(Form1->ListViewSMS->rowCount(), 0);
        QVERIFY(Listening(port_)); // the server was started before
    }

    void receivedRecord_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QStringList>("cells"); // empty: dropped
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("notice"); // the condition notice's text; empty: none
        QTest::newRow("example") << kGood
                                 << QStringList({"1", "成功", "88.5", "2026-03-05", "14:10:00", "802", "801", "你好"})
                                 << true << "";
        QTest::newRow("-1001") << "-1001\t0\td\tt\ts\tr\tx" << QStringList({"1", "余额不足", "0", "d", "t", "s", "r", "x"})
                               << true << "";
        QTest::newRow("-1002") << "-1002\t0\td\tt\ts\tr\tx" << QStringList({"1", "-1002", "0", "d", "t", "s", "r", "x"})
                               << true << "";
        QTest::newRow("eight fields") << kGood + "\textra" << QStringList() << false << "";
        QTest::newRow("empty text") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t" << QStringList() << false << "";
        QTest::newRow("line break in text") << "0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你\r\n好" << QStringList()
                                            << false << "";
        QTest::newRow("code ok") << "ok\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好"
                                 << QStringList({"1", "", "", "", "", "", "", ""}) << false
                                 << "错误：短信发送结果不正确。\n\"ok\" is an invalid integer";
    }
    void receivedRecord()
    {
        QFETCH(QString, record);
        QFETCH(QStringList, cells);
        QFETCH(bool, written);
        QFETCH(QString, notice);
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QCOMPARE(CurlUpload(port_, SmsUploadName(record), "filler"), 0);
        // A good record after it marks the point where the first has been handled.
        QCOMPARE(CurlUpload(port_, SmsUploadName(kGood), "filler"), 0);
        const int rows = cells.isEmpty() ? 1 : 2;
        QTRY_COMPARE_WITH_TIMEOUT(Form1->ListViewSMS->rowCount(), rows, 30000);
        if (!cells.isEmpty())
            QCOMPARE(row(0), cells);
        QCOMPARE(row(rows - 1).mid(1), QStringList({"成功", "88.5", "2026-03-05", "14:10:00", "802", "801", "你好"}));
        QCOMPARE(row(rows - 1)[0], QString::number(rows));
        const QByteArray expectedFile = ((written ? record + "\r\n" : QString()) + kGood + "\r\n").toUtf8();
        QCOMPARE(smsFile(), expectedFile);
        // A record that cannot be kept is no answer to the operator: no modal box, the
        // one condition notice says so.
        QVERIFY(seams_.boxes.isEmpty());
        if (notice.isEmpty()) {
            QVERIFY(!Form1->Notice->Box());
        } else {
            QVERIFY(Form1->Notice->Box() && Form1->Notice->Box()->isVisible());
            QVERIFY(!Form1->Notice->Box()->isModal());
            // The good record after it ended the episode.
            QCOMPARE(Form1->Notice->Text(), notice + "\n（已恢复正常）");
        }
    }

    void badCodeRowIsGoneAfterRestart()
    {
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QCOMPARE(CurlUpload(port_, SmsUploadName(kGood), "x"), 0);
        QCOMPARE(CurlUpload(port_, SmsUploadName("ok\t1\td\tt\ts\tr\tbad"), "x"), 0);
        QCOMPARE(CurlUpload(port_, SmsUploadName("-6\t1\td\tt\ts\tr\tthird"), "x"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Form1->ListViewSMS->rowCount(), 3, 30000);
        QCOMPARE(row(2)[0], QStringLiteral("3"));

        destroyProgram();
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QCOMPARE(Form1->ListViewSMS->rowCount(), 2);
        QCOMPARE(row(0)[0], QStringLiteral("1"));
        QCOMPARE(row(1), QStringList({"2", "定时发送错", "1", "d", "t", "s", "r", "third"}));
    }

    void threeRecordsWhileBusyArriveInOrderOnce()
    {
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        // curl runs while this (the UI) thread waits for it and handles no events:
        // the three notices queue up behind the busy thread.
        const QStringList texts = {"one", "two", "three"};
        for (const QString& t : texts)
            QCOMPARE(CurlUpload(port_, SmsUploadName("0\t1\td\tt\ts\tr\t" + t), "x"), 0);
        QCOMPARE(Form1->ListViewSMS->rowCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(Form1->ListViewSMS->rowCount(), 3, 30000);
        QTest::qWait(300);
        QCOMPARE(Form1->ListViewSMS->rowCount(), 3);
        for (int r = 0; r < 3; ++r) {
            QCOMPARE(row(r)[0], QString::number(r + 1));
            QCOMPARE(row(r)[7], texts[r]);
        }
        QCOMPARE(smsFile(), QByteArray("0\t1\td\tt\ts\tr\tone\r\n0\t1\td\tt\ts\tr\ttwo\r\n0\t1\td\tt\ts\tr\tthree\r\n"));
        // A notice with nothing queued does nothing.
        emit core_->Intake().smsQueued();
        QCOMPARE(Form1->ListViewSMS->rowCount(), 3);
    }

    // The newest record stays in view as records arrive, unless the operator scrolled
    // away from the end; back at the end, the list follows again.
    void newestRecordStaysInView()
    {
        QByteArray log;
        for (int i = 1; i <= 300; ++i)
            log += "0\t1\td\tt\ts\tr\told " + QByteArray::number(i) + "\r\n";
        WriteFile(folder_->path("sms.txt"), log);
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        Form1->resize(1280, 720);
        Form1->PageControl1->setCurrentWidget(Form1->TabSheet5);
        Form1->show();
        QTableWidget* list = Form1->ListViewSMS;
        const auto lastShown = [list] {
            const QRect r = list->visualItemRect(list->item(list->rowCount() - 1, 0));
            return list->viewport()->rect().contains(r);
        };
        QTRY_VERIFY(lastShown());
        QCOMPARE(CurlUpload(port_, SmsUploadName("0\t1\td\tt\ts\tr\tnew 1"), "x"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 301, 30000);
        QTRY_VERIFY(lastShown());
        // Scrolled to the top: new records do not pull the list away from there.
        list->verticalScrollBar()->setValue(0);
        QCOMPARE(CurlUpload(port_, SmsUploadName("0\t1\td\tt\ts\tr\tnew 2"), "x"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 302, 30000);
        QTest::qWait(100);
        QCOMPARE(list->verticalScrollBar()->value(), 0);
        QVERIFY(!lastShown());
        // Back at the end, it follows again.
        list->scrollToBottom();
        QCOMPARE(CurlUpload(port_, SmsUploadName("0\t1\td\tt\ts\tr\tnew 3"), "x"), 0);
        QTRY_COMPARE_WITH_TIMEOUT(list->rowCount(), 303, 30000);
        QTRY_VERIFY(lastShown());
        QCOMPARE(row(302)[7], QStringLiteral("new 3"));
    }

    // sms.txt cannot take the record: the upload is refused for now (the seat sends it
    // again), no row is added and no box is opened; the intake's log says why.
    void appendFailureRefusesTheUpload()
    {
        start();
        if (QTest::currentTestFailed())
            return; // the program did not start; nothing below can be looked at
        QVERIFY(QFile::remove(folder_->path("sms.txt")));
        QVERIFY(QDir(folder_->dir.path()).mkdir("sms.txt"));
        QVERIFY(CurlUpload(port_, SmsUploadName(kGood), "x") != 0);
        QTest::qWait(300);
        QCOMPARE(Form1->ListViewSMS->rowCount(), 0);
        QCOMPARE(seams_.boxes.size(), 0);
        QVERIFY(QFileInfo(folder_->path("sms.txt")).isDir());
    }
};

QTEST_MAIN(TestSmsList)
#include "test_smslist.moc"
