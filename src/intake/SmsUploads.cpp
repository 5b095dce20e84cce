// The handling of one SMS upload: its bytes go to a scratch file of its own, and only
// once they all arrived is its record appended to sms.txt (on disk before the 226),
// logged as received and queued for the SMS list.

#include "intake/IntakeService.h"

#include "common/Text.h"
#include "intake/UploadNaming.h"
#include "sms/SmsLog.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cstdio>
#include <unistd.h>

class IntakeService::SmsSink final : public ftp::Sink {
public:
    SmsSink(IntakeService& owner, std::unique_ptr<ftp::Sink> file, QString scratch, QString text)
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
    IntakeService& owner_;
    std::unique_ptr<ftp::Sink> file_;
    bool ended_ = false;
};

std::unique_ptr<ftp::Sink> IntakeService::StoreSms(const QString& uploadName, ftp::Refusal& refusal)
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

std::error_code IntakeService::EndSms(SmsSink& upload, bool completed, std::error_code ec)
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
    QueueSms(upload.record);
    return {};
}

void IntakeService::QueueSms(const QString& record)
{
    {
        std::lock_guard lock(smsLock_);
        smsQueue_.enqueue(record);
    }
    NotifySms();
}

void IntakeService::NotifySms()
{
    Post(UiItem{UiItem::Kind::SmsNotice, QString(), nullptr, 0});
}
