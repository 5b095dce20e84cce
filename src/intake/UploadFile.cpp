#include "intake/UploadFile.h"

#include "common/Text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

class FileSink final : public ftp::Sink {
public:
    FileSink(int fd, QString path, std::function<void(const QString&)> onFailure, bool durable)
        : fd_(fd), path_(std::move(path)), onFailure_(std::move(onFailure)), durable_(durable) {}
    ~FileSink() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    std::error_code write(const char* data, size_t size) override
    {
        // At most 128 KiB per call: on the machines measured, page-cache writes of more
        // at once (which the kernel backs with larger folios) were now and then several
        // times slower, while 64 and 128 KiB pieces never were.
        constexpr size_t kPiece = 128 * 1024;
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, std::min(size, kPiece));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return Fail(LastError());
            }
            data += n;
            size -= size_t(n);
        }
        return {};
    }

    std::error_code finish(bool completed) override
    {
        // Closed either way; whether the file stays is the owner's decision. A complete
        // durable upload's bytes are on the disk first.
        const int fd = fd_;
        fd_ = -1;
        std::error_code ec;
        if (completed && durable_ && ::fdatasync(fd) != 0)
            ec = Fail(LastError());
        if (::close(fd) != 0 && errno != EINTR && !ec)
            ec = Fail(LastError());
        return ec;
    }

private:
    std::error_code Fail(std::error_code ec)
    {
        if (!failed_ && onFailure_)
            onFailure_(QStringLiteral("写入 %1 失败：%2").arg(path_, QString::fromLocal8Bit(ec.message().c_str())));
        failed_ = true;
        return ec;
    }

    int fd_;
    QString path_;
    std::function<void(const QString&)> onFailure_;
    const bool durable_;
    bool failed_ = false;
};

} // namespace

std::unique_ptr<ftp::Sink> OpenUploadSink(const QString& path, std::error_code& ec,
                                          std::function<void(const QString&)> onWriteFailure, bool durable)
{
    const QByteArray native = ToAnsi(path);
    if (native.isEmpty() || native.contains('\0')) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    // Not emptied on open: the file may be another upload's that is still arriving, so
    // it is emptied only once the exclusive lock is held. The open does not block, so a
    // FIFO left under the name cannot stall the intake; only a regular file is written.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        ec = LastError();
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ec = LastError();
        ::close(fd);
        return nullptr;
    }
    // Emptied only when there is something to empty: on some file systems truncating
    // marks the file as "replaced", and its close then pushes every written byte to
    // the disk at once, which stalls the end of a large upload.
    if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        ec = LastError();
        ::close(fd);
        return nullptr;
    }
    ec.clear();
    return std::make_unique<FileSink>(fd, path, std::move(onWriteFailure), durable);
}

