/*
 * Starts and stops the FTP server, checks logins, and carries work from connection threads to the
 * thread this object lives on. That work goes through Post into one queue, which DrainUiQueue
 * empties in order. A call to be entered travels as a shared request: HandOffAddCall waits on it
 * until RunAddCall has filled it in or the service stops. Stopping therefore raises stopping_ and
 * wakes the waiters before the server is stopped, because a connection thread still waiting would
 * hold up the join.
 */
#include "intake/IntakeService.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "intake/UploadNaming.h"

#include "ftp/Certificate.h"
#include "ftp/ConnectionLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <csignal>

QString FormatLogEntry(const QDateTime& when, const QString& text)
{
    return when.toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss    ")) + text + QStringLiteral("\r\n\r\n");
}

// ---- the service ------------------------------------------------------------------

struct IntakeService::AddCallRequest {
    // Waiting changes once, under handOffLock_: to Done by RunAddCall or to Abandoned by
    // HandOffAddCall. Whichever comes first decides whether the row is kept.
    enum class State { Waiting, Done, Abandoned };
    TCall call;
    State state = State::Waiting;
    AddCallOutcome outcome;
    bool failed = false; // AddCall threw: no row
    QString error;       // what it threw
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
    // The earlier server is stopped with stopping_ raised, as in Stop: this may be the very thread
    // that runs AddCall, and a connection waiting for it could then never finish. The flag is
    // lowered again before the new server takes connections.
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
    // A fresh copy for each start, so TLS settings from an earlier start do not linger in
    // options_.
    ftp::Options ftpOptions = options_.ftp;
    {
        // Relative certificate and key paths are taken against the working directory, the
        // program folder.
        const auto settings = GeneralSettings().get();
        // An empty setting stays empty instead of being made absolute, since the check below
        // recognises a missing certificate by its empty path.
        auto file = [](const QString& path) {
            return path.isEmpty() ? std::string() : QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
        };
        // Either setting alone leads in here: a key without a certificate is refused, while a
        // certificate without a key goes on with an empty key path.
        if (!settings->TlsCertificate.isEmpty() || !settings->TlsKey.isEmpty()) {
            ftpOptions.tlsCertificateFile = file(settings->TlsCertificate);
            ftpOptions.tlsKeyFile = file(settings->TlsKey);
            if (ftpOptions.tlsCertificateFile.empty())
                throw KorvelError(QStringLiteral("FTP加密（TLS）设置错误：有TlsKey，但没有TlsCertificate。"));
        }
        // The settings can only add the TLS requirement; one made in options_ stays in force.
        ftpOptions.requireTls = ftpOptions.requireTls || settings->RequireTls;
    }
    // Every connection holds descriptors; take all the system allows this user.
    const int64_t openFiles = ftp::RaiseOpenFilesLimit();
    auto server = std::make_unique<ftp::Server>(*this, ftpOptions);
    // The new server is held in a local until it has started. When this throws, it is destroyed
    // with the local and server_ stays empty, so Port gives 0 and Running false.
    try {
        server->start(port);
    } catch (const std::system_error& e) {
        throw KorvelError(QStringLiteral("FTP port %1: %2").arg(port).arg(QString::fromLocal8Bit(e.what())));
    } catch (const ftp::TlsError& e) {
        throw KorvelError(QStringLiteral("FTP加密（TLS）无法启动：") + QString::fromLocal8Bit(e.what()));
    }
    if (!limitsLogged_) {
        limitsLogged_ = true;
        Log(QStringLiteral("打开文件数上限：%1   FTP连接数上限：%2").arg(openFiles).arg(server->connectionCap()));
    }
    server_ = std::move(server);
    // A killed program's temporary files, swept while the server already serves; the
    // sweep spares the files of uploads arriving meanwhile.
    if (sweeper_.joinable())
        sweeper_.join();
    // Assigning to a std::thread that is still joinable would end the program, hence the join
    // before it. The path is copied here, so a later change of the setting does not reach a sweep
    // under way.
    sweeper_ = std::thread([this, records = GeneralSettings().get()->RecordsPath] { RemoveLeftovers(records); });
}

