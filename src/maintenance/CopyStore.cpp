#include "maintenance/CopyStore.h"

#include "common/Error.h"
#include "store/RecordStore.h"
#include "store/postgres/PgCopy.h"
#include "store/postgres/PostgresSchema.h"
#include "store/postgres/StoreUrl.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// A plain connection of its own, closed when it goes (after the queries on it).
class Connection {
public:
    // The target (the store has created the schema).
    Connection(const QString& name, const StoreUrl& u) : name_(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name_);
        db.setHostName(u.host);
        if (u.port > 0)
            db.setPort(u.port);
        db.setUserName(u.user);
        db.setDatabaseName(u.database);
        db.setConnectOptions(u.ConnectOptions());
        if (!db.open())
            throw KorvelError(db.lastError().text());
    }
    // The source file, read only.
    Connection(const QString& name, const QString& sqlitePath) : name_(name)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(sqlitePath);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open())
            throw KorvelError(db.lastError().text());
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            if (db.isOpen())
                db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }
    QSqlDatabase Db() const { return QSqlDatabase::database(name_, false); }

private:
    QString name_;
};

void Run(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql))
        throw KorvelError(q.lastError().text());
}

} // namespace

CopyStoreResult CopyStoreToPostgres(const QString& sqlitePath, const QString& url,
                                    const std::function<void(const QString&)>& progress)
{
    try {
        const StoreUrl target = StoreUrl::Parse(url);
        if (!QFileInfo(sqlitePath).isFile())
            throw KorvelError(QStringLiteral("%1 does not exist").arg(sqlitePath));
        progress(QStringLiteral("from %1 to %2").arg(QFileInfo(sqlitePath).absoluteFilePath(), target.Display()));
        {
            // Creates the table, its indexes and notifications when missing.
            RecordStore::Options options;
            options.storeUrl = url;
            RecordStore store(options);
            store.OpenStore();
            if (!store.Available())
                throw KorvelError(QStringLiteral("the PostgreSQL store cannot be reached"));
        }
        Connection to(QStringLiteral("korvel-copy-target"), target);
        Connection from(QStringLiteral("korvel-copy-source"), sqlitePath);
        QSqlDatabase dst = to.Db();
        QSqlQuery out(dst);
        QSqlQuery in(from.Db());
        in.setForwardOnly(true);
        Run(in, QStringLiteral("SELECT count(*) FROM records"));
        in.next();
        const qint64 total = in.value(0).toLongLong();
        in.finish();

        if (!dst.transaction())
            throw KorvelError(dst.lastError().text());
        // No server numbers a row meanwhile, and the target is checked under that lock.
        Run(out, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(store_detail::pg::kNumberingLock));
        Run(out, QStringLiteral("SELECT count(*) FROM records"));
        out.next();
        if (const qint64 present = out.value(0).toLongLong(); present > 0) {
            dst.rollback();
            progress(QStringLiteral("refused: the target already holds %1 calls; it must be empty").arg(present));
            return CopyStoreResult::Refused;
        }
        // Rows go in without indexes to keep up to date (the text indexes above all
        // cost far more per row than the row itself); they are built once at the end.
        // Dropped inside the transaction: a failed copy leaves them as they were.
        for (const char* index : store_detail::pg::kBulkIndexes)
            Run(out, QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(index)));
        Run(in, QStringLiteral("SELECT rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, "
                               "rRemark, rMyNumber FROM records ORDER BY rID"));
        // Every row in one COPY, streamed: no round trip per row or per batch, and the
        // triggers fill the search table and the totals once, for all of them.
        QStringList columns;
        for (int c = 0; c < RecordStore::ColumnCount; ++c)
            columns << RecordStore::ColumnName(RecordStore::Column(c));
        qint64 copied = 0;
        {
            store_detail::pg::PgCopy copy(dst, QStringLiteral("records"), columns);
            qint64 sent = 0;
            int lastPercent = -1;
            QVariantList values;
            values.reserve(RecordStore::ColumnCount);
            while (in.next()) {
                values.clear();
                for (int c = 0; c < RecordStore::ColumnCount; ++c) {
                    QVariant v = in.value(c);
                    // Values as the target's columns hold them: numbers in the two number
                    // columns, text everywhere else.
                    if (c == RecordStore::rID || c == RecordStore::rLength)
                        v = v.isNull() ? QVariant() : QVariant(v.toLongLong());
                    else if (!v.isNull())
                        v = v.toString();
                    values << v;
                }
                copy.Add(values);
                ++sent;
                // The share sent so far; the last step is said once the database took
                // every row.
                const int percent = total > 0 ? int(sent * 100 / total) : 100;
                if (percent != lastPercent && percent < 100) {
                    lastPercent = percent;
                    progress(QStringLiteral("%1 of %2 calls (%3%)").arg(sent).arg(total).arg(percent));
                }
            }
            if (in.lastError().isValid())
                throw KorvelError(in.lastError().text());
            copied = copy.Finish();
            if (copied != sent)
                throw KorvelError(QStringLiteral("the store took %1 of the %2 calls sent").arg(copied).arg(sent));
        }
        if (copied > 0)
            progress(QStringLiteral("%1 of %2 calls (100%)").arg(copied).arg(total));
        if (!dst.commit())
            throw KorvelError(dst.lastError().text());
        progress(QStringLiteral("building the indexes"));
        {
            // Opening the store creates the indexes it misses.
            RecordStore::Options options;
            options.storeUrl = url;
            RecordStore store(options);
            store.OpenStore();
            if (!store.Available() || !store.HasTextIndex())
                throw KorvelError(QStringLiteral("the calls were copied, but the indexes could not be built; the "
                                                 "next start of a server builds them"));
        }
        // Planner statistics and the visibility map for index-only reads.
        QSqlQuery(dst).exec(QStringLiteral("VACUUM ANALYZE records"));
        QSqlQuery(dst).exec(QStringLiteral("VACUUM ANALYZE records_words"));
        progress(QStringLiteral("copied %1 calls").arg(copied));
        return CopyStoreResult::Copied;
    } catch (const KorvelError& e) {
        progress(QStringLiteral("error: ") + e.message());
        return CopyStoreResult::Failed;
    }
}
