#pragma once
// korvel-server --check: compares the store with the recordings folder and lists every
// row whose recording is missing or empty, every recording below the folder (a name
// that parses as a recording) that no row names, and the intake's leftover temporary
// upload files. Read-only, unless asked to mend rows that name the same recording.

#include "maintenance/Maintenance.h"

struct CheckCounts {
    int64_t rows = 0;
    int64_t recordings = 0; // files below the folder whose names parse as recordings
    int64_t missing = 0;    // rows whose file does not exist
    int64_t empty = 0;      // rows whose file is empty
    int64_t unlisted = 0;   // recordings no row names
    int64_t leftovers = 0;  // temporary upload files
    int64_t doubled = 0;    // rows beyond the first that name the same recording
    int64_t mended = 0;     // of those, rows removed (with mend)
};

// Prints the findings and the summary line to run.out. Returns ExitAllGood when
// everything agrees, ExitSomething when anything differs, ExitFailed (the reason on
// run.out) when the check could not be made.
//
// Rows that name the same recording are listed too (one row per recording is the rule).
// With mend, of each such group the row that holds the operator's own note (a remark
// other than the one its name gives) is kept, else the lowest rID, and the others are
// removed (the caller holds the maintenance lock); the removed rows are listed.
int RunCheck(MaintenanceRun& run, CheckCounts* counts = nullptr, bool mend = false);
