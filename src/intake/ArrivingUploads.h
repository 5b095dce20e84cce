#pragma once
// The recordings being received right now, each by its final path and the name of its
// temporary file: a second upload onto a path still arriving is refused, and the
// leftover sweep spares these files. Any thread.

#include <QString>

#include <mutex>
#include <utility>
#include <vector>

class ArrivingUploads {
public:
    // Registers an upload; false (nothing registered) when finalPath is arriving already.
    bool Add(const QString& finalPath, const QString& tempName);
    // The upload onto finalPath has ended (or never began).
    void Forget(const QString& finalPath);
    bool HasFinalPath(const QString& finalPath) const;
    bool HasTempName(const QString& tempName) const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<QString, QString>> arriving_; // final path, temporary file's name
};
