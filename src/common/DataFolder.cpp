#include "common/DataFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString& Given()
{
    static QString folder;
    return folder;
}

} // namespace

bool TakeDataFolderOption(int& argc, char** argv, QString& error)
{
    static const char kOption[] = "--data";
    const size_t optionLength = std::strlen(kOption);
    QString folder;
    bool seen = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool separate = std::strcmp(arg, kOption) == 0;
        const bool joined = !separate && std::strncmp(arg, kOption, optionLength) == 0 && arg[optionLength] == '=';
        if (!separate && !joined) {
            argv[kept++] = argv[i];
            continue;
        }
        if (seen) {
            error = QStringLiteral("--data is given more than once");
            return false;
        }
        seen = true;
        if (separate) {
            if (i + 1 >= argc) {
                error = QStringLiteral("--data needs a folder");
                return false;
            }
            folder = QFile::decodeName(argv[++i]);
        } else {
            folder = QFile::decodeName(arg + optionLength + 1);
        }
        if (folder.isEmpty()) {
            error = QStringLiteral("--data needs a folder");
            return false;
        }
    }
    argv[kept] = nullptr; // argv[argc] is a null pointer, also after the cut
    argc = kept;
    if (!seen)
        return true;
    const QFileInfo info(folder);
    if (!info.isDir()) {
        error = QStringLiteral("the data folder %1 does not exist").arg(info.absoluteFilePath());
        return false;
    }
    Given() = QDir::cleanPath(info.absoluteFilePath());
    // Shared with a group (the service's user and the operators who open the window on
    // the same folder): what any of them creates there, the others can write too.
    const mode_t mask = ::umask(0);
    ::umask(mask & ~mode_t(0070));
    return true;
}

QString DataFolder()
{
    return Given().isEmpty() ? QCoreApplication::applicationDirPath() : Given();
}

bool DataFolderGiven()
{
    return !Given().isEmpty();
}

bool EnterDataFolder()
{
    return QDir::setCurrent(DataFolder());
}

DataFolderLock::~DataFolderLock()
{
    if (fd_ >= 0)
        ::close(fd_); // lets go of the lock
}

DataFolderLock::Outcome DataFolderLock::Take(const QString& folder, QString& error)
{
    const QString path = QDir(folder).filePath(QStringLiteral("korvel-server.lock"));
    const QByteArray name = QFile::encodeName(path);
    // Read access is enough to hold the lock; the process number is written when the
    // file can be written, for the message of the one refused.
    int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    const bool writable = fd >= 0;
    if (fd < 0)
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return Outcome::Unusable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        const QByteArray holder = QByteArray(text, int(std::max<ssize_t>(got, 0))).trimmed();
        ::close(fd);
        if (why != EWOULDBLOCK) {
            error = QStringLiteral("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(why)));
            return Outcome::Unusable;
        }
        error = QStringLiteral("the data folder %1 is in use by another korvel-server").arg(folder);
        if (!holder.isEmpty())
            error += QStringLiteral(" (process %1)").arg(QString::fromLatin1(holder));
        return Outcome::Held;
    }
    if (writable) {
        // Only the message of a refused second server names the holder: a failed write
        // leaves the lock held all the same.
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        const bool written = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) == pid.size();
        static_cast<void>(written);
    }
    fd_ = fd;
    return Outcome::Taken;
}
