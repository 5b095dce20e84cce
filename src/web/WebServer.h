#pragma once
// The web page of the server: HTTPS only, on the optional WebPort of config.ini, with
// the FTP server's certificate. Runs on the thread of the core's event loop (Qt's HTTP
// server module); only password checks leave it, for a small pool of threads.
//
// Named users with a role (WebUsers) log in to a session (WebSessions); every change
// carries the session's CSRF token; failed logins count against the address's budget
// like the FTP server's. Every listen, download, note and delete is appended to the audit
// log before it is done.
#include "ftp/AddressBudget.h"
#include "sms/SmsLog.h"
#include "store/RecordStore.h"
#include "web/AuditLog.h"
#include "web/WebCalls.h"
#include "web/WebSessions.h"
#include "web/WebUsers.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <list>
#include <memory>

class QTcpSocket;
class QHttpServerResponder;
class QTimer;

namespace web {

struct WebOptions {
    QString certificateFile; // PEM certificate and key (those of the FTP server)
    QString keyFile;
    QString usersFile;       // webusers.ini
    QString auditFile;       // logs/audit.log
    std::chrono::seconds idleTimeout{30 * 60};
    // Failed logins per address, as the FTP server counts them.
    int loginFailuresPerAddress = 10;
    std::chrono::seconds loginFailureWindow{60};
    std::chrono::seconds addressLockout{300};
    int verifierIterations = 0; // of new passwords; 0: as the FTP password
};

// What the page needs from the server's core.
struct WebCore {
    RecordStore::Options storeOptions;              // the page's own connection to the call store
    std::function<QString()> recordingsFolder;      // recordings are served from below it only
    std::function<QList<SmsLogLine>()> smsLines;    // the SMS list, oldest first
    std::function<void()> callsChangedHere;         // the page changed or removed a call
    std::function<void(const QString&)> log;        // a line for the server log
};

class WebServer : public QAbstractHttpServer {
    Q_OBJECT
public:
    WebServer(WebOptions options, WebCore core, QObject* parent = nullptr);
    ~WebServer() override;

    // Reads the certificate and key, opens the store connection and listens on
    // address:port (0: a free port). Returns the port. Throws KorvelError with the reason.
    quint16 start(const QHostAddress& address, quint16 port);
    quint16 port() const { return port_; }
    WebUsers& users() { return users_; }

    // From the core: calls were added or changed (the open pages are told within a
    // second). Without it the server still looks for changes of the store once a second.
    void callsChanged();
    // From the core: an SMS record arrived.
    void smsAdded();

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Call; // one request being answered
    struct Stream;
    struct EventClient;
    friend struct Call;

    void route(Call& c);
    bool authorize(Call& c, Role needed, bool change);
    void serveStatic(Call& c, const QString& name);
    void login(Call& c);
    void finishLogin(QHttpServerResponder& responder, const QString& name, bool right, const QString& peer,
                     const std::string& address);
    void logout(Call& c);
    void me(Call& c);
    void listCalls(Call& c);
    void recording(Call& c, int64_t id, bool download);
    void note(Call& c, int64_t id);
    void removeCall(Call& c, int64_t id);
    void statistics(Call& c);
    void smsList(Call& c);
    void events(Call& c);
    void listUsers(Call& c);
    void addUser(Call& c);
    void changeUser(Call& c, const QString& name);
    void removeUser(Call& c, const QString& name);
    void auditTrail(Call& c);
    void exportList(Call& c);
    void broadcast(const QByteArray& event);
    void pump(Stream* s);
    // The file of a call's recording when it lies below the recordings folder; empty otherwise.
    QString recordingFile(const CallRow& row) const;

    WebOptions options_;
    WebCore core_;
    WebUsers users_;
    WebSessions sessions_;
    ftp::AddressBudget budget_;
    AuditLog audit_;
    WebCalls calls_;
    QThreadPool checks_;
    quint16 port_ = 0;
    std::list<std::unique_ptr<Stream>> streams_;
    std::list<std::unique_ptr<EventClient>> eventClients_;
    int64_t eventId_ = 0;
    QTimer* heartbeat_ = nullptr;
    QTimer* watch_ = nullptr;
    QElapsedTimer callsTold_;
    bool callsPending_ = false;
};

} // namespace web
