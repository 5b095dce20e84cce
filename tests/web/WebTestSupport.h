/*
 * Gives tests blocking-style HTTPS calls to a server that lives in their own thread, over a fresh
 * folder and database. Site's constructor makes the certificate, opens the store and wires the
 * server's callbacks; start() must then succeed before url() or request() is of use, because the
 * port is 0 until then. request() passes its arguments and body to RunTurning, whose nested event
 * loop lets the server answer, and then parses the files curl wrote into an Answer. login() builds
 * on request() and returns the cookie and CSRF token that later requests hand back.
 */
#pragma once
// A web server of the page on a real SQLite call store in a temporary program folder,
// with a self-signed certificate, and curl as its client. The server runs in the test's
// own event loop, so requests are made with curl as a process while the loop turns.
#include "../ftp/TlsTestSupport.h"
#include "store/RecordStore.h"
#include "web/WebServer.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <map>
#include <memory>

namespace webtest {

// The status stays 0 when no reply arrived, which is how a failed connection or a timeout shows.
struct Answer {
    int status = 0;
    std::map<QByteArray, QByteArray> headers; // names lower-case
    QByteArray body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // An absent header and an empty one both come back as an empty array.
    QByteArray header(const QByteArray& name) const
    {
        const auto it = headers.find(name.toLower());
        return it == headers.end() ? QByteArray() : it->second;
    }
    // A reply may set several cookies; the map keeps only the last Set-Cookie line, so each one is
    // also kept here, in order.
    QList<QByteArray> cookies;
};

// Runs a process to its end while the event loop turns; its standard output.
inline QByteArray RunTurning(const QString& program, const QStringList& args, const QByteArray& input = {},
                             int timeoutMs = 30000)
{
    QProcess p;
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be started emits no finished signal, so without this the loop would
    // run until the timeout.
    QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    p.start(program, args);
    p.write(input);
    // Closing the channel gives the process its end of input; curl reading its body from "@-"
    // would otherwise wait for more.
    p.closeWriteChannel();
    // A start that fails at once signals before exec(), and a quit() sent to a loop that is not
    // yet running is lost.
    if (p.state() != QProcess::NotRunning)
        loop.exec();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
    }
    return p.readAllStandardOutput();
}

