#include "store/KeyWindow.h"

#include "common/Error.h"

#include <algorithm>

namespace store_detail {

void KeyWindow::Assign(std::vector<int64_t> keys, size_t missing)
{
    keys_ = std::move(keys);
    if (keys_.empty())
        keys_.shrink_to_fit();
    missing_ = missing;
    ClearCache();
}

void KeyWindow::ClearCache()
{
    ++epoch_;
    for (Block& b : blocks_)
        b = Block{};
}

void KeyWindow::SetBlockRows(int rows)
{
    blockRows_ = std::max(1, rows);
    ClearCache();
}

void KeyWindow::FillPrefix(StoreBackend& backend, bool& changed)
{
    if (missing_ == 0)
        return;
    Selection all;
    int64_t count = 0;
    bool ok = true;
    try {
        backend.SelectAll(0, all, count);
    } catch (const KorvelError&) {
        ok = false;
    }
    if (ok) {
        if (all.keys.size() != Count())
            changed = true;
        keys_ = std::move(all.keys);
    } else {
        keys_.insert(keys_.begin(), missing_, INT64_MIN); // unreadable rows are shown empty
        changed = true;
    }
    missing_ = 0;
    ClearCache();
}

int64_t KeyWindow::KeyAt(StoreBackend& backend, size_t pos, bool& changed)
{
    if (pos < missing_)
        FillPrefix(backend, changed);
    return pos < Count() ? keys_[pos - missing_] : INT64_MIN;
}

void KeyWindow::ReadKeys(StoreBackend& backend, const int64_t* k, size_t n, std::vector<Row>& rows)
{
    try {
        backend.ReadRows(k, n, rows);
    } catch (const KorvelError&) {
        rows.assign(n, Row{}); // a row that cannot be read is shown empty
    }
}

const Row* KeyWindow::RowAt(StoreBackend& backend, int i, bool& changed)
{
    if (i < 0 || size_t(i) >= Count())
        return nullptr;
    const int first = i - i % blockRows_;
    if (size_t(first) < missing_)
        FillPrefix(backend, changed);
    if (size_t(i) >= Count())
        return nullptr;
    const size_t slot = size_t(i - first);
    const size_t n = std::min(Count() - size_t(first), size_t(blockRows_));
    const int64_t* k = keys_.data() + (size_t(first) - missing_);
    Block* victim = &blocks_[0];
    for (Block& b : blocks_) {
        if (b.first == first) {
            b.stamp = ++clock_;
            if (!b.complete && !b.rows[slot].present) {
                // A neighbour of a row read alone: the view is drawing this part of
                // the list, so read the rest of the block in one go.
                std::vector<Row> rest;
                ReadKeys(backend, k, n, rest);
                for (size_t j = 0; j < n; ++j)
                    if (!b.rows[j].present)
                        b.rows[j] = std::move(rest[j]);
                b.complete = true;
            }
            return &b.rows[slot];
        }
        if (b.stamp < victim->stamp)
            victim = &b;
    }
    // A row in a part of the list nobody has read: read that row alone, which costs
    // about a third of reading its whole block (a jump to a far row stays cheap).
    std::vector<Row> one;
    ReadKeys(backend, k + slot, 1, one);
    victim->rows.assign(n, Row{});
    victim->rows[slot] = std::move(one[0]);
    victim->complete = n == 1;
    victim->first = first;
    victim->stamp = ++clock_;
    return &victim->rows[slot];
}

int KeyWindow::FindOrdered(StoreBackend& backend, int64_t key, bool& changed)
{
    if (missing_ > 0 && (keys_.empty() || key < keys_.front()))
        FillPrefix(backend, changed);
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key)
        return -1;
    return int(missing_ + size_t(it - keys_.begin()));
}

void KeyWindow::Append(const std::vector<int64_t>& added)
{
    const size_t oldCount = Count();
    keys_.insert(keys_.end(), added.begin(), added.end());
    ++epoch_;
    // Rows were only added at the end: only the block holding the old end (and none
    // after it) can have changed.
    const int firstChanged = int(oldCount - oldCount % blockRows_);
    for (Block& b : blocks_)
        if (b.first >= firstChanged)
            b = Block{};
}

void KeyWindow::Erase(StoreBackend& backend, size_t pos, bool& changed)
{
    FillPrefix(backend, changed); // positions are about to shift
    if (pos >= Count())
        return;
    keys_.erase(keys_.begin() + ptrdiff_t(pos));
    ClearCache();
}

const Row* KeyWindow::HeldRowAt(int i) const
{
    if (i < 0 || size_t(i) >= Count())
        return nullptr;
    const int first = i - i % blockRows_;
    for (const Block& b : blocks_) {
        if (b.first == first) {
            const Row& r = b.rows[size_t(i - first)];
            return b.complete || r.present ? &r : nullptr;
        }
    }
    return nullptr;
}

bool KeyWindow::BlockOf(int i, int& first, std::vector<int64_t>& keys) const
{
    if (i < 0 || size_t(i) >= Count())
        return false;
    first = i - i % blockRows_;
    if (size_t(first) < missing_)
        return false;
    const size_t n = std::min(Count() - size_t(first), size_t(blockRows_));
    const auto from = keys_.begin() + ptrdiff_t(size_t(first) - missing_);
    keys.assign(from, from + ptrdiff_t(n));
    return true;
}

void KeyWindow::PutBlock(int first, std::vector<Row> rows)
{
    if (first < 0 || first % blockRows_ != 0 || size_t(first) < missing_ || size_t(first) >= Count()
        || rows.size() != std::min(Count() - size_t(first), size_t(blockRows_)))
        return;
    Block* victim = &blocks_[0];
    for (Block& b : blocks_) {
        if (b.first == first) {
            victim = &b;
            break;
        }
        if (b.stamp < victim->stamp)
            victim = &b;
    }
    victim->first = first;
    victim->rows = std::move(rows);
    victim->complete = true;
    victim->stamp = ++clock_;
}

} // namespace store_detail
