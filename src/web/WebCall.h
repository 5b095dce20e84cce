#pragma once
// One request of the web page while it is answered: what was asked, by whom, and the
// responder to answer through. Private to the web server's sources.
#include "web/WebServer.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QFile>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>

namespace web {

struct WebServer::Call {
    const QHttpServerRequest& request;
    QPointer<QTcpSocket> socket;
    std::unique_ptr<QHttpServerResponder> responder;
    QStringList parts;  // the path's segments, decoded
    QString address;    // the client's address
    QByteArray token;   // the session cookie's value
    std::optional<WebUser> user;
    QByteArray csrf;

    QByteArray header(const QByteArray& name) const;
    bool isGet() const { return request.method() == QHttpServerRequest::Method::Get; }
    bool isPost() const { return request.method() == QHttpServerRequest::Method::Post; }
    // The body as a JSON object; an empty object when it is none.
    QJsonObject json() const;
    QHttpServerResponder& r() { return *responder; }
};

// A recording being sent.
struct WebServer::Stream {
    std::unique_ptr<QHttpServerResponder> responder;
    QPointer<QTcpSocket> socket;
    QFile file;
    int64_t remaining = 0;
    QMetaObject::Connection written, closed;
};

// A page listening to the event stream.
struct WebServer::EventClient {
    std::unique_ptr<QHttpServerResponder> responder;
    QPointer<QTcpSocket> socket;
    QByteArray token;
    QMetaObject::Connection closed;
};

// A number in a path or a query: 1 to 18 digits, nothing else; -1 otherwise.
int64_t PathNumber(const QString& text);

} // namespace web
