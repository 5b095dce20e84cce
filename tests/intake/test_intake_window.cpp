// The intake window over the server core, on the offscreen platform: log entry format,
// hand-over order of entries from connection threads, the headless report, starting the
// server, the bound of the text box and the day files that keep every entry.

#include "common/Error.h"
#include "intake/DailyLog.h"
#include "intake/IntakeService.h"
#include "server/ConsoleReport.h"
#include "server/ServerCore.h"
#include "ui/Seams.h"
#include "ui/unitftp.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <QApplication>
#include <cstdio>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const QString kStamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\d  \\d\\d:\\d\\d:\\d\\d    ");
// The entry after the first start: the open-files limit and the connection cap.
const QString kLimits = kStamp + QStringLiteral("打开文件数上限：\\d+   FTP连接数上限：\\d+\n\n$");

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

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString TodayFile()
{
    return QDir::current().filePath(QStringLiteral("logs/") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
                                    + QStringLiteral(".log"));
}

} // namespace

class IntakeWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> folder_;

private slots:
    // Each test in a folder of its own: the window writes logs/ below the working folder.
    void init()
    {
        folder_ = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir::setCurrent(folder_->path()));
    }
    void cleanup()
    {
        SetHeadless(false);
        QDir::setCurrent(QDir::tempPath());
        folder_.reset();
    }

    void layout()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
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
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        form.AddLog(QStringLiteral("用户登录成功。"));
        form.AddLog(QStringLiteral("接收录音：\r\n/rec/2026-03-05/a.wav"));
        // Laid out together in the next pass of the event loop.
        QCOMPARE(form.Memo1->toPlainText(), QString());
        QTRY_VERIFY(!form.Memo1->toPlainText().isEmpty());
        const QRegularExpression whole(QStringLiteral("^") + kStamp + QStringLiteral("用户登录成功。\n\n") + kStamp
                                       + QStringLiteral("接收录音：\n/rec/2026-03-05/a.wav\n\n$"));
        QVERIFY2(whole.match(form.Memo1->toPlainText()).hasMatch(), qPrintable(form.Memo1->toPlainText()));
        // The day file has the entries at once, exactly as formatted (CR LF kept), UTF-8.
        const QRegularExpression file(QStringLiteral("^") + kStamp + QStringLiteral("用户登录成功。\r\n\r\n") + kStamp
                                      + QStringLiteral("接收录音：\r\n/rec/2026-03-05/a.wav\r\n\r\n$"));
        const QString written = QString::fromUtf8(ReadAll(TodayFile()));
        QVERIFY2(file.match(written).hasMatch(), qPrintable(written));
    }

    // The text box keeps the most recent entries, whole, in order; the day file keeps
    // every one of them in order.
    void shownEntriesAreBoundedTheDayFileKeepsAll()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        const int total = TFormFTP::kShownEntries + 700;
        for (int i = 0; i < total; ++i) {
            // Entries of one and of three lines, so the bound counts entries, not lines.
            form.AddLog(i % 3 ? QStringLiteral("entry %1").arg(i) : QStringLiteral("entry %1\r\nsecond\r\nthird").arg(i));
            if (i % 500 == 0)
                QApplication::processEvents(); // several passes, each trimming
        }
        form.FlushLog();
        const QStringList shown = form.Memo1->toPlainText().split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
        QCOMPARE(shown.size(), TFormFTP::kShownEntries);
        for (int k = 0; k < shown.size(); ++k) {
            const int i = total - TFormFTP::kShownEntries + k;
            const QString text = i % 3 ? QStringLiteral("entry %1").arg(i) : QStringLiteral("entry %1\nsecond\nthird").arg(i);
            QVERIFY2(QRegularExpression(QStringLiteral("^") + kStamp + QRegularExpression::escape(text) + QStringLiteral("$"))
                         .match(shown[k]).hasMatch(),
                     qPrintable(shown[k]));
        }
        const QStringList written = QString::fromUtf8(ReadAll(TodayFile())).split(QStringLiteral("\r\n\r\n"), Qt::SkipEmptyParts);
        QCOMPARE(written.size(), total);
        for (int i = 0; i < total; ++i) {
            const QString text = i % 3 ? QStringLiteral("entry %1").arg(i) : QStringLiteral("entry %1\r\nsecond\r\nthird").arg(i);
            if (written[i].mid(24) != text)
                QFAIL(qPrintable(QStringLiteral("file entry %1: %2").arg(i).arg(written[i])));
        }
    }

    // Day files older than 30 days go when the day's file is opened; the last 30 days and
    // files of other names stay. An entry goes to the file of the day in its time stamp.
    void dayFilesAreKeptThirtyDays()
    {
        const QDate today = QDate::currentDate();
        QVERIFY(QDir().mkpath(QStringLiteral("logs")));
        auto name = [](const QDate& d) { return QStringLiteral("logs/") + d.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log"); };
        const QStringList gone = {name(today.addDays(-30)), name(today.addDays(-400))};
        const QStringList kept = {name(today.addDays(-29)), name(today.addDays(-1)), QStringLiteral("logs/purged.log"),
                                  QStringLiteral("logs/notes.txt")};
        for (const QString& f : gone + kept) {
            QFile file(f);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("old\r\n");
        }
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        form.AddLog(QStringLiteral("今天"));
        for (const QString& f : gone)
            QVERIFY2(!QFile::exists(f), qPrintable(f));
        for (const QString& f : kept)
            QVERIFY2(QFile::exists(f), qPrintable(f));
        QVERIFY(ReadAll(TodayFile()).contains("今天"));

        // An entry stamped on another day (produced just before midnight) goes to that day.
        DailyLog log;
        const QDate yesterday = today.addDays(-1);
        QVERIFY(log.Append(yesterday, FormatLogEntry(QDateTime(yesterday, QTime(23, 59, 59)), QStringLiteral("昨天"))));
        QCOMPARE(ReadAll(name(yesterday)), QByteArray("old\r\n")
                                               + (yesterday.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("  23:59:59    昨天\r\n\r\n")).toUtf8());
    }

    // A log folder that cannot be written is said once in the text box; entries still show.
    void unwritableDayFileIsReportedOnce()
    {
        QFile blocker(QStringLiteral("logs"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        form.AddLog(QStringLiteral("一"));
        form.AddLog(QStringLiteral("二"));
        form.FlushLog();
        const QString text = form.Memo1->toPlainText();
        QCOMPARE(text.count(QStringLiteral("错误：无法写入日志文件")), 1);
        QVERIFY(text.contains(QStringLiteral("一")) && text.contains(QStringLiteral("二")));
    }

    // The text box follows the end while it is on screen, and when it is shown again.
    void scrollsToTheEndWhileVisible()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        form.resize(400, 200);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (int i = 0; i < 300; ++i)
            form.AddLog(QStringLiteral("line %1").arg(i));
        QTRY_VERIFY(form.Memo1->verticalScrollBar()->maximum() > 0);
        QApplication::processEvents();
        QCOMPARE(form.Memo1->verticalScrollBar()->value(), form.Memo1->verticalScrollBar()->maximum());

        form.hide();
        form.Memo1->verticalScrollBar()->setValue(0);
        for (int i = 300; i < 600; ++i)
            form.AddLog(QStringLiteral("line %1").arg(i));
        form.FlushLog();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QApplication::processEvents();
        QCOMPARE(form.Memo1->verticalScrollBar()->value(), form.Memo1->verticalScrollBar()->maximum());
        QVERIFY(form.Memo1->toPlainText().contains(QStringLiteral("line 599")));
    }

    // A log held while hidden lays nothing out until it is shown; then it shows the most
    // recent entries, in order, and follows the end.
    void heldWhileHidden()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        form.HoldLogWhileHidden();
        form.resize(400, 200);
        const int count = TFormFTP::kShownEntries + 5;
        for (int i = 0; i < count; ++i)
            form.AddLog(QStringLiteral("held %1").arg(i));
        QApplication::processEvents();
        form.FlushLog();
        QCOMPARE(form.Memo1->toPlainText(), QString());

        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QApplication::processEvents();
        QStringList shown;
        for (const QString& line : form.Memo1->toPlainText().split(u'\n', Qt::SkipEmptyParts))
            shown << line.mid(24);
        QCOMPARE(shown.size(), TFormFTP::kShownEntries);
        QCOMPARE(shown.first(), QStringLiteral("held 5"));
        QCOMPARE(shown.last(), QStringLiteral("held %1").arg(count - 1));
        QCOMPARE(form.Memo1->verticalScrollBar()->value(), form.Memo1->verticalScrollBar()->maximum());

        // While it is on screen, entries are laid out as they come.
        form.AddLog(QStringLiteral("seen"));
        QTRY_VERIFY(form.Memo1->toPlainText().trimmed().endsWith(QStringLiteral("seen")));
    }

    // Entries handed over by several connection threads appear in hand-over order.
    void handOverOrder()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        IntakeService* intake = &core.Intake();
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

    // Without a display every entry is printed, one line each: its own line breaks
    // become spaces.
    void headlessReport()
    {
        ServerCore core(QDir::currentPath());
        ConsoleReport report(core);
        const QByteArray out = CaptureStdout([&] { core.AddLog(QStringLiteral("接收短信记录：\r\n0\t1")); });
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
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        if (configured > 65535) {
            // Never taken modulo 65536 (it would listen on another port than configured).
            try {
                core.StartListening(configured);
                QFAIL("a port above 65535 was taken");
            } catch (const KorvelError& e) {
                QCOMPARE(e.message(), QStringLiteral("FTP port 67657: not a port number (1-65535)"));
            }
            QVERIFY(!core.Intake().Running());
            return;
        }
        try {
            core.StartListening(configured);
        } catch (const KorvelError& e) {
            QSKIP(qPrintable(QStringLiteral("port 2121 is taken on this machine: ") + e.message()));
        }
        QCOMPARE(core.Intake().Port(), uint16_t(2121));
        QTRY_VERIFY(!form.Memo1->toPlainText().isEmpty());
        QTRY_VERIFY(form.Memo1->toPlainText().contains(QStringLiteral("FTP连接数上限")));
        QVERIFY2(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("FTP服务已启动。   端口：2121\n\n") + kLimits)
                     .match(form.Memo1->toPlainText()).hasMatch(),
                 qPrintable(form.Memo1->toPlainText()));
    }

    // Starting logs the port; a port in use fails with the bind error and logs nothing.
    void startServer()
    {
        ServerCore core(QDir::currentPath());
        TFormFTP form(core);
        core.StartListening(0);
        const QString port = QString::number(core.Intake().Port());
        QTRY_VERIFY(form.Memo1->toPlainText().contains(QStringLiteral("FTP连接数上限")));
        QVERIFY2(QRegularExpression(QStringLiteral("^") + kStamp + QStringLiteral("FTP服务已启动。   端口：") + port + QStringLiteral("\n\n") + kLimits)
                     .match(form.Memo1->toPlainText()).hasMatch(),
                 qPrintable(form.Memo1->toPlainText()));

        ServerCore secondCore(QDir::currentPath());
        TFormFTP second(secondCore);
        QVERIFY_THROWS_EXCEPTION(KorvelError, secondCore.StartListening(port.toInt()));
        QTest::qWait(50);
        QCOMPARE(second.Memo1->toPlainText(), QString());
    }
};

QTEST_MAIN(IntakeWindowTest)
#include "test_intake_window.moc"
