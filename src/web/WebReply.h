#pragma once
// Writing answers of the web page: the status line and header fields through Qt's
// responder, with the security header fields every answer carries.
#include <QByteArray>
#include <QHttpServerResponder>
#include <QJsonObject>
#include <utility>
#include <vector>

namespace web {

using HeaderFields = std::vector<std::pair<QByteArray, QByteArray>>;

// The fields on every answer: HSTS, a content security policy without inline script or
// style and with no framing, nosniff, no referrer, no caching.
const HeaderFields& SecurityHeaders();

// A whole answer with a body (Content-Length set).
void Reply(QHttpServerResponder& r, int status, const QByteArray& contentType, const QByteArray& body,
           const HeaderFields& extra = {});
// A JSON answer.
void ReplyJson(QHttpServerResponder& r, int status, const QJsonObject& object, const HeaderFields& extra = {});
// {"error": message} with the status.
void ReplyError(QHttpServerResponder& r, int status, const QString& message);
// Status line and header fields only, ending the header; the body follows on the socket.
void ReplyHead(QHttpServerResponder& r, int status, const HeaderFields& fields);

} // namespace web
