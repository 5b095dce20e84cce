/*
 * Starts the HTTPS listener and takes each request from raw path and cookie to an answer.
 * handleRequest fills a Call, route picks the handler by path and method, and authorize checks
 * session, CSRF token and role before a protected handler runs. Handlers answer through the Call's
 * responder, and an exception from them becomes a 500. Login is the exception: it hands the
 * responder to a pool thread for the password check, and finishLogin answers back on the event
 * loop. start must succeed before requests are served, since it also opens the call store.
 */
#include "web/WebServer.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "ftp/Tls.h"
#include "web/WebCall.h"
#include "web/WebReply.h"

#include <QFile>
#include <QHttpServerRequest>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>

namespace web {

namespace {
// Browsers accept a cookie with the __Host- prefix only with Secure, Path=/ and no Domain, so both
// Set-Cookie lines below must keep those attributes.
constexpr char kCookieName[] = "__Host-korvel";

// An IPv4 client seen through an IPv6 socket gets its plain IPv4 text, so the login budget and the
// audit log know it by one name.
QString PeerText(const QHostAddress& a)
{
    bool v4 = false;
    const quint32 ip4 = a.toIPv4Address(&v4);
    return v4 ? QHostAddress(ip4).toString() : a.toString();
}
} // namespace

int64_t PathNumber(const QString& text)
{
    // The largest 18-digit number is below the int64_t limit of about 9.22e18, so the conversion
    // cannot overflow. Signs are refused below, so a negative result can only mean refusal; "007"
    // gives 7.
    if (text.isEmpty() || text.size() > 18)
        return -1;
    for (QChar ch : text)
        if (ch < u'0' || ch > u'9')
            return -1;
    return text.toLongLong();
}

// Field names match in any case; the first match wins, and an absent field gives an empty value.
QByteArray WebServer::Call::header(const QByteArray& name) const
{
    for (const auto& [k, v] : request.headers())
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

QJsonObject WebServer::Call::json() const
{
    // A malformed body gives a null document and so an empty object; callers then read every field
    // as missing.
    const QJsonDocument doc = QJsonDocument::fromJson(request.body());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// options_ and core_ are declared first in the class, so they are filled before the members built
// from them; the moved-from parameters must not be read here. The store is not opened until start.
WebServer::WebServer(WebOptions options, WebCore core, QObject* parent)
    : QAbstractHttpServer(parent), options_(std::move(options)), core_(std::move(core)),
      users_(options_.usersFile, options_.verifierIterations), sessions_(options_.idleTimeout),
      budget_(options_.loginFailuresPerAddress, options_.loginFailureWindow, options_.addressLockout),
      audit_(options_.auditFile), calls_(core_.storeOptions)
{
    // Password checks are costly on purpose: two at a time, off the event loop.
    checks_.setMaxThreadCount(2);
}

WebServer::~WebServer()
{
    // Queued checks are dropped and running ones waited for, because a worker posts its result to
    // this object, which must still exist then.
    checks_.clear();
    checks_.waitForDone();
}

quint16 WebServer::start(const QHostAddress& address, quint16 port)
{
    if (options_.certificateFile.isEmpty() || options_.keyFile.isEmpty())
        throw KorvelError(QStringLiteral("网页未开启：没有TLS证书（config.ini 的 TlsCertificate= 和 TlsKey=）。"));
    // The same checks as the FTP server's: readable, a key that belongs to the
    // certificate, not expired.
    try {
        // Built only for its checks and then discarded. Everything about the certificate is tested
        // before the store is opened or the port taken.
        ftp::TlsContext check(options_.certificateFile.toStdString(), options_.keyFile.toStdString());
    } catch (const ftp::TlsError& e) {
        throw KorvelError(QStringLiteral("网页未开启：") + QString::fromStdString(e.what()));
    }
    QFile certFile(options_.certificateFile);
    QFile keyFile(options_.keyFile);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        throw KorvelError(QStringLiteral("网页未开启：无法读取证书或私钥"));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    const QByteArray keyData = keyFile.readAll();
    // QSslKey must be told the algorithm, so the key is tried as EC first and as RSA when that
    // yields nothing.
    QSslKey key(keyData, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyData, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || key.isNull())
        throw KorvelError(QStringLiteral("网页未开启：证书或私钥无效"));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain); // with any intermediate certificates of the file
    tls.setPrivateKey(key);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients log in with a password, not a certificate
    // Must come before listen, which creates a TLS listener only when this has been set.
    sslSetup(tls);
    calls_.open();
    // The remembered counter starts at -1, which counts as "no change"; this call sets the
    // baseline for the timer's first comparison.
    calls_.changedElsewhere(); // the counter as it is now
    // New calls reach open pages even when nobody tells this server of them.
    watch_ = new QTimer(this);
    // changedElsewhere also marks the loaded result stale, so a page that searches after being
    // told gets fresh rows.
    connect(watch_, &QTimer::timeout, this, [this] {
        if (calls_.changedElsewhere())
            callsChanged();
    });
    watch_->start(1000);
    // Last, so that no request arrives before the store is open. With port 0 the system picks one
    // and listen returns it; a result of 0 means failure.
    port_ = listen(address, port);
    if (port_ == 0)
        throw KorvelError(QStringLiteral("网页未开启：无法监听端口 %1").arg(port));
    return port_;
}

// Qt calls this for requests that handleRequest declines by returning false.
void WebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder r = makeResponder(request, socket);
    ReplyError(r, 404, QStringLiteral("没有这个页面"));
}

bool WebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // The empty braces stand for parts, address, token, user and csrf, in the order Call declares
    // them; the first three are filled below, the last two by authorize.
    Call c{request, socket, std::make_unique<QHttpServerResponder>(makeResponder(request, socket)), {}, {}, {}, {}, {}};
    c.address = PeerText(request.remoteAddress());
    // Cut at the slashes as sent, then decode each segment: an encoded slash stays
    // inside its segment instead of making new ones.
    for (const QString& segment : request.url().path(QUrl::FullyEncoded).split(u'/', Qt::SkipEmptyParts))
        c.parts << QUrl::fromPercentEncoding(segment.toUtf8());
    // sizeof counts the terminating zero, which makes up for the '=': the name has 13 characters,
    // so mid(14) starts at the value. If the cookie is sent twice, the last one counts.
    for (const QByteArray& cookie : c.header("Cookie").split(';')) {
        const QByteArray kv = cookie.trimmed();
        if (kv.startsWith(QByteArray(kCookieName) + '='))
            c.token = kv.mid(qsizetype(sizeof(kCookieName)));
    }
    try {
        route(c);
    } catch (const std::exception& e) {
        // login moves the responder out of the Call, and the socket may be gone; in either case
        // there is nothing left to answer through.
        if (c.responder && c.socket)
            ReplyError(c.r(), 500, ErrorMessage(e));
    }
    // True even when login has not answered yet: the request is taken, and the answer follows from
    // finishLogin.
    return true;
}

