#pragma once
// Shared pieces of the main-window tests: a seam that records message boxes and
// answers dialogs, a program folder with its config.ini, and real FTP uploads by curl.

#include "common/Settings.h"
#include "server/ServerCore.h"
#include "support/FtpGreeting.h"
#include "ui/Seams.h"
#include "ui/SmsListView.h"
#include "ui/ProgramWindows.h"
#include "ui/UnitMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

struct ShownBox {
    QMessageBox::Icon icon;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class RecordingSeams : public UiSeams {
public:
    QList<ShownBox> boxes;
    QString directory;               // what the folder dialog returns ("" = cancelled)
    QDate day = QDate(2026, 3, 18);  // "today"
    std::function<void(const ShownBox&)> onBox;

    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons buttons) override
    {
        boxes.append({icon, text, buttons});
        if (onBox)
            onBox(boxes.last());
        return QMessageBox::Ok;
    }
    QString ExistingDirectory(QWidget*) override { return directory; }
    QDate Today() override { return day; }

    QList<ShownBox> errors() const
    {
        QList<ShownBox> out;
        for (const auto& b : boxes)
            if (b.icon == QMessageBox::Critical)
                out.append(b);
        return out;
    }
};

// A port free now on every local address, below the kernel's ephemeral range: the
// client sockets of tests running beside this one take their ports from that range, and
// one of them holding the port would make the program's listener fail to bind.
inline int FreePort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer s;
        if (s.listen(QHostAddress::Any, quint16(port)))
            return port;
    }
    return 0;
}


inline QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline void WriteFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}

// Uploads data under name with curl (blocks this thread, which does not handle UI
// events meanwhile). Returns curl's exit code.
inline int CurlUpload(int port, const QString& name, const QByteArray& data, const QString& user = "agent",
                      const QString& password = "secret")
{
    QTemporaryDir tmp;
    const QString file = tmp.filePath("upload.bin");
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly))
            return -1;
        f.write(data);
    }
    QProcess curl;
    curl.start("curl", {"-s", "-S", "--max-time", "60", "-T", file, "--user", user + ":" + password,
                        QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(name)});
    if (!curl.waitForFinished(90000))
        return -1;
    return curl.exitCode();
}

// The upload name that carries an SMS record: its UTF-8 bytes in upper-case hex + ".dat".
inline QString SmsUploadName(const QString& record)
{
    return QString::fromLatin1(record.toUtf8().toHex().toUpper()) + ".dat";
}

// A program folder (the working directory of the windows) and a private autostart home.
class ProgramFolder {
public:
    QTemporaryDir dir;
    QTemporaryDir configHome;
    QString verifier = MakePasswordVerifier("secret", 1000);

    ProgramFolder()
    {
        qputenv("XDG_CONFIG_HOME", configHome.path().toUtf8());
        QDir(dir.path()).mkdir("recordings");
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QString recordings() const { return dir.path() + "/recordings/"; }

    QByteArray config(int port, const QString& records = QString()) const
    {
        return ("UserName=agent\r\npassword=" + verifier + "\r\nServerPort=" + QString::number(port)
                + "\r\nRecordsPath=" + (records.isNull() ? recordings() : records) + "\r\nExportRemark=False\r\n")
            .toUtf8();
    }
    void writeConfig(const QByteArray& data) const { WriteFile(path("config.ini"), data); }
};

// What every main-window test starts from and leaves behind: a fresh program folder,
// the recording seam installed and empty settings; afterwards the windows and the core
// are gone and the working directory is the one before. A test class derives from it
// (after QObject) and calls these from its init() and cleanup() slots.
class ProgramTestState {
protected:
    std::unique_ptr<ProgramFolder> folder_;
    std::unique_ptr<ServerCore> core_;
    RecordingSeams seams_;
    QString cwd_ = QDir::currentPath();

    void beginProgramTest()
    {
        folder_ = std::make_unique<ProgramFolder>();
        seams_ = RecordingSeams();
        SetSeams(&seams_);
        GeneralSettings().set({});
    }
    // The program as it runs with a display: a core in the program folder and the
    // windows over it (any earlier ones gone first).
    void createProgram()
    {
        destroyProgram();
        core_ = std::make_unique<ServerCore>(folder_->dir.path());
        CreateProgramWindows(*core_);
    }
    void destroyProgram()
    {
        DestroyProgramWindows();
        core_.reset();
    }
    void endProgramTest()
    {
        destroyProgram();
        SetSeams(nullptr);
        QDir::setCurrent(cwd_);
        folder_.reset();
    }
};
