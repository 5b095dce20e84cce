#pragma once
// Flushes a folder's entries to the disk, so that files renamed into it keep their names
// through a power cut. Concurrent uploads share the flushes: a caller waits for one
// flush that began after its call, and one flush serves every rename made before it
// began, so a burst of uploads into one day folder costs a few flushes, not one each.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

class FolderSync {
public:
    // Returns once a flush of folder that started after this call has ended; its error
    // (the folder could not be opened or flushed) when it failed. Any thread.
    std::error_code Sync(const QString& folder);

private:
    struct Folder {
        uint64_t started = 0;  // flushes begun
        uint64_t finished = 0; // flushes ended, in order (one runs at a time)
        bool running = false;
        int waiters = 0;
        std::error_code result; // of the flush that ended last
    };
    std::mutex lock_;
    std::condition_variable ended_;
    std::map<QString, Folder> folders_;
};

// fsync of the folder itself (its entries). Any thread.
std::error_code SyncFolderNow(const QString& folder);
