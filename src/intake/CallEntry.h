#pragma once
// The intake's one way to the call record store: how an upload's call is entered and
// taken out again. Every function is called on the FTP engine's connection threads (or
// the leftover sweep's) and must be safe from any thread.

#include "common/TCall.h"

#include <QString>

#include <cstdint>
#include <functional>

// What the store made of an upload's call.
struct AddCallOutcome {
    int64_t rowId = 0; // the call's row (a store that cannot enter it throws instead)
    // False when the row was already there (the recording's earlier upload): an upload
    // that fails then leaves it, since it belongs to the file already stored.
    bool added = true;
};

struct CallEntry {
    // Waits for a queued call's row: returns the outcome, or throws when the row could
    // not be inserted (the upload is then refused with 451).
    using Wait = std::function<AddCallOutcome()>;
    // Runs under the intake lock and only queues the call (numbered in the order
    // queued); the wait it returns runs after the lock is let go, so uploads do not wait
    // for each other's round trips to the store and their calls are entered together.
    // Throws when the call cannot even be queued (451). Empty: no call is entered.
    std::function<Wait(const TCall&)> enter;
    // Takes out the row of a recording whose upload did not succeed; throws when it
    // could not (logged).
    std::function<void(int64_t rowId)> remove;
    // Takes out the rows of a recording path (TCall::Path) and returns the lowest of
    // their numbers (0: none); the start-up sweep uses it to undo the calls of uploads a
    // killed program left unfinished. May be empty.
    std::function<int64_t(const QString& path)> removeOfPath;
};
