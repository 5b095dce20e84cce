#pragma once
// The shared store's statements on the connection Qt's driver opened: each in one round
// trip with a deadline (see PgCall.h), and whether that connection is there at all. A
// statement that finds the connection gone, or outlives its deadline, turns the store
// unavailable (reported once); from then on a timer asks once a second, on a thread of
// its own, whether the server answers again, and reconnects when it does. While the
// store is available the same timer checks the connection's liveness without waiting
// for the answer (see PgLivenessCheck.h).

#include "store/postgres/PgCall.h"
#include "store/postgres/PgLivenessCheck.h"
#include "store/postgres/StoreUrl.h"

#include <QObject>
#include <QSqlDatabase>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace store_detail {

class PgStatementRunner {
public:
    // db gives the driver's connection (another one after each reconnection); connect
    // tries to connect: false with the reason when the server cannot be reached, and
    // it throws KorvelError when it connected but the store cannot be used.
    PgStatementRunner(const StoreUrl& url, std::function<QSqlDatabase()> db,
                      std::function<bool(QString& error)> connect);
    ~PgStatementRunner();

    // The notification channel every server of one store listens on.
    static const QString& Channel();
    // The reason given while the store cannot be reached.
    static const QString& Unreachable();

    // Connects and starts the timer; unreachable is not an error (the timer keeps
    // trying), an unusable store throws KorvelError.
    void Start();
    // Stops the timer and waits for a probe under way.
    void Stop();

    bool Available() const { return available_; }
    // Changes at each change made elsewhere and each (re)connection; -1 while unavailable.
    int64_t DataVersion() const { return available_ ? dataVersion_ : -1; }
    // The same, but for changes elsewhere other than rows added.
    int64_t RewriteVersion() const { return available_ ? rewriteVersion_ : -1; }
    // One statement (see pg::Call). Unavailable, it fails at once with Unreachable().
    pg::CallResult Run(const QString& sql, const QVariantList& values, int deadlineMs);
    // After a failed statement: when the connection itself is gone, the store turns
    // unavailable (reported once) and reconnects from the timer.
    void CheckConnection();
    // A statement sent otherwise (PgPipeline) was cut at its deadline: the store is
    // unavailable (reported once) and reconnects from the timer.
    void ConnectionLost(const QString& error) { SetAvailable(false, error); }
    // Before a statement sent otherwise (the driver's own, PgPipeline's) on the
    // connection: the liveness check still out is waited for (a failed one turns the
    // store unavailable).
    void Settle();
    // Someone else changed the rows (a notification on the channel, however it came),
    // by a statement of the kind named (the notification's payload: INSERT, UPDATE...).
    void ChangedElsewhere(const QString& kind);

    // Someone else changed the rows, or the store reconnected (load again).
    std::function<void()> onChangedElsewhere;
    // The store became reachable (true) or unreachable (false, with the reason). The
    // first state is reported only when it is bad.
    std::function<void(bool available, const QString& message)> onAvailability;

private:
    void SetAvailable(bool available, const QString& message);
    // A notification that arrived with the answer to one of our statements.
    void Notified(const QString& channel, const QString& payload);
    void Tick();
    // While available: takes the answer of the check out, sends the next one.
    void KeepChecking();
    // The connection parameters for libpq.
    QString ConnectionInfo() const;

    StoreUrl url_;
    std::function<QSqlDatabase()> db_;
    std::function<bool(QString&)> connect_;
    bool available_ = false;
    bool everReported_ = false;
    int64_t dataVersion_ = 0;
    int64_t rewriteVersion_ = 0;
    QObject context_;          // receiver of the timer
    QTimer timer_;             // liveness check and reconnection, once a second
    pg::LivenessCheck check_{pg::kCheckDeadlineMs};
    // Whether the unreachable server answers again, asked on a thread of its own.
    static constexpr int kSilent = 0, kProbing = 1, kAnswered = 2;
    std::shared_ptr<std::atomic<int>> probe_ = std::make_shared<std::atomic<int>>(kSilent);
    std::thread probeThread_;
};

} // namespace store_detail