void IntakeService::Stop()
{
    {
        // The flag is changed under the lock the waiters test it with. Otherwise a waiter could
        // read false, miss the notification and then sleep on.
        std::lock_guard lock(handOffLock_);
        stopping_ = true;
    }
    handOffDone_.notify_all();
    sweepWake_.notify_all();
    std::lock_guard guard(serverLock_);
    if (server_) {
        server_->stop();
        server_.reset();
    }
    // Joined after the wake-up above, so a sweep that is waiting need not sleep out its time. A
    // second Stop finds no server and nothing joinable, and does nothing more.
    if (sweeper_.joinable())
        sweeper_.join();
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

void IntakeService::SetAddCall(std::function<AddCallOutcome(const TCall&)> addCall)
{
    addCall_ = std::move(addCall);
}

void IntakeService::SetRemoveCall(std::function<void(int64_t rowId)> removeCall)
{
    removeCall_ = std::move(removeCall);
}

void IntakeService::SetCallWriter(std::function<AddCallOutcome(const TCall&)> add, std::function<void(int64_t rowId)> remove,
                                  std::function<int64_t(const QString& path)> removeOfPath)
{
    writeCall_ = std::move(add);
    unwriteCall_ = std::move(remove);
    unwritePath_ = std::move(removeOfPath);
}

void IntakeService::SetCallQueue(std::function<QueuedCall(const TCall&)> enter)
{
    queueCall_ = std::move(enter);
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
    Post(UiItem{UiItem::Kind::LogEntry, FormatLogEntry(QDateTime::currentDateTime(), text), nullptr, 0});
}

void IntakeService::afterBind(uint16_t port)
{
    Log(QStringLiteral("FTP服务已启动。   端口：") + QString::number(port));
}

void IntakeService::insecureRefused(const ftp::SessionInfo& session, ftp::InsecureUse what)
{
    const QString peer = QString::fromStdString(session.peerAddress);
    if (what == ftp::InsecureUse::Login)
        Log(QStringLiteral("拒绝未加密的登录（要求TLS）：") + peer);
    else
        Log(QStringLiteral("拒绝未加密的数据传输（要求PROT P）：") + peer);
}

void IntakeService::warn(const ftp::WarningInfo& info)
{
    // The number in info depends on the kind: the connection cap for ConnectionCap, seconds for
    // AddressLocked and LoginsQueued.
    const QString peer = QString::fromStdString(info.address);
    switch (info.what) {
    case ftp::Warning::ConnectionCap:
        Log(QStringLiteral("FTP连接数已达上限（%1），新连接被拒绝（421）。").arg(info.number));
        break;
    case ftp::Warning::OutOfResources:
        Log(QStringLiteral("系统资源不足，FTP连接被拒绝：")
            + ClientText(QString::fromLocal8Bit(info.detail.data(), qsizetype(info.detail.size())))
            + (peer.isEmpty() ? QString() : QStringLiteral("   ") + peer));
        break;
    case ftp::Warning::AddressLocked:
        Log(QStringLiteral("登录失败次数过多，%1 秒内拒绝该地址：").arg(info.number) + peer);
        break;
    case ftp::Warning::LoginsQueued:
        Log(QStringLiteral("同时登录过多，登录等待 %1 秒后被拒绝（421）：").arg(info.number) + peer);
        break;
    }
}

bool IntakeService::login(const ftp::SessionInfo& /*session*/, const std::string& user, const std::string& password)
{
    // One snapshot of the settings for the whole check.
    const std::shared_ptr<const TGeneralSettings> settings = GeneralSettings().get();
    const QByteArray configured = settings->UserName.toUtf8();
    // Compared as UTF-8 bytes with explicit lengths, so case counts and a NUL inside the name does
    // not cut it short.
    const bool userMatches = QByteArrayView(user.data(), qsizetype(user.size())) == QByteArrayView(configured);
    // The password is checked whatever the user name, so the time taken does not tell
    // whether the name was right.
    const bool passwordMatches = CheckPassword(settings->password, QString::fromUtf8(password.data(), qsizetype(password.size())));
    if (userMatches && passwordMatches) {
        Log(QStringLiteral("用户登录成功。"));
        return true;
    }
    // The entry shows the configured name, then the one that was tried; the password is left out.
    Log(QStringLiteral("用户登录失败。 ") + ClientText(settings->UserName) + QStringLiteral("<>")
        + ClientText(QString::fromUtf8(user.data(), qsizetype(user.size()))));
    return false;
}

void IntakeService::SetStoreAvailable(std::function<bool()> available)
{
    storeAvailable_ = std::move(available);
}

bool IntakeService::HandOffAddCall(const TCall& call, AddCallOutcome& outcome)
{
    // Shared with the queue item, because after a stop this function returns while the item may
    // still be queued or running.
    auto request = std::make_shared<AddCallRequest>();
    request->call = call;
    {
        std::lock_guard lock(handOffLock_);
        // A stop that comes after this check is still noticed by the wait below, whose condition
        // tests stopping_ before sleeping.
        if (stopping_)
            return false;
    }
    Post(UiItem{UiItem::Kind::AddCall, QString(), request, 0});

    std::unique_lock lock(handOffLock_);
    handOffDone_.wait(lock, [&] { return request->state != AddCallRequest::State::Waiting || stopping_; });
    // Done is tested before giving up: when the row was entered just as the service stopped, its
    // outcome is still taken, so the row is not left without an owner.
    if (request->state == AddCallRequest::State::Done) {
        if (request->failed)
            throw KorvelError(request->error);
        outcome = request->outcome;
        return true;
    }
    // Still under the lock, so RunAddCall sees this either before it starts, and skips the call,
    // or afterwards, and has the row removed.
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
        // Cleared before the queue is read. Were it still set when the queue runs empty, later
        // Posts would send no wake-up and their items would stay unserved.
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
        // Example: with A, B and C queued, taking A posts one more call. If A runs no event loop,
        // this loop serves B and C as well, and the extra call finds the queue empty and returns.
        if (wake)
            QMetaObject::invokeMethod(this, &IntakeService::DrainUiQueue, Qt::QueuedConnection);
        // Run without uiLock_, since a handler may itself call Log or Post, which take that lock.
        switch (item.kind) {
        case UiItem::Kind::LogEntry:
            emit logEntry(item.entry);
            break;
        case UiItem::Kind::SmsNotice:
            emit smsQueued();
            break;
        case UiItem::Kind::AddCall:
            RunAddCall(*item.request);
            break;
        case UiItem::Kind::RemoveCall:
            // An exception is turned into a log entry here, so it neither leaves through Qt's
            // event loop nor keeps the items behind it from being served.
            try {
                if (removeCall_)
                    removeCall_(item.rowId);
            } catch (const std::exception& e) {
                Log(QStringLiteral("错误：未能删除通话记录（编号 %1）：%2").arg(item.rowId).arg(ErrorMessage(e)));
            } catch (...) {
                Log(QStringLiteral("错误：未能删除通话记录（编号 %1）。").arg(item.rowId));
            }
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
    AddCallOutcome outcome;
    bool failed = false;
    QString error;
    try {
        // Runs without handOffLock_, so a stop can abandon the request while the insert is still
        // going on. With no addCall_ set, the request ends as Done with row 0.
        if (addCall_)
            outcome = addCall_(request.call);
    } catch (const std::exception& e) {
        // Kept as text in the request; HandOffAddCall throws it again as a KorvelError on the
        // connection's thread.
        failed = true;
        error = ErrorMessage(e);
    } catch (...) {
        failed = true;
        error = QStringLiteral("Unknown error");
    }
    bool abandoned = false;
    {
        std::lock_guard lock(handOffLock_);
        if (request.state == AddCallRequest::State::Waiting) {
            request.state = AddCallRequest::State::Done;
            request.outcome = outcome;
            request.failed = failed;
            request.error = error;
        } else {
            // Example: row 42 was inserted but its upload has given up, so a RemoveCall for 42 is
            // queued. With added false the row belongs to an earlier upload and stays.
            abandoned = true;
        }
    }
    // The connection stopped waiting meanwhile (the service is stopping): its upload is
    // refused, so the row just inserted for it goes again.
    if (abandoned && !failed && outcome.rowId > 0 && outcome.added)
        Post(UiItem{UiItem::Kind::RemoveCall, QString(), nullptr, outcome.rowId});
    // All hand-offs share this condition variable, so every waiter is woken and tests its own
    // request; waking just one could pick the wrong thread.
    handOffDone_.notify_all();
}
