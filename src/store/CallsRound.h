#pragma once
// The answer to a round of calls sent to the store while earlier rounds were still on
// their way (RecordStore::SendCalls): per call its row's number and whether the row is
// new, or why the round failed.

#include <QString>
#include <cstdint>
#include <vector>

struct CallsRound {
    uint64_t round = 0; // as SendCalls returned it
    bool ok = false;
    bool cut = false;   // not answered in time: the connection was cut, the outcome is unknown
    QString error;      // when !ok
    std::vector<int64_t> ids;
    std::vector<bool> added;
};
