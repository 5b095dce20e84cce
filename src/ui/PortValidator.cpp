/*
 * Checks length, leading zero and characters before converting, so toInt gets at most five plain
 * digits: 65536 fails only there.
 */
#include "ui/PortValidator.h"

#include <algorithm>

QValidator::State PortValidator::validate(QString& input, int&) const
{
    if (input.isEmpty())
        return Intermediate;
    if (input.size() > 5 || input.front() == u'0'
        || !std::all_of(input.cbegin(), input.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return Invalid;
    return input.toInt() <= 65535 ? Acceptable : Invalid;
}
