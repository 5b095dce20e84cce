#pragma once
// One row of the table `records`, read by value: every column as text and as integer,
// as the list, the record actions and the exports read them.

#include <QString>
#include <array>
#include <cstdint>

struct CallRow {
    // Columns of `records`, in table order.
    enum Column { rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber };
    static constexpr int ColumnCount = 11;

    std::array<QString, ColumnCount> text;
    std::array<int64_t, ColumnCount> num{};

    const QString& Text(Column c) const { return text[c]; }
    int64_t Int(Column c) const { return num[c]; }
};
