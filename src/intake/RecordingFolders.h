#pragma once
// Where a recording may be created: the recordings folder itself or a folder directly
// below it, after every symbolic link is resolved, whatever the upload's name says.
//
// Resolving a path costs a system call per component, on every upload. A folder once
// found inside is remembered with the identity (device, inode) its path led to; a later
// upload into the same path is admitted by one stat when the path still leads to that
// very folder. Anything else (a new day, a link swapped in, a changed setting) is
// resolved in full again.

#include <QString>

#include <mutex>
#include <sys/types.h>
#include <vector>

// The canonical recordings folder for a RecordsPath setting, used as a prefix (the date
// is appended to it directly): without a trailing separator this is its parent folder.
// Empty when it does not exist.
QString RecordingsBase(const QString& recordsPath);

class RecordingFolders {
public:
    RecordingFolders() = default;
    ~RecordingFolders();
    RecordingFolders(const RecordingFolders&) = delete;
    RecordingFolders& operator=(const RecordingFolders&) = delete;

    // True when folder (where a file is about to be created) is the recordings folder of
    // recordsPath or a folder directly below it. Any thread.
    bool Admits(const QString& folder, const QString& recordsPath);

private:
    struct Known {
        QString folder;
        QString recordsPath;
        dev_t device = 0;
        ino_t inode = 0;
        int held = -1; // the folder held open: its inode is not reused meanwhile
    };
    void Forget(std::vector<Known>::iterator k);
    static constexpr size_t kRemembered = 8; // today's folder, yesterday's near midnight, the base

    std::mutex lock_;
    std::vector<Known> known_; // most recently admitted last
};
