#include "intake/UploadFiling.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "intake/IntakeHandOff.h"
#include "intake/UploadFile.h"
#include "intake/UploadNaming.h"
#include "sms/SmsLog.h"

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

UploadFiling::UploadFiling(Options options, const std::atomic<bool>& stopping, IntakeHandOff& handOff)
    : options_(std::move(options)), stopping_(stopping), handOff_(handOff)
{
}

void UploadFiling::Log(const QString& text)
{
    handOff_.Log(text);
}

// ---- one upload ---------------------------------------------------------------------

// A recording being received under its temporary name. The end of the transfer decides
// what stays (EndRecording); a sink dropped without an end is undone the same way.
class UploadFiling::RecordingSink final : public ftp::Sink {
public:
    RecordingSink(UploadFiling& owner, std::unique_ptr<ftp::Sink> file, QString temp, QString target)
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
    UploadFiling& owner_;
    std::unique_ptr<ftp::Sink> file_;
    bool ended_ = false;
};

bool UploadFiling::RefuseWhenOutOfHandles(const std::error_code& ec, ftp::Refusal& refusal)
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

std::unique_ptr<ftp::Sink> UploadFiling::Recording(const QString& uploadName, ftp::Refusal& refusal,
                                                   CallEntry::Wait& wait)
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
    if (!arriving_.Add(finalPath, tempName)) {
        refusal = {451, "The same recording is still arriving; try again later."};
        Log(QStringLiteral("拒绝上传：") + ClientText(uploadName)
            + QStringLiteral("\r\n原因：同名录音正在接收中，客户端稍后重试"));
        return nullptr;
    }
    std::error_code ec;
    auto file = OpenUploadSink(tempPath, ec, [this](const QString& message) { Log(QStringLiteral("错误：") + message); },
                               true);
    if (!file) {
        arriving_.Forget(finalPath);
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

    if (parsed.outcome == RecordingNameOutcome::Parsed && calls_.enter) {
        try {
            wait = calls_.enter(parsed.call); // only queued: waited for after the lock (AwaitCall)
        } catch (const std::exception& e) {
            // The call could not be entered: the seat is told to try again later rather
            // than be told its call was kept.
            Log(QStringLiteral("错误：") + ErrorMessage(e));
            Log(QStringLiteral("拒绝接收录音（通话记录未能保存）：\r\n") + EscapeControls(finalPath));
            refusal = {451, "Local error in processing; the call was not recorded, try again later."};
            return nullptr;
        }
        return sink;
    }
    // A name that carries no call (or no store to enter it in): the file alone is kept.
    Log(QStringLiteral("接收录音：\r\n") + EscapeControls(folder) + EscapeControls(uploadName));
    sink->received = true;
    return sink;
}

std::unique_ptr<ftp::Sink> UploadFiling::AwaitCall(std::unique_ptr<ftp::Sink> sink, const CallEntry::Wait& wait,
                                                   ftp::Refusal& refusal)
{
    auto& upload = static_cast<RecordingSink&>(*sink);
    AddCallOutcome added;
    try {
        added = wait();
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

std::error_code UploadFiling::EndRecording(RecordingSink& upload, bool completed, std::error_code ec)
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
            arriving_.Forget(upload.finalPath);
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
        arriving_.Forget(upload.finalPath);
        return ec;
    }
    if (upload.rowId > 0 && calls_.remove) {
        try {
            calls_.remove(upload.rowId);
        } catch (const std::exception& e) {
            Log(QStringLiteral("错误：未能删除通话记录（编号 %1）：%2").arg(upload.rowId).arg(ErrorMessage(e)));
        }
    }
    if (upload.received) {
        const QString path = EscapeControls(upload.finalPath);
        Log(upload.rowId > 0 ? QStringLiteral("录音未接收完整，已删除其文件和通话记录（编号 %1）：\r\n%2").arg(upload.rowId).arg(path)
                             : QStringLiteral("录音未接收完整，已删除其文件：\r\n") + path);
    }
    arriving_.Forget(upload.finalPath);
    return ec;
}

// ---- one SMS upload -----------------------------------------------------------------

