#pragma once
// The calls as the web page sees them, read through a connection of its own to the call
// store: the same search as the window (RecordStore::LoadMainResult: same words, same
// rows, count and total), newest first, a page at a time; one call by number; the
// per-agent totals of the statistics; notes and deletions. Used on one thread only.
#include "store/RecordStore.h"

#include <QString>
#include <optional>
#include <vector>

namespace web {

class WebCalls {
public:
    explicit WebCalls(RecordStore::Options options);
    // Opens the connection. Throws KorvelError with the store's message.
    void open();

    struct Page {
        int count = 0;
        int64_t totalSeconds = 0;
        std::vector<CallRow> rows; // newest first, from `offset`
    };
    // The calls the window's search for text lists (all for an empty text), newest first:
    // up to `limit` of them from `offset`. Throws KorvelError when the total cannot be read.
    Page search(const QString& text, int offset, int limit);
    // The call numbered id, or nullopt.
    std::optional<CallRow> call(int64_t id);
    // See RecordStore::QueryCallTotals.
    QList<QPair<QString, int64_t>> totals(const QString& direction, const QString& start, int minimum,
                                          const QString& end);
    // Replaces the note of call id; false when there is no such call. Throws KorvelError.
    bool setNote(int64_t id, const QString& remark);
    // Removes the row of call id; false when there is no such call. Throws KorvelError.
    bool remove(int64_t id);
    // Rows were changed by someone else: the next search selects again.
    void markChanged() { stale_ = true; }
    // Whether another connection (the intake's writer, a window, another server) changed
    // rows since the last look. Cheap: asks the database for its change counter only.
    bool changedElsewhere();

private:
    // Makes the main result that of text (the store keeps it when nothing changed).
    void load(const QString& text);
    // Position of id in the result that holds every row; -1 when there is none.
    int positionOf(int64_t id);
    RecordStore store_;
    QString loaded_;
    bool stale_ = true;
    int64_t seenCommits_ = -1;
    bool notified_ = false; // a shared database said so (its own notification)
};

// The window's count and total line for a result.
QString SummaryText(int count, int64_t totalSeconds);

} // namespace web
