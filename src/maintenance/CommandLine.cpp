/*
 * Runs one maintenance mode from the command line and returns its exit code. IsMaintenanceCommand
 * looks only at the first argument; RunMaintenanceCommand has Parse turn the arguments into a
 * Command and then prepares in a fixed order: data folder, configuration, lock, store, mode. The
 * order matters because the file names are relative to the data folder and a second writing run
 * must be turned away before it opens the store. Copying the store branches off once the folder is
 * entered, before the configuration is read or the lock taken.
 */
#include "maintenance/CommandLine.h"

#include "common/DataFolder.h"
#include "common/Error.h"
#include "common/Settings.h"
#include "maintenance/CallPurge.h"
#include "maintenance/CopyStore.h"
#include "maintenance/FolderImport.h"
#include "maintenance/StoreCheck.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QTextStream>

#include <cstring>
#include <optional>

namespace {

const char* const kUsage =
    "usage: korvel-server --check [--mend]\n"
    "       korvel-server --import [FOLDER]\n"
    "       korvel-server --purge --older-than DAYS [--dry-run]\n"
    "       korvel-server --copy-store postgresql://user@host:port/database\n";

// Only the fields of the chosen mode are filled; the others keep their defaults. Writes() goes by
// mode alone, so a purge counts as writing even when dryRun is set.
struct Command {
    enum class Mode { Check, Import, Purge, CopyStore } mode = Mode::Check;
    QString folder;    // --import
    QString target;    // --copy-store
    // -1 means --older-than was not given; 0 is a valid value, so it cannot serve as the mark.
    int days = -1;     // --purge
    bool dryRun = false;
    bool mend = false; // --check --mend
    // Whether the mode writes to the store (then it holds the maintenance lock).
    bool Writes() const { return mode != Mode::Check || mend; }
};

// The parsed arguments, or the reason they are not understood.
std::optional<Command> Parse(const QStringList& args, QString& error)
{
    Command c;
    // value(1) gives an empty string when there is no such argument, which then ends in the
    // unknown mode branch instead of reading past the list.
    const QString& first = args.value(1);
    if (first == QLatin1String("--check")) {
        c.mode = Command::Mode::Check;
        // True only for exactly "--check --mend". Anything longer or different leaves it false,
        // and the next test then reports the surplus arguments.
        c.mend = args.size() == 3 && args[2] == QLatin1String("--mend");
        if (args.size() > 2 && !c.mend)
            error = QStringLiteral("--check takes only --mend");
    } else if (first == QLatin1String("--import")) {
        c.mode = Command::Mode::Import;
        if (args.size() > 3)
            error = QStringLiteral("--import takes one folder at most");
        else if (args.size() == 3) {
            c.folder = args[2];
            // A leading "--" is refused so that a mistyped option is not taken for a folder. With
            // no argument at all, folder stays empty and RunImport receives it that way.
            if (c.folder.isEmpty() || c.folder.startsWith(QLatin1String("--")))
                error = QStringLiteral("not a folder: \"%1\"").arg(c.folder);
        }
    } else if (first == QLatin1String("--purge")) {
        c.mode = Command::Mode::Purge;
        // The options may come in either order, and a repeated --older-than overrides the earlier
        // one. The loop stops at the first error, so that one is reported.
        for (int i = 2; i < args.size() && error.isEmpty(); ++i) {
            if (args[i] == QLatin1String("--dry-run")) {
                // An --older-than standing last has no value to read, fails the bounds test below
                // and is reported as not understood.
                c.dryRun = true;
            } else if (args[i] == QLatin1String("--older-than") && i + 1 < args.size()) {
                bool ok = false;
                // ++i consumes the value, so the loop does not take it for an option. toInt
                // accepts a leading sign, hence the separate tests for a negative number and for
                // "+".
                c.days = args[++i].toInt(&ok);
                if (!ok || c.days < 0 || args[i].startsWith(u'+'))
                    error = QStringLiteral("--older-than needs a whole number of days, 0 or more, not \"%1\"").arg(args[i]);
            } else {
                error = QStringLiteral("not understood: \"%1\"").arg(args[i]);
            }
        }
        if (error.isEmpty() && c.days < 0)
            error = QStringLiteral("--purge needs --older-than DAYS");
    } else if (first == QLatin1String("--copy-store")) {
        c.mode = Command::Mode::CopyStore;
        if (args.size() != 3 || args[2].isEmpty())
            error = QStringLiteral("--copy-store needs the address of the shared store, and nothing else");
        else
            c.target = args[2];
    } else {
        error = QStringLiteral("unknown mode \"%1\"").arg(first);
    }
    // error doubles as the verdict, so the caller must pass it in empty; text left over from
    // before would reject valid arguments.
    if (!error.isEmpty())
        return std::nullopt;
    return c;
}

const char* ModeWord(Command::Mode m)
{
    switch (m) {
    case Command::Mode::Check:
        return "check";
    case Command::Mode::Import:
        return "import";
    case Command::Mode::Purge:
        return "purge";
    case Command::Mode::CopyStore:
        return "copy-store";
    }
    return "";
}

} // namespace

