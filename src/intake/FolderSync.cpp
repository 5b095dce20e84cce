/*
 * Flushes a folder with fsync on its descriptor and shares the result among concurrent callers.
 * Sync numbers the flushes per folder, and a caller either waits for the one it needs or runs it
 * with the mutex released.
 */
#include "intake/FolderSync.h"

#include "common/Text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::error_code SyncFolderNow(const QString& folder)
{
    const int fd = ::open(ToAnsi(folder.isEmpty() ? QStringLiteral(".") : folder).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::error_code(errno, std::generic_category());
    std::error_code ec;
    if (::fsync(fd) != 0)
        ec = std::error_code(errno, std::generic_category());
    ::close(fd);
    return ec;
}

std::error_code FolderSync::Sync(const QString& folder)
{
    std::unique_lock lock(lock_);
    Folder& f = folders_[folder];
    // A flush running now may have begun before the caller's rename: the first one to
    // begin from now on is the one that counts.
    const uint64_t needed = f.started + 1;
    // A count above zero keeps the map entry, and so the reference f, alive while the lock is
    // released. Example: with flush 3 running, needed is 4, so flush 3 ending is not enough.
    ++f.waiters;
    while (f.finished < needed) {
        if (f.running) {
            ended_.wait(lock);
            continue;
        }
        f.running = true;
        const uint64_t mine = ++f.started;
        lock.unlock();
        const std::error_code ec = SyncFolderNow(folder);
        lock.lock();
        f.running = false;
        f.finished = mine;
        f.result = ec;
        ended_.notify_all();
    }
    const std::error_code result = f.result;
    if (--f.waiters == 0 && !f.running)
        folders_.erase(folder);
    return result;
}
