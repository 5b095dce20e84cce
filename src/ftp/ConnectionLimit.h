#pragma once
// How many control connections the server takes at once, derived from the process's
// open-files limit so that running out of descriptors stays an exception, not the rule.
//
// An idle control connection holds four descriptors: its socket and its event loop's
// epoll, eventfd and timerfd descriptors. An upload adds the data socket (its passive
// listener closes when the data connection is accepted) and the file being written.
// Budgeted at kHandlesPerConnection each, after a reserve for the rest of the program
// (store and its journal, log files, scratch files, the GUI, the listeners). Should the
// budget still run short, the engine answers with an error reply, never a crash.

#include <cstdint>

namespace ftp {

inline constexpr int64_t kHandlesPerConnection = 6;
// Each connection also has a thread; far above any real intake, below thread limits.
inline constexpr int kConnectionCeiling = 10000;

// Raises the soft open-files limit to the hard limit. Returns the soft limit in force
// afterwards (the old one when it could not be raised).
int64_t RaiseOpenFilesLimit();
// The soft open-files limit in force now.
int64_t OpenFilesLimit();
// The overall connection cap for an open-files limit: at least 1.
int ConnectionCapFor(int64_t openFiles);

} // namespace ftp
