#include "ui/IntakeWiring.h"

#include "common/Error.h"
#include "intake/IntakeService.h"
#include "store/CallWriter.h"
#include "ui/Seams.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"

#include <QMetaObject>
#include <QPointer>

#include <mutex>
#include <vector>

std::shared_ptr<CallWriter> ConnectIntakeToStore(TFormFTP& ftp, TFormHistory& history)
{
    auto writer = std::make_shared<CallWriter>(history.Store.CurrentOptions());
    const QPointer<TFormHistory> list(&history);
    // Any thread: the list hears of the changes on its own thread, later, in the order
    // they were made. One wake-up of that thread serves every change made until it runs,
    // so a burst of uploads does not post an event per upload.
    struct Changes {
        std::mutex lock;
        std::vector<int64_t> rows; // added row ids; 0: a change other than an addition
        bool posted = false;
    };
    const auto changes = std::make_shared<Changes>();
    const auto changed = [list, changes](int64_t addedRowId) {
        {
            std::lock_guard lock(changes->lock);
            changes->rows.push_back(addedRowId);
            if (changes->posted)
                return;
            changes->posted = true;
        }
        QMetaObject::invokeMethod(
            list.data(),
            [list, changes] {
                std::vector<int64_t> rows;
                {
                    std::lock_guard lock(changes->lock);
                    rows.swap(changes->rows);
                    changes->posted = false;
                }
                Guarded([&] {
                    for (const int64_t row : rows)
                        if (list)
                            list->CallsChanged(row);
                });
            },
            Qt::QueuedConnection);
    };
    // The list's loads stay incremental while only the writer has committed: it tells
    // the list each row it adds, and sees every other connection's commits.
    const std::weak_ptr<CallWriter> weak = writer;
    history.Store.SetChangeWitness([weak] {
        const auto w = weak.lock();
        return w ? w->CommitsSeenElsewhere() : int64_t(-1);
    });
    ftp.Intake()->SetCallWriter(
        [writer, list, changed](const TCall& call) {
            AddCallOutcome outcome;
            try {
                outcome.rowId = writer->Insert(call, &outcome.added);
            } catch (const KorvelError& e) {
                const QString message = e.message();
                QMetaObject::invokeMethod(
                    list.data(), [list, message] { if (list) ShowMessage(message, list.data()); }, Qt::QueuedConnection);
                throw;
            }
            if (outcome.added)
                changed(outcome.rowId);
            return outcome;
        },
        [writer, changed](int64_t rowId) {
            writer->Remove(rowId);
            changed(0);
        },
        [writer, changed](const QString& path) {
            const int64_t removed = writer->RemoveOfPath(path);
            if (removed > 0)
                changed(0);
            return removed;
        });
    return writer;
}
