/*
 * Brings paths to one absolute, cleaned form and walks the regular files below a folder.
 * AbsoluteClean is the base of the rest: PathKey, RecordingsRoot and WalkFiles start from it, so
 * their strings can be compared directly. WalkFiles hands the cleaned root to the recursive Walk,
 * which opens each subfolder relative to its parent's descriptor, passes files to the callback and
 * collects the folders it cannot open.
 */
#include "maintenance/RecordingTree.h"

#include "common/Text.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString AbsoluteClean(const QString& path)
{
    // The cleaning works on the text alone and resolves no symbolic links, so one file reached by
    // two routes through a link has two different paths.
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
}

std::string PathKey(const QString& path)
{
    return AbsoluteClean(path).toStdString();
}

RecordingsRoot::RecordingsRoot(const QString& recordsPath) : setting_(recordsPath), absolute_(AbsoluteClean(recordsPath))
{
}

bool RecordingsRoot::Exists() const
{
    return QFileInfo(absolute_).isDir();
}

bool RecordingsRoot::Contains(const QString& absolutePath) const
{
    // The root "/" already ends in its separator; the test below would look for a second slash and
    // refuse "/a".
    if (absolute_ == QLatin1String("/"))
        return absolutePath.startsWith(u'/');
    // The character after the prefix must be a slash, so /srv/rec does not contain /srv/rec2/a.
    return absolutePath == absolute_
           || (absolutePath.startsWith(absolute_) && absolutePath.size() > absolute_.size()
               && absolutePath[absolute_.size()] == u'/');
}

QString RecordingsRoot::RowPath(const QString& absolutePath) const
{
    // The prefix is cut by length without being compared, so the path must satisfy Contains. With
    // setting "rec" and absolute "/srv/rec", "/srv/rec/d/a" leaves "d/a" and gives "rec/d/a".
    QString below = absolutePath.mid(absolute_.size());
    if (below.startsWith(u'/'))
        below.remove(0, 1);
    QString prefix = setting_;
    if (!prefix.endsWith(u'/') && !prefix.endsWith(QDir::separator()))
        prefix += QDir::separator();
    return prefix + below;
}

namespace {

void Walk(int parentFd, const QByteArray& name, const QString& path, const std::function<void(const TreeFile&)>& f,
          QStringList& errors, TreeDetail detail, bool top = false)
{
    // The folder named by the caller may itself be a link; folders found below are not followed.
    const int fd = ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        errors << QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    // On success the stream owns fd and closedir closes it; only the failure branch closes it by
    // hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        errors << QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return;
    }
    const QString prefix = path.endsWith(u'/') ? path : path + u'/';
    while (dirent* e = ::readdir(dir)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        unsigned char type = e->d_type;
        struct stat st {};
        bool haveStat = false;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since it was listed
            if (S_ISDIR(st.st_mode))
                type = DT_DIR;
            else if (S_ISLNK(st.st_mode))
                type = DT_LNK;
            else if (S_ISREG(st.st_mode))
                type = DT_REG, haveStat = true;
            else
                continue; // a device, a socket, a pipe: not a recording
        }
        const QString childName = FromAnsi(QByteArrayView(n, qsizetype(std::strlen(n))));
        const QString childPath = prefix + childName;
        if (type == DT_DIR) {
            Walk(fd, QByteArray(n), childPath, f, errors, detail);
            continue;
        }
        // This second look follows the link, so size and time are the target's while name and path
        // stay the link's.
        if (type == DT_LNK) {
            if (::fstatat(fd, n, &st, 0) != 0 || !S_ISREG(st.st_mode))
                continue; // dangling, or a link to a folder: not followed
            haveStat = true;
        } else if (type == DT_REG && !haveStat && detail == TreeDetail::NamesOnly) {
            TreeFile file;
            file.name = childName;
            file.path = childPath;
            f(file);
            continue;
        } else if (type == DT_REG && !haveStat) {
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            haveStat = true;
        }
        // The entry may have been replaced since it was listed, so the type is confirmed from the
        // stat result.
        if (!haveStat || !S_ISREG(st.st_mode))
            continue;
        TreeFile file;
        file.name = childName;
        file.path = childPath;
        file.size = int64_t(st.st_size);
        file.modified = int64_t(st.st_mtim.tv_sec);
        f(file);
    }
    ::closedir(dir);
}

} // namespace

void WalkFiles(const QString& folder, const std::function<void(const TreeFile&)>& f, QStringList& errors,
               TreeDetail detail)
{
    const QString root = AbsoluteClean(folder);
    Walk(AT_FDCWD, ToAnsi(root), root, f, errors, detail, true);
}

int64_t FileSize(const QString& path)
{
    struct stat st {};
    // Links are followed, as in the walk. An empty file gives 0, distinct from the -1 of a missing
    // one.
    if (::stat(ToAnsi(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int64_t(st.st_size);
}
