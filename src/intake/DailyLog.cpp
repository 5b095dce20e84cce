/*
 * Writes log entries to one file per day and deletes day files past their retention. Append() has
 * Open() switch to the entry's day, which closes the previous file and runs RemoveOld() once the
 * new one is open. The descriptor and its day are kept between calls, so further entries of that
 * day go straight to the write.
 */
#include "intake/DailyLog.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// At least 1, so the current day's file is never older than the limit.
DailyLog::DailyLog(QString folder, int keepDays) : folder_(std::move(folder)), keepDays_(std::max(1, keepDays)) {}

DailyLog::~DailyLog()
{
    if (fd_ >= 0)
        ::close(fd_);
}

QString DailyLog::Folder() const
{
    return QDir(folder_).absolutePath();
}

QString DailyLog::FilePath(const QDate& day) const
{
    return Folder() + u'/' + day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

bool DailyLog::Open(const QDate& day, QString* error)
{
    if (fd_ >= 0 && day == day_)
        return true;
    if (fd_ >= 0) {
        ::close(fd_);
        // Cleared before anything below can fail, so the next call tries again instead of using a
        // closed descriptor.
        fd_ = -1;
    }
    if (!QDir().mkpath(Folder())) {
        if (error)
            *error = QStringLiteral("无法创建文件夹 %1").arg(Folder());
        return false;
    }
    const QByteArray path = QFile::encodeName(FilePath(day));
    // Appending only, so two writers never overwrite each other's entries. Never for
    // everyone; for the group as far as the umask allows (a data folder the service
    // shares with its operators' group).
    fd_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd_ < 0) {
        if (error)
            *error = QStringLiteral("%1：%2").arg(FilePath(day), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Set only after a successful open: fd_ and day_ always describe the same file.
    day_ = day;
    RemoveOld(day);
    return true;
}

bool DailyLog::Append(const QDate& day, const QString& entry, QString* error)
{
    // An entry without a valid date goes to today's file.
    if (!Open(day.isValid() ? day : QDate::currentDate(), error))
        return false;
    // One write per entry: what was appended is in the file even if the program dies
    // right after.
    const QByteArray bytes = entry.toUtf8();
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (left > 0) {
        // May take only part of the bytes; the loop continues with the remainder.
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            // Interrupted by a signal before anything was written: the same bytes are tried again.
            if (errno == EINTR)
                continue;
            if (error)
                *error = QStringLiteral("%1：%2").arg(FilePath(day_), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        data += n;
        left -= size_t(n);
    }
    return true;
}

void DailyLog::RemoveOld(const QDate& today) const
{
    static const QRegularExpression dayFile(QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d)\\.log$"));
    // With keepDays_ 30 and today March 31 this is March 2: the file of March 1 goes, that of
    // March 2 stays.
    const QDate oldestKept = today.addDays(1 - keepDays_);
    const QDir dir(Folder());
    for (const QString& name : dir.entryList({QStringLiteral("*.log")}, QDir::Files)) {
        const QRegularExpressionMatch m = dayFile.match(name);
        if (!m.hasMatch())
            continue;
        const QDate day = QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
        // A name such as 2024-13-45.log fits the pattern but is no date, so it stays.
        if (day.isValid() && day < oldestKept)
            QFile::remove(dir.filePath(name));
    }
}
