#pragma once
// korvel-server --purge --older-than DAYS [--dry-run]: removes the calls whose call
// date lies more than DAYS days before today, their rows and their recordings, and
// appends one line per removed call to the purge log. A dry run only reports.

#include "maintenance/Maintenance.h"

#include <QDate>
#include <QString>

struct PurgeCounts {
    int64_t calls = 0;        // calls removed (or, dry run, that would be)
    int64_t bytes = 0;        // bytes of their recordings
    int64_t kept = 0;         // calls kept
    int64_t undated = 0;      // rows whose rDate is not a date: kept
    int64_t fileFailures = 0; // recordings that could not be removed (their rows are gone)
};

// Rows are removed in transactions of this many.
inline constexpr size_t kPurgeBatch = 1000;

// today: the date the age counts from. logPath: the purge log (created with its
// folder when missing; not touched by a dry run). Prints the findings and the summary.
int RunPurge(MaintenanceRun& run, int days, bool dryRun, const QDate& today, const QString& logPath,
             PurgeCounts* counts = nullptr);

// The call date of rDate written year-month-day in digits; an invalid date otherwise.
QDate CallDate(const QString& rDate);

// text with control characters (C0, DEL, C1) and tabs shown as \xNN, so one purge log
// line stays one line with its fields apart.
QString LogSafe(const QString& text);
