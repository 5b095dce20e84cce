#pragma once
// The real korvel-server as a process: a program folder of its own (a copy of the
// binary, its recordings folder, config.ini), its own runtime folder so several copies
// run side by side, started without a display; its standard output collected.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <csignal>

class ServerProcess {
public:
    static QString Binary() { return QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server"); }

    // A password verifier for config.ini, made by the program shipped for it.
    static QString Verifier(const QString& password)
    {
        QProcess p;
        p.start(QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-make-verifier"));
        p.write(password.toUtf8() + "\n");
        p.closeWriteChannel();
        p.waitForFinished(120000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }
    static int FreePort()
    {
        QTcpServer s;
        return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
    }

    // A program folder whose config.ini names user "agent" with verifier, a free
    // loopback port, its own recordings folder and the extra lines given.
    ServerProcess(const QString& verifier, const QString& extraConfig)
    {
        exe_ = dir_.filePath(QStringLiteral("korvel-server"));
        QFile::copy(Binary(), exe_);
        QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
        QDir(dir_.path()).mkdir(QStringLiteral("recordings"));
        QDir(dir_.path()).mkdir(QStringLiteral("runtime"));
        QFile::setPermissions(dir_.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        port_ = FreePort();
        QFile f(dir_.filePath(QStringLiteral("config.ini")));
        if (f.open(QIODevice::WriteOnly))
            f.write(QStringLiteral("UserName=agent\r\npassword=%1\r\nServerPort=%2\r\nRecordsPath=%3\r\n"
                                   "ExportRemark=False\r\n%4")
                        .arg(verifier)
                        .arg(port_)
                        .arg(RecordingsFolder() + u'/', extraConfig)
                        .toUtf8());
    }
    ~ServerProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int Port() const { return port_; }
    QString RecordingsFolder() const { return dir_.filePath(QStringLiteral("recordings")); }
    QProcess& Process() { return process_; }

    void Start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("runtime")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config-home")));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(exe_, {});
    }
    // Everything printed so far.
    const QByteArray& Output()
    {
        out_ += process_.readAll();
        return out_;
    }
    // Waits until the output holds needle (false after ms, or when the program ended).
    bool WaitFor(const QByteArray& needle, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!Output().contains(needle) && t.elapsed() < ms) {
            if (process_.state() == QProcess::NotRunning)
                return Output().contains(needle);
            process_.waitForReadyRead(100);
        }
        return Output().contains(needle);
    }
    // Ends the program the normal way; true when it ended with exit code 0.
    bool Stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return false;
        ::kill(pid_t(process_.processId()), SIGTERM);
        const bool done = process_.waitForFinished(60000);
        Output();
        return done && process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }

private:
    QTemporaryDir dir_;
    QString exe_;
    int port_ = 0;
    QProcess process_;
    QByteArray out_;
};
