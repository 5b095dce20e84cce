#pragma once
// What every command-line mode works on: the store, the recordings folder, where its
// listings and summary go, and how it shows progress. Exit codes shared by the modes.

#include "maintenance/Progress.h"
#include "maintenance/RecordingTree.h"

#include <QTextStream>

class RecordStore;

struct MaintenanceRun {
    RecordStore& store;
    RecordingsRoot root;
    QTextStream& out; // one line per finding, then the summary line
    ProgressStyle progress = ProgressStyle::None;
};

enum MaintenanceExit {
    ExitAllGood = 0,   // check: store and folder agree; import, purge: done, nothing to report
    ExitSomething = 1, // check: something differs; import, purge: done, with findings listed
    ExitFailed = 2,    // could not run (the reason is given)
};

// "1 row" / "2 rows": a count with its word.
QString CountText(int64_t n, const char* one, const char* many);
