// The real program acknowledges an upload only once it is on the disk: the system calls
// of one upload, traced with strace, show the row's commit, the recording's data, its
// rename and its folder (or the SMS record in sms.txt) flushed before the 226 is sent.
// A power cut cannot be staged here; the order of these calls is what survives one.
#include "support/ServerProcess.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <map>
#include <vector>

namespace {

// One traced system call: its name, the text of its arguments, where it started and
// where it ended in the trace (line numbers; the same line unless it was interrupted by
// another thread's call), and its result.
struct Call {
    QString name;
    QString args;
    int started = 0;
    int ended = 0;
    QString result;
};

// Reads strace -f output ("PID name(args) = result", or the "<unfinished ...>" and
// "<... name resumed>" halves of a call that another thread's call interrupted).
std::vector<Call> ParseTrace(const QByteArray& text)
{
    static const QRegularExpression whole(QStringLiteral("^(\\d+)\\s+(\\w+)\\((.*)\\)\\s+=\\s+(.*)$"));
    static const QRegularExpression begun(QStringLiteral("^(\\d+)\\s+(\\w+)\\((.*) <unfinished \\.\\.\\.>$"));
    static const QRegularExpression resumed(QStringLiteral("^(\\d+)\\s+<\\.\\.\\. (\\w+) resumed>(.*)\\)\\s+=\\s+(.*)$"));
    std::vector<Call> calls;
    std::map<QString, size_t> open; // pid -> its unfinished call
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]);
        if (auto m = whole.match(line); m.hasMatch()) {
            calls.push_back({m.captured(2), m.captured(3), i, i, m.captured(4)});
        } else if (auto b = begun.match(line); b.hasMatch()) {
            open[b.captured(1)] = calls.size();
            calls.push_back({b.captured(2), b.captured(3), i, -1, QString()});
        } else if (auto r = resumed.match(line); r.hasMatch()) {
            const auto it = open.find(r.captured(1));
            if (it == open.end())
                continue;
            Call& c = calls[it->second];
            c.args += r.captured(3);
            c.ended = i;
            c.result = r.captured(4);
            open.erase(it);
        }
    }
    return calls;
}

bool IsFlush(const Call& c)
{
    return c.name == u"fdatasync" || c.name == u"fsync";
}

// The descriptor's path as strace -y shows it: "30</path/of/file>" -> "/path/of/file".
QString FdPath(const QString& args)
{
    // The first argument's: the data of a write may hold '<' and '>' too.
    const qsizetype open = args.indexOf(u'<');
    const qsizetype close = open >= 0 ? args.indexOf(u'>', open) : -1;
    return close > open ? args.mid(open + 1, close - open - 1) : QString();
}

} // namespace

class TestDurableUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QFAIL("strace is not installed (scripts/install-deps installs it)");
        verifier_ = ServerProcess::Verifier(QStringLiteral("secret"));
        QVERIFY(!verifier_.isEmpty());
    }

    // Each upload of the table, traced alone: what must be on the disk before its 226.
    void flushedBeforeAcknowledged_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("resend"); // the same recording uploaded once before, untraced
        const QString recording = QStringLiteral("2026-03-05&14_07_09&I&801&802&Li&95.wav");
        QTest::newRow("new recording") << recording << false;
        QTest::newRow("resent recording replaces the file") << recording << true;
        const QByteArray sms = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好").toUtf8();
        QTest::newRow("SMS record") << QString::fromLatin1(sms.toHex().toUpper()) + QStringLiteral(".dat") << false;
    }
    void flushedBeforeAcknowledged()
    {
        QFETCH(QString, name);
        QFETCH(bool, resend);
        const bool sms = name.endsWith(QStringLiteral(".dat"));

        ServerProcess server(verifier_, QString());
        server.Start();
        QVERIFY2(server.WaitFor("FTP服务已启动"), server.Output().constData());
        const QByteArray content = QByteArray("RIFF....WAVEfmt ") + QByteArray(70000, '\x5a');
        if (resend)
            QCOMPARE(ProgramFolder::Upload(server.Port(), name, QByteArray(100, 'a'), QStringLiteral("secret")), 0);

        QTemporaryDir scratch;
        const QString tracePath = scratch.filePath(QStringLiteral("trace.txt"));
        QProcess strace;
        strace.setProcessChannelMode(QProcess::SeparateChannels);
        strace.start(QStringLiteral("strace"),
                     {QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-s"), QStringLiteral("64"),
                      QStringLiteral("-e"),
                      QStringLiteral("trace=fdatasync,fsync,rename,renameat,renameat2,pwrite64,write,sendto"),
                      QStringLiteral("-o"), tracePath, QStringLiteral("-p"),
                      QString::number(server.Process().processId())});
        QVERIFY(strace.waitForStarted(10000));
        // Every thread is attached once strace says so.
        QByteArray said;
        for (int i = 0; i < 100 && !said.contains("attached"); ++i) {
            strace.waitForReadyRead(100);
            said += strace.readAllStandardError();
        }
        QVERIFY2(said.contains("attached"), said.constData());

        QCOMPARE(ProgramFolder::Upload(server.Port(), name, content, QStringLiteral("secret")), 0);
        ::kill(pid_t(strace.processId()), SIGINT); // detaches and writes out the trace
        QVERIFY(strace.waitForFinished(30000));
        QFile traceFile(tracePath);
        QVERIFY(traceFile.open(QIODevice::ReadOnly));
        const QByteArray trace = traceFile.readAll();
        const std::vector<Call> calls = ParseTrace(trace);

        // The 226 and where it was sent.
        int acknowledged = -1;
        for (const Call& c : calls)
            if (c.name == u"sendto" && c.args.contains(QStringLiteral("\"226 ")))
                acknowledged = c.started;
        QVERIFY2(acknowledged >= 0, trace.constData());
        const auto flushedBefore = [&](auto&& matchesPath, int after) {
            for (const Call& c : calls)
                if (IsFlush(c) && c.started > after && c.ended >= 0 && c.ended < acknowledged && c.result == u"0"
                    && matchesPath(FdPath(c.args)))
                    return true;
            return false;
        };
        const auto lastWriteTo = [&](auto&& matchesPath) {
            int last = -1;
            for (const Call& c : calls)
                if ((c.name == u"pwrite64" || c.name == u"write") && c.started < acknowledged
                    && matchesPath(FdPath(c.args)))
                    last = c.started;
            return last;
        };
        const auto endsWith = [](const QString& suffix) {
            return [suffix](const QString& path) { return path.endsWith(suffix); };
        };

        if (sms) {
            // The record appended to sms.txt, then sms.txt flushed, then the 226.
            const int appended = lastWriteTo(endsWith(QStringLiteral("/sms.txt")));
            QVERIFY2(appended >= 0, trace.constData());
            QVERIFY2(flushedBefore(endsWith(QStringLiteral("/sms.txt")), appended), trace.constData());
            return;
        }

        // The row's commit: the last write to the log of records.db before the 226 is
        // flushed before it. A resend finds its row already there and writes none.
        const int committed = lastWriteTo(endsWith(QStringLiteral("/records.db-wal")));
        QCOMPARE(committed >= 0, !resend);
        if (committed >= 0)
            QVERIFY2(flushedBefore(endsWith(QStringLiteral("/records.db-wal")), committed), trace.constData());

        // The recording's data flushed (under its temporary or its final name), its
        // rename onto the name, and then its folder flushed, all before the 226.
        const QString folder = server.RecordingsFolder() + QStringLiteral("/2026-03-05");
        const QString finalPath = folder + u'/' + name;
        int renamed = -1;
        for (const Call& c : calls)
            if (c.name.startsWith(QStringLiteral("rename")) && c.args.contains(u'"' + finalPath + u'"') && c.result == u"0")
                renamed = c.ended;
        QVERIFY2(renamed >= 0 && renamed < acknowledged, trace.constData());
        const auto recording = [&](const QString& p) {
            return p == finalPath
                || (p.startsWith(folder + QStringLiteral("/.korvel-")) && p.endsWith(name + QStringLiteral(".part")));
        };
        const int written = lastWriteTo(recording);
        QVERIFY2(written >= 0, trace.constData());
        QVERIFY2(flushedBefore(recording, written), trace.constData());
        QVERIFY2(flushedBefore([&](const QString& p) { return p == folder; }, renamed), trace.constData());

        // And what was acknowledged is what was sent.
        QFile stored(finalPath);
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), content);
    }

private:
    QString verifier_;
};

QTEST_GUILESS_MAIN(TestDurableUpload)
#include "test_durable_upload.moc"
