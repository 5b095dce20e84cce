/*
 * Keeps unwritten edits twice: a list in the order made, which Apply replays, and a map from key
 * to newest note for lookups.
 */
#include "store/HeldEdits.h"

#include "common/Error.h"

namespace store_detail {

void HeldEdits::Clear()
{
    changes_.clear();
    remarks_.clear();
}

void HeldEdits::SetRemark(int64_t key, int64_t rid, const QString& remark)
{
    changes_.push_back({false, key, rid, remark});
    remarks_[key] = remark;
}

void HeldEdits::Remove(int64_t key, int64_t rid)
{
    changes_.push_back({true, key, rid, {}});
}

const QString* HeldEdits::Remark(int64_t key) const
{
    const auto it = remarks_.find(key);
    return it == remarks_.end() ? nullptr : &it->second;
}

bool HeldEdits::Apply(StoreBackend& backend, QString& error)
{
    size_t done = 0;
    bool ok = true;
    for (const Change& ch : changes_) {
        try {
            backend.Write(ch);
        } catch (const KorvelError& e) {
            error = e.message();
            ok = false;
            break;
        }
        ++done;
    }
    // If the second of three changes fails, done is 1: only the first is dropped, and a retry
    // starts at the failed one.
    changes_.erase(changes_.begin(), changes_.begin() + ptrdiff_t(done));
    // Rebuilt so that notes already written no longer count as held; for a repeated key the latest
    // change wins.
    remarks_.clear();
    for (const Change& ch : changes_)
        if (!ch.remove)
            remarks_[ch.key] = ch.remark;
    return ok;
}

size_t HeldEdits::Bytes() const
{
    size_t n = changes_.capacity() * sizeof(Change);
    // QString stores UTF-16, so two bytes per unit of capacity.
    for (const Change& ch : changes_)
        n += size_t(ch.remark.capacity()) * 2;
    return n;
}

} // namespace store_detail
