#pragma once
// The value of an HTTP Range request header, for one range of bytes of a file.
#include <QByteArray>
#include <cstdint>

namespace web {

struct ByteRange {
    enum Kind {
        Whole,         // no header, or one this server does not take (several ranges, other
                       // units, bad syntax): the whole file is sent with 200
        Part,          // first..last (inclusive) lie in the file: 206
        Unsatisfiable, // a well-formed range that starts at or after the end: 416
    };
    Kind kind = Whole;
    int64_t first = 0;
    int64_t last = -1;
    int64_t length() const { return last - first + 1; }
};

// "bytes=A-B", "bytes=A-" and "bytes=-N" (the last N bytes) for a file of `size` bytes;
// B past the end is cut to the end.
ByteRange ParseByteRange(const QByteArray& header, int64_t size);

} // namespace web
