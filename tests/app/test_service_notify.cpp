// The real korvel-server as a systemd notify service would run it, with the service
// manager's side played by this test: a datagram socket named by NOTIFY_SOCKET receives
// what the program says. READY=1 comes only once the FTP port listens (never when the
// port cannot be had), WATCHDOG=1 comes from the event loop when a watchdog is asked
// for and never otherwise, STOPPING=1 on SIGTERM before a clean exit.
#include "support/FtpGreeting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString kServer = QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server");
const QString kMakeVerifier = QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-make-verifier");

// The service manager's end of the notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const QString& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(addr.sun_path, name.constData(), std::min(sizeof addr.sun_path - 1, size_t(name.size())));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
        QFile::remove(path_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Bound() const { return bound_; }
    // Every datagram received so far, one entry each.
    const QList<QByteArray>& Messages()
    {
        char buf[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got < 0)
                break;
            messages_.append(QByteArray(buf, int(got)));
        }
        return messages_;
    }
    int Count(const QByteArray& line)
    {
        int n = 0;
        for (const QByteArray& m : Messages())
            n += m.split('\n').contains(line) ? 1 : 0;
        return n;
    }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    QList<QByteArray> messages_;
};

// SIGTERM to a running program (never to process 0, which would be this test's group).
void Terminate(QProcess& p)
{
    if (p.state() == QProcess::Running && p.processId() > 0)
        ::kill(pid_t(p.processId()), SIGTERM);
}

int FreePort()
{
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

} // namespace

class TestServiceNotify : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    QString verifier_;
    int port_ = 0;

    void WriteConfig()
    {
        port_ = FreePort();
        QFile f(dir_.filePath("config.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("UserName=agent\r\npassword=%1\r\nServerPort=%2\r\nRecordsPath=%3/recordings/\r\n"
                               "ExportRemark=False\r\n")
                    .arg(verifier_)
                    .arg(port_)
                    .arg(dir_.path())
                    .toUtf8());
    }
    void Start(QProcess& server, const QString& watchdogUsec)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WATCHDOG_USEC", "WATCHDOG_PID"})
            env.remove(QString::fromLatin1(name));
        env.insert("XDG_RUNTIME_DIR", dir_.filePath("runtime"));
        env.insert("LC_ALL", "C.UTF-8");
        env.insert("NOTIFY_SOCKET", dir_.filePath("notify"));
        if (!watchdogUsec.isEmpty())
            env.insert("WATCHDOG_USEC", watchdogUsec);
        server.setProcessEnvironment(env);
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(kServer, {"--data", dir_.path()});
        server.waitForStarted(30000);
    }
    // Waits until pred holds, the program ends, or ms pass; true when pred held.
    template <class Pred>
    static bool WaitUntil(QProcess& server, Pred pred, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!pred() && t.elapsed() < ms && server.state() == QProcess::Running)
            server.waitForReadyRead(50);
        return pred();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QVERIFY(QDir(dir_.path()).mkpath("recordings"));
        QVERIFY(QDir(dir_.path()).mkpath("runtime"));
        QFile::setPermissions(dir_.filePath("runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QProcess p;
        p.start(kMakeVerifier);
        p.write("pw\n");
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(120000));
        verifier_ = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // Ready once listening, the watchdog fed, stopping said before a clean exit.
    void readyWatchdogStopping()
    {
        WriteConfig();
        NotifySocket notify(dir_.filePath("notify"));
        QVERIFY(notify.Bound());
        QProcess server;
        Start(server, "400000"); // fed every 200 ms
        QVERIFY2(WaitUntil(server, [&] { return notify.Count("READY=1") > 0; }), server.readAll().constData());
        // Whoever is told "ready" finds the port taking connections.
        QVERIFY(Listening(port_));
        QCOMPARE(notify.Count("READY=1"), 1);
        QVERIFY(notify.Messages().join('\n').contains("STATUS=FTP server listening on port " + QByteArray::number(port_)));
        const int fedAtReady = notify.Count("WATCHDOG=1");
        QVERIFY(WaitUntil(server, [&] { return notify.Count("WATCHDOG=1") >= fedAtReady + 3; }));
        QCOMPARE(notify.Count("STOPPING=1"), 0);

        Terminate(server);
        QVERIFY(server.waitForFinished(60000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 0);
        QCOMPARE(notify.Count("STOPPING=1"), 1);
        QCOMPARE(notify.Count("READY=1"), 1);
    }

    // A port that cannot be had: the program says so, never that it is ready, and ends
    // with exit code 1 so the service manager restarts it; no watchdog fed.
    void noReadyWithoutPort()
    {
        WriteConfig();
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::Any, quint16(port_)));
        NotifySocket notify(dir_.filePath("notify"));
        QVERIFY(notify.Bound());
        QProcess server;
        Start(server, QString());
        QByteArray out;
        QVERIFY(WaitUntil(server, [&] { return (out += server.readAll()).contains("[error]"); }));
        QVERIFY2(out.contains(QByteArray::number(port_)), out.constData());
        QVERIFY(server.waitForFinished(60000));
        QCOMPARE(server.exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.exitCode(), 1);
        QCOMPARE(notify.Count("READY=1"), 0);
        QCOMPARE(notify.Count("WATCHDOG=1"), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceNotify)
#include "test_service_notify.moc"
