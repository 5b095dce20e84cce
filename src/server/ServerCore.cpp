#include "server/ServerCore.h"

#include "common/DataFolder.h"
#include "common/Error.h"
#include "common/Text.h"
#include "intake/DailyLog.h"
#include "intake/IntakeService.h"
#include "sms/SmsLog.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkInterface>

#include <mutex>
#include <vector>

namespace {

const QString kConfigFile = QStringLiteral("config.ini");
const QString kSmsFile = QStringLiteral("sms.txt");

} // namespace

ServerCore::ServerCore(const QString& programFolder, QObject* parent) : QObject(parent)
{
    // Every relative file name of the program resolves in its data folder.
    QDir::setCurrent(programFolder.isEmpty() ? DataFolder() : programFolder);
    store_ = std::make_unique<RecordStore>();
    dayLog_ = std::make_unique<DailyLog>();
    intake_ = new IntakeService(this);
    // Entries handed over by connection threads arrive here, in the order they were
    // handed over; so do the notices of queued SMS records.
    connect(intake_, &IntakeService::logEntry, this, &ServerCore::AppendLogEntry);
    connect(intake_, &IntakeService::smsQueued, this, &ServerCore::TakeQueuedSms);
}

ServerCore::~ServerCore()
{
    Stop();
    if (storeCheck_.joinable())
        storeCheck_.join();
    // Nothing is written through the writer once the intake has stopped.
    writer_.reset();
    // The address history file of the local-address lookup, which stays empty.
    QFile history(QStringLiteral("iphist.dat"));
    if (history.open(QIODevice::WriteOnly | QIODevice::Truncate))
        history.close();
}

// ---- the start-up sequence -------------------------------------------------------

void ServerCore::Start()
{
    LoadSettings();
    CheckRecordsFolder();
    OpenStore();
    StartIntake();
    StartSmsLog();
    StartWebPage();
}

void ServerCore::LoadSettings()
{
    configLines_.clear();
    configRead_ = false;
    configLines_ = ReadConfigLines(kConfigFile);
    configRead_ = true;
    const QStringList& lines = configLines_;
    storeUrl_ = ConfigValue(lines, QStringLiteral("StoreUrl"));
    // User name and password are taken over even when the port is not a number.
    TGeneralSettings s = *GeneralSettings().get();
    s.UserName = ConfigValue(lines, QStringLiteral("UserName"));
    s.password = ConfigValue(lines, QStringLiteral("password"));
    GeneralSettings().set(s);
    CheckPasswordValue(s.password);
    s.ServerPort = ConfigPort(ConfigValue(lines, QStringLiteral("ServerPort")));
    s.RecordsPath = ConfigRecordsPath(ConfigValue(lines, QStringLiteral("RecordsPath")));
    s.ExportRemark = ConfigBool(ConfigValue(lines, QStringLiteral("ExportRemark")));
    s.MinFreeSpace = ConfigValue(lines, QStringLiteral("MinFreeSpace"));
    s.TlsCertificate = ConfigValue(lines, QStringLiteral("TlsCertificate"));
    s.TlsKey = ConfigValue(lines, QStringLiteral("TlsKey"));
    s.RequireTls = ConfigBool(ConfigValue(lines, QStringLiteral("RequireTls")));
    GeneralSettings().set(s);
}

void ServerCore::CheckRecordsFolder()
{
    if (!QFileInfo(Settings()->RecordsPath).isDir())
        emit notice(QStringLiteral("录音文件夹不存在。"));
}

void ServerCore::OpenStore()
{
    store_->SetStoreUrl(storeUrl_);
    // The core keeps no list of its own: a list observing the store loads its main
    // result when told the store is open.
    store_->AfterConnect = [this] { store_->SetStoreOpen(true); };
    store_->AvailabilityChanged = [this](bool available, const QString& message) {
        AddLog(available ? QStringLiteral("通话记录库已重新连接。")
                         : QStringLiteral("错误：通话记录库无法连接，暂停接收录音：") + message);
        emit storeAvailabilityChanged(available, message);
    };
    store_->ChangedElsewhere = [this] { emit callsChangedElsewhere(); };
    store_->OpenStore();
    emit storeOpened();
}

void ServerCore::StartIntake()
{
    ConnectIntakeToStore();
    WatchDiskSpace();
    intake_->SetStoreAvailable([flag = store_->AvailableFlag()] { return flag->load(); });
    StartListening(Settings()->ServerPort);
    AddLog(StoreText());
    StartStoreCheck(); // after the port is open: a large store takes a while
}

void ServerCore::StartSmsLog()
{
    EnsureSmsLog(kSmsFile);
    smsResultTexts_ = BuildSmsResultTexts();
    smsRecords_.clear();
    for (const SmsLogLine& line : ReadSmsLog(kSmsFile))
        smsRecords_.append(line.fields);
    emit started();
}

