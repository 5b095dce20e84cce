/*
 * Asks SQLite for its quick_check through a short-lived Qt connection and folds every outcome,
 * from a failed open to the problems found, into one text.
 */
#include "store/sqlite/StructureCheck.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <atomic>

namespace store_detail {

QString QuickCheck(const QString& path)
{
    // Qt connection names are shared by the whole process; the counter keeps checks running at
    // once on different threads from replacing each other's connection.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("korvel-structure-check-%1").arg(++serial);
    QString found;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open()) {
            found = db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA quick_check(5)"))) {
                found = q.lastError().text();
            } else {
                QStringList problems;
                // A sound file yields one row, "ok", which is dropped so that the result stays
                // empty.
                while (q.next())
                    if (q.value(0).toString() != QLatin1String("ok"))
                        problems << q.value(0).toString();
                if (q.lastError().isValid())
                    problems << q.lastError().text();
                found = problems.join(QStringLiteral("; "));
            }
            q.finish();
            db.close();
        }
    }
    // Removed only after the block above has destroyed db and q, since Qt requires that nothing
    // still uses the connection.
    QSqlDatabase::removeDatabase(name);
    return found;
}

} // namespace store_detail
