// The text-input dialog and the progress dialog, on the offscreen platform.
#include "ui/Seams.h"
#include "ui/Translations.h"
#include "ui/unitEdit.h"
#include "ui/unitProgress.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>

// Checks two small dialogs, the wording of error reports, Qt's Chinese texts and the replaceable
// answers behind message boxes. A modal dialog blocks in exec(), so the tests of TFormEdit hand
// their keys and clicks to execWith(), which plays them from inside the dialog's own event loop
// and hands back the result. The seams and the headless switch are shared by the whole program, so
// the tests that change them put them back before their first check, because a failed check leaves
// the test function at once.
class TestDialogs : public QObject {
    Q_OBJECT

    // Runs action once the modal dialog is up, then returns exec()'s result.
    static int execWith(TFormEdit& dialog, std::function<void()> action)
    {
        // Queued before exec() starts, so it fires in the dialog's own event loop, after exec()
        // has shown the window. The action has to close the dialog itself; otherwise only the
        // timer below ends the run.
        QTimer::singleShot(0, &dialog, [&dialog, action] {
            if (!dialog.isVisible())
                return;
            action();
        });
        // The result 99 matches no expected value, so a dialog that failed to close shows up as a
        // failed comparison. With the dialog as its context, the timer is dropped when the dialog
        // is destroyed first.
        QTimer::singleShot(20000, &dialog, [&dialog] { dialog.done(99); }); // never hang
        return dialog.exec();
    }

private slots:
    void editLayout()
    {
        TFormEdit d;
        QCOMPARE(d.windowTitle(), QStringLiteral("FormEdit"));
        QCOMPARE(d.size(), QSize(553, 59));
        QCOMPARE(d.minimumSize(), d.maximumSize()); // not resizable
        QCOMPARE(d.pos(), QPoint(370, 137));
        QCOMPARE(d.Edit1->text(), QStringLiteral("Edit1"));
        QCOMPARE(d.Edit1->geometry(), QRect(8, 16, 343, 21));
        QCOMPARE(d.Button1->text(), QStringLiteral("确定"));
        QCOMPARE(d.Button1->geometry(), QRect(359, 12, 75, 25));
        QCOMPARE(d.Button2->text(), QStringLiteral("取消"));
        QCOMPARE(d.Button2->geometry(), QRect(438, 12, 75, 25));
        // The Tab order follows the focus chain: text field, then OK, then Cancel.
        QCOMPARE(d.Edit1->nextInFocusChain(), d.Button1);
        QCOMPARE(d.Button1->nextInFocusChain(), d.Button2);
    }