// On false the refusal has already been written, so the caller must write nothing more. On true
// c.user and c.csrf are set, which the handlers rely on.
bool WebServer::authorize(Call& c, Role needed, bool change)
{
    std::optional<WebSession> session;
    if (!c.token.isEmpty())
        session = sessions_.touch(c.token);
    // The user is looked up anew for each request, so a changed role counts at the next one, and a
    // user who no longer exists gets 401 despite a live session.
    if (session)
        c.user = users_.find(session->user);
    if (!session || !c.user) {
        ReplyError(c.r(), 401, QStringLiteral("请先登录"));
        return false;
    }
    c.csrf = session->csrf;
    if (change && !ConstantTimeEquals(c.header("X-CSRF-Token"), session->csrf)) {
        ReplyError(c.r(), 403, QStringLiteral("请求缺少有效的CSRF令牌"));
        return false;
    }
    // Works only while the values of Role rise with the rights they give.
    if (int(c.user->role) < int(needed)) {
        ReplyError(c.r(), 403, QStringLiteral("没有权限"));
        return false;
    }
    return true;
}

// Tests run from top to bottom and the first match returns. In the `authorize(...) ? handler :
// void()` lines the empty branch is right because authorize has already answered. Pass true for
// change on requests that alter something, so that the CSRF token is demanded.
void WebServer::route(Call& c)
{
    const QStringList& p = c.parts;
    const bool get = c.isGet();
    const bool post = c.isPost();
    if (p.isEmpty() || (p.size() == 1 && p[0] == QStringLiteral("index.html")))
        return get ? serveStatic(c, QStringLiteral("index.html")) : ReplyError(c.r(), 405, QStringLiteral("不支持"));
    if (p.size() == 1 && (p[0] == QStringLiteral("app.js") || p[0] == QStringLiteral("app.css")) && get)
        return serveStatic(c, p[0]);
    // p[0] exists here, since the empty path was answered above.
    if (p[0] != QStringLiteral("api"))
        return ReplyError(c.r(), 404, QStringLiteral("没有这个页面"));
    // For a bare /api this is an empty string, which matches nothing below and ends in the last
    // 404.
    const QString what = p.value(1);
    const int n = int(p.size());
    if (n == 2 && what == QStringLiteral("login") && post)
        return login(c);
    if (n == 2 && what == QStringLiteral("logout") && post)
        return authorize(c, Role::Listener, true) ? logout(c) : void();
    if (n == 2 && what == QStringLiteral("me") && get)
        return authorize(c, Role::Listener, false) ? me(c) : void();
    if (what == QStringLiteral("calls")) {
        if (n == 2 && get)
            return authorize(c, Role::Listener, false) ? listCalls(c) : void();
        if (n == 3 && p[2] == QStringLiteral("export.xlsx") && get)
            return authorize(c, Role::Supervisor, false) ? exportList(c) : void();
        // For /api/calls/12/note n is 4, p[2] gives id 12 and p[3] is the action. With "x" in
        // place of 12 the id is -1 and the answer is 400, so the handlers below get no negative
        // id.
        const int64_t id = n >= 3 ? PathNumber(p[2]) : -1;
        if (n == 4 && id < 0)
            return ReplyError(c.r(), 400, QStringLiteral("通话编号无效"));
        if (n == 4 && p[3] == QStringLiteral("recording") && get)
            return authorize(c, Role::Listener, false) ? recording(c, id, false) : void();
        if (n == 4 && p[3] == QStringLiteral("download") && get)
            return authorize(c, Role::Supervisor, false) ? recording(c, id, true) : void();
        if (n == 4 && p[3] == QStringLiteral("note") && post)
            return authorize(c, Role::Supervisor, true) ? note(c, id) : void();
        if (n == 4 && p[3] == QStringLiteral("delete") && post)
            return authorize(c, Role::Admin, true) ? removeCall(c, id) : void();
    }
    if (n == 2 && what == QStringLiteral("stats") && get)
        return authorize(c, Role::Listener, false) ? statistics(c) : void();
    if (n == 2 && what == QStringLiteral("sms") && get)
        return authorize(c, Role::Listener, false) ? smsList(c) : void();
    if (n == 2 && what == QStringLiteral("events") && get)
        return authorize(c, Role::Listener, false) ? events(c) : void();
    if (n == 2 && what == QStringLiteral("audit") && get)
        return authorize(c, Role::Admin, false) ? auditTrail(c) : void();
    if (what == QStringLiteral("users")) {
        if (n == 2 && get)
            return authorize(c, Role::Admin, false) ? listUsers(c) : void();
        if (n == 2 && post)
            return authorize(c, Role::Admin, true) ? addUser(c) : void();
        // Checked once here for both actions below, before the name reaches a handler.
        if (n == 4 && !ValidUserName(p[2]))
            return ReplyError(c.r(), 400, QStringLiteral("用户名无效"));
        if (n == 4 && p[3] == QStringLiteral("change") && post)
            return authorize(c, Role::Admin, true) ? changeUser(c, p[2]) : void();
        if (n == 4 && p[3] == QStringLiteral("delete") && post)
            return authorize(c, Role::Admin, true) ? removeUser(c, p[2]) : void();
    }
    // Also reached by a known path with the wrong method, such as GET on /api/login.
    ReplyError(c.r(), 404, QStringLiteral("没有这个接口"));
}

