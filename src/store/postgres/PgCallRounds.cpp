/*
 * Turns pipeline answers into numbered rounds by remembering, under each serial, how many calls
 * were sent with it. Send records that count and Await takes it back to check the answer's rows
 * against it. Both report connection trouble to the statement runner, which holds the store's
 * availability.
 */
#include "store/postgres/PgCallRounds.h"

#include "common/Error.h"

namespace store_detail::pg {

const char* const kEnterCallsSql =
    "SELECT id, added FROM korvel_enter_calls($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";

void ReadEntered(const CallResult& r, size_t calls, std::vector<int64_t>& ids, std::vector<bool>& added)
{
    // Checked before either vector is touched: 2 rows for 3 calls throws and leaves ids and added
    // as they were.
    if (size_t(r.rows) != calls || r.columns < 2)
        throw KorvelError(QStringLiteral("The calls were not entered."));
    ids.resize(calls);
    added.resize(calls);
    // Rows are matched to calls by position alone, so row 0 must belong to the first call of the
    // arrays.
    for (int row = 0; row < r.rows; ++row) {
        ids[size_t(row)] = r.Int(row, 0);
        added[size_t(row)] = r.Text(row, 1) == u"t";
    }
}

PgCallRounds::PgCallRounds(PgStatementRunner& runner, std::function<QSqlDatabase()> db)
    : runner_(runner), db_(std::move(db)), pipeline_([&runner](const QString& channel, const QString& payload) {
          if (channel == PgStatementRunner::Channel())
              runner.ChangedElsewhere(payload);
      })
{
}

uint64_t PgCallRounds::Send(const QVariantList& arrays, size_t calls)
{
    if (pipeline_.InFlight() == 0)
        runner_.Settle(); // a liveness check out on the connection is answered first
    // Asked after Settle, which can itself turn the store unavailable.
    if (!runner_.Available())
        throw KorvelError(PgStatementRunner::Unreachable());
    uint64_t round = 0;
    try {
        round = pipeline_.Send(db_(), QString::fromLatin1(kEnterCallsSql), arrays, kShortDeadlineMs);
    } catch (const KorvelError& e) {
        // While rounds are in flight the connection is in pipeline mode and theirs; its failure
        // then comes out with the next Await.
        if (pipeline_.InFlight() == 0)
            runner_.CheckConnection();
        throw;
    }
    // Recorded only once the send succeeded, so a throw leaves no entry behind that no answer
    // would erase.
    calls_[round] = calls;
    return round;
}

std::vector<CallsRound> PgCallRounds::Await(int wakeFd, int maxWaitMs)
{
    std::vector<CallsRound> out;
    bool failed = false;
    for (PgPipeline::Answer& a : pipeline_.Await(wakeFd, maxWaitMs)) {
        CallsRound round;
        round.round = a.serial;
        const size_t calls = calls_[a.serial];
        calls_.erase(a.serial);
        if (a.result.ok) {
            // An answer of the wrong shape fails its own round only; failed stays false, as the
            // connection did answer.
            try {
                ReadEntered(a.result, calls, round.ids, round.added);
                round.ok = true;
            } catch (const KorvelError& e) {
                round.error = e.message();
            }
        } else {
            round.error = a.result.error;
            round.cut = a.result.timedOut;
            failed = true;
            if (a.result.timedOut)
                runner_.ConnectionLost(a.result.error); // said once; the runner reconnects
        }
        out.push_back(std::move(round));
    }
    // A failed round on a connection that is now gone: the store turns unavailable.
    if (failed && pipeline_.InFlight() == 0)
        runner_.CheckConnection();
    return out;
}

} // namespace store_detail::pg