void ServerCore::StartListening(int port)
{
    if (port < 0 || port > 65535)
        throw KorvelError(QStringLiteral("FTP port %1: not a port number (1-65535)").arg(port));
    intake_->Start(static_cast<uint16_t>(port));
    emit listening(intake_->Port());
}

void ServerCore::Stop()
{
    // Notices the intake posted before it stopped (SMS records, log entries) are still
    // handled, so a record received just before the end is in sms.txt.
    intake_->Stop();
    QCoreApplication::sendPostedEvents();
    StopWebPage();
}

// ---- what it owns ----------------------------------------------------------------

std::shared_ptr<const TGeneralSettings> ServerCore::Settings() const
{
    return GeneralSettings().get();
}

uint16_t ServerCore::Port() const
{
    return intake_->Port();
}

QString ServerCore::StoreText() const
{
    return QStringLiteral("通话记录库：") + store_->Description();
}

QString ServerCore::SmsResultText(int32_t code) const
{
    return ::SmsResultText(code, smsResultTexts_ ? *smsResultTexts_ : QStringList());
}

QString ServerCore::LocalIpAddress()
{
    QString fallback;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& nic : interfaces) {
        const auto flags = nic.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            const QHostAddress a = entry.ip();
            if (a.protocol() == QAbstractSocket::IPv4Protocol)
                return a.toString();
            if (fallback.isEmpty() && a.protocol() == QAbstractSocket::IPv6Protocol && !a.isLinkLocal())
                fallback = a.toString();
        }
    }
    return fallback.isEmpty() ? QStringLiteral("127.0.0.1") : fallback;
}

// ---- the log -----------------------------------------------------------------------

void ServerCore::AddLog(const QString& text)
{
    AppendLogEntry(FormatLogEntry(QDateTime::currentDateTime(), text));
}

void ServerCore::AppendLogEntry(const QString& entry)
{
    // The entry's own time stamp names its day file.
    const QDate day = QDate::fromString(entry.left(10), QStringLiteral("yyyy-MM-dd"));
    QString error;
    const bool written = dayLog_->Append(day, entry, &error);
    emit logEntry(entry);
    if (written) {
        dayLogFailed_ = false;
    } else if (!dayLogFailed_) {
        // Said once until writing works again.
        dayLogFailed_ = true;
        AddLog(QStringLiteral("错误：无法写入日志文件 ") + error);
    }
}

// ---- the intake and the store ---------------------------------------------------------

void ServerCore::ConnectIntakeToStore()
{
    // Uploads reach the store through a writer connection of their own, on the
    // connection's thread, so no upload waits for the event loop; observers are told
    // afterwards. Any thread: one wake-up of this thread serves every change made until
    // it runs, so a burst of uploads does not post an event per upload.
    writer_ = std::make_shared<CallWriter>(store_->CurrentOptions());
    struct Changes {
        std::mutex lock;
        std::vector<int64_t> rows; // added row ids; 0: a change other than an addition
        bool posted = false;
    };
    const auto changes = std::make_shared<Changes>();
    // Connection threads call these only while the intake runs, and it stops before this
    // object goes; a call queued to this object is dropped when it is gone.
    ServerCore* const core = this;
    const auto changed = [core, changes](int64_t addedRowId) {
        {
            std::lock_guard lock(changes->lock);
            changes->rows.push_back(addedRowId);
            if (changes->posted)
                return;
            changes->posted = true;
        }
        QMetaObject::invokeMethod(
            core,
            [core, changes] {
                std::vector<int64_t> rows;
                {
                    std::lock_guard lock(changes->lock);
                    rows.swap(changes->rows);
                    changes->posted = false;
                }
                for (const int64_t row : rows)
                    emit core->callsChanged(row);
            },
            Qt::QueuedConnection);
    };
    // The list's loads stay incremental while only the writer has committed: it tells
    // the list each row it adds, and sees every other connection's commits.
    const std::weak_ptr<CallWriter> weak = writer_;
    store_->SetChangeWitness([weak] {
        const auto w = weak.lock();
        return w ? w->CommitsSeenElsewhere() : int64_t(-1);
    });
    const auto failing = storeWriteFailing_;
    // Waits for a call's row (wait is the writer's) and tells of the outcome.
    const auto settle = [core, changed, failing](const std::function<int64_t(bool*)>& wait) {
        AddCallOutcome outcome;
        try {
            outcome.rowId = wait(&outcome.added);
        } catch (const KorvelError& e) {
            failing->store(true);
            const QString message = e.message();
            QMetaObject::invokeMethod(
                core, [core, message] { core->Raise(Condition::StoreWrite, message); }, Qt::QueuedConnection);
            throw;
        }
        if (failing->exchange(false))
            QMetaObject::invokeMethod(core, [core] { core->Clear(Condition::StoreWrite); }, Qt::QueuedConnection);
        // A resend of a recording that has its row keeps that row: nothing was added.
        if (outcome.added)
            changed(outcome.rowId);
        return outcome;
    };
    // The upload queues its call under the intake lock and waits for the row after it:
    // the calls of concurrent uploads travel to the store together, in one write.
    CallEntry entry;
    entry.enter = [writer = writer_, settle](const TCall& call) -> CallEntry::Wait {
        return [wait = writer->Enqueue(call), settle] { return settle(wait); };
    };
    entry.remove = [writer = writer_, changed](int64_t rowId) {
        writer->Remove(rowId);
        changed(0);
    };
    entry.removeOfPath = [writer = writer_, changed](const QString& path) {
        const int64_t removed = writer->RemoveOfPath(path);
        if (removed > 0)
            changed(0);
        return removed;
    };
    intake_->SetCallEntry(std::move(entry));
}

