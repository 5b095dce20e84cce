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

// ---- the service ------------------------------------------------------------------

IntakeService::IntakeService(QObject* parent) : IntakeService(Options{}, parent) {}

IntakeService::IntakeService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), handOff_(new IntakeHandOff(this)),
      filing_({options_.smsScratchPath, options_.smsLogPath}, stopping_, *handOff_)
{
    connect(handOff_, &IntakeHandOff::logEntry, this, &IntakeService::logEntry);
    connect(handOff_, &IntakeHandOff::smsQueued, this, &IntakeService::smsQueued);
}

IntakeService::~IntakeService()
{
    Stop();
}

void IntakeService::Start(uint16_t port)
{
    std::lock_guard guard(serverLock_);
    if (server_) {
        stopping_ = true;
        server_->stop();
        server_.reset();
    }
    stopping_ = false;
    // A file-size limit must fail the write (and the upload) with EFBIG, not end the
    // whole server with SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    ftp::Options ftpOptions = options_.ftp;
    {
        // Relative certificate and key paths are taken against the working directory, the
        // program folder.
        const auto settings = GeneralSettings().get();
        auto file = [](const QString& path) {
            return path.isEmpty() ? std::string() : QFile::encodeName(QFileInfo(path).absoluteFilePath()).toStdString();
        };
        if (!settings->TlsCertificate.isEmpty() || !settings->TlsKey.isEmpty()) {
            ftpOptions.tlsCertificateFile = file(settings->TlsCertificate);
            ftpOptions.tlsKeyFile = file(settings->TlsKey);
            if (ftpOptions.tlsCertificateFile.empty())
                throw KorvelError(QStringLiteral("FTP加密（TLS）设置错误：有TlsKey，但没有TlsCertificate。"));
        }
        ftpOptions.requireTls = ftpOptions.requireTls || settings->RequireTls;
    }
    // Every connection holds descriptors; take all the system allows this user.
    const int64_t openFiles = ftp::RaiseOpenFilesLimit();
    auto server = std::make_unique<ftp::Server>(*this, ftpOptions);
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
    EndSweep();
    sweep_ = std::make_unique<LeftoverSweep>(
        LeftoverSweep::Options{GeneralSettings().get()->RecordsPath, options_.smsScratchPath,
                               options_.leftoverAgeSeconds},
        filing_.Arriving(), filing_.Calls().removeOfPath, [this](const QString& text) { Log(text); });
    sweeper_ = std::thread([sweep = sweep_.get()] { sweep->Run(); });
}

void IntakeService::EndSweep()
{
    if (sweep_)
        sweep_->Stop();
    if (sweeper_.joinable())
        sweeper_.join();
    sweep_.reset();
}

void IntakeService::Stop()
{
    stopping_ = true;
    std::lock_guard guard(serverLock_);
    if (sweep_)
        sweep_->Stop();
    if (server_) {
        server_->stop();
        server_.reset();
    }
    EndSweep();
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

void IntakeService::SetCallEntry(CallEntry entry)
{
    filing_.SetCallEntry(std::move(entry));
}

void IntakeService::SetStoreAvailable(std::function<bool()> available)
{
    filing_.SetStoreAvailable(std::move(available));
}

bool IntakeService::TakePendingSms(QString& record)
{
    return handOff_->TakePendingSms(record);
}

void IntakeService::Log(const QString& text)
{
    handOff_->Log(text);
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
    CallEntry::Wait wait;
    try {
        std::lock_guard intake(intakeLock_);
        if (stopping_) {
            // Passing: the seat sends it again once the server is back.
            refusal = {421, "Service is stopping; try again later."};
            return refuse(QStringLiteral("服务正在停止，客户端稍后重试"));
        }
        sink = IsSmsUpload(name) ? filing_.Sms(name, refusal) : filing_.Recording(name, refusal, wait);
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
    if (sink && wait)
        return filing_.AwaitCall(std::move(sink), wait, refusal);
    return sink;
}