bool IsMaintenanceCommand(int argc, char** argv)
{
    if (argc < 2 || !argv[1])
        return false;
    // The match is exact, so "--Check" or "--purge=30" is not recognised. This list and the modes
    // in Parse must be kept in step: a mode added only there would not be reported here.
    for (const char* mode : {"--check", "--import", "--purge", "--copy-store"})
        if (std::strcmp(argv[1], mode) == 0)
            return true;
    return false;
}

int RunMaintenanceCommand(int argc, char** argv)
{
    // Must exist before Parse is called, because QCoreApplication::arguments() needs the
    // application object.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-server"));
    QTextStream out(stdout);
    QTextStream err(stderr);

    QString error;
    const std::optional<Command> command = Parse(QCoreApplication::arguments(), error);
    if (!command) {
        err << "korvel-server: " << error << '\n' << kUsage;
        err.flush();
        return ExitFailed;
    }
    const QString word = QString::fromLatin1(ModeWord(command->mode));
    // Failures from here on go to standard output under the mode's word, as in "purge: cannot
    // purge: ...", whereas arguments that are not understood go to standard error with the usage
    // text.
    auto cannot = [&](const QString& why) {
        out << word << ": cannot " << word << ": " << why << '\n';
        out.flush();
        return int(ExitFailed);
    };

    // The program's files are named relative to its data folder, as when it serves.
    if (!EnterDataFolder())
        return cannot(QStringLiteral("the data folder %1 cannot be entered").arg(DataFolder()));
    // records.db into an empty shared store: exit 0 copied, 1 refused (the target holds
    // calls), 2 error; what happens is printed line by line.
    if (command->mode == Command::Mode::CopyStore) {
        // The path is built from the current directory, so it is right only after EnterDataFolder
        // has succeeded. Each line is flushed at once so that progress shows during a long copy.
        const CopyStoreResult result = CopyStoreToPostgres(
            QDir::current().filePath(QStringLiteral("records.db")), command->target, [&out](const QString& line) {
                out << line << '\n';
                out.flush();
            });
        return int(result);
    }
    QStringList config;
    try {
        config = ReadConfigLines(QStringLiteral("config.ini"));
    } catch (const KorvelError& e) {
        return cannot(e.message());
    }
    const QString recordsPath = ConfigValue(config, QStringLiteral("RecordsPath"));
    if (recordsPath.isEmpty())
        return cannot(QStringLiteral("config.ini names no recordings folder (RecordsPath)"));

    RecordStore::Options options;
    // Only a check insists that the database file already exists; import and purge go on to
    // OpenStore without this test.
    if (command->mode == Command::Mode::Check && !QFileInfo::exists(options.databasePath))
        return cannot(QStringLiteral("there is no call record store (%1) in %2")
                          .arg(options.databasePath, QDir::currentPath()));
    // One writing mode at a time on a store: two imports or purges at once would enter
    // or log the same calls twice. A lock left by a run that died is taken over.
    const QString lockPath = options.databasePath + QStringLiteral(".maintenance-lock");
    // Declared before the store, so on return the store is destroyed first and the lock is
    // released after it.
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0); // held as long as its process lives, however long it runs
    // tryLock(0) does not wait. A plain check skips the lock and can run beside a writing mode,
    // but a dry-run purge takes it and is refused while another run holds it.
    if (command->Writes() && !lock.tryLock(0)) {
        qint64 pid = 0;
        QString host, program;
        // Only LockFailedError means that someone else holds the lock. Other causes, such as a
        // folder that cannot be written, or a lock file whose details cannot be read, get the
        // general message below.
        if (lock.error() == QLockFile::LockFailedError && lock.getLockInfo(&pid, &host, &program))
            return cannot(QStringLiteral("another maintenance run is writing to the call record store: %1, process %2 on %3;"
                                         " try again when it has ended")
                              .arg(program, QString::number(pid), host));
        return cannot(QStringLiteral("the maintenance lock %1 cannot be taken").arg(lockPath));
    }
    RecordStore store(options);
    store.AfterConnect = [] {}; // the modes read the table themselves; no list is loaded
    try {
        store.OpenStore();
    } catch (const KorvelError& e) {
        return cannot(QStringLiteral("the call record store cannot be opened: ") + e.message());
    }

    MaintenanceRun run{store, RecordingsRoot(recordsPath), out, ProgressStyleForStderr()};
    switch (command->mode) {
    case Command::Mode::Check:
        return RunCheck(run, nullptr, command->mend);
    case Command::Mode::Import:
        return RunImport(run, command->folder);
    case Command::Mode::Purge:
        // The date is read once and passed in, so a purge that runs past midnight keeps its
        // cutoff. The log path is relative and lands in the data folder.
        return RunPurge(run, command->days, command->dryRun, QDate::currentDate(),
                        QStringLiteral("logs/purged.log"));
    case Command::Mode::CopyStore:
        break; // run above
    }
    // Reached only when no case has returned, so it reports failure rather than success.
    return ExitFailed;
}
