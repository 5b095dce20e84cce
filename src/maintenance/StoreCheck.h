#pragma once
// korvel-server --check: compares the store with the recordings folder and lists every
// row whose recording is missing or empty, every recording below the folder (a name
// that parses as a recording) that no row names, and the intake's leftover temporary
// upload files. Read-only.

#include "maintenance/Maintenance.h"

struct CheckCounts {
    int64_t rows = 0;
    int64_t recordings = 0; // files below the folder whose names parse as recordings
    int64_t missing = 0;    // rows whose file does not exist
    int64_t empty = 0;      // rows whose file is empty
    int64_t unlisted = 0;   // recordings no row names
    int64_t leftovers = 0;  // temporary upload files
};

// Prints the findings and the summary line to run.out. Returns ExitAllGood when
// everything agrees, ExitSomething when anything differs, ExitFailed (the reason on
// run.out) when the check could not be made.
int RunCheck(MaintenanceRun& run, CheckCounts* counts = nullptr);
