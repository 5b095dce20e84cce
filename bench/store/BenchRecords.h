#pragma once
// The shared benchmark database: a records.db of realistic calls (mobile and landline
// numbers, Chinese names, some notes, a year of dates, 50 agent seats), made once and
// cached, so every benchmark measures against the same file.

#include <QString>
#include <cstdint>

namespace bench {

// Default place of the cached million-row file (build/bench-data/records-1m.db in the
// source tree), or $KORVEL_BENCH_RECORDS when set.
QString DefaultRecordsPath();

// Makes sure path holds a records.db with rows calls (rID 2 upwards, a few numbers
// missing as if deleted), indexes built by the store itself. Does nothing when the
// file exists already. Deterministic: the same rows every time. Prints progress.
void EnsureRecordsDb(const QString& path, int64_t rows = 1000000);

// A copy of src at dst (with its WAL folded in), for benchmarks that write.
void CopyRecordsDb(const QString& src, const QString& dst);

} // namespace bench
