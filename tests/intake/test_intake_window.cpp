// The intake window on the offscreen platform: log entry format, hand-over order of
// entries from connection threads, the headless mirror, starting the server.

#include "common/Error.h"
#include "intake/IntakeService.h"
#include "ui/Seams.h"
#include "ui/unitftp.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

const QString kStamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d  \\d\\d:\\d\\d:\\d\\d    ");

// Standard output of body, as written to file descriptor 1.
QByteArray CaptureStdout(const std::function<void()>& body)
{
    QTemporaryFile file;
    if (!file.open())
        return {};
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(file.handle(), 1);
    body();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

} // namespace

class IntakeWindowTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { SetHeadless(false); }

    void layout()
    {
        TFormFTP form;
        QCOMPARE(form.windowTitle(), QStringLiteral("FTP server"));
        QCOMPARE(form.Memo1->objectName(), QStringLiteral("Memo1"));
        form.resize(640, 480);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.Memo1->geometry(), form.rect());
    }

    // Each entry: time stamp, text (its own line breaks kept), an empty line; entries
    // follow one another without anything else.
    void entryFormat()
    {
        TFormFTP form;
        form.AddLog(QStringLiteral("用户登录成功。"));
        form.AddLog(QStringLiteral("接收录音：\r\n/rec/2026-03-05/a.wav"));
        const QRegularExpression whole(QStringLiteral("^") + kStamp + QStringLiteral("用户登录成功。\n\n") + kStamp
                                       + QStringLiteral("接收录音：\n/rec/2026-03-05/a.wav\n\n$"));
        QVERIFY2(whole.match(form.Memo1->toPlainText()).hasMatch(), qPrintable(form.Memo1->toPlainText()));
    }

    // Entries handed over by several connection threads appear in hand-over order.
    void handOverOrder()
    {
        TFormFTP form;
        IntakeService* intake = form.Intake();
        QStringList expected;
        for (int i = 0; i < 60; ++i) {
            std::thread t([intake, i] { intake->Log(QStringLiteral("entry %1").arg(i)); });
            t.join();
            expected << QStringLiteral("entry %1").arg(i);
        }
        QTRY_VERIFY(form.Memo1->toPlainText().contains(QStringLiteral("entry 59")));
        QStringList shown;
        for (const QString& line : form.Memo1->toPlainText().split(u'\n', Qt::SkipEmptyParts))
            shown << line.mid(24);
        QCOMPARE(shown, expected);
    }

    // Without a display every entry is also printed, one line each: its own line breaks
    // become spaces.
    void headlessMirror()
    {
        TFormFTP form;
        SetHeadless(true);
        const QByteArray out = CaptureStdout([&] { form.AddLog(QStringLiteral("接收短信记录：\r\n0\t1")); });
        const QRegularExpression line(QStringLiteral("^\\[log\\] ") + kStamp + QStringLiteral("接收短信记录： 0\t1\n$"));
        QVERIFY2(line.match(QString::fromUtf8(out)).hasMatch(), out.constData());
    }

    void configuredPort_data()
    {
        QTest::addColumn<int>("configured");
        QTest::newRow("2121") << 2121;
        QTest::newRow("2121 + 65536: no port") << 2121 + 65536;
    }

    // The configured port, as the start-up sequence passes it from the settings.
    void configuredPort()
    {
        QFETCH(int, configured);
        TFormFTP form;
        if (configured > 65535) {
            // Never taken modulo 65536 (it would listen on another port than configured).
            try {
                form.StartIntakeServer(configured);
                QFAIL("a port above 65535 was taken");
            } catch (const KorvelError& e) {
                QCOMPARE(e.message(), QStringLiteral("FTP port 67657: not a port number (1-65535)"));
            }
            QVERIFY(!form.Intake()->Running());
            return;
        }
        try {
            form.StartIntakeServer(configured);
        } catch (const KorvelError& e) {
            QSKIP(qPrintable(QStringLiteral("port 2121 is taken on this machine: ") + e.message()));
        }
        QCOMPARE(form.Intake()->Port(), uint16_t(2121));
        QTRY_VERIFY(!form.Memo1->toPlainText().isEmpty());
        QVERIFY2(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("FTP服务已启动。   端口：2121\n\n$"))
                     .match(form.Memo1->toPlainText()).hasMatch(),
                 qPrintable(form.Memo1->toPlainText()));
    }

    // Starting logs the port; a port in use fails with the bind error and logs nothing.
    void startServer()
    {
        TFormFTP form;
        form.StartIntakeServer(0);
        const QString port = QString::number(form.Intake()->Port());
        QTRY_VERIFY(form.Memo1->toPlainText().contains(QStringLiteral("FTP服务已启动。   端口：") + port));
        QVERIFY(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("FTP服务已启动。   端口：") + port + QStringLiteral("\n\n$"))
                    .match(form.Memo1->toPlainText()).hasMatch());

        TFormFTP second;
        QVERIFY_THROWS_EXCEPTION(KorvelError, second.StartIntakeServer(port.toInt()));
        QTest::qWait(50);
        QCOMPARE(second.Memo1->toPlainText(), QString());
    }
};

QTEST_MAIN(IntakeWindowTest)
#include "test_intake_window.moc"
