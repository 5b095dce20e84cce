#pragma once
// The optional StoreUrl of config.ini: a libpq connection URI naming a shared
// PostgreSQL call store, e.g. postgresql://korvel@127.0.0.1:5432/calls or
// postgresql://korvel@/calls?host=/run/postgresql&port=5432. A password never sits in
// it: libpq takes it from the password file (~/.pgpass, PGPASSFILE) or the server
// trusts the connection.

#include <QList>
#include <QPair>
#include <QString>

struct StoreUrl {
    QString host;     // name, address or socket folder; empty: libpq's default
    int port = -1;    // -1: libpq's default
    QString database; // empty: libpq's default (the user name)
    QString user;     // empty: libpq's default (the login name)
    // Further connection parameters of the query part, in order.
    QList<QPair<QString, QString>> parameters;

    // True when text names a PostgreSQL store (postgresql:// or postgres://).
    static bool IsPostgres(const QString& text);
    // Parses text. Throws KorvelError with the reason for a malformed URI, a password
    // in it, or a parameter that cannot be passed on.
    static StoreUrl Parse(const QString& text);

    // The parameters as QSqlDatabase::setConnectOptions takes them, with a connect
    // timeout, TCP keepalives and a TCP user timeout unless the URI gives its own.
    QString ConnectOptions() const;
    // The URI again, for the operator: never with a password (it has none).
    QString Display() const;
};
