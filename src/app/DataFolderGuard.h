#pragma once
// A server started on a data folder that another server already serves (the service,
// while an operator opens the window on the same folder, or the other way round) opens
// no port of its own: it says why and ends.

#include "common/DataFolder.h"

// Takes lock on the folder --data named (nothing to do without --data). When another
// process holds it, or this user cannot use the folder, prints the reason on standard
// error and, when a window would be shown, in a message box too, and returns false.
bool GuardDataFolder(DataFolderLock& lock, bool headless);
