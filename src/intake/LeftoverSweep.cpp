#include "intake/LeftoverSweep.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "intake/ArrivingUploads.h"
#include "intake/RecordingFolders.h"
#include "intake/UploadNaming.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

LeftoverSweep::LeftoverSweep(Options options, const ArrivingUploads& arriving,
                             std::function<int64_t(const QString& path)> removeOfPath,
                             std::function<void(const QString&)> log)
    : options_(std::move(options)), arriving_(arriving), removeOfPath_(std::move(removeOfPath)), log_(std::move(log))
{
}

void LeftoverSweep::Stop()
{
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool LeftoverSweep::Stopped()
{
    std::lock_guard lock(lock_);
    return stopped_;
}

void LeftoverSweep::Run()
{
    const QString& recordsPath = options_.recordsPath;
    QStringList folders;
    const QString base = RecordingsBase(recordsPath);
    if (!base.isEmpty()) {
        folders << base;
        for (const QString& day : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks))
            folders << base + u'/' + day;
    }
    // The SMS uploads' scratch files beside TMPSMS.dat.
    const QString scratch = QFileInfo(QFileInfo(options_.smsScratchPath).absolutePath()).canonicalFilePath();
    if (!scratch.isEmpty() && !folders.contains(scratch))
        folders << scratch;

    std::vector<std::pair<QString, QString>> young;
    int removed = 0;
    const auto tell = [&] {
        if (removed > 0)
            log_(QStringLiteral("已删除上次未接收完的临时录音文件 %1 个。").arg(removed));
        removed = 0;
    };
    for (const QString& folder : folders) {
        if (Stopped())
            return;
        const QStringList names =
            QDir(folder).entryList({QStringLiteral(".korvel-*.part")}, QDir::Files | QDir::Hidden | QDir::System);
        for (const QString& name : names) {
            if (!IsTempUploadName(name))
                continue;
            const int outcome = RemoveLeftover(folder, name);
            if (outcome > 0)
                ++removed;
            else if (outcome < 0)
                young.emplace_back(folder, name);
        }
    }
    tell();
    // The young ones again, once they may have become old enough; a stop ends the wait.
    const auto recheck = std::chrono::seconds(std::clamp(options_.ageSeconds / 5, 1, 60));
    while (!young.empty()) {
        {
            std::unique_lock lock(lock_);
            if (wake_.wait_for(lock, recheck, [this] { return stopped_; }))
                return;
        }
        std::vector<std::pair<QString, QString>> still;
        for (const auto& [folder, name] : young) {
            const int outcome = RemoveLeftover(folder, name);
            if (outcome > 0)
                ++removed;
            else if (outcome < 0)
                still.emplace_back(folder, name);
        }
        young.swap(still);
        tell();
    }
}

int LeftoverSweep::RemoveLeftover(const QString& folder, const QString& name)
{
    const QString& recordsPath = options_.recordsPath;
    if (arriving_.HasTempName(name))
        return 0; // this server is receiving it
    const QString path = folder + u'/' + name;
    const int fd = ::open(ToAnsi(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0; // gone meanwhile (its upload ended)
    struct stat st {};
    // A process writing the file holds its lock for as long as the upload lasts.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return 0;
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_mtim.tv_sec < options_.ageSeconds) {
        ::close(fd);
        return -1;
    }
    // Removed while the lock is held: nobody else can have taken the file meanwhile.
    const bool unlinked = ::unlink(ToAnsi(path).constData()) == 0;
    ::close(fd);
    if (!unlinked)
        return 0;

    // The call entered for it goes too, unless the recording's file exists: then the
    // call belongs to that earlier, complete upload (this one was a resend).
    const QString uploadName = UploadNameOfTemp(name);
    if (uploadName.isEmpty() || !removeOfPath_)
        return 1;
    const RecordingNameResult parsed = ParseRecordingName(uploadName, recordsPath);
    if (parsed.outcome != RecordingNameOutcome::Parsed
        || QFileInfo(QFileInfo(parsed.path).absolutePath()).canonicalFilePath() != folder)
        return 1;
    const QString shown = EscapeControls(parsed.path);
    if (QFileInfo::exists(parsed.path)) {
        log_(QStringLiteral("已删除上次未接收完的临时文件，原有录音及其通话记录保留：\r\n") + shown);
        return 1;
    }
    if (arriving_.HasFinalPath(parsed.path))
        return 1; // the seat is sending it again right now: its upload keeps the call
    try {
        const int64_t rowId = removeOfPath_(parsed.call.Path);
        if (rowId > 0)
            log_(QStringLiteral("已撤销上次未接收完的录音及其通话记录（编号 %1）：\r\n").arg(rowId) + shown);
        else
            log_(QStringLiteral("已删除上次未接收完的录音（无通话记录）：\r\n") + shown);
    } catch (const std::exception& e) {
        log_(QStringLiteral("错误：未能删除上次未接收完的录音的通话记录：%1\r\n").arg(ErrorMessage(e)) + shown);
    }
    return 1;
}
