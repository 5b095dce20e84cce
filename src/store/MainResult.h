#pragma once
// The list over the store: the main result of the last load (the keys of the selected
// rows, in rID order, and the rows read for drawing them), the notes changed and rows
// removed in it and not yet written, a cursor, and what the next load needs to append
// the rows this program inserted since instead of selecting everything again.
//
// It reads through the backend it is attached to (none while the store is closed) and
// never writes but for Apply, which writes the held edits.

#include "store/CallRow.h"
#include "store/HeldEdits.h"
#include "store/KeyWindow.h"
#include "store/ListLoad.h"
#include "store/StoreBackend.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace store_detail {

class MainResult {
public:
    // Forgets everything loaded and held; reads through backend from now on (null: the
    // store is closed, nothing can be read).
    void Attach(StoreBackend* backend);

    // Selects the rows of text (empty: all rows). A failing statement is swallowed: the
    // result is empty, LastId unchanged. See RecordStore::LoadMainResult.
    void Load(const QString& text);
    // Something but this program's own inserts changed the table: the next load selects
    // again.
    void MarkChanged() { load_.dirty = true; }
    // Someone else changed the table: as MarkChanged, unless the backend tells rows
    // added apart from other changes (the next load then reads only those when nothing
    // else changed).
    void ChangedElsewhere();
    // The row numbered rowId was added by this program: the next load may append it.
    void NoteInserted(int64_t rowId) { load_.ownInserts.push_back(rowId); }
    void SetChangeWitness(std::function<int64_t()> witness);
    // Total rLength over the rows of the last load. Throws KorvelError.
    int64_t TotalDuration();
    // The highest rID after a load of all rows (1 for an empty table); the list's own
    // inserts move it.
    int32_t LastId() const { return lastId_; }
    void SetLastId(int32_t id) { lastId_ = id; }

    int Count() const { return int(window_.Count()); }
    std::optional<CallRow> Row(int position);
    int FindRow(int64_t id);
    void SetRemark(int position, const QString& remark);
    void RemoveRow(int position);
    // Writes the held edits in order (see RecordStore::Apply). Throws KorvelError.
    void Apply();
    bool HasEdits() const { return !edits_.Empty(); }

    void GoToRow(int i) { cursor_ = (i >= 0 && size_t(i) < window_.Count()) ? i : -1; }
    int Cursor() const { return cursor_; }
    // Keeps the cursor on a row after the row under it was removed.
    void KeepCursorInRows();

    std::vector<int64_t> RowKeys(const QList<int>& positions);
    // Rows were written through this connection other than by an insert the list was
    // told of (bulk work, removals): the next load selects again, no row read is kept.
    void Written();

    bool LastLoadWasIncremental() const { return load_.incremental; }
    // How many keys the last load read from the database (those it appended, for an
    // incremental one).
    size_t LastLoadKeysRead() const { return load_.keysRead; }
    size_t Bytes() const;

    // ---- a list read on another connection (see ListReader.h) ---------------------
    // What the last load selected, for a list on another connection to take over (the
    // keys read so far; total and number are the caller's).
    void Describe(ListLoad& out) const;
    // Every key of the list (those before the tail are read first). Throws KorvelError.
    std::vector<int64_t> AllKeys();
    // Shows the load made elsewhere as this list's own: keys, total, LastId; held edits
    // are dropped as by a load that selects again. The next load here selects again.
    void Take(const ListLoad& load);
    // Takes every key of the list read elsewhere; false when it is no longer the list of
    // those keys (another epoch, or another count).
    bool TakeKeys(const ListKeys& keys);
    // Holds rows read elsewhere for drawing; false when they were read for another epoch.
    bool PutRows(const ListRows& rows);
    // The row at position when held (with its held note), without reading; held false
    // when it must be read first.
    std::optional<CallRow> HeldRow(int position, bool& held) const;
    bool BlockKeys(int position, int& first, std::vector<int64_t>& keys) const
    {
        return window_.BlockOf(position, first, keys);
    }
    // Position of the row numbered id among the keys read so far, without reading.
    int FindHeldRow(int64_t id) const;
    uint64_t RowsEpoch() const { return window_.Epoch(); }

private:
    // What the last load selected, so that the next load can tell whether anything but
    // this program's own inserts has changed since.
    struct LoadState {
        bool loaded = false;
        bool ok = false;
        bool all = false;
        QStringList words;
        int64_t total = 0;
        bool totalExact = false;
        int64_t dataVersion = -1;
        bool dirty = true;
        std::vector<int64_t> ownInserts;
        bool incremental = false;
        size_t keysRead = 0;
        // With a backend that tells additions apart: its RewriteVersion at the load, its
        // DataVersion when the list last read, and the table's rows and highest number
        // as the list last read them.
        int64_t rewriteVersion = -1;
        int64_t readVersion = -1;
        int64_t tableRows = -1;
        int64_t tableLastId = 0;
    };

    // The row as read, with the note held for it (not yet written) in place of its own.
    CallRow WithHeldNote(const CallRow& stored, int64_t key) const;
    // What tells that nothing but the rows this program knows of changed since a load.
    int64_t ChangeMark() { return witness_ ? witness_() : backend_->DataVersion(); }
    const store_detail::Row* RowAt(int i) { return backend_ ? window_.RowAt(*backend_, i, load_.dirty) : nullptr; }
    int64_t KeyAt(int i) { return window_.KeyAt(*backend_, size_t(i), load_.dirty); }
    // Appends the rows this program inserted since the last load, when that load is
    // still the picture of the table apart from them.
    bool TryIncremental(bool all, const QStringList& words);
    // The same for a backend that tells additions apart: appends the rows added by
    // anyone (this program or another server) since, when nothing else changed.
    bool TryAdded(bool all, const QStringList& words);

    StoreBackend* backend_ = nullptr;
    KeyWindow window_;
    HeldEdits edits_;
    LoadState load_;
    int cursor_ = -1;
    int32_t lastId_ = 0;
    std::function<int64_t()> witness_;
};

} // namespace store_detail
