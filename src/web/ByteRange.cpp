/*
 * Parses a Range header down to one dash-separated pair of numbers, falling back to the whole file
 * at each syntax it does not accept, and then fits the pair to the file size.
 */
#include "web/ByteRange.h"

#include <optional>

namespace web {

namespace {
std::optional<int64_t> Digits(const QByteArray& s)
{
    // Eighteen digits stay below 10^18, so v cannot overflow.
    if (s.isEmpty() || s.size() > 18)
        return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}
} // namespace

ByteRange ParseByteRange(const QByteArray& header, int64_t size)
{
    ByteRange whole;
    const QByteArray h = header.trimmed();
    if (!h.startsWith("bytes="))
        return whole;
    const QByteArray range = h.mid(6).trimmed();
    if (range.contains(','))
        return whole;
    const qsizetype dash = range.indexOf('-');
    if (dash < 0)
        return whole;
    const QByteArray a = range.left(dash).trimmed();
    const QByteArray b = range.mid(dash + 1).trimmed();
    ByteRange r;
    if (a.isEmpty()) {
        const auto n = Digits(b);
        if (!n)
            return whole;
        if (*n == 0 || size == 0)
            return {ByteRange::Unsatisfiable, 0, -1};
        // "bytes=-500" of a 200-byte file gives max(0, -300) = 0, so 0..199.
        r.first = std::max<int64_t>(0, size - *n);
        r.last = size - 1;
    } else {
        const auto first = Digits(a);
        if (!first)
            return whole;
        int64_t last = size - 1;
        if (!b.isEmpty()) {
            const auto l = Digits(b);
            if (!l || *l < *first)
                return whole;
            // For 1000 bytes, "bytes=900-2000" ends at 999, a length of 100.
            last = std::min(*l, size - 1);
        }
        // Also catches an empty file, where even first 0 is past the end.
        if (*first >= size)
            return {ByteRange::Unsatisfiable, 0, -1};
        r.first = *first;
        r.last = last;
    }
    r.kind = ByteRange::Part;
    return r;
}

} // namespace web