    void editResults_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("result");
        // Only the OK button gives 1. Empty text is a valid answer, told apart from a cancelled
        // dialog by the result alone.
        QTest::newRow("ok with text") << "ok" << "a note 备注" << 1;
        QTest::newRow("ok with empty text") << "ok" << "" << 1;
        QTest::newRow("cancel") << "cancel" << "ignored" << 2;
        QTest::newRow("title bar close") << "close" << "ignored" << 2;
    }
    void editResults()
    {
        QFETCH(QString, action);
        QFETCH(QString, typed);
        QFETCH(int, result);
        TFormEdit d;
        d.setWindowTitle("备注");
        d.Edit1->setText("old");
        // Capturing by reference is enough here, since execWith() returns only after the dialog
        // has ended. The old text is deleted by key first, so the row with empty text really ends
        // with an empty field.
        const int got = execWith(d, [&] {
            d.Edit1->selectAll();
            QTest::keyClick(d.Edit1, Qt::Key_Delete);
            d.Edit1->insert(typed);
            if (action == "ok")
                QTest::mouseClick(d.Button1, Qt::LeftButton);
            else if (action == "cancel")
                QTest::mouseClick(d.Button2, Qt::LeftButton);
            else
                d.close();
        });
        QCOMPARE(got, result);
        QVERIFY(!d.isVisible());
        if (result == TFormEdit::mrOK)
            QCOMPARE(d.Edit1->text(), typed);
        // The caption stays for the next caller.
        QCOMPARE(d.windowTitle(), QStringLiteral("备注"));
    }

    void enterAndEscapeDoNotClose()
    {
        TFormEdit d;
        // The states are noted inside the run and checked after it. A failing check inside the
        // lambda would leave it before the closing click, and the dialog would stay open until the
        // 20 second timer.
        bool openAfterEnter = false, openAfterEscape = false, openAfterButtonEnter = false;
        const int got = execWith(d, [&] {
            d.Edit1->setFocus();
            QTest::keyClick(d.Edit1, Qt::Key_Return);
            QTest::keyClick(d.Edit1, Qt::Key_Enter);
            openAfterEnter = d.isVisible();
            QTest::keyClick(d.Edit1, Qt::Key_Escape);
            // Sent to the dialog as well as to the field, because QDialog itself normally rejects
            // on Escape.
            QTest::keyClick(&d, Qt::Key_Escape);
            openAfterEscape = d.isVisible();
            QTest::keyClick(d.Button2, Qt::Key_Return); // Enter on a button is no click either
            openAfterButtonEnter = d.isVisible();
            QTest::mouseClick(d.Button1, Qt::LeftButton);
        });
        QVERIFY(openAfterEnter);
        QVERIFY(openAfterEscape);
        QVERIFY(openAfterButtonEnter);
        QCOMPARE(got, 1);
    }

    void progressLayout()
    {
        TFormProgress p;
        QCOMPARE(p.windowTitle(), QStringLiteral("FormProgress"));
        QCOMPARE(p.size(), QSize(471, 78));
        QCOMPARE(p.minimumSize(), p.maximumSize());
        QVERIFY(p.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(p.Label1->text(), QStringLiteral("...  ..."));
        QCOMPARE(p.Label1->geometry(), QRect(19, 16, 445, 14));
        QCOMPARE(p.ProgressBar1->geometry(), QRect(19, 40, 373, 17));
        QCOMPARE(p.ProgressBar1->minimum(), 0);
        QCOMPARE(p.ProgressBar1->maximum(), 100);
        QCOMPARE(p.ProgressBar1->value(), 0);
        QCOMPARE(p.Button1->text(), QStringLiteral("取消"));
        QCOMPARE(p.Button1->geometry(), QRect(400, 34, 58, 26));
        // isHidden() rather than isVisible(): the window has not been shown yet, so every child
        // would count as not visible, while isHidden() tells that the button itself is kept back.
        QVERIFY(p.Button1->isHidden());
        QCOMPARE(p.Timer1->interval(), 500);
        QVERIFY(p.Timer1->isActive());
    }

    void progressCancelledClearedAtEachShowing()
    {
        TFormProgress p;
        // The button starts hidden, so it has to be shown before it can take a click.
        p.Button1->show();
        p.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p));
        QVERIFY(!p.Cancelled());
        QTest::mouseClick(p.Button1, Qt::LeftButton);
        QVERIFY(p.Cancelled());
        QVERIFY(p.isVisible()); // closing is the caller's business
        p.close();
        QVERIFY(p.Cancelled()); // readable after the run
        p.show();
        // Showing is what clears the flag; closing leaves it set, so a caller can still read it
        // after the window is gone.
        QVERIFY(!p.Cancelled());
    }

    void progressCentredWhenShown()
    {
        TFormProgress p;
        // Starts in the corner, so that only a move made by showing the window can bring it to the
        // middle. Two pixels of tolerance absorb the rounding of odd sizes.
        p.move(0, 0);
        p.show();
        QVERIFY(QTest::qWaitForWindowExposed(&p));
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY(qAbs(p.geometry().center().x() - screen.center().x()) <= 2);
        QVERIFY(qAbs(p.geometry().center().y() - screen.center().y()) <= 2);
    }

    void errorReportText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        const QString tail = "\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program.";
        QTest::newRow("full stop added") << "Disk full" << "Disk full." + tail;
        QTest::newRow("full stop kept") << "Disk full." << "Disk full." + tail;
        QTest::newRow("empty") << "" << "." + tail;
        // Only the ASCII full stop counts as one, so a text ending in the Chinese stop gets a
        // second mark.
        QTest::newRow("chinese stop is not a full stop") << "错误。" << "错误。." + tail;
    }
    void errorReportText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorReportText(message), shown);
    }

    // Qt's own texts (standard buttons, file dialogs) come in Chinese: the system
    // locale's variant when Qt has one, Simplified Chinese for any other locale.
    void qtTextsInChinese_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("loaded");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("traditional") << "zh_TW" << "zh_TW" << "取消";
        QTest::newRow("English system") << "en_US" << "zh_CN" << "取消";
        QTest::newRow("C locale") << "C" << "zh_CN" << "取消";
        QTest::newRow("simplified") << "zh_CN" << "zh_CN" << "取消";
    }
    void qtTextsInChinese()
    {
        QFETCH(QString, system);
        QFETCH(QString, loaded);
        QFETCH(QString, cancel);
        // Loaded before the button box is built, so that its standard buttons are created with the
        // translated texts.
        QCOMPARE(LoadQtTranslations(QLocale(system)), loaded);
        QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), cancel);
        // Only required to differ from the English text; the exact wording is left open.
        QVERIFY(buttons.button(QDialogButtonBox::Ok)->text() != QStringLiteral("OK"));
    }

    void headlessSeamsNeverWait()
    {
        // With nobody to click, boxes are taken as OK and dialogs as cancelled; a
        // dialog that waited would hang this test.
        SetHeadless(true);
        QPrinter printer(QPrinter::HighResolution);
        const auto box = Seams().MessageBox(nullptr, QMessageBox::Critical, "t", "report",
                                            QMessageBox::Ok | QMessageBox::Cancel);
        const QString folder = Seams().ExistingDirectory(nullptr);
        const QString file = Seams().SaveFileName(nullptr);
        const bool printed = Seams().PrintDialog(printer, nullptr);
        SetHeadless(false);
        QCOMPARE(box, QMessageBox::Ok);
        QVERIFY(folder.isEmpty());
        QVERIFY(file.isEmpty());
        QVERIFY(!printed);
    }

    void guardedHandlersReportAndGoOn()
    {
        struct Seam : UiSeams {
            QStringList texts;
            QList<QMessageBox::Icon> icons;
            QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon icon, const QString& title,
                                                   const QString& text, QMessageBox::StandardButtons b) override
            {
                texts << text;
                icons << icon;
                title_ = title;
                buttons = b;
                return QMessageBox::Ok;
            }
            QString title_;
            QMessageBox::StandardButtons buttons;
        } seam;
        SetSeams(&seam);
        // Set to the program file's name, which is also what a title taken from the application
        // name would show, so the title check below can tell the two apart.
        QCoreApplication::setApplicationName("korvel-server");
        bool after = false;
        // Guarded() has to catch the exception, report it through the seam and return; if it let
        // it through, the line after it would not run.
        Guarded([] { throw std::runtime_error("boom"); });
        after = true;
        // The seam lives on this function's stack, so it must be unregistered before the function
        // can return.
        SetSeams(nullptr);
        QVERIFY(after);
        QCOMPARE(seam.texts.size(), 1);
        // The full stop comes from the report text, not from the exception: "boom" becomes "boom."
        // and the fixed ending follows.
        QVERIFY(seam.texts[0].startsWith("boom.\r\r"));
        QCOMPARE(seam.icons[0], QMessageBox::Critical);
        // Titled with the program's title, not the program file's name.
        QCOMPARE(seam.title_, QStringLiteral("Korvel电销系统（服务端）"));
        QCOMPARE(seam.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    }
};

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
