#pragma once
// A folder the real korvel-server works in, as the tests that run the program as a
// process set it up: its recordings folder, config.ini naming user "agent" with a
// password verifier (made by the program shipped for it) and a free loopback port, and
// the environment of a run without a display, the one-instance lock in a runtime
// folder the test chooses; and an upload to it with curl. With a copy of the binary in
// it, the folder is the program's own; without, the program is told it with --data.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

class ProgramFolder {
public:
    static QString Binary() { return QStringLiteral(KORVEL_BINARY_DIR "/src/app/korvel-server"); }
    // A password verifier for config.ini.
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
    static QByteArray ReadAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Uploads content as name (percent-encoded into the address) to 127.0.0.1:port
    // with curl, logged in as "agent" with password; curl's exit code, -1 when it did
    // not end.
    static int Upload(int port, const QString& name, const QByteArray& content, const QString& password)
    {
        QTemporaryDir tmp;
        QFile f(tmp.filePath(QStringLiteral("payload")));
        if (!f.open(QIODevice::WriteOnly))
            return -1;
        f.write(content);
        f.close();
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--max-time"), QStringLiteral("60"),
                    QStringLiteral("-T"), f.fileName(), QStringLiteral("--user"), QStringLiteral("agent:") + password,
                    QStringLiteral("ftp://127.0.0.1:%1/").arg(port) + QString::fromUtf8(QUrl::toPercentEncoding(name))});
        return curl.waitForFinished(90000) ? curl.exitCode() : -1;
    }
    // The environment of a run without a display (nor a service manager's variables):
    // the one-instance lock in runtime, the user's configuration in configHome. With
    // offscreenWithDisplay a display is named that does not exist, and Qt's offscreen
    // platform chosen.
    static QProcessEnvironment Environment(const QString& runtime, const QString& configHome,
                                           bool offscreenWithDisplay = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                                 "WATCHDOG_PID"})
            env.remove(QString::fromLatin1(name));
        if (offscreenWithDisplay) {
            env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":97")); // no such display: the platform decides
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        }
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        return env;
    }

    // A new folder (below parent, when given) with its recordings folder; withBinary
    // puts a copy of the program in it.
    explicit ProgramFolder(bool withBinary, const QString& parent = QString())
        : dir_((parent.isEmpty() ? QDir::tempPath() + QStringLiteral("/korvel-program") : parent + QStringLiteral("/data"))
               + QStringLiteral("-XXXXXX"))
    {
        QDir(dir_.path()).mkdir(QStringLiteral("recordings"));
        exe_ = Binary();
        if (withBinary) {
            exe_ = dir_.filePath(QStringLiteral("korvel-server"));
            QFile::copy(Binary(), exe_);
            QFile::setPermissions(exe_, QFile::permissions(exe_) | QFileDevice::ExeOwner);
        }
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    bool IsValid() const { return dir_.isValid() && QFile::exists(exe_) && QDir(RecordingsFolder()).exists(); }
    QString Path() const { return dir_.path(); }
    QString FilePath(const QString& name) const { return dir_.filePath(name); }
    QString RecordingsFolder() const { return dir_.filePath(QStringLiteral("recordings")); }
    // The program to start: the copy in the folder, or the built binary.
    const QString& Exe() const { return exe_; }
    // The port config.ini names (a free one, until WriteConfig is given another).
    int Port() const { return port_; }
    // Takes another free port (for the next WriteConfig).
    void NewPort() { port_ = FreePort(); }

    // Writes config.ini: user "agent" with verifier on Port() (or the text port),
    // recordings in records (default: the recordings folder, with its '/'), then the
    // extra lines given.
    bool WriteConfig(const QString& verifier, const QString& records = QString(), const QString& port = QString(),
                     const QString& extra = QString()) const
    {
        QFile f(dir_.filePath(QStringLiteral("config.ini")));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(QStringLiteral("UserName=agent\r\npassword=%1\r\nServerPort=%2\r\nRecordsPath=%3\r\n"
                               "ExportRemark=False\r\n%4")
                    .arg(verifier, port.isNull() ? QString::number(port_) : port,
                         records.isNull() ? RecordingsFolder() + u'/' : records, extra)
                    .toUtf8());
        return f.flush();
    }

private:
    QTemporaryDir dir_;
    QString exe_;
    int port_ = FreePort();
};
