#pragma once
// The list export: calls of the store written to a spreadsheet file (one header row,
// one row of nine text cells per call) on a thread of its own, so the windows stay
// usable meanwhile. The rows are read on a connection of the export's own, all from
// one state of the store taken when the export starts: calls entered, changed or
// deleted meanwhile (uploads go on) are either wholly in the file as they were then,
// or not at all. The file is written under a temporary name beside the target and
// takes the target's name only when it is complete, so a cancelled export leaves no
// file (and an older file of that name as it was).

#include "store/RecordStore.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

struct ListExportRequest {
    RecordStore::Options store;  // the store to read; the export opens its own connection
    std::vector<int64_t> keys;   // the calls' row keys (RecordStore::RowKeys), in file order
    QString fileName;            // the target
    bool workbook = true;        // .xlsx workbook, else a BIFF sheet (CallSheet)
};

struct ListExportResult {
    enum Status { Done, Cancelled, Failed };
    Status status = Done;
    int64_t rows = 0;            // calls written (keys whose call was gone are left out)
    int64_t cutCells = 0;        // cells whose text was cut to the cell limit
    int64_t replacedChars = 0;   // characters the BIFF code page cannot hold, written as "?"
    QString error;               // Failed: why
};

// The header texts of the nine columns.
const std::vector<QString>& ListExportHeaders();

// Runs one export on the calling thread. progress gets the share done in percent
// (0 first, then each new value, 100 last when the export ends well); cancel is read
// between blocks of rows. closing is called when every row is written and the file is
// being finished (for a workbook of many rows this is compressing it, which takes a
// while and cannot be cancelled). A failure is returned, not thrown: what was written up to it
// is left at the target (a BIFF sheet without its end record), as before the export
// was moved off the window.
ListExportResult RunListExport(const ListExportRequest& request, const std::atomic<bool>& cancel,
                               const std::function<void(int percent)>& progress,
                               const std::function<void()>& closing = {});

// One export on a worker thread. Lives on the thread that made it, which gets the
// signals; destroying it cancels a running export and waits for its thread.
class ListExportJob : public QObject {
    Q_OBJECT
public:
    explicit ListExportJob(ListExportRequest request, QObject* parent = nullptr);
    ~ListExportJob() override;

    void Start();
    // Asks the export to stop; it ends with Cancelled unless it has already finished.
    void Cancel();
    bool Running() const { return running_; }
    // Valid once Finished was emitted.
    const ListExportResult& Result() const { return result_; }

signals:
    void Progress(int percent);
    void Closing(); // every row is written; the file is being finished
    void Finished();

private:
    ListExportRequest request_;
    ListExportResult result_;
    std::atomic<bool> cancel_{false};
    bool running_ = false;
    class QThread* thread_ = nullptr;
};
