/*
 * Decides whether a folder lies at or directly below the recordings folder, and caches the
 * positive answers. Admits stats the path, looks for a matching entry under lock_, and otherwise
 * resolves both paths outside the lock, so a slow lookup does not hold up other threads. Each
 * entry owns an open descriptor, closed when the entry is replaced, evicted or destroyed.
 */
#include "intake/RecordingFolders.h"

#include "common/Text.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Canonical form of an existing directory, empty when it does not exist.
QString CanonicalDir(const QString& path)
{
    const QFileInfo info(path.isEmpty() ? QStringLiteral(".") : path);
    return info.isDir() ? info.canonicalFilePath() : QString();
}

QByteArray Native(const QString& folder)
{
    return ToAnsi(folder.isEmpty() ? QStringLiteral(".") : folder);
}

bool SameFolder(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

QString RecordingsBase(const QString& recordsPath)
{
    // The x takes the place of a file name, so only the text up to the last slash counts:
    // /data/rec/ gives /data/rec, but /data/rec gives /data.
    return CanonicalDir(QFileInfo(recordsPath + QStringLiteral("x")).absolutePath());
}

RecordingFolders::~RecordingFolders()
{
    for (const Known& k : known_)
        ::close(k.held);
}

// Needs lock_ held; the erase invalidates k, so a loop must stop after calling this.
void RecordingFolders::Forget(std::vector<Known>::iterator k)
{
    ::close(k->held);
    known_.erase(k);
}

bool RecordingFolders::Admits(const QString& folder, const QString& recordsPath)
{
    const QByteArray native = Native(folder);
    struct stat now {};
    if (::stat(native.constData(), &now) != 0 || !S_ISDIR(now.st_mode))
        return false;
    {
        std::lock_guard lock(lock_);
        for (const Known& k : known_)
            if (k.device == now.st_dev && k.inode == now.st_ino && k.folder == folder && k.recordsPath == recordsPath)
                return true;
    }

    // Held open first, then resolved: the folder resolved is the one held when the
    // path still leads to it afterwards.
    const int held = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_PATH);
    struct stat heldStat {};
    if (held >= 0 && (::fstat(held, &heldStat) != 0 || !SameFolder(heldStat, now))) {
        ::close(held);
        return false;
    }
    const QString base = RecordingsBase(recordsPath);
    const QString dir = CanonicalDir(folder);
    // One level only: with base /data/rec, /data/rec/a passes, while /data/rec/a/b has the parent
    // /data/rec/a and fails.
    const bool inside = !base.isEmpty() && !dir.isEmpty() && (dir == base || QFileInfo(dir).absolutePath() == base);
    struct stat after {};
    if (!inside || held < 0 || ::stat(native.constData(), &after) != 0 || !SameFolder(after, now)) {
        if (held >= 0)
            ::close(held);
        return inside; // decided in full; remembered only when nothing moved meanwhile
    }
    std::lock_guard lock(lock_);
    // An entry for the same two paths is outdated or was added by another thread since the lookup;
    // replacing it keeps one per pair.
    for (auto k = known_.begin(); k != known_.end(); ++k) {
        if (k->folder == folder && k->recordsPath == recordsPath) {
            Forget(k);
            break;
        }
    }
    // Hits do not reorder the list, so the front is the entry resolved longest ago.
    if (known_.size() == kRemembered)
        Forget(known_.begin());
    known_.push_back(Known{folder, recordsPath, now.st_dev, now.st_ino, held});
    return true;
}
