#include "store/MainResult.h"

#include "common/Error.h"
#include "store/SearchText.h"
#include "store/StoredText.h"

#include <algorithm>

namespace store_detail {

namespace {

// An empty-text load reads the keys of this many rows at the end of the table (where
// the list starts); the rest only when a row before them is wanted.
constexpr size_t kTailRows = 4096;

} // namespace

// Held edits are dropped unwritten, and the list stays empty until the next Load; a null backend
// detaches.
void MainResult::Attach(StoreBackend* backend)
{
    backend_ = backend;
    window_.Clear();
    if (backend_)
        window_.SetBlockRows(backend_->ReadBlockRows());
    edits_.Clear();
    load_ = LoadState{};
    cursor_ = -1;
}

void MainResult::ChangedElsewhere()
{
    if (!backend_ || !backend_->TellsAdditions())
        load_.dirty = true;
}

bool MainResult::TryAdded(bool all, const QStringList& words)
{
    const int64_t rewrites = backend_->RewriteVersion();
    const int64_t version = backend_->DataVersion();
    if (!load_.loaded || !load_.ok || !load_.totalExact || load_.dirty || all != load_.all || words != load_.words
        || !backend_->KeysAreIds() || load_.tableRows < 0 || rewrites < 0 || rewrites != load_.rewriteVersion)
        return false;
    load_.keysRead = 0;
    if (version == load_.readVersion && load_.ownInserts.empty()) {
        cursor_ = int(window_.Count()) - 1; // nobody has written since the last read
        return true;
    }
    Selection sel;
    int64_t added = 0;
    try {
        backend_->SelectAdded(words, load_.tableLastId, sel, added);
    } catch (const KorvelError&) {
        return false; // select again
    }
    // Only rows numbered above the table's end at the last read were added: the table
    // holds exactly those more rows (a row put in below, or one removed, whose news
    // has not arrived yet, shows here), and they follow the list's keys.
    int64_t rows = 0, sum = 0;
    if (__builtin_add_overflow(load_.tableRows, added, &rows) || rows != sel.tableRows
        || (!sel.keys.empty() && sel.keys.front() <= window_.LastKey())
        || __builtin_add_overflow(load_.total, sel.total, &sum))
        return false;
    load_.keysRead = sel.keys.size();
    window_.Append(sel.keys);
    load_.total = sum;
    load_.readVersion = version;
    load_.tableRows = sel.tableRows;
    if (added > 0)
        load_.tableLastId = sel.tableLastId;
    load_.ownInserts.clear(); // read with the others
    if (all)
        lastId_ = window_.Count() == 0 ? 1 : int32_t(window_.LastKey());
    cursor_ = int(window_.Count()) - 1;
    return true;
}

bool MainResult::TryIncremental(bool all, const QStringList& words)
{
    if (backend_->TellsAdditions())
        return TryAdded(all, words);
    if (!load_.loaded || !load_.ok || !load_.totalExact || load_.dirty || all != load_.all || words != load_.words
        || !backend_->KeysAreIds() || load_.dataVersion < 0 || ChangeMark() != load_.dataVersion)
        return false;
    // Rows told of by other threads may arrive out of their order.
    std::sort(load_.ownInserts.begin(), load_.ownInserts.end());
    std::vector<int64_t> added;
    int64_t sum = load_.total;
    int64_t back = window_.LastKey();
    for (int64_t id : load_.ownInserts) {
        if (id <= back)
            return false; // not at the end of the rID order: select again
        RowMatch m;
        try {
            m = backend_->RowMatches(id, words);
        } catch (const KorvelError&) {
            return false; // select again
        }
        if (m.matches && !m.lengthKnown)
            return false; // the database's own sum must decide
        if (!m.matches)
            continue;
        if (__builtin_add_overflow(sum, m.length, &sum))
            return false;
        added.push_back(id);
        back = id;
    }
    window_.Append(added);
    load_.total = sum;
    load_.keysRead = 0; // told of, not read
    load_.ownInserts.clear();
    if (all)
        lastId_ = window_.Count() == 0 ? 1 : int32_t(window_.LastKey());
    cursor_ = int(window_.Count()) - 1;
    return true;
}

void MainResult::Load(const QString& text)
{
    if (!backend_)
        return;
    const bool all = text.isEmpty();
    const QStringList words = SearchWords(ThroughAnsi(text));
    load_.incremental = TryIncremental(all, words);
    if (load_.incremental)
        return;

    window_.Clear();
    cursor_ = -1;
    edits_.Clear();
    load_ = LoadState{};
    // Both before the selection: a change after it is seen next time.
    load_.dataVersion = ChangeMark();
    load_.rewriteVersion = backend_->RewriteVersion();
    load_.readVersion = backend_->DataVersion();

    Selection sel;
    int64_t count = 0;
    bool ok = true;
    try {
        if (words.isEmpty())
            backend_->SelectAll(kTailRows, sel, count);
        else
            backend_->SelectWords(words, sel);
    } catch (const KorvelError&) {
        ok = false;
    }
    if (!words.isEmpty())
        count = int64_t(sel.keys.size());
    load_.loaded = true;
    load_.ok = ok;
    load_.all = all;
    load_.words = words;
    load_.dirty = false;
    if (!ok)
        return; // the list shows nothing; LastId stays
    load_.keysRead = sel.keys.size();
    load_.tableRows = sel.tableRows;
    load_.tableLastId = sel.tableLastId;
    const size_t missing = count > int64_t(sel.keys.size()) ? size_t(count) - sel.keys.size() : 0;
    window_.Assign(std::move(sel.keys), missing);
    load_.total = sel.total;
    load_.totalExact = sel.totalExact;
    if (all)
        lastId_ = sel.haveLastId ? int32_t(sel.lastId) : 1;
    cursor_ = int(window_.Count()) - 1;
}

void MainResult::SetChangeWitness(std::function<int64_t()> witness)
{
    witness_ = std::move(witness);
    load_.dirty = true; // the last load's mark was of the other kind
}

int64_t MainResult::TotalDuration()
{
    if (!backend_)
        return 0;
    if (load_.ok && load_.totalExact)
        return load_.total;
    return backend_->SumLength(load_.words);
}

CallRow MainResult::WithHeldNote(const CallRow& stored, int64_t key) const
{
    CallRow row = stored;
    if (const QString* note = edits_.Remark(key)) {
        row.text[CallRow::rRemark] = *note;
        row.num[CallRow::rRemark] = note->toLongLong();
    }
    return row;
}

std::optional<CallRow> MainResult::Row(int position)
{
    const store_detail::Row* r = RowAt(position);
    if (!r || !r->present)
        return std::nullopt;
    return WithHeldNote(*r, KeyAt(position));
}

int MainResult::FindRow(int64_t id)
{
    if (!backend_)
        return -1;
    if (!backend_->KeysAreIds()) {
        // Keys are not row numbers here: compare row by row, from the newest.
        for (int i = int(window_.Count()) - 1; i >= 0; --i) {
            const store_detail::Row* r = RowAt(i);
            if (r && r->present && r->num[CallRow::rID] == id)
                return i;
        }
        return -1;
    }
    return window_.FindOrdered(*backend_, id, load_.dirty);
}

void MainResult::SetRemark(int position, const QString& remark)
{
    const store_detail::Row* r = RowAt(position);
    if (!r || !r->present)
        return;
    edits_.SetRemark(KeyAt(position), r->num[CallRow::rID], ThroughAnsi(remark));
    load_.dirty = true;
}

void MainResult::RemoveRow(int position)
{
    if (!backend_ || position < 0)
        return;
    window_.FillPrefix(*backend_, load_.dirty); // positions are about to shift
    if (size_t(position) >= window_.Count())
        return;
    // Row and key are taken before Erase, after which this position belongs to the next row. An
    // unreadable row leaves the list without a removal being held for the table.
    const store_detail::Row* r = RowAt(position);
    const bool present = r && r->present;
    const int64_t rid = present ? r->num[CallRow::rID] : 0;
    const int64_t key = KeyAt(position);
    if (present)
        edits_.Remove(key, rid);
    window_.Erase(*backend_, size_t(position), load_.dirty);
    load_.dirty = true;
    load_.totalExact = false; // the next total is summed again from the table
}

void MainResult::KeepCursorInRows()
{
    // A cursor of -1 becomes the largest size_t and so also moves to the last row; an empty list
    // gives -1.
    if (size_t(cursor_) >= window_.Count())
        cursor_ = int(window_.Count()) - 1;
}

void MainResult::Apply()
{
    if (!backend_ || edits_.Empty())
        return;
    load_.dirty = true;
    QString error;
    const bool ok = edits_.Apply(*backend_, error);
    // Dropped on failure too, since changes before the failing one are already written.
    window_.ClearCache();
    if (!ok)
        throw KorvelError(error);
}

std::vector<int64_t> MainResult::RowKeys(const QList<int>& positions)
{
    std::vector<int64_t> keys;
    keys.reserve(size_t(positions.size()));
    for (int p : positions) {
        // Positions outside the list are skipped, so the result can be shorter than positions.
        if (backend_ && p >= 0 && size_t(p) < window_.Count())
            keys.push_back(KeyAt(p));
    }
    return keys;
}

void MainResult::Written()
{
    load_.dirty = true;
    window_.ClearCache();
}

size_t MainResult::Bytes() const
{
    return window_.Bytes() + load_.ownInserts.capacity() * sizeof(int64_t) + edits_.Bytes();
}

// ---- a list read on another connection ---------------------------------------------------

void MainResult::Describe(ListLoad& out) const
{
    out.ok = load_.ok;
    out.all = load_.all;
    out.words = load_.words;
    out.keys = std::make_shared<const std::vector<int64_t>>(window_.Keys());
    out.missing = window_.Missing();
    out.lastId = load_.all ? lastId_ : 0;
    out.incremental = load_.incremental;
}

std::vector<int64_t> MainResult::AllKeys()
{
    if (!backend_)
        return {};
    bool changed = false;
    window_.FillPrefix(*backend_, changed);
    if (changed)
        load_.dirty = true;
    return window_.Keys();
}

void MainResult::Take(const ListLoad& load)
{
    if (!backend_)
        return;
    window_.Assign(*load.keys, load.missing);
    edits_.Clear();
    load_ = LoadState{};
    load_.loaded = true;
    load_.ok = load.ok;
    load_.all = load.all;
    load_.words = load.words;
    load_.total = load.total;
    load_.totalExact = load.ok && load.totalError.isEmpty();
    load_.incremental = load.incremental;
    load_.dirty = true; // this connection did not select it: a load here selects again
    if (load.ok && load.all)
        lastId_ = load.lastId;
    cursor_ = int(window_.Count()) - 1;
}

bool MainResult::TakeKeys(const ListKeys& keys)
{
    if (keys.epoch != window_.Epoch() || keys.keys->size() != window_.Count())
        return false;
    window_.Assign(*keys.keys, 0);
    return true;
}

bool MainResult::PutRows(const ListRows& rows)
{
    if (rows.epoch != window_.Epoch())
        return false;
    std::vector<store_detail::Row> block(rows.rows.size());
    for (size_t i = 0; i < rows.rows.size(); ++i) {
        if (rows.rows[i]) {
            static_cast<CallRow&>(block[i]) = *rows.rows[i];
            block[i].present = true;
        }
    }
    window_.PutBlock(rows.first, std::move(block));
    return true;
}

std::optional<CallRow> MainResult::HeldRow(int position, bool& held) const
{
    const store_detail::Row* r = window_.HeldRowAt(position);
    held = r != nullptr;
    if (!r || !r->present)
        return std::nullopt;
    // Rows are held only where their keys are (at or after the tail's start).
    return WithHeldNote(*r, window_.Keys()[size_t(position) - window_.Missing()]);
}

int MainResult::FindHeldRow(int64_t id) const
{
    if (!backend_ || !backend_->KeysAreIds())
        return -1;
    const std::vector<int64_t>& keys = window_.Keys();
    const auto it = std::lower_bound(keys.begin(), keys.end(), id);
    if (it == keys.end() || *it != id)
        return -1;
    return int(window_.Missing() + size_t(it - keys.begin()));
}

} // namespace store_detail
