#pragma once
// A records.db of its own in a temporary folder, opened through the real SQLite
// backend (or a test's subclass of it) and holding the calls a test gives it; and
// statements run on the file through a connection of their own, as another program's.

#include "common/TCall.h"
#include "store/sqlite/SqliteBackend.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>
#include <vector>

template <class Backend = store_detail::SqliteBackend>
class RecordsFile {
public:
    // Opens a new records.db and inserts calls, numbered in their order.
    explicit RecordsFile(const std::vector<TCall>& calls)
    {
        store_detail::ConnectionTarget target;
        target.driver = QStringLiteral("QSQLITE");
        target.databaseName = Path();
        backend_ = std::make_unique<Backend>(target, true);
        backend_->Open();
        const int64_t first = backend_->InsertMany(calls);
        for (size_t i = 0; i < calls.size(); ++i)
            ids_.push_back(first + int64_t(i));
    }
    RecordsFile(const RecordsFile&) = delete;
    RecordsFile& operator=(const RecordsFile&) = delete;

    QString Path() const { return dir_.filePath(QStringLiteral("records.db")); }
    Backend& Store() { return *backend_; }
    // The rows' numbers, in the order of the calls given.
    const std::vector<int64_t>& Ids() const { return ids_; }

    // Runs sql on the file through a connection of its own; the first column of every
    // row, or "error: ..." as the only value.
    QVariantList Exec(const QString& sql) const
    {
        QVariantList out;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
            db.setDatabaseName(Path());
            if (!db.open()) {
                out << QStringLiteral("error: ") + db.lastError().text();
            } else {
                QSqlQuery q(db);
                if (!q.exec(sql))
                    out << QStringLiteral("error: ") + q.lastError().text();
                while (q.isSelect() && q.next())
                    out << q.value(0);
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("outside"));
        return out;
    }

private:
    QTemporaryDir dir_; // outlives the backend's connection
    std::unique_ptr<Backend> backend_;
    std::vector<int64_t> ids_;
};
