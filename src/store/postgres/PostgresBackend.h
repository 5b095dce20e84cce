#pragma once
// The store on a shared PostgreSQL database (Qt's QPSQL driver): several servers use
// one table `records`. The database numbers new rows itself under a transaction-level
// lock, keeps the row count and a narrow search table up to date by triggers (see
// PostgresSchema.h), word searches use its trigram and character indexes, changes
// made by other servers arrive as notifications, and a lost connection is retried
// every second.

#include "store/QtSqlBackend.h"
#include "store/postgres/PgCall.h"
#include "store/postgres/PgCallRounds.h"
#include "store/postgres/PgStatementRunner.h"
#include "store/postgres/StoreUrl.h"

#include <QObject>

namespace store_detail {

class PostgresBackend : public QtSqlBackend {
public:
    PostgresBackend(const StoreUrl& url, const QString& connectionName);
    ~PostgresBackend() override;

    // Opens the connection and the schema. When the server cannot be reached the
    // backend starts unavailable and keeps trying; other failures throw KorvelError.
    void Open() override;
    void Close() override;
    QString Description() const override;

    void SelectAll(size_t tail, Selection& out, int64_t& count) override;
    void SelectWords(const QStringList& words, Selection& out) override;
    void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows) override;
    int ReadBlockRows() const override { return 64; }
    int64_t SumLength(const QStringList& words) override;
    void BeginSnapshot() override;
    void EndSnapshot() override;
    int64_t DataVersion() override { return runner_.DataVersion(); }
    bool TellsAdditions() const override { return true; }
    int64_t RewriteVersion() override { return runner_.RewriteVersion(); }
    void SelectAdded(const QStringList& words, int64_t afterId, Selection& out, int64_t& added) override;
    bool NumbersRows() const override { return true; }
    RowMatch RowMatches(int64_t key, const QStringList& words) override;
    int64_t Insert(int64_t id, const TCall& call) override;
    int64_t RowOfPath(const QString& path) override;
    void Write(const Change& change) override;
    int64_t InsertMany(const std::vector<TCall>& calls) override;
    void RemoveMany(const std::vector<int64_t>& ids) override;
    std::vector<int64_t> EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added) override;
    bool EntersInFlight() const override { return true; }
    uint64_t SendEnter(const std::vector<TCall>& calls) override;
    std::vector<CallsRound> AwaitEntered(int wakeFd, int maxWaitMs) override { return rounds_.Await(wakeFd, maxWaitMs); }
    size_t EnteringInFlight() const override { return rounds_.InFlight(); }
    void ForEachRow(const std::function<void(const CallRow&)>& f) override;
    QList<AgentTotal> CallTotals(const QString& direction, const QString& start, int minimum,
                                 const QString& end) override;
    bool HasTextIndex() const override { return hasTrigrams_; }
    bool Available() const override { return runner_.Available(); }

protected:
    void BeginWrite(QSqlDatabase& db) override;
    void Tune(QSqlDatabase& db) override;
    QString CreateTable(QSqlDatabase& db) override;
    void CreateIndexes(QSqlDatabase& db) override;
    void AfterOpen(QSqlDatabase& db) override;
    QString SearchTable() const override;
    QString WordsSql(const QStringList& words) const override;
    void BindWords(QSqlQuery& q, const QStringList& words) const override;

private:
    // SelectAll by counting the table itself (kept totals that disagree or are gone).
    void SelectAllCounting(size_t tail, Selection& out, int64_t& count);
    // The ten columns of calls as array literals, in korvel_enter_calls' order.
    static QVariantList CallArrays(const std::vector<TCall>& calls);
    // Tries to connect; true when connected (see PgStatementRunner's connect).
    bool Connect(QString& error);

    StoreUrl url_;
    bool opened_ = false;      // the last connect attempt got a connection
    bool hasTrigrams_ = false;
    QObject context_;          // receiver of the driver's notifications
    PgStatementRunner runner_; // every statement of normal operation, and reconnection
    pg::PgCallRounds rounds_;  // the intake's rounds of calls, several in flight
};

} // namespace store_detail
