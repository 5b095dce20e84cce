#include "ui/IntakeWiring.h"

#include "common/Error.h"
#include "intake/IntakeService.h"
#include "store/CallWriter.h"
#include "ui/Seams.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"

#include <QMetaObject>
#include <QPointer>

std::shared_ptr<CallWriter> ConnectIntakeToStore(TFormFTP& ftp, TFormHistory& history)
{
    auto writer = std::make_shared<CallWriter>(history.Store.CurrentOptions());
    const QPointer<TFormHistory> list(&history);
    // Any thread: the list reloads on its own thread, later.
    const auto changed = [list](int64_t addedRowId) {
        QMetaObject::invokeMethod(
            list.data(), [list, addedRowId] { Guarded([&] { if (list) list->CallsChanged(addedRowId); }); },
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
                outcome.rowId = writer->Insert(call);
            } catch (const KorvelError& e) {
                const QString message = e.message();
                QMetaObject::invokeMethod(
                    list.data(), [list, message] { if (list) ShowMessage(message, list.data()); }, Qt::QueuedConnection);
                throw;
            }
            changed(outcome.rowId);
            return outcome;
        },
        [writer, changed](int64_t rowId) {
            writer->Remove(rowId);
            changed(0);
        });
    return writer;
}
