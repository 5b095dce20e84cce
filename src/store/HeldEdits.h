#pragma once
// The list's held edits: notes changed and rows removed in the list and not yet
// written. Apply writes them in the order they were made, one statement each.

#include "store/StoreBackend.h"

#include <unordered_map>
#include <vector>

namespace store_detail {

class HeldEdits {
public:
    void Clear();
    bool Empty() const { return changes_.empty(); }
    void SetRemark(int64_t key, int64_t rid, const QString& remark);
    void Remove(int64_t key, int64_t rid);
    // The held note of the row of key, or null.
    const QString* Remark(int64_t key) const;
    // Writes the changes in order and forgets those written; stops at the first that
    // fails (it and those after it stay held) and returns false with its message.
    bool Apply(StoreBackend& backend, QString& error);
    size_t Bytes() const;

private:
    std::vector<Change> changes_;
    std::unordered_map<int64_t, QString> remarks_;
};

} // namespace store_detail
