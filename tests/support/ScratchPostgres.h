#pragma once
// A PostgreSQL server for a test program: the one named by KORVEL_TEST_PGURL (with its
// folder in KORVEL_TEST_PGDIR, as scripts/test starts it), else a throwaway cluster of
// its own made by scripts/pg-scratch and removed again at the end. Each test takes a
// fresh empty database from it.

#include "store/postgres/StoreUrl.h"

#include <QDir>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

class ScratchPostgres {
public:
    ScratchPostgres()
    {
        url_ = qEnvironmentVariable("KORVEL_TEST_PGURL");
        dir_ = qEnvironmentVariable("KORVEL_TEST_PGDIR");
        if (!url_.isEmpty())
            return;
        dir_ = QDir::tempPath() + QStringLiteral("/korvel-pg-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        own_ = true;
        const QString out = Script({QStringLiteral("start"), dir_});
        url_ = out.trimmed().section(u'\n', -1);
        if (!StoreUrl::IsPostgres(url_))
            error_ = QStringLiteral("could not start PostgreSQL: ") + out;
    }
    ~ScratchPostgres()
    {
        if (own_)
            Script({QStringLiteral("stop"), dir_});
    }
    ScratchPostgres(const ScratchPostgres&) = delete;
    ScratchPostgres& operator=(const ScratchPostgres&) = delete;

    bool Ok() const { return error_.isEmpty(); }
    const QString& Error() const { return error_; }
    // Whether the server can be stopped and started by the test.
    bool CanRestart() const { return !dir_.isEmpty(); }

    // A new empty database; returns its connection URI.
    QString FreshDatabase()
    {
        const QString name = QStringLiteral("t%1").arg(++counter_) + QUuid::createUuid().toString(QUuid::Id128).left(8);
        Exec(url_, QStringLiteral("CREATE DATABASE ") + name);
        StoreUrl u = StoreUrl::Parse(url_);
        u.database = name;
        return u.Display();
    }
    // Runs sql on the database of url (one connection per call); the first column of
    // every row, or "error: ..." as the only value.
    static QVariantList Exec(const QString& url, const QString& sql, const QVariantList& values = {})
    {
        const QString name = QStringLiteral("scratch-%1").arg(++counter_);
        QVariantList out;
        {
            const StoreUrl u = StoreUrl::Parse(url);
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(u.host);
            db.setPort(u.port);
            db.setUserName(u.user);
            db.setDatabaseName(u.database);
            if (!db.open()) {
                out << QStringLiteral("error: ") + db.lastError().text();
            } else {
                QSqlQuery q(db);
                bool ok;
                if (values.isEmpty()) {
                    ok = q.exec(sql); // also statements that cannot be prepared (CREATE DATABASE)
                } else {
                    ok = q.prepare(sql);
                    for (const QVariant& v : values)
                        q.addBindValue(v);
                    ok = ok && q.exec();
                }
                if (!ok)
                    out << QStringLiteral("error: ") + q.lastError().text();
                while (q.isSelect() && q.next())
                    out << q.value(0);
            }
        }
        QSqlDatabase::removeDatabase(name);
        return out;
    }
    // Stops (false) or starts (true) the server.
    bool SetRunning(bool up)
    {
        return !Script({up ? QStringLiteral("up") : QStringLiteral("down"), dir_}).startsWith(QLatin1String("failed"));
    }

private:
    static QString Script(const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("bash"), QStringList{QStringLiteral(KORVEL_SOURCE_DIR "/scripts/pg-scratch")} + args);
        const bool ok = p.waitForFinished(180000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        const QString out = QString::fromUtf8(p.readAll());
        return ok ? out : QStringLiteral("failed: ") + out;
    }

    QString url_;
    QString dir_;
    bool own_ = false;
    QString error_;
    static inline int counter_ = 0;
};
