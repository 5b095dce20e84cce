#include "intake/IntakeService.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "intake/UploadNaming.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString FormatLogEntry(const QDateTime& when, const QString& text)
{
    return when.toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss    ")) + text + QStringLiteral("\r\n\r\n");
}

// ---- upload sink ------------------------------------------------------------------

namespace {

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

class FileSink final : public ftp::Sink {
public:
    FileSink(int fd, QString path, std::function<void(const QString&)> onFailure)
        : fd_(fd), path_(std::move(path)), onFailure_(std::move(onFailure)) {}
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

    std::error_code finish(bool /*completed*/) override
    {
        // The file is kept either way: what arrived of an aborted upload stays, as a
        // call for it is already entered.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR)
            return Fail(LastError());
        return {};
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
    bool failed_ = false;
};

} // namespace

std::unique_ptr<ftp::Sink> OpenUploadSink(const QString& path, std::error_code& ec,
                                          std::function<void(const QString&)> onWriteFailure)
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
    return std::make_unique<FileSink>(fd, path, std::move(onWriteFailure));
}

// ---- containment ------------------------------------------------------------------

namespace {

// Canonical form of an existing directory, empty when it does not exist.
QString CanonicalDir(const QString& path)
{
    const QFileInfo info(path.isEmpty() ? QStringLiteral(".") : path);
    return info.isDir() ? info.canonicalFilePath() : QString();
}

// The folder that holds recordings: where recordsPath + name lands. The setting is used
// as a prefix (the date is appended to it directly), so without a trailing separator
// this is its parent folder.
QString RecordingsBase(const QString& recordsPath)
{
    return CanonicalDir(QFileInfo(recordsPath + QStringLiteral("x")).absolutePath());
}

// True when folder (where a file is about to be created) is the recordings folder or a
// folder directly below it, after every symbolic link is resolved.
bool InsideRecordings(const QString& folder, const QString& recordsPath)
{
    const QString base = RecordingsBase(recordsPath);
    const QString dir = CanonicalDir(folder);
    if (base.isEmpty() || dir.isEmpty())
        return false;
    return dir == base || QFileInfo(dir).absolutePath() == base;
}

} // namespace

// ---- the service ------------------------------------------------------------------

struct IntakeService::AddCallRequest {
    enum class State { Waiting, Done, Abandoned };
    TCall call;
    State state = State::Waiting;
    QString error;
};

IntakeService::IntakeService(QObject* parent) : IntakeService(Options{}, parent) {}

IntakeService::IntakeService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options))
{
}

IntakeService::~IntakeService()
{
    Stop();
}

void IntakeService::Start(uint16_t port)
{
    std::lock_guard guard(serverLock_);
    if (server_) {
        {
            std::lock_guard lock(handOffLock_);
            stopping_ = true;
        }
        handOffDone_.notify_all();
        server_->stop();
        server_.reset();
    }
    {
        std::lock_guard lock(handOffLock_);
        stopping_ = false;
    }
    // A file-size limit must fail the write (and the upload) with EFBIG, not end the
    // whole server with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    auto server = std::make_unique<ftp::Server>(*this, options_.ftp);
    try {
        server->start(port);
    } catch (const std::system_error& e) {
        throw KorvelError(QString::fromLocal8Bit(e.what()));
    }
    server_ = std::move(server);
}