// Recording uploads are refused while the recordings folder's disk is nearly full; the
// log and the observers hear of it once each way.
void ServerCore::WatchDiskSpace()
{
    const QString setting = Settings()->MinFreeSpace;
    const std::optional<MinFreeSpace> minimum = MinFreeSpace::Parse(setting);
    if (!setting.trimmed().isEmpty() && !minimum)
        AddLog(QStringLiteral("config.ini 中 MinFreeSpace 的值无法识别：") + setting
               + QStringLiteral("，使用默认值（2 GiB 与磁盘的 5% 中较小者）。"));
    IntakeService* intake = intake_;
    intake->Disk().SetMinimum(minimum);
    // The intake stops before this object goes, so no upload calls this afterwards.
    ServerCore* const core = this;
    intake->Disk().SetOnChange([intake, core](bool low, const QString& text) {
        intake->Log(text); // any thread
        QMetaObject::invokeMethod(
            core,
            [core, low, text] {
                core->diskLow_ = low;
                emit core->diskSpaceChanged(low, text);
            },
            Qt::QueuedConnection);
    });
}

void ServerCore::StartStoreCheck()
{
    if (storeCheck_.joinable() || !store_->StoreOpen())
        return;
    storeCheck_ = std::thread([this, check = store_->StructureCheck()] {
        const QString found = check();
        if (found.isEmpty())
            return;
        QMetaObject::invokeMethod(
            this,
            [this, found] {
                const QString message = QStringLiteral("数据库文件已损坏（结构检查：%1）。为免丢失数据，不再写入通话记录，"
                                                       "上传的录音将被拒绝，直到修复数据库。")
                                            .arg(EscapeControls(found));
                store_->RefuseWrites(message);
                if (writer_)
                    writer_->RefuseWrites(message);
                Raise(Condition::StoreDamaged, message);
            },
            Qt::QueuedConnection);
    });
}

// ---- SMS records -------------------------------------------------------------------

void ServerCore::TakeQueuedSms()
{
    QString record;
    if (!intake_->TakePendingSms(record))
        return;
    const QStringList fields = SmsFields(record);
    if (fields.size() != kSmsFieldCount)
        return;
    // A code that is no number: the record is neither shown nor kept, and the operator
    // is told.
    QStringList shown = fields;
    try {
        shown[0] = SmsResultText(StrToInt(fields[0]));
    } catch (const std::exception& e) {
        emit smsAdded({});
        Raise(Condition::SmsRecord, QStringLiteral("错误：短信发送结果不正确。\r\n") + ClientText(ErrorMessage(e)));
        return;
    }
    // The intake has appended the record to sms.txt before acknowledging it.
    smsRecords_.append(fields);
    emit smsAdded(shown);
    Clear(Condition::SmsRecord);
}

// ---- conditions ----------------------------------------------------------------------

void ServerCore::Raise(Condition what, const QString& message)
{
    int& repeats = repeats_[int(what)];
    ++repeats;
    // The log says it once per episode; each refused upload has its own entry already.
    if (repeats == 1) {
        switch (what) {
        case Condition::StoreWrite:
            AddLog(QStringLiteral("错误：通话记录无法写入，录音上传被拒绝（451），直到写入恢复：") + message);
            break;
        case Condition::StoreDamaged:
            AddLog(QStringLiteral("错误：") + message);
            break;
        case Condition::SmsRecord:
            AddLog(message);
            break;
        }
    }
    emit conditionRaised(what, message, repeats);
}

void ServerCore::Clear(Condition what)
{
    int& repeats = repeats_[int(what)];
    if (repeats == 0 || what == Condition::StoreDamaged)
        return;
    repeats = 0;
    AddLog(what == Condition::StoreWrite ? QStringLiteral("通话记录又能写入了，录音上传恢复正常。")
                                         : QStringLiteral("短信记录又能正常保存了。"));
    emit conditionCleared(what);
}
