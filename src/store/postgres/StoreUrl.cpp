/*
 * Splits a PostgreSQL connection URI into user, host, port, database and extra parameters, and
 * turns the result into the driver's option string and back into a URI for showing. Parsing cuts
 * the raw text at its separators first and decodes each piece afterwards, so an escaped separator
 * stays part of its value. Input it cannot take ends in a KorvelError rather than a half-filled
 * StoreUrl. The extra parameters pass through the name and value checks in Parse before
 * ConnectOptions joins them, and that joining relies on those checks.
 */
#include "store/postgres/StoreUrl.h"

#include "common/Error.h"

#include <QUrl>

namespace {

// Leaves "+" as it is, unlike form decoding: a space has to be written %20.
QString Decode(const QString& s)
{
    return QUrl::fromPercentEncoding(s.toUtf8());
}

[[noreturn]] void Refuse(const QString& why)
{
    throw KorvelError(QStringLiteral("StoreUrl: ") + why);
}

// Connection parameters that the URI's own parts or this program decide.
bool IsReserved(const QString& key)
{
    return key == u"password" || key == u"dbname" || key == u"user" || key == u"host" || key == u"hostaddr"
           || key == u"port" || key == u"passfile" || key == u"service" || key == u"replication";
}

// A value as the driver's option list takes it: quoted, backslash and quote escaped.
QString Quote(const QString& v)
{
    // For example, it's becomes 'it\'s'.
    QString out = QStringLiteral("'");
    for (QChar c : v) {
        if (c == u'\\' || c == u'\'')
            out += u'\\';
        out += c;
    }
    return out + u'\'';
}

} // namespace

bool StoreUrl::IsPostgres(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

StoreUrl StoreUrl::Parse(const QString& text)
{
    if (!IsPostgres(text))
        Refuse(QStringLiteral("a PostgreSQL connection URI starts with postgresql://"));
    StoreUrl u;
    QString rest = text.mid(text.indexOf(QLatin1String("://")) + 3);
    QString query;
    if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
        query = rest.mid(q + 1);
        rest.truncate(q);
    }
    QString authority = rest;
    if (const qsizetype slash = rest.indexOf(u'/'); slash >= 0) {
        authority = rest.left(slash);
        u.database = Decode(rest.mid(slash + 1));
    }
    // The last @ separates, so a@b@db1 gives user a@b on host db1.
    if (const qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
        const QString userInfo = authority.left(at);
        authority = authority.mid(at + 1);
        // Tested before decoding: a user name that contains a colon can still be given with %3A.
        if (userInfo.contains(u':'))
            Refuse(QStringLiteral("a password does not belong in config.ini; put it in the PostgreSQL password file "
                                  "(~/.pgpass) of the user the server runs as"));
        u.user = Decode(userInfo);
    }
    if (authority.contains(u','))
        Refuse(QStringLiteral("give one database server"));
    QString host = authority;
    QString port;
    // An IPv6 address has colons of its own, hence the brackets: [::1]:5433 has its end at 4,
    // which leaves host ::1 and, once the colon is dropped, port 5433.
    if (host.startsWith(u'[')) {
        const qsizetype end = host.indexOf(u']');
        if (end < 0)
            Refuse(QStringLiteral("unclosed [ in the host"));
        port = host.mid(end + 1);
        host = host.mid(1, end - 1);
        if (!port.isEmpty() && !port.startsWith(u':'))
            Refuse(QStringLiteral("malformed host"));
        port = port.mid(1);
    } else if (const qsizetype colon = host.indexOf(u':'); colon >= 0) {
        port = host.mid(colon + 1);
        host.truncate(colon);
    }
    // Decoded after the port is split off, so %2Frun%2Fpg becomes the socket directory /run/pg.
    u.host = Decode(host);
    auto setPort = [&](const QString& p) {
        bool ok = false;
        const int n = p.toInt(&ok);
        if (!ok || n <= 0 || n > 65535)
            Refuse(QStringLiteral("the port must be a number from 1 to 65535"));
        u.port = n;
    };
    // An empty port, as in "db1:", leaves the field at its default, while an empty port= parameter
    // is refused by setPort.
    if (!port.isEmpty())
        setPort(port);
    if (!query.isEmpty()) {
        // Parameters come after the authority and path, so host, port, dbname and user given here
        // replace the values found there; of repeated ones the last wins.
        for (const QString& item : query.split(u'&', Qt::SkipEmptyParts)) {
            const qsizetype eq = item.indexOf(u'=');
            if (eq <= 0)
                Refuse(QStringLiteral("malformed parameter \"%1\"").arg(item));
            const QString key = Decode(item.left(eq));
            const QString value = Decode(item.mid(eq + 1));
            if (key == u"password")
                Refuse(QStringLiteral("a password does not belong in config.ini; put it in the PostgreSQL password "
                                      "file (~/.pgpass) of the user the server runs as"));
            if (key == u"host") {
                if (value.contains(u','))
                    Refuse(QStringLiteral("give one database server"));
                u.host = value;
            } else if (key == u"port") {
                setPort(value);
            } else if (key == u"dbname") {
                u.database = value;
            } else if (key == u"user") {
                // The names with a branch above never get this far; what is refused here is
                // hostaddr, passfile, service and replication.
                u.user = value;
            } else if (IsReserved(key)) {
                Refuse(QStringLiteral("the parameter %1 is not supported here").arg(key));
            } else {
                // The name goes into the option string unquoted, so a space or "=" in it would
                // change how the string is read.
                for (QChar c : key)
                    if (!(c.isLetterOrNumber() || c == u'_'))
                        Refuse(QStringLiteral("malformed parameter name \"%1\"").arg(key));
                // ConnectOptions joins the options with ";", and quoting does not keep the driver
                // from taking one inside a value as a separator.
                if (value.contains(u';'))
                    Refuse(QStringLiteral("the value of %1 may not contain \";\"").arg(key));
                u.parameters.append({key, value});
            }
        }
    }
    return u;
}