void IntakeService::Stop()
{
    {
        std::lock_guard lock(handOffLock_);
        stopping_ = true;
    }
    handOffDone_.notify_all();
    std::lock_guard guard(serverLock_);
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

uint16_t IntakeService::Port() const
{
    std::lock_guard guard(serverLock_);
    return server_ ? server_->port() : 0;
}

bool IntakeService::Running() const
{
    std::lock_guard guard(serverLock_);
    return server_ && server_->running();
}

void IntakeService::SetAddCall(std::function<void(const TCall&)> addCall)
{
    addCall_ = std::move(addCall);
}

void IntakeService::SetSmsReceiver(QObject* receiver)
{
    smsReceiver_ = receiver;
}

bool IntakeService::TakePendingSms(QString& record)
{
    std::lock_guard lock(smsLock_);
    if (smsQueue_.isEmpty())
        return false;
    record = smsQueue_.dequeue();
    return true;
}

void IntakeService::Log(const QString& text)
{
    // Timestamped when produced; delivered on this object's thread in posting order
    // (the thread's event queue is first in, first out).
    Post(UiItem{UiItem::Kind::LogEntry, FormatLogEntry(QDateTime::currentDateTime(), text), nullptr});
}

void IntakeService::afterBind(uint16_t port)
{
    Log(QStringLiteral("FTP服务已启动。   端口：") + QString::number(port));
}

bool IntakeService::login(const ftp::SessionInfo& /*session*/, const std::string& user, const std::string& password)
{
    // One snapshot of the settings for the whole check.
    const std::shared_ptr<const TGeneralSettings> settings = GeneralSettings().get();
    const QByteArray configured = settings->UserName.toUtf8();
    const bool userMatches = QByteArrayView(user.data(), qsizetype(user.size())) == QByteArrayView(configured);
    // The password is checked whatever the user name, so the time taken does not tell
    // whether the name was right.
    const bool passwordMatches = CheckPassword(settings->password, QString::fromUtf8(password.data(), qsizetype(password.size())));
    if (userMatches && passwordMatches) {
        Log(QStringLiteral("用户登录成功。"));
        return true;
    }
    Log(QStringLiteral("用户登录失败。 ") + settings->UserName + QStringLiteral("<>")
        + QString::fromUtf8(user.data(), qsizetype(user.size())));
    return false;
}

std::unique_ptr<ftp::Sink> IntakeService::store(const ftp::SessionInfo& /*session*/, const std::string& path, bool /*append*/,
                                                ftp::Refusal& refusal)
{
    // An append is handled exactly like a store: the file is replaced.
    const QString name = UploadNameOf(QString::fromUtf8(path.data(), qsizetype(path.size())));
    if (!IsUsableUploadName(name) || name.contains(QChar(0)))
        return nullptr;
    // The recordings folder's disk nearly full: refused before anything is entered or
    // written; the seat keeps the recording and sends it again later.
    if (!IsSmsUpload(name) && !diskWatch_.Admit(GeneralSettings().get()->RecordsPath)) {
        refusal = {452, "Insufficient storage space; try again later."};
        return nullptr;
    }

    std::lock_guard intake(intakeLock_);
    if (stopping_)
        return nullptr;
    try {
        return IsSmsUpload(name) ? StoreSms(name) : StoreRecording(name, refusal);
    } catch (...) {
        // Whatever already happened (log entries, an entered call) stays; the upload is
        // refused.
        return nullptr;
    }
}

std::unique_ptr<ftp::Sink> IntakeService::StoreSms(const QString& uploadName)
{
    const QString record = DecodeSmsName(uploadName);
    Log(QStringLiteral("接收短信记录：\r\n") + record);
    std::error_code ec;
    auto sink = OpenUploadSink(options_.smsScratchPath, ec,
                               [this](const QString& message) { Log(QStringLiteral("错误：") + message); });
    if (!sink)
        return nullptr; // another SMS upload is still arriving, or the folder is not writable
    {
        std::lock_guard lock(smsLock_);
        smsQueue_.enqueue(record);
    }
    NotifySms();
    return sink;
}

void IntakeService::NotifySms()
{
    Post(UiItem{UiItem::Kind::SmsNotice, QString(), nullptr});
}

void IntakeService::SetStoreAvailable(std::function<bool()> available)
{
    storeAvailable_ = std::move(available);
}

std::unique_ptr<ftp::Sink> IntakeService::StoreRecording(const QString& uploadName, ftp::Refusal& refusal)
{
    // While the call record store cannot be reached the call could not be entered: 451
    // asks the seat to send the recording again later.
    const auto storeGone = [&] {
        if (!storeAvailable_ || storeAvailable_())
            return false;
        refusal = ftp::Refusal{451, "The call record store is unavailable; try again later."};
        return true;
    };
    if (storeGone())
        return nullptr;
    const std::shared_ptr<const TGeneralSettings> settings = GeneralSettings().get();
    const QString recordsPath = settings->RecordsPath;
    const RecordingNameResult parsed = ParseRecordingName(uploadName, recordsPath);

    QString folder = recordsPath;
    switch (parsed.outcome) {
    case RecordingNameOutcome::TooFewFields:
        Log(QStringLiteral("错误：记录的栏目数不正确：") + QString::number(parsed.fieldCount));
        break;
    case RecordingNameOutcome::BadField:
        Log(QStringLiteral("错误：") + parsed.error);
        break;
    case RecordingNameOutcome::Parsed: {
        folder = parsed.dayFolder;
        // One level only; the recordings folder itself must exist. A failure shows when
        // the file is opened below.
        if (!QFileInfo(folder).isDir())
            QDir().mkdir(folder);
        QString error;
        if (!HandOffAddCall(parsed.call, error))
            return nullptr; // the service is stopping
        if (storeGone())
            return nullptr; // the store went away during the insert: refused, not lost
        if (!error.isEmpty())
            Log(QStringLiteral("错误：") + error);
        break;
    }
    }
    Log(QStringLiteral("接收录音：\r\n") + folder + uploadName);

    // The file must land in the recordings folder or a day folder directly below it,
    // whatever the name and whatever links the folders hold.
    if (!parsed.path.endsWith(uploadName) || uploadName.contains(u'/')
        || !InsideRecordings(QFileInfo(parsed.path).absolutePath(), recordsPath))
        return nullptr;
    std::error_code ec;
    return OpenUploadSink(parsed.path, ec,
                          [this](const QString& message) { Log(QStringLiteral("错误：") + message); });
}

bool IntakeService::HandOffAddCall(const TCall& call, QString& errorText)
{
    auto request = std::make_shared<AddCallRequest>();
    request->call = call;
    {
        std::lock_guard lock(handOffLock_);
        if (stopping_)
            return false;
    }
    Post(UiItem{UiItem::Kind::AddCall, QString(), request});

    std::unique_lock lock(handOffLock_);
    handOffDone_.wait(lock, [&] { return request->state != AddCallRequest::State::Waiting || stopping_; });
    if (request->state == AddCallRequest::State::Done) {
        errorText = request->error;
        return true;
    }
    request->state = AddCallRequest::State::Abandoned;
    return false;
}

// ---- work for this object's thread --------------------------------------------------

void IntakeService::Post(UiItem item)
{
    bool wake = false;
    {
        std::lock_guard lock(uiLock_);
        uiQueue_.push_back(std::move(item));
        wake = !drainPosted_;
        drainPosted_ = true;
    }
    // One wake-up serves everything queued until the queue is next found empty.
    if (wake)
        QMetaObject::invokeMethod(this, &IntakeService::DrainUiQueue, Qt::QueuedConnection);
}

void IntakeService::DrainUiQueue()
{
    {
        std::lock_guard lock(uiLock_);
        drainPosted_ = false;
    }
    for (;;) {
        UiItem item;
        bool wake = false;
        {
            std::lock_guard lock(uiLock_);
            if (uiQueue_.empty())
                return;
            item = std::move(uiQueue_.front());
            uiQueue_.pop_front();
            // Should this item run an event loop of its own (a message box), the items
            // behind it are served from there, in order, as queued events would be.
            if (!uiQueue_.empty() && !drainPosted_)
                wake = drainPosted_ = true;
        }
        if (wake)
            QMetaObject::invokeMethod(this, &IntakeService::DrainUiQueue, Qt::QueuedConnection);
        switch (item.kind) {
        case UiItem::Kind::LogEntry:
            emit logEntry(item.entry);
            break;
        case UiItem::Kind::SmsNotice:
            if (smsReceiver_)
                QMetaObject::invokeMethod(smsReceiver_.data(), "WMSMSAdd", Qt::DirectConnection);
            break;
        case UiItem::Kind::AddCall:
            RunAddCall(*item.request);
            break;
        }
    }
}

void IntakeService::RunAddCall(AddCallRequest& request)
{
    {
        std::lock_guard lock(handOffLock_);
        if (request.state != AddCallRequest::State::Waiting)
            return; // abandoned: the connection has stopped waiting
    }
    QString error;
    try {
        if (addCall_)
            addCall_(request.call);
    } catch (const std::exception& e) {
        error = ErrorMessage(e);
    } catch (...) {
        error = QStringLiteral("Unknown error");
    }
    {
        std::lock_guard lock(handOffLock_);
        if (request.state == AddCallRequest::State::Waiting) {
            request.state = AddCallRequest::State::Done;
            request.error = error;
        }
    }
    handOffDone_.notify_all();
}
