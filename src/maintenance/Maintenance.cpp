/*
 * Picks the singular for exactly 1; 0 takes the plural.
 */
#include "maintenance/Maintenance.h"

QString CountText(int64_t n, const char* one, const char* many)
{
    return QString::number(n) + u' ' + QString::fromUtf8(n == 1 ? one : many);
}