// Reads from the resources built into the program. route passes only fixed names, and no session
// is asked for, because the login page itself must load first.
void WebServer::serveStatic(Call& c, const QString& name)
{
    QFile f(QStringLiteral(":/web/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return ReplyError(c.r(), 404, QStringLiteral("没有这个页面"));
    const QByteArray type = name.endsWith(QStringLiteral(".js"))    ? "text/javascript; charset=utf-8"
                            : name.endsWith(QStringLiteral(".css")) ? "text/css; charset=utf-8"
                                                                    : "text/html; charset=utf-8";
    Reply(c.r(), 200, type, f.readAll());
}

void WebServer::login(Call& c)
{
    const std::string address = c.address.toStdString();
    // Tested first, so a locked address costs no password check.
    if (budget_.locked(address))
        return ReplyError(c.r(), 429, QStringLiteral("登录失败次数过多，请稍后再试"));
    const QJsonObject body = c.json();
    const QString name = body.value(QStringLiteral("name")).toString();
    const QString password = body.value(QStringLiteral("password")).toString();
    // Looked up here because users_ belongs to the event loop's thread; the worker gets copies and
    // touches no member of the server.
    const QString verifier = users_.verifierFor(name);
    // The answer is written when the check is done; the request's socket may be gone by then.
    auto responder = std::shared_ptr<QHttpServerResponder>(std::move(c.responder));
    QPointer<QTcpSocket> socket = c.socket;
    QPointer<WebServer> self(this);
    const QString peer = c.address;
    // The responder is held by a shared_ptr because the task must be copyable and both lambdas
    // need it.
    checks_.start([self, responder, socket, name, password, verifier, peer, address] {
        const bool right = CheckPassword(verifier, password);
        // Queued, so the inner part runs on the server's own thread, where sessions_ and budget_
        // may be used without a lock.
        QMetaObject::invokeMethod(
            self.data(),
            [self, responder, socket, name, right, peer, address] {
                // The responder writes to the socket, so it must not be used once the socket is
                // gone.
                if (!self || !socket)
                    return;
                self->finishLogin(*responder, name, right, peer, address);
            },
            Qt::QueuedConnection);
    });
}

void WebServer::finishLogin(QHttpServerResponder& responder, const QString& name, bool right, const QString& peer,
                            const std::string& address)
{
    // The user may have been removed while the check ran; that is answered like a wrong password.
    const auto user = right ? users_.find(name) : std::nullopt;
    if (!user) {
        // recordFailure stands first so that the failure is counted even when no log function is
        // set.
        if (budget_.recordFailure(address) && core_.log)
            core_.log(QStringLiteral("网页：地址 %1 登录失败次数过多，暂时锁定").arg(peer));
        return ReplyError(responder, 401, QStringLiteral("用户名或密码错误"));
    }
    const QByteArray token = sessions_.open(user->name);
    // open returns only the token; touch fetches the new session's CSRF token.
    const auto session = sessions_.touch(token);
    // The session token goes into an HttpOnly cookie that scripts cannot read, while the CSRF
    // token goes into the body, because the page's script must send it back as X-CSRF-Token.
    ReplyJson(responder, 200,
              {{QStringLiteral("user"), user->name},
               {QStringLiteral("role"), RoleName(user->role)},
               {QStringLiteral("csrf"), QString::fromLatin1(session->csrf)}},
              {{"Set-Cookie", QByteArray(kCookieName) + '=' + token + "; Path=/; Secure; HttpOnly; SameSite=Strict"}});
}

void WebServer::logout(Call& c)
{
    sessions_.close(c.token);
    // Max-Age=0 makes the browser drop the cookie; name and path must match those set at login, or
    // the old one would stay.
    ReplyJson(c.r(), 200, {{QStringLiteral("ok"), true}},
              {{"Set-Cookie", QByteArray(kCookieName) + "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0"}});
}

// Lets a reloaded page get its CSRF token again, since it cannot read the session from the cookie.
void WebServer::me(Call& c)
{
    ReplyJson(c.r(), 200,
              {{QStringLiteral("user"), c.user->name},
               {QStringLiteral("role"), RoleName(c.user->role)},
               {QStringLiteral("csrf"), QString::fromLatin1(c.csrf)}});
}

} // namespace web
