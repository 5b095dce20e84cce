#pragma once
// The store on a shared PostgreSQL database (Qt's QPSQL driver): several servers use
// one table `records`. The database numbers new rows itself under a transaction-level
// lock, keeps the row count and a narrow search table up to date by triggers (see
// PostgresSchema.h), word searches use its trigram and character indexes, changes
// made by other servers arrive as notifications, and a lost connection is retried
// every second.

#include "store/QtSqlBackend.h"
#include "store/postgres/PgCall.h"
#include "store/postgres/StoreUrl.h"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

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

    bool SelectAll(size_t tail, Selection& out, int64_t& count, QString& error) override;
    bool SelectWords(const QStringList& words, Selection& out, QString& error) override;
    bool ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows, QString& error) override;
    int ReadBlockRows() const override { return 64; }
    bool SumLength(const QStringList& words, int64_t& total, QString& error) override;
    bool BeginSnapshot(QString& error) override;
    void EndSnapshot() override;
    int64_t DataVersion() override { return available_ ? dataVersion_ : -1; }
    bool NumbersRows() const override { return true; }
    bool RowMatches(int64_t key, const QStringList& words, bool& matches, int64_t& length, QString& error) override;
    int64_t Insert(int64_t id, const TCall& call) override;
    int64_t RowOfPath(const QString& path) override;
    bool Write(const Change& change, QString& error) override;
    int64_t InsertMany(const std::vector<TCall>& calls) override;
    void RemoveMany(const std::vector<int64_t>& ids) override;
    std::vector<int64_t> EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added) override;
    bool ForEachRow(const std::function<void(const CallRow&)>& f, QString& error) override;
    bool CallTotals(const QString& direction, const QString& start, int minimum, const QString& end,
                    QList<AgentTotal>& out, QString& error) override;
    bool HasTextIndex() const override { return hasTrigrams_; }
    bool Available() const override { return available_; }

    // The notification channel every server of one store listens on.
    static const QString& Channel();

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
    bool SelectAllCounting(size_t tail, Selection& out, int64_t& count, QString& error);
    // One statement in one round trip with a deadline (see PgCall.h). A failure that
    // leaves the connection gone turns the backend unavailable (reported once).
    pg::CallResult Run(const QString& sql, const QVariantList& values, int deadlineMs);
    // The values bound to WordsSql(words), in order.
    QVariantList WordValues(const QStringList& words) const;
    // The ten columns of calls as array literals, in korvel_enter_calls' order.
    static QVariantList CallArrays(const std::vector<TCall>& calls);
    // Someone else changed the rows (a notification on the store's channel).
    void ChangedElsewhere();
    // Tries to connect; true when connected.
    bool Connect(QString& error);
    // After a failed statement: when the connection itself is gone, the backend turns
    // unavailable (reported once) and reconnects from the timer.
    void CheckConnection();
    void SetAvailable(bool available, const QString& message);
    void Tick();
    // The connection parameters for libpq.
    QString ConnectionInfo() const;

    StoreUrl url_;
    bool opened_ = false;      // the last connect attempt got a connection
    bool available_ = false;
    bool everReported_ = false;
    bool hasTrigrams_ = false;
    int64_t dataVersion_ = 0;
    QObject context_;          // receiver of the driver's notifications
    QTimer timer_;             // liveness check and reconnection, once a second
    // Whether the unreachable server answers again, asked on a thread of its own.
    static constexpr int kSilent = 0, kProbing = 1, kAnswered = 2;
    std::shared_ptr<std::atomic<int>> probe_ = std::make_shared<std::atomic<int>>(kSilent);
    std::thread probeThread_;
};

} // namespace store_detail
