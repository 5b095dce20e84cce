/*
 * Reads and raises the process's descriptor limit, and works out from such a limit how many
 * connections to allow.
 */
#include "ftp/ConnectionLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace ftp {

int64_t RaiseOpenFilesLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return OpenFilesLimit();
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return OpenFilesLimit();
}

int64_t OpenFilesLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur == RLIM_INFINITY)
        return INT64_MAX / 2;
    return static_cast<int64_t>(limit.rlim_cur);
}

int ConnectionCapFor(int64_t openFiles)
{
    // The reserve grows with the limit: more connections mean more log and store traffic.
    const int64_t reserve = 64 + openFiles / 10;
    // For 1024 open files the reserve is 64 + 102 = 166, which leaves 858 / 6 = 143 connections. A
    // tiny limit makes this negative, and the clamp turns it into 1.
    const int64_t cap = (openFiles - reserve) / kHandlesPerConnection;
    return static_cast<int>(std::clamp<int64_t>(cap, 1, kConnectionCeiling));
}

} // namespace ftp
