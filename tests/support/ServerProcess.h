#pragma once
// The real korvel-server as a process: a program folder of its own (a copy of the
// binary, its recordings folder, config.ini), its own runtime folder so several copies
// run side by side, started without a display; its standard output collected.

#include "support/ProgramFolder.h"

#include <QElapsedTimer>
#include <csignal>

class ServerProcess {
public:
    static QString Binary() { return ProgramFolder::Binary(); }
    static QString Verifier(const QString& password) { return ProgramFolder::Verifier(password); }
    static int FreePort() { return ProgramFolder::FreePort(); }

    // A program folder whose config.ini names user "agent" with verifier, a free
    // loopback port, its own recordings folder and the extra lines given.
    ServerProcess(const QString& verifier, const QString& extraConfig)
    {
        QDir(folder_.Path()).mkdir(QStringLiteral("runtime"));
        QFile::setPermissions(folder_.FilePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        folder_.WriteConfig(verifier, QString(), QString(), extraConfig);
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

    int Port() const { return folder_.Port(); }
    QString RecordingsFolder() const { return folder_.RecordingsFolder(); }
    QProcess& Process() { return process_; }

    void Start()
    {
        process_.setProcessEnvironment(ProgramFolder::Environment(folder_.FilePath(QStringLiteral("runtime")),
                                                                  folder_.FilePath(QStringLiteral("config-home"))));
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(folder_.Exe(), {});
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
    ProgramFolder folder_{true};
    QProcess process_;
    QByteArray out_;
};
