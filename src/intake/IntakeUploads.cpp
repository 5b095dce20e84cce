// The handling of one upload: where a recording may land, its temporary file, its call,
// and what is kept or undone when its transfer ends.

#include "intake/IntakeService.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "intake/FolderSync.h"
#include "intake/RecordingFolders.h"
#include "intake/UploadNaming.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

// Creates a day folder, one level, with the modes the umask leaves (a data folder shared
// with a group keeps its day folders group-writable); one that another process created
// meanwhile is as good.
std::error_code MakeDayFolder(const QString& folder)
{
    const QString path = folder.endsWith(u'/') ? folder.chopped(1) : folder;
    if (::mkdir(ToAnsi(path).constData(), 0777) == 0)
        return SyncFolderNow(QFileInfo(path).path()); // the new folder keeps its name
    if (errno == EEXIST)
        return {};
    return LastError();
}

} // namespace

// ---- one upload ---------------------------------------------------------------------

// A recording being received under its temporary name. The end of the transfer decides
// what stays (EndRecording); a sink dropped without an end is undone the same way.
class IntakeService::RecordingSink final : public ftp::Sink {
public:
    RecordingSink(IntakeService& owner, std::unique_ptr<ftp::Sink> file, QString temp, QString target)
        : tempPath(std::move(temp)), finalPath(std::move(target)), owner_(owner), file_(std::move(file))
    {
    }
    ~RecordingSink() override
    {
        if (ended_)
            return;
        try {
            file_->finish(false);
            owner_.EndRecording(*this, false, {});
        } catch (...) {
        }
    }
    RecordingSink(const RecordingSink&) = delete;
    RecordingSink& operator=(const RecordingSink&) = delete;

    std::error_code write(const char* data, size_t size) override { return file_->write(data, size); }
    std::error_code finish(bool completed) override
    {
        ended_ = true;
        // A completed file is closed (and flushed) by EndRecording, after its rename.
        const std::error_code ec = completed ? std::error_code() : file_->finish(false);
        return owner_.EndRecording(*this, completed, ec);
    }
    // Flushes the file's data to the disk (a durable sink) and closes it.
    std::error_code CloseFile(bool completed) { return file_->finish(completed); }

    const QString tempPath;
    const QString finalPath;
    int64_t rowId = 0;     // the call entered for it; 0: none
    bool rowAdded = false; // the row was inserted for this upload (not an earlier one's)
    bool received = false; // its receipt is logged: an undo is logged too

private:
    IntakeService& owner_;
    std::unique_ptr<ftp::Sink> file_;
    bool ended_ = false;
};

std::unique_ptr<ftp::Sink> IntakeService::store(const ftp::SessionInfo& /*session*/, const std::string& path, bool append,
                                                ftp::Refusal& refusal)
{
    const QString name = UploadNameOf(QString::fromUtf8(path.data(), qsizetype(path.size())));
    // Every upload refused for its name or a stop is logged with its reason.
    const auto refuse = [&](const QString& why) {
        Log(QStringLiteral("拒绝上传：") + ClientText(name) + QStringLiteral("\r\n原因：") + why);
        return nullptr;
    };
    if (const QString why = UploadNameRefusal(name); !why.isEmpty())
        return refuse(why);
    // An append (APPE, as clients send to resume) carries only the tail of a recording,
    // with no offset to check it against: the file it left would not be the seat's whole
    // recording. Refused for good; the whole file sent with STOR is taken. An SMS
    // upload's bytes are not kept, so how they are sent does not matter.
    if (append && !IsSmsUpload(name)) {
        refusal = {550, "Appending (resuming) is not supported: send the whole file with STOR."};
        return refuse(QStringLiteral("不支持续传（APPE），请用STOR发送整个文件"));
    }
    // The recordings folder's disk nearly full: refused before anything is entered or
    // written; the seat keeps the recording and sends it again later.
    if (!IsSmsUpload(name) && !diskWatch_.Admit(GeneralSettings().get()->RecordsPath)) {
        refusal = {452, "Insufficient storage space; try again later."};
        return nullptr;
    }

    std::unique_ptr<ftp::Sink> sink;
    QueuedCall queued;
    try {
        std::lock_guard intake(intakeLock_);
        if (stopping_) {
            // Passing: the seat sends it again once the server is back.
            refusal = {421, "Service is stopping; try again later."};
            return refuse(QStringLiteral("服务正在停止，客户端稍后重试"));
        }
        sink = IsSmsUpload(name) ? StoreSms(name, refusal) : StoreRecording(name, refusal, queued);
    } catch (const std::exception& e) {
        // Whatever was created or entered for it is undone by then; the seat may retry.
        Log(QStringLiteral("错误：") + ErrorMessage(e));
        refusal = {451, "Local error in processing; try again later."};
        return nullptr;
    } catch (...) {
        refusal = {451, "Local error in processing; try again later."};
        return nullptr;
    }
    // The call was queued under the lock (numbered in the order of arrival); its row is
    // waited for without it, so the calls of concurrent uploads reach the store together.
    if (sink && queued)
        return AwaitCall(std::move(sink), queued, refusal);
    return sink;
}

