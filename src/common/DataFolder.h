#pragma once
// The folder the program works in: config.ini, records.db, sms.txt, TMPSMS.dat, logs/,
// tls/ and (by default) the recordings are named relative to it. Normally it is the
// folder of the program file; "--data DIR" (or "--data=DIR") names another, for the
// server and for every command-line mode alike, so an installed program in /usr/bin
// keeps its data under /var/lib.

#include <QString>

// Takes "--data DIR" / "--data=DIR" out of the arguments (wherever it stands), so the
// rest of the program never sees it, and remembers DIR made absolute against the
// current directory. Files and folders the program makes from then on are writable by
// their group, as the process's umask allows for their owner: a data folder may be shared
// by the service's user and the operators of its group. Returns false with error set
// when the option has no folder, is given twice, or names no existing folder. Call
// before the application object exists.
bool TakeDataFolderOption(int& argc, char** argv, QString& error);

// The data folder: the one --data named, else the program file's folder (this needs the
// application object).
QString DataFolder();

// Whether --data named the data folder.
bool DataFolderGiven();

// Makes DataFolder() the current directory; false when it cannot.
bool EnterDataFolder();

// Held by a server that works in a folder --data named, for as long as it runs, so that
// no second server (the service and an operator's window, say) serves the same folder:
// its FTP port, store and recordings have one owner. An advisory lock on
// "korvel-server.lock" in the folder; the kernel lets go of it when the process ends,
// however it ends, so a crash leaves nothing stale behind.
class DataFolderLock {
public:
    DataFolderLock() = default;
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    enum class Outcome {
        Taken,     // this process holds the folder now
        Held,      // another process holds it (error names it, when known)
        Unusable,  // the lock file cannot be opened or locked (error says why)
    };
    Outcome Take(const QString& folder, QString& error);

private:
    int fd_ = -1;
};
