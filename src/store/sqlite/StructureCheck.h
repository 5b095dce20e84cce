#pragma once
// A quick structural check of an SQLite file (its quick_check), on a read-only
// connection of its own, so it can run on any thread while the file is in use.

#include <QString>

namespace store_detail {

// What the check found in the file at path; empty when it is sound.
QString QuickCheck(const QString& path);

} // namespace store_detail
