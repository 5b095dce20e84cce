#pragma once
// Rounds of calls entered on the shared store's connection while earlier rounds are still
// on their way (see PgPipeline): each round is one statement of korvel_enter_calls, its
// own transaction, numbered by the database after every round sent before it, so the
// numbers follow the order the calls were sent in. A round cut off at its deadline takes
// the store's availability with it, as any statement of the store does.

#include "store/StoreBackend.h"
#include "store/postgres/PgPipeline.h"
#include "store/postgres/PgStatementRunner.h"

#include <QSqlDatabase>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace store_detail::pg {

// The statement entering a round: the ten columns of its calls as arrays.
extern const char* const kEnterCallsSql;

// The numbers and added flags of korvel_enter_calls' answer r for calls calls. Throws
// KorvelError when the answer does not hold one row per call.
void ReadEntered(const CallResult& r, size_t calls, std::vector<int64_t>& ids, std::vector<bool>& added);

class PgCallRounds {
public:
    PgCallRounds(PgStatementRunner& runner, std::function<QSqlDatabase()> db);

    // Sends a round of calls (their ten columns as arrays, see kEnterCallsSql). Throws
    // KorvelError when it cannot be sent.
    uint64_t Send(const QVariantList& arrays, size_t calls);
    std::vector<CallsRound> Await(int wakeFd, int maxWaitMs);
    size_t InFlight() const { return pipeline_.InFlight(); }

private:
    PgStatementRunner& runner_;
    std::function<QSqlDatabase()> db_;
    PgPipeline pipeline_;
    std::unordered_map<uint64_t, size_t> calls_; // calls per round in flight
};

} // namespace store_detail::pg
