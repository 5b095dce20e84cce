#pragma once
// Moving over to a shared store (the command-line mode --copy-store): copies every row
// of a records.db into an empty PostgreSQL store, with the same numbers, in one
// transaction (the target ends up with all rows or none).

#include <QString>
#include <functional>

enum class CopyStoreResult { Copied = 0, Refused = 1, Failed = 2 };

// Copies the rows of the SQLite file sqlitePath into the store at url (created when
// missing). Refuses a target that holds rows already. progress receives lines of text
// for the terminal (what is happening, and the share copied so far).
CopyStoreResult CopyStoreToPostgres(const QString& sqlitePath, const QString& url,
                                    const std::function<void(const QString&)>& progress);
