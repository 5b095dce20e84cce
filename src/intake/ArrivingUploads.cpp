/*
 * One mutex guards a list of path and temporary-name pairs that Add extends, Forget shrinks and
 * both queries scan.
 */
#include "intake/ArrivingUploads.h"

#include <algorithm>

bool ArrivingUploads::Add(const QString& finalPath, const QString& tempName)
{
    std::lock_guard lock(lock_);
    // Search and insertion share one lock, so two threads adding the same path cannot both get
    // true.
    for (const auto& [path, temp] : arriving_)
        if (path == finalPath)
            return false;
    arriving_.emplace_back(finalPath, tempName);
    return true;
}

void ArrivingUploads::Forget(const QString& finalPath)
{
    std::lock_guard lock(lock_);
    for (auto it = arriving_.begin(); it != arriving_.end(); ++it) {
        if (it->first == finalPath) {
            // Add keeps paths unique, so one erase suffices; an unknown path changes nothing.
            arriving_.erase(it);
            return;
        }
    }
}

bool ArrivingUploads::HasFinalPath(const QString& finalPath) const
{
    std::lock_guard lock(lock_);
    // May be outdated once the lock is released; claim a path through Add's result instead.
    return std::any_of(arriving_.begin(), arriving_.end(), [&](const auto& a) { return a.first == finalPath; });
}

bool ArrivingUploads::HasTempName(const QString& tempName) const
{
    std::lock_guard lock(lock_);
    return std::any_of(arriving_.begin(), arriving_.end(), [&](const auto& a) { return a.second == tempName; });
}