QString StoreUrl::ConnectOptions() const
{
    QStringList options;
    QStringList given;
    for (const auto& [key, value] : parameters) {
        given << key;
        options << key + u'=' + Quote(value);
    }
    // Without these a database server that went silent (a cut link, a dead machine)
    // holds every connection attempt, and every statement waiting for its answer, until
    // the operating system gives up on the connection: many minutes. A connection is
    // probed after 5 idle seconds and dropped after three unanswered probes, or when
    // what was sent is not acknowledged within 9 s. A parameter given in the URI wins.
    const std::pair<const char*, const char*> defaults[] = {
        {"connect_timeout", "3"},   {"keepalives", "1"},       {"keepalives_idle", "5"},
        {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "9000"},
    };
    // With connect_timeout=10 in the URI, the 3 is left out and the other five defaults are still
    // added.
    for (const auto& [key, value] : defaults)
        if (!given.contains(QLatin1String(key)))
            options << QLatin1String(key) + u'=' + QLatin1String(value);
    return options.join(u';');
}

QString StoreUrl::Display() const
{
    QString s = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        s += QString::fromUtf8(QUrl::toPercentEncoding(user)) + u'@';
    // A socket directory cannot stand before the path, where Parse would take its first slash as
    // the start of the database; it and its port go into the query instead.
    const bool socket = host.startsWith(u'/');
    if (!socket && !host.isEmpty())
        s += host.contains(u':') ? u'[' + host + u']' : host;
    if (!socket && port > 0)
        s += u':' + QString::number(port);
    s += u'/' + QString::fromUtf8(QUrl::toPercentEncoding(database));
    QStringList q;
    if (socket)
        q << QStringLiteral("host=") + host;
    if (socket && port > 0)
        q << QStringLiteral("port=") + QString::number(port);
    for (const auto& [key, value] : parameters)
        q << key + u'=' + value;
    if (!q.isEmpty())
        s += u'?' + q.join(u'&');
    return s;
}
