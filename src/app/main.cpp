// Program entry of korvel-server.
//
// One instance per user: a second start (with or without arguments; the autostart
// entry passes "1") ends at once, silently, with exit code 0, and leaves the first
// untouched. The only arguments it reads name the command-line modes (--check,
// --import, --purge; see maintenance/CommandLine.h; --copy-store), which run without
// the FTP server or a window and are not held back by a running instance.
//
// Without a display (no DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM=offscreen) it
// runs on Qt's offscreen platform and mirrors intake log entries, notices and error
// reports to standard output; message boxes are taken as OK there, so it can run as a
// service. Its windows exist but are never shown, so nothing is painted. SIGINT and
// SIGTERM close the main window the normal way: the intake server stops first, then
// the store closes. Run as a systemd service of Type=notify, it says when the FTP port
// listens, when it stops, and feeds the watchdog from its event loop (ServiceNotify.h).

#include "app/DataFolderGuard.h"
#include "app/ServiceNotify.h"
#include "common/DataFolder.h"
#include "intake/IntakeService.h"
#include "maintenance/CommandLine.h"
#include "store/RecordStore.h"
#include "store/postgres/CopyStore.h"
#include "ui/Seams.h"
#include "ui/Translations.h"
#include "ui/UnitMain.h"
#include "ui/unitftp.h"
#include "web/WebUserCommand.h"

#include <QApplication>
#include <QDir>
#include <QLockFile>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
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

    // Command-line modes: no FTP server, no window, no instance lock.
    if (IsMaintenanceCommand(argc, argv))
        return RunMaintenanceCommand(argc, argv);
    // --web-user add|passwd|remove|list: the web page's users.
    if (IsWebUserCommand(argc, argv))
        return RunWebUserCommand(argc, argv);

    // --copy-store postgresql://...: records.db of the data folder into an empty
    // shared store; no FTP port, no window. Exit 0 copied, 1 refused, 2 error.
    if (argc >= 2 && qstrcmp(argv[1], "--copy-store") == 0) {
        QCoreApplication app(argc, argv);
        if (argc != 3) {
            fprintf(stderr, "usage: korvel-server --copy-store postgresql://user@host:port/database\n");
            return 2;
        }
        const QString db = DataFolder() + QStringLiteral("/records.db");
        const CopyStoreResult r = CopyStoreToPostgres(db, QString::fromLocal8Bit(argv[2]), [](const QString& line) {
            fprintf(stdout, "%s\n", qPrintable(line));
            fflush(stdout);
        });
        return int(r);
    }

    // 1. Another instance running: end silently.
    QLockFile instanceLock(RuntimeFolder() + QStringLiteral("/dialvo server.lock"));
    instanceLock.setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!instanceLock.tryLock(0) && instanceLock.error() == QLockFile::LockFailedError)
        return 0;

    const bool headless = NoDisplay();
    if (headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // 2.
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-server"));
    SetHeadless(headless);
    LoadQtTranslations();

    // One server per data folder; under systemd, ready once the FTP port listens.
    DataFolderLock dataFolderLock;
    if (!GuardDataFolder(dataFolderLock, headless))
        return 2;
    ServiceNotify service;

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&service] {
            service.Stopping();
            char c = 0;
            const ssize_t got = ::read(g_signalPipe[1], &c, 1);
            static_cast<void>(got);
            // Closing the main window is the normal way out; without a display it was
            // never shown, so its closing does not end the event loop by itself.
            if (Form1)
                Form1->close();
            QCoreApplication::quit();
        });
        struct sigaction sa = {};
        sa.sa_handler = OnTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    // 3.-5. The six windows; the marker is titled "dialvo server". FormCreate makes
    // the data folder (the program file's folder unless --data named one) the working
    // directory.
    CreateProgramWindows(DataFolderGiven() ? DataFolder() : QString());
    // Ready once the FTP port listens: the intake logs it right after binding.
    QObject::connect(FormFTP->Intake(), &IntakeService::logEntry, &service, [&service] {
        if (FormFTP->Intake()->Running())
            service.Ready(FormFTP->Intake()->Port());
    });

    // 6.
    const int rc = app.exec();
    DestroyProgramWindows();
    return rc;
}
