#pragma once
// What a list read on one connection hands to the list shown on another (see
// ListReader.h): a load, the rows of one block, every key of a load.

#include "store/CallRow.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One load: the keys of the selected rows in rID order (the last keys->size() of
// missing + keys->size() rows), their total and what the list keeps beside them.
struct ListLoad {
    quint64 number = 0;
    bool ok = false;         // false: the statement failed, the list shows nothing
    bool all = true;         // the text selected all rows
    QStringList words;       // the search's words, in the stored form
    std::shared_ptr<const std::vector<int64_t>> keys = std::make_shared<std::vector<int64_t>>();
    size_t missing = 0;
    int64_t total = 0;
    QString totalError;      // set: the total could not be read (the count stands)
    int32_t lastId = 0;      // after a load of all rows (1 for an empty table), else 0
    int findRow = -1;        // position of the call asked for, -1 when the list lacks it
    bool incremental = false;

    size_t Count() const { return missing + keys->size(); }
};

// The rows at position first of load's list, read under epoch; a row gone is nullopt.
struct ListRows {
    quint64 load = 0;
    quint64 epoch = 0;
    int first = 0;
    std::vector<int64_t> keys;
    std::vector<std::optional<CallRow>> rows;
};

// Every key of load's list, read under epoch.
struct ListKeys {
    quint64 load = 0;
    quint64 epoch = 0;
    bool ok = false;
    std::shared_ptr<const std::vector<int64_t>> keys = std::make_shared<std::vector<int64_t>>();
};