// The server's callbacks capture this, so a Site must stay at its address for as long as its
// server exists.
class Site {
public:
    explicit Site(std::chrono::seconds idle = std::chrono::seconds(1800))
    {
        ftptest::CertFiles cert;
        // A failure is kept in ok_ and reported by start(), so tests must check its result.
        ok_ = ftptest::MakeCertificate(dir_.path().toStdString(), "web", -60, 86400, cert);
        cert_ = QString::fromStdString(cert.certificate);
        QDir(dir_.path()).mkpath(QStringLiteral("recordings/2026-03-05"));
        store_.databasePath = dir_.filePath(QStringLiteral("records.db"));
        writer_ = std::make_unique<RecordStore>(store_);
        writer_->OpenStore();
        web::WebOptions o;
        o.certificateFile = cert_;
        o.keyFile = QString::fromStdString(cert.key);
        o.usersFile = dir_.filePath(QStringLiteral("webusers.ini"));
        o.auditFile = dir_.filePath(QStringLiteral("logs/audit.log"));
        o.idleTimeout = idle;
        o.loginFailuresPerAddress = 5;
        o.verifierIterations = 1000; // quick logins in tests
        web::WebCore core;
        core.storeOptions = store_;
        // The callbacks read the members when called, so lines a test adds through sms() later are
        // seen too. The folder ends in a slash here, unlike the one from recordings().
        core.recordingsFolder = [this] { return dir_.filePath(QStringLiteral("recordings")) + u'/'; };
        core.smsLines = [this] { return sms_; };
        core.callsChangedHere = [this] { ++changedHere_; };
        server_ = std::make_unique<web::WebServer>(o, core);
    }
    bool start()
    {
        if (!ok_)
            return false;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        port_ = server_->start(QHostAddress::LocalHost, 0);
        return port_ != 0;
    }
    QString folder() const { return dir_.path(); }
    QString recordings() const { return dir_.filePath(QStringLiteral("recordings")); }
    web::WebServer& server() { return *server_; }
    RecordStore& writer() { return *writer_; }
    // Options for another connection to the same store (as the window's).
    RecordStore::Options storeOptions() const { return store_; }
    QList<SmsLogLine>& sms() { return sms_; }
    int changedHere() const { return changedHere_; }
    // The path is filled in last, so an escape in it such as %20 is not taken for a placeholder.
    QString url(const QString& path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path); }
    QString certificate() const { return cert_; }

    // A call with a recording of `bytes` bytes (a WAV header and silence) at path
    // (default: its day folder); returns its rID.
    int64_t addCall(const QString& caller, const QString& name, int length, int bytes = 8044,
                    QString path = {}, const QString& remark = {})
    {
        // Date, time and both own numbers are the same for every call; tests tell calls apart by
        // the other fields or the rID. Length is not derived from bytes: the default 8044 bytes
        // hold 8000 of sound, half a second at 16000 bytes a second, whatever length says.
        TCall c;
        c.Direction = QStringLiteral("I");
        c.Date = QStringLiteral("2026-03-05");
        c.Time = QStringLiteral("14:07:09");
        c.Caller = caller;
        c.Called = QStringLiteral("802");
        c.Name = name;
        c.Length = length;
        c.MyNumber = QStringLiteral("801");
        c.Remark = remark;
        // Only an empty path creates a file. A given path is stored as it is, so a call can also
        // point at a file that does not exist.
        if (path.isEmpty()) {
            path = recordings() + QStringLiteral("/2026-03-05/%1-%2.wav").arg(caller).arg(++files_);
            QFile f(path);
            if (f.open(QIODevice::WriteOnly))
                f.write(Wav(bytes));
        }
        c.Path = path;
        return writer_->AppendCall(c);
    }
    // A mono 8 kHz 16-bit WAV of `bytes` bytes in all, a rising ramp after the header.
    static QByteArray Wav(int bytes)
    {
        // The header is written straight into this buffer, so bytes must be at least 44.
        QByteArray w(bytes, '\0');
        // WAV numbers are little-endian: 8000, or 0x1F40, is stored as 40 1F 00 00 on any host.
        auto put32 = [&](int at, quint32 v) {
            for (int i = 0; i < 4; ++i)
                w[at + i] = char((v >> (8 * i)) & 0xff);
        };
        auto put16 = [&](int at, quint16 v) {
            w[at] = char(v & 0xff);
            w[at + 1] = char(v >> 8);
        };
        memcpy(w.data(), "RIFF", 4);
        // The RIFF size leaves out the first 8 bytes and the data size the whole 44-byte header:
        // 8036 and 8000 for a file of 8044.
        put32(4, quint32(bytes - 8));
        memcpy(w.data() + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, 1);
        put32(24, 8000);
        put32(28, 16000);
        put16(32, 2);
        put16(34, 16);
        memcpy(w.data() + 36, "data", 4);
        put32(40, quint32(bytes - 44));
        // Neighbouring bytes differ and the pattern repeats only after 256, so a part served from
        // a slightly wrong offset does not compare equal.
        for (int i = 44; i < bytes; ++i)
            w[i] = char(i * 7);
        return w;
    }

    // One request with curl. Headers as "Name: value"; a session's cookie and CSRF token
    // are added when given.
    Answer request(const QString& method, const QString& path, const QByteArray& body = {},
                   const QStringList& headers = {}, const QByteArray& cookie = {}, const QByteArray& csrf = {})
    {
        QTemporaryDir tmp;
        const QString head = tmp.filePath(QStringLiteral("head"));
        const QString out = tmp.filePath(QStringLiteral("body"));
        // --path-as-is keeps "../" in the path, which curl would otherwise resolve before sending.
        // Curl's limit of 20 seconds ends a stuck request before RunTurning's 30 would kill it.
        QStringList args{QStringLiteral("-sS"), QStringLiteral("--path-as-is"), QStringLiteral("--cacert"), cert_,
                         QStringLiteral("-X"), method, QStringLiteral("-D"), head, QStringLiteral("-o"), out,
                         QStringLiteral("--max-time"), QStringLiteral("20")};
        for (const QString& h : headers)
            args << QStringLiteral("-H") << h;
        if (!cookie.isEmpty())
            args << QStringLiteral("-H") << QStringLiteral("Cookie: __Host-korvel=") + QString::fromLatin1(cookie);
        if (!csrf.isEmpty())
            args << QStringLiteral("-H") << QStringLiteral("X-CSRF-Token: ") + QString::fromLatin1(csrf);
        // Other methods send a body even when it is empty; for GET the body argument is not sent.
        if (method != u"GET")
            args << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                 << QStringLiteral("--data-binary") << QStringLiteral("@-");
        args << url(path);
        RunTurning(QStringLiteral("curl"), args, body);
        Answer a;
        QFile h(head);
        if (h.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> lines = h.readAll().split('\n');
            for (const QByteArray& raw : lines) {
                const QByteArray line = raw.trimmed();
                // Each status line starts afresh, so after an interim reply such as 100 Continue
                // only the final reply's status, headers and cookies remain.
                if (line.startsWith("HTTP/")) {
                    a.status = line.split(' ').value(1).toInt();
                    a.headers.clear();
                    a.cookies.clear();
                } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
                    const QByteArray name = line.left(colon).trimmed().toLower();
                    a.headers[name] = line.mid(colon + 1).trimmed();
                    if (name == "set-cookie")
                        a.cookies << line.mid(colon + 1).trimmed();
                }
            }
        }
        QFile b(out);
        if (b.open(QIODevice::ReadOnly))
            a.body = b.readAll();
        return a;
    }

    struct Login {
        QByteArray cookie;
        QByteArray csrf;
        int status = 0;
    };
    Login login(const QString& name, const QString& password)
    {
        const Answer a = request(QStringLiteral("POST"), QStringLiteral("/api/login"),
                                 QJsonDocument(QJsonObject{{QStringLiteral("name"), name},
                                                           {QStringLiteral("password"), password}})
                                     .toJson());
        Login l;
        l.status = a.status;
        // The prefix is 14 characters long, so "__Host-korvel=abc; Path=/" has its semicolon at 17
        // and yields the 3 characters "abc".
        for (const QByteArray& c : a.cookies)
            if (c.startsWith("__Host-korvel="))
                l.cookie = c.mid(14, c.indexOf(';') - 14);
        l.csrf = a.json().value(QStringLiteral("csrf")).toString().toLatin1();
        return l;
    }

private:
    // Declared first and so destroyed last: the folder is removed after the server and the store
    // are gone.
    QTemporaryDir dir_;
    bool ok_ = false;
    QString cert_;
    RecordStore::Options store_;
    std::unique_ptr<RecordStore> writer_;
    std::unique_ptr<web::WebServer> server_;
    QList<SmsLogLine> sms_;
    quint16 port_ = 0;
    int files_ = 0;
    int changedHere_ = 0;
};

} // namespace webtest
