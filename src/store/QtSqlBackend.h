#pragma once
// The store on portable Qt SQL: standard statements with bound parameters only, so
// any Qt SQL driver with the table `records` can serve. The SQLite and PostgreSQL
// backends build on it and replace the parts their database does better.

#include "store/StoreBackend.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <optional>

namespace store_detail {

// Where a Qt SQL connection goes.
struct ConnectionTarget {
    QString driver;
    QString databaseName;
    QString hostName;
    int port = -1;
    QString userName;
    QString connectOptions; // QSqlDatabase::setConnectOptions
    QString connectionName; // empty: a unique name is chosen
};

class QtSqlBackend : public StoreBackend {
public:
    explicit QtSqlBackend(ConnectionTarget target);
    ~QtSqlBackend() override;

    void Open() override;
    void Close() override;
    QString Description() const override;

    bool KeysAreIds() const override { return true; }
    void SelectAll(size_t tail, Selection& out, int64_t& count) override;
    void SelectWords(const QStringList& words, Selection& out) override;
    void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows) override;
    int64_t SumLength(const QStringList& words) override;
    void BeginSnapshot() override;
    void EndSnapshot() override;
    RowMatch RowMatches(int64_t key, const QStringList& words) override;
    int64_t Insert(int64_t id, const TCall& call) override;
    void Write(const Change& change) override;
    QList<AgentTotal> CallTotals(const QString& direction, const QString& start, int minimum,
                                 const QString& end) override;
    void ForEachRow(const std::function<void(const CallRow&)>& f) override;
    int64_t InsertMany(const std::vector<TCall>& calls) override;
    void RemoveMany(const std::vector<int64_t>& ids) override;
    int64_t RowOfPath(const QString& path) override;
    std::vector<int64_t> EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added) override;

protected:
    // A write transaction that holds the write lock from its start (throws KorvelError),
    // and its end.
    virtual void BeginWrite(QSqlDatabase& db);
    virtual void CommitWrite(QSqlDatabase& db);
    virtual void RollbackWrite(QSqlDatabase& db);
    // Inserts calls numbered first, first + 1, ... inside the write transaction. Throws.
    virtual void InsertRows(QSqlDatabase& db, int64_t first, const std::vector<TCall>& calls);
    // The highest rID in the table, 1 when it is empty. Throws.
    virtual int64_t HighestId(QSqlDatabase& db);
    // RowOfPath on db (inside a write transaction, or alone). Throws.
    int64_t RowOfPathOn(QSqlDatabase& db, const QString& path);
    QSqlDatabase Db() const;
    const ConnectionTarget& Target() const { return target_; }
    // Settings of a freshly opened connection.
    virtual void Tune(QSqlDatabase&) {}
    // Creates the table when it is missing; empty on success, else the message.
    virtual QString CreateTable(QSqlDatabase& db);
    // Creates missing indexes; one that cannot be made only costs speed.
    virtual void CreateIndexes(QSqlDatabase& db);
    // Runs after the table is known to be usable.
    virtual void AfterOpen(QSqlDatabase&) {}
    // The table the search condition applies to, with the columns rID and rLength.
    virtual QString SearchTable() const { return QStringLiteral("records"); }
    // The search condition of words and the values to bind to it, in order.
    virtual QString WordsSql(const QStringList& words) const;
    virtual void BindWords(QSqlQuery& q, const QStringList& words) const;
    // Prepares sql on q, binds leading then the words' values, and runs it.
    void RunWithWords(QSqlQuery& q, const QString& sql, const QVariantList& leading, const QStringList& words) const;

private:
    ConnectionTarget target_;
    QString connection_;
    std::optional<QSqlQuery> insert_;
};

// "SELECT rID, ..., rMyNumber FROM records " (the eleven columns in table order).
const QString& SelectColumnsSql();
// Fills r from the current row of a query that selected those columns.
void FillRow(const QSqlQuery& q, Row& r);

} // namespace store_detail
