#pragma once
// The list's keys and the rows read for drawing it. A load hands over the keys of the
// selected rows in rID order, possibly only those at the end (the list starts there);
// the keys before them are read when a row there is first wanted. Rows are read in
// small blocks of neighbours and the blocks of several screens are kept, so drawing a
// screenful costs a few queries and scrolling back none.

#include "store/StoreBackend.h"

#include <array>
#include <cstdint>
#include <vector>

namespace store_detail {

class KeyWindow {
public:
    // Starts a new list: keys are the last keys.size() of missing + keys.size() rows.
    void Assign(std::vector<int64_t> keys, size_t missing);
    void Clear() { Assign({}, 0); }

    size_t Count() const { return missing_ + keys_.size(); }
    // The key at pos; the keys before the tail are read first when needed (and changed
    // is set when that read shows the table changed meanwhile).
    int64_t KeyAt(StoreBackend& backend, size_t pos, bool& changed);
    // The row at position i, read through backend when it is not held; null outside
    // the list. A row that cannot be read comes back !present.
    const Row* RowAt(StoreBackend& backend, int i, bool& changed);
    // Position of key, when keys are ordered like rIDs (binary search), else -1.
    int FindOrdered(StoreBackend& backend, int64_t key, bool& changed);

    // Reads the keys before the tail. changed is set when the table no longer has the
    // rows counted at the load (the keys are then those of the table now).
    void FillPrefix(StoreBackend& backend, bool& changed);
    // Appends keys after the last one (rows added at the end of the rID order).
    void Append(const std::vector<int64_t>& added);
    // Takes the row at pos out of the list (the keys before it are read first).
    void Erase(StoreBackend& backend, size_t pos, bool& changed);
    void ClearCache();
    // Rows read per block (the backend's ReadBlockRows); clears the cache.
    void SetBlockRows(int rows);

    // ---- rows read elsewhere (a list whose reads run on another thread) ----
    // The row at position i when it is held, without reading; null otherwise.
    const Row* HeldRowAt(int i) const;
    // The block holding position i: its first position and its keys; false when i is
    // outside the list or those keys are not read yet (before the tail).
    bool BlockOf(int i, int& first, std::vector<int64_t>& keys) const;
    // Holds rows read elsewhere for the keys BlockOf gave for first (as many rows).
    void PutBlock(int first, std::vector<Row> rows);
    // Changes whenever the keys or the rows held may have changed (a new list, rows
    // appended or taken out, rows written).
    uint64_t Epoch() const { return epoch_; }
    // The keys read so far and how many before them are not.
    const std::vector<int64_t>& Keys() const { return keys_; }
    size_t Missing() const { return missing_; }

    int64_t LastKey() const { return keys_.empty() ? INT64_MIN : keys_.back(); }
    size_t Bytes() const { return keys_.capacity() * sizeof(int64_t); }

private:
    static constexpr int kBlocks = 64;
    int blockRows_ = 8;

    struct Block {
        int first = -1;
        uint64_t stamp = 0;
        bool complete = false; // every row of the block read (a row read alone fills one)
        std::vector<Row> rows;
    };

    static void ReadKeys(StoreBackend& backend, const int64_t* k, size_t n, std::vector<Row>& rows);

    std::vector<int64_t> keys_; // the keys of the last keys_.size() rows
    size_t missing_ = 0;        // rows before them whose keys are not read yet
    std::array<Block, kBlocks> blocks_;
    uint64_t clock_ = 0;
    uint64_t epoch_ = 1;
};

} // namespace store_detail