// Its bytes go to a scratch file of its own, and only once they all arrived is its
// record appended to sms.txt (on disk before the 226), logged as received and queued for
// the SMS list.
class UploadFiling::SmsSink final : public ftp::Sink {
public:
    SmsSink(UploadFiling& owner, std::unique_ptr<ftp::Sink> file, QString scratch, QString text)
        : scratchPath(std::move(scratch)), record(std::move(text)), owner_(owner), file_(std::move(file))
    {
    }
    ~SmsSink() override
    {
        if (ended_)
            return;
        try {
            file_->finish(false);
            owner_.EndSms(*this, false, {});
        } catch (...) {
        }
    }
    SmsSink(const SmsSink&) = delete;
    SmsSink& operator=(const SmsSink&) = delete;

    std::error_code write(const char* data, size_t size) override { return file_->write(data, size); }
    std::error_code finish(bool completed) override
    {
        ended_ = true;
        const std::error_code ec = file_->finish(completed);
        return owner_.EndSms(*this, completed, ec);
    }

    const QString scratchPath;
    const QString record;

private:
    UploadFiling& owner_;
    std::unique_ptr<ftp::Sink> file_;
    bool ended_ = false;
};

std::unique_ptr<ftp::Sink> UploadFiling::Sms(const QString& uploadName, ftp::Refusal& refusal)
{
    const QString record = DecodeSmsName(uploadName);
    // Each SMS upload has a scratch file of its own beside TMPSMS.dat, so uploads at the
    // same moment never collide; the last one completed is renamed onto TMPSMS.dat.
    const QString folder = QFileInfo(options_.smsScratchPath).path();
    const QString scratch = folder + u'/' + TempUploadName(QRandomGenerator::system()->generate64());
    std::error_code ec;
    auto file = OpenUploadSink(scratch, ec, [this](const QString& message) { Log(QStringLiteral("错误：") + message); });
    if (!file) {
        if (!RefuseWhenOutOfHandles(ec, refusal)) {
            Log(QStringLiteral("错误：无法写入短信记录的临时文件 %1：%2\r\n拒绝接收短信记录，客户端稍后重试：\r\n")
                    .arg(EscapeControls(scratch), QString::fromLocal8Bit(ec.message().c_str()))
                + ClientText(record));
            refusal = ec == std::errc::no_space_on_device ? ftp::Refusal{452, "Insufficient storage space."}
                                                         : ftp::Refusal{451, "Local error in processing; try again later."};
        }
        return nullptr;
    }
    return std::make_unique<SmsSink>(*this, std::move(file), scratch, record);
}

std::error_code UploadFiling::EndSms(SmsSink& upload, bool completed, std::error_code ec)
{
    const QByteArray scratch = ToAnsi(upload.scratchPath);
    if (!completed || ec) {
        ::unlink(scratch.constData());
        Log(QStringLiteral("短信记录未接收完整，未加入短信列表：\r\n") + ClientText(upload.record));
        return ec;
    }
    // Appended, logged and queued in one order: the list shows the records as sms.txt
    // holds them.
    std::lock_guard order(smsOrderLock_);
    // A record the log does not take (not seven fields, a code that is no number) is
    // still handed to the SMS list, which shows or drops it.
    if (IsLoggableSmsRecord(upload.record))
        ec = AppendSmsRecordDurably(options_.smsLogPath, upload.record);
    if (ec) {
        ::unlink(scratch.constData());
        Log(QStringLiteral("错误：短信记录未能写入 %1（%2），上传被拒绝，客户端稍后重试：\r\n")
                .arg(options_.smsLogPath, QString::fromLocal8Bit(ec.message().c_str()))
            + ClientText(upload.record));
        // Passing whatever the cause (a full disk says so): the seat sends it again.
        return ec == std::errc::no_space_on_device ? ec : std::make_error_code(std::errc::io_error);
    }
    if (::rename(scratch.constData(), ToAnsi(options_.smsScratchPath).constData()) != 0)
        ::unlink(scratch.constData());
    Log(QStringLiteral("接收短信记录：\r\n") + ClientText(upload.record));
    handOff_.QueueSms(upload.record);
    return {};
}
