/*
 * Builds HTTP answers on a responder in the order the protocol needs: status line, shared security
 * fields, the caller's fields, then the body. ReplyError wraps its message for ReplyJson, which
 * serializes the object for Reply, so these share one path. ReplyHead is the separate path for
 * answers whose body is written later.
 */
#include "web/WebReply.h"

#include <QJsonDocument>

namespace web {

// Built once at the first call; later callers share the same list.
const HeaderFields& SecurityHeaders()
{
    static const HeaderFields fields{
        {"Strict-Transport-Security", "max-age=31536000"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; media-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Frame-Options", "DENY"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
    return fields;
}

// Sets no Content-Type or Content-Length of its own; the caller passes those it needs in fields.
void ReplyHead(QHttpServerResponder& r, int status, const HeaderFields& fields)
{
    r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    for (const auto& [k, v] : SecurityHeaders())
        r.writeHeader(k, v);
    for (const auto& [k, v] : fields)
        r.writeHeader(k, v);
    r.writeBody(QByteArray()); // ends the header
}

void Reply(QHttpServerResponder& r, int status, const QByteArray& contentType, const QByteArray& body,
           const HeaderFields& extra)
{
    // Copied because extra is const. Callers must not put Content-Type or Content-Length in extra,
    // or the field would be sent twice.
    HeaderFields fields = extra;
    fields.emplace_back("Content-Type", contentType);
    // The size counts bytes, not characters, so a Chinese message in UTF-8 is measured correctly.
    fields.emplace_back("Content-Length", QByteArray::number(body.size()));
    r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    for (const auto& [k, v] : SecurityHeaders())
        r.writeHeader(k, v);
    for (const auto& [k, v] : fields)
        r.writeHeader(k, v);
    r.writeBody(body);
}

void ReplyJson(QHttpServerResponder& r, int status, const QJsonObject& object, const HeaderFields& extra)
{
    Reply(r, status, "application/json; charset=utf-8", QJsonDocument(object).toJson(QJsonDocument::Compact), extra);
}

void ReplyError(QHttpServerResponder& r, int status, const QString& message)
{
    ReplyJson(r, status, QJsonObject{{QStringLiteral("error"), message}});
}

} // namespace web
