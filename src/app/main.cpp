// Program entry of korvel-server.
//
// One instance per user: a second start (with or without arguments; the autostart
// entry passes "1") ends at once, silently, with exit code 0, and leaves the first
// untouched. The only arguments it reads name the command-line modes (--check,
// --import, --purge, --copy-store; see maintenance/CommandLine.h), which run without
// the FTP server or a window and are not held back by a running instance.
//
// The server itself is one object, ServerCore. Without a display (no DISPLAY or
// WAYLAND_DISPLAY, or QT_QPA_PLATFORM=offscreen) it runs alone under a
// QCoreApplication: no widget, no media player; every log entry, notice and error
// report is printed to standard output (ConsoleReport). An error of the start-up
// sequence is printed and ends the program with exit code 1, so a service manager
// restarts it and shows why. With a display the windows observe the core.
//
// SIGINT, SIGTERM, SIGHUP (the terminal that ran it closed) and SIGQUIT end it the
// normal way, exit code 0: the FTP server stops first, then the store closes.
//
// "--data DIR" names the folder every mode works in (default: the program's own
// folder); one server at a time serves a data folder (DataFolderGuard.h). Run as a
// systemd service of Type=notify, it says when the FTP port listens, when it stops, and
// feeds the watchdog from its event loop (ServiceNotify.h).

#include "app/DataFolderGuard.h"
#include "app/ServiceNotify.h"
#include "common/DataFolder.h"
#include "common/Error.h"
#include "maintenance/CommandLine.h"
#include "server/ConsoleReport.h"
#include "server/ServerCore.h"
#include "store/RecordStore.h"
#include "ui/Seams.h"
#include "ui/Translations.h"
#include "ui/ProgramWindows.h"
#include "ui/UnitMain.h"
#include "web/WebUserCommand.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnTerminationSignal(int)
{
    const char c = 1;
    const ssize_t written = ::write(g_signalPipe[0], &c, 1);
    static_cast<void>(written);
}

bool NoDisplay()
{
    return qgetenv("QT_QPA_PLATFORM") == "offscreen"
           || (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
}

// The per-user folder for the instance lock: XDG_RUNTIME_DIR, or a private folder in
// the temporary directory when there is none.
QString RuntimeFolder()
{
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!xdg.isEmpty() && QDir(xdg).exists())
        return xdg;
    const QString own = QDir::tempPath() + QStringLiteral("/korvel-runtime-") + QString::number(::getuid());
    QDir().mkpath(own);
    QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return own;
}

// Signals that end the program become a byte on a socket the event loop watches, so
// the program ends from the event loop, the normal way. onSignal runs there.
void CatchTerminationSignals(QObject* parent, std::function<void()> onSignal)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [onSignal = std::move(onSignal)] {
        char c = 0;
        const ssize_t got = ::read(g_signalPipe[1], &c, 1);
        static_cast<void>(got);
        onSignal();
    });
    struct sigaction sa = {};
    sa.sa_handler = OnTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(signal, &sa, nullptr);
}

// Without a display: the core alone, its report on standard output.
int RunHeadless(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-server"));
    DataFolderLock dataFolderLock;
    if (!GuardDataFolder(dataFolderLock, true))
        return 2;
    ServiceNotify service;
    CatchTerminationSignals(&app, [&service] {
        service.Stopping();
        QCoreApplication::quit();
    });
    ServerCore core; // the data folder becomes the working directory
    QObject::connect(&core, &ServerCore::listening, &service, &ServiceNotify::Ready);
    ConsoleReport report(core);
    try {
        core.Start();
    } catch (const std::exception& e) {
        QString message = ErrorMessage(e);
        if (!message.endsWith(u'.'))
            message += u'.';
        PrintReportLine(QStringLiteral("error"), message);
        return 1;
    }
    const int rc = app.exec();
    core.Stop(); // the FTP server first; the store closes with the core
    return rc;
}

// With a display: the core and the windows that observe it.
int RunWithWindows(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-server"));
    LoadQtTranslations();
    DataFolderLock dataFolderLock;
    if (!GuardDataFolder(dataFolderLock, false))
        return 2;
    ServiceNotify service;
    CatchTerminationSignals(&app, [&service] {
        service.Stopping();
        // Closing the main window is the normal way out.
        if (Form1)
            Form1->close();
        QCoreApplication::quit();
    });
    ServerCore core;
    QObject::connect(&core, &ServerCore::listening, &service, &ServiceNotify::Ready);
    // 3.-5. The six windows; the marker is titled "dialvo server". The main window's
    // timer runs the start-up sequence about a second after it is shown.
    CreateProgramWindows(core);
    // 6.
    const int rc = app.exec();
    DestroyProgramWindows(); // the FTP server stops first; the store closes with the core
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory(); // before anything opens a database

    // --data DIR: the folder to work in, for the server and every command-line mode.
    QString dataError;
    if (!TakeDataFolderOption(argc, argv, dataError)) {
        fprintf(stderr, "korvel-server: %s\n", qPrintable(dataError));
        return 2;
    }

    // Command-line modes (--check, --import, --purge, --copy-store): no FTP server, no
    // window, no instance lock.
    if (IsMaintenanceCommand(argc, argv))
        return RunMaintenanceCommand(argc, argv);
    // --web-user add|passwd|remove|list: the web page's users.
    if (IsWebUserCommand(argc, argv))
        return RunWebUserCommand(argc, argv);

    // 1. Another instance running: end silently.
    QLockFile instanceLock(RuntimeFolder() + QStringLiteral("/dialvo server.lock"));
    instanceLock.setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!instanceLock.tryLock(0) && instanceLock.error() == QLockFile::LockFailedError)
        return 0;

    if (NoDisplay())
        return RunHeadless(argc, argv);
    return RunWithWindows(argc, argv);
}
