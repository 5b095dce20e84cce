#pragma once
// korvel-server --import [FOLDER]: every recording below FOLDER (default: the
// recordings folder) whose name parses and which no row names gets a row, exactly as
// an upload of that name would, numbered in the order of the calls' dates and times.
// Files below the recordings folder are entered where they lie; a FOLDER outside it is
// copied into the day folders first (never moved; a name already there with other
// content is reported and left alone). Running it again adds nothing.

#include "maintenance/Maintenance.h"

#include "common/TCall.h"

#include <QString>
#include <vector>

struct ImportCounts {
    int64_t files = 0;         // files found below FOLDER
    int64_t added = 0;         // rows added
    int64_t listed = 0;        // recordings a row already names
    int64_t copied = 0;        // files copied into the day folders
    int64_t notRecordings = 0; // names that do not parse as recordings (listed with the reason)
    int64_t conflicts = 0;     // a different file of that name is already in its day folder
    int64_t failures = 0;      // files that could not be copied
};

// Rows are added in transactions of this many, so a server writing to the same store
// waits for one short batch at most.
inline constexpr size_t kImportBatch = 1000;

// folder: empty for the recordings folder. Prints the findings and the summary line.
// Returns ExitAllGood, ExitSomething (something was listed), or ExitFailed.
int RunImport(MaintenanceRun& run, const QString& folder, ImportCounts* counts = nullptr);

// Orders calls by date and then time, each compared as numbers ("9:05:00" before
// "10:00:00"); a date or time that is not numbers comes after, compared as text.
bool CallComesBefore(const TCall& a, const TCall& b);
