#pragma once
// The command-line modes of korvel-server:
//   --check [--mend]                     compare the store with the recordings folder
//                                        (--mend: one row per recording again)
//   --import [FOLDER]                    enter recordings no row names (FOLDER: default the recordings folder)
//   --purge --older-than DAYS [--dry-run] remove old calls with their recordings
//   --copy-store URL                     records.db into an empty shared store (postgresql://...)
// They read config.ini and open the store of the program folder (--copy-store reads
// only records.db there), never start the FTP server or a window, and run whether or not
// a server is running on the same store. The modes that write (--import, --purge,
// --check --mend) hold an exclusive lock on the store meanwhile: a second one exits with
// 2, naming the process that holds it.

// True when the arguments ask for one of the modes (the first argument names it).
bool IsMaintenanceCommand(int argc, char** argv);
// Runs the mode the arguments name and returns the program's exit code: 0 when all is
// well, 1 when something was found (listed before the summary), 2 when the mode could
// not run (the reason is printed). Creates its own QCoreApplication.
int RunMaintenanceCommand(int argc, char** argv);
