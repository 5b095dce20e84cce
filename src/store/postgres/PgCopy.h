#pragma once
// Rows streamed into a table of the shared store with COPY ... FROM STDIN, on the
// connection Qt's driver opened (inside whatever transaction is open on it).
//
// Rows are gathered into a buffer and handed to libpq as it fills, without waiting for
// any answer: the whole copy costs the time to send its bytes and one round trip at the
// end, however far the database is, where one statement per batch of rows costs a round
// trip per batch. The database's statement-level triggers fire once, for all the rows.

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>

struct pg_conn;

namespace store_detail::pg {

class PgCopy {
public:
    // Starts copying into table's columns (names of ours, not quoted) on db's
    // connection. Throws KorvelError.
    PgCopy(const QSqlDatabase& db, const QString& table, const QStringList& columns);
    // A copy not finished is ended as failed (the transaction it was in must be rolled
    // back).
    ~PgCopy();
    PgCopy(const PgCopy&) = delete;
    PgCopy& operator=(const PgCopy&) = delete;

    // Appends one row, a value per column: a null QVariant (or null text) is NULL,
    // anything else goes as its text. Throws KorvelError when the connection fails or
    // the database has given up on the copy.
    void Add(const QVariantList& values);
    // Sends what is left, ends the copy and waits for the database's answer; returns
    // the number of rows it took. Throws KorvelError with the database's message.
    int64_t Finish();

private:
    // Hands the buffer to libpq (which sends it as the socket takes it).
    void Send();
    // The database's error, once the copy is over (ended by us or by it).
    QString Outcome(int64_t* rows);

    pg_conn* conn_ = nullptr; // the driver's connection
    QByteArray buffer_;
    int columns_ = 0;
    bool open_ = false;
};

} // namespace store_detail::pg