bool IntakeService::RefuseWhenOutOfHandles(const std::error_code& ec, ftp::Refusal& refusal)
{
    // Out of descriptors (or kernel memory) is passing: the seat is asked to try again
    // later instead of being told the name cannot be stored.
    if (ec != std::errc::too_many_files_open && ec != std::errc::too_many_files_open_in_system
        && ec != std::errc::not_enough_memory)
        return false;
    Log(QStringLiteral("错误：无法打开上传文件（") + QString::fromLocal8Bit(ec.message().c_str())
        + QStringLiteral("），上传被拒绝，客户端稍后重试。"));
    refusal = {451, "Local error in processing; try again later."};
    return true;
}

std::unique_ptr<ftp::Sink> IntakeService::StoreRecording(const QString& uploadName, ftp::Refusal& refusal,
                                                         QueuedCall& queued)
{
    // Checks that refuse the upload as a whole (each one call returning false with the
    // refusal set) belong here, before anything is created, entered or logged.

    // While the call record store cannot be reached the call could not be entered: 451
    // asks the seat to send the recording again later.
    if (storeAvailable_ && !storeAvailable_()) {
        refusal = ftp::Refusal{451, "The call record store is unavailable; try again later."};
        return nullptr;
    }

    const std::shared_ptr<const TGeneralSettings> settings = GeneralSettings().get();
    const QString recordsPath = settings->RecordsPath;
    const RecordingNameResult parsed = ParseRecordingName(uploadName, recordsPath);

    QString folder = recordsPath;
    switch (parsed.outcome) {
    case RecordingNameOutcome::TooFewFields:
        Log(QStringLiteral("错误：记录的栏目数不正确：") + QString::number(parsed.fieldCount));
        break;
    case RecordingNameOutcome::BadField:
        Log(QStringLiteral("错误：") + ClientText(parsed.error));
        break;
    case RecordingNameOutcome::Parsed:
        folder = parsed.dayFolder;
        break;
    }

    // A recordings folder that is missing (an unmounted disk, a share not reachable) or
    // cannot be written is passing: 451 asks the seat to send the recording again later.
    if (RecordingsBase(recordsPath).isEmpty()) {
        Log(QStringLiteral("错误：录音文件夹不存在：") + EscapeControls(recordsPath)
            + QStringLiteral("\r\n拒绝接收录音，客户端稍后重试：") + ClientText(uploadName));
        refusal = {451, "The recordings folder is not available; try again later."};
        return nullptr;
    }

    // The file must land in the recordings folder or a day folder directly below it,
    // whatever the name and whatever links the folders hold: anything else is refused
    // for good (550). A day's folder is made by its first upload, one level only.
    const QString& finalPath = parsed.path;
    if (!finalPath.endsWith(uploadName) || uploadName.contains(u'/'))
        return nullptr;
    const QString landing = QFileInfo(finalPath).absolutePath();
    if (!folders_.Admits(landing, recordsPath)) {
        if (parsed.outcome != RecordingNameOutcome::Parsed)
            return nullptr;
        if (const std::error_code ec = MakeDayFolder(folder)) {
            if (RefuseWhenOutOfHandles(ec, refusal))
                return nullptr;
            Log(QStringLiteral("错误：无法创建日期文件夹 %1：%2\r\n拒绝接收录音，客户端稍后重试。")
                    .arg(EscapeControls(folder), QString::fromLocal8Bit(ec.message().c_str())));
            refusal = ec == std::errc::no_space_on_device ? ftp::Refusal{452, "Insufficient storage space."}
                                                         : ftp::Refusal{451, "Cannot create the day folder now; try again later."};
            return nullptr;
        }
        if (!folders_.Admits(landing, recordsPath))
            return nullptr;
    }

    // Only a regular file is ever replaced: a link, a FIFO or a folder under the name is
    // left alone and the upload refused.
    struct stat existing {};
    if (::lstat(ToAnsi(finalPath).constData(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return nullptr;

    // Received under a temporary name beside its final one. A second upload onto a name
    // still arriving (a seat resending while its first try is not over yet) is asked to
    // come again later.
    const QString tempName = TempUploadName(QRandomGenerator::system()->generate64(), uploadName);
    const QString tempPath = finalPath.left(finalPath.size() - uploadName.size()) + tempName;
    {
        std::lock_guard lock(arrivingLock_);
        for (const auto& [path, temp] : arriving_) {
            if (path == finalPath) {
                refusal = {451, "The same recording is still arriving; try again later."};
                Log(QStringLiteral("拒绝上传：") + ClientText(uploadName)
                    + QStringLiteral("\r\n原因：同名录音正在接收中，客户端稍后重试"));
                return nullptr;
            }
        }
        arriving_.emplace_back(finalPath, tempName);
    }
    std::error_code ec;
    auto file = OpenUploadSink(tempPath, ec, [this](const QString& message) { Log(QStringLiteral("错误：") + message); },
                               true);
    if (!file) {
        ForgetArriving(finalPath);
        if (ec == std::errc::no_space_on_device) {
            refusal = {452, "Insufficient storage space."};
        } else if (!RefuseWhenOutOfHandles(ec, refusal)) {
            // Not writable now (permissions, a read-only or vanished mount): passing.
            Log(QStringLiteral("错误：无法在 %1 中写入录音：%2\r\n拒绝接收录音，客户端稍后重试：")
                    .arg(EscapeControls(folder), QString::fromLocal8Bit(ec.message().c_str()))
                + ClientText(uploadName));
            refusal = {451, "Cannot write the recording now; try again later."};
        }
        return nullptr;
    }
    // From here on the sink undoes everything when it is dropped without a transfer.
    auto sink = std::make_unique<RecordingSink>(*this, std::move(file), tempPath, finalPath);

    if (parsed.outcome == RecordingNameOutcome::Parsed && queueCall_) {
        try {
            queued = queueCall_(parsed.call); // only queued: waited for after the lock (AwaitCall)
        } catch (const std::exception& e) {
            Log(QStringLiteral("错误：") + ErrorMessage(e));
            Log(QStringLiteral("拒绝接收录音（通话记录未能保存）：\r\n") + EscapeControls(finalPath));
            refusal = {451, "Local error in processing; the call was not recorded, try again later."};
            return nullptr;
        }
        return sink;
    }
    if (parsed.outcome == RecordingNameOutcome::Parsed) {
        AddCallOutcome added;
        try {
            if (writeCall_)
                added = writeCall_(parsed.call); // on this thread, under the intake lock
            else if (!HandOffAddCall(parsed.call, added)) {
                refusal = {421, "Service is stopping; try again later."};
                return nullptr;
            }
        } catch (const std::exception& e) {
            // The call could not be entered: the seat is told to try again later rather
            // than be told its call was kept.
            Log(QStringLiteral("错误：") + ErrorMessage(e));
            Log(QStringLiteral("拒绝接收录音（通话记录未能保存）：\r\n") + EscapeControls(finalPath));
            refusal = {451, "Local error in processing; the call was not recorded, try again later."};
            return nullptr;
        }
        sink->rowId = added.rowId;
        sink->rowAdded = added.added;
        if (!added.error.isEmpty())
            Log(QStringLiteral("错误：") + added.error);
    }
    Log(QStringLiteral("接收录音：\r\n") + EscapeControls(folder) + EscapeControls(uploadName));
    sink->received = true;
    return sink;
}

std::unique_ptr<ftp::Sink> IntakeService::AwaitCall(std::unique_ptr<ftp::Sink> sink, const QueuedCall& queued,
                                                    ftp::Refusal& refusal)
{
    auto& upload = static_cast<RecordingSink&>(*sink);
    AddCallOutcome added;
    try {
        added = queued();
    } catch (const std::exception& e) {
        // The call could not be entered: the seat is told to try again later rather than
        // be told its call was kept. Dropping the sink removes the temporary file.
        Log(QStringLiteral("错误：") + ErrorMessage(e));
        Log(QStringLiteral("拒绝接收录音（通话记录未能保存）：\r\n") + EscapeControls(upload.finalPath));
        refusal = {451, "Local error in processing; the call was not recorded, try again later."};
        return nullptr;
    }
    upload.rowId = added.rowId;
    upload.rowAdded = added.added;
    if (!added.error.isEmpty())
        Log(QStringLiteral("错误：") + added.error);
    if (stopping_) {
        // Stopped meanwhile: refused like any upload during the stop; dropping the sink
        // takes the row out again.
        refusal = {421, "Service is stopping; try again later."};
        return nullptr;
    }
    Log(QStringLiteral("接收录音：\r\n") + EscapeControls(upload.finalPath));
    upload.received = true;
    return sink;
}

void IntakeService::ForgetArriving(const QString& finalPath)
{
    std::lock_guard lock(arrivingLock_);
    for (auto it = arriving_.begin(); it != arriving_.end(); ++it) {
        if (it->first == finalPath) {
            arriving_.erase(it);
            return;
        }
    }
}

std::error_code IntakeService::EndRecording(RecordingSink& upload, bool completed, std::error_code ec)
{
    const QByteArray temp = ToAnsi(upload.tempPath);
    if (completed && !ec) {
        // Renamed onto its name first, then the file's data and the folder's entries are
        // flushed: on ext4 the data's flush of a new file writes its folder's entries too
        // (in the same journal commit, or, without a journal, by flushing its parent), so
        // the folder's flush after it finds little left to do; it is shared with the
        // uploads finishing meanwhile. Measured with 20 writers of 64 KiB files, this
        // order kept 1.8 times as many files a second as data, rename, folder. Nothing is
        // acknowledged before both are on the disk, and a seat that got no 226 sends the
        // recording again, which replaces the file. The call's row was committed durably
        // before the bytes arrived.
        if (::rename(temp.constData(), ToAnsi(upload.finalPath).constData()) == 0) {
            ForgetArriving(upload.finalPath);
            ec = upload.CloseFile(true);
            if (!ec)
                ec = folderSync_.Sync(QFileInfo(upload.finalPath).path());
            if (ec) // the recording is whole under its name; the seat's resend replaces it
                Log(QStringLiteral("错误：无法把录音 %1 写入磁盘：%2")
                        .arg(EscapeControls(upload.finalPath), QString::fromLocal8Bit(ec.message().c_str())));
            return ec;
        }
        ec = LastError();
        upload.CloseFile(false);
        Log(QStringLiteral("错误：无法把接收的录音改名为 %1：%2")
                .arg(EscapeControls(upload.finalPath), QString::fromLocal8Bit(ec.message().c_str())));
    }
    ::unlink(temp.constData());
    // A row that was there before (the recording's earlier upload) stays with its file.
    if (upload.rowId > 0 && !upload.rowAdded) {
        if (upload.received)
            Log(QStringLiteral("录音未接收完整，已删除其临时文件，原有录音及其通话记录（编号 %1）保留：\r\n%2")
                    .arg(upload.rowId)
                    .arg(EscapeControls(upload.finalPath)));
        ForgetArriving(upload.finalPath);
        return ec;
    }
    if (upload.rowId > 0 && unwriteCall_) {
        try {
            unwriteCall_(upload.rowId);
        } catch (const std::exception& e) {
            Log(QStringLiteral("错误：未能删除通话记录（编号 %1）：%2").arg(upload.rowId).arg(ErrorMessage(e)));
        }
    } else if (upload.rowId > 0) {
        Post(UiItem{UiItem::Kind::RemoveCall, QString(), nullptr, upload.rowId});
    }
    if (upload.received) {
        const QString path = EscapeControls(upload.finalPath);
        Log(upload.rowId > 0 ? QStringLiteral("录音未接收完整，已删除其文件和通话记录（编号 %1）：\r\n%2").arg(upload.rowId).arg(path)
                             : QStringLiteral("录音未接收完整，已删除其文件：\r\n") + path);
    }
    ForgetArriving(upload.finalPath);
    return ec;
}
