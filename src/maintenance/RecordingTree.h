#pragma once
// The recordings folder as the command-line modes see it: a walk over every file below
// a folder, and the one form of a path (absolute, cleaned) by which rows and files are
// matched, whatever form the configured folder or a stored rPath has.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>

class RecordingsRoot {
public:
    // recordsPath: the RecordsPath setting, as config.ini gives it (relative paths are
    // taken against the working directory, the program folder).
    explicit RecordingsRoot(const QString& recordsPath);

    const QString& Setting() const { return setting_; }
    // Absolute and cleaned, without a trailing separator.
    const QString& Absolute() const { return absolute_; }
    bool Exists() const;
    // True when path (absolute, cleaned) is the folder itself or lies below it.
    bool Contains(const QString& absolutePath) const;
    // The rPath of a file at absolutePath below the folder, written the way the intake
    // writes it: the setting as it stands, a separator when it has none at its end,
    // then the path below the folder.
    QString RowPath(const QString& absolutePath) const;

private:
    QString setting_;
    QString absolute_;
};

// Absolute and cleaned (no ".", "..", doubled or trailing separators).
QString AbsoluteClean(const QString& path);
// The matching key of a path: its absolute clean form as UTF-8.
std::string PathKey(const QString& path);

struct TreeFile {
    QString path; // absolute, cleaned
    QString name; // the last component
    int64_t size = -1;     // -1 when the walk was told not to look
    int64_t modified = -1; // seconds since the epoch; -1 likewise
};

enum class TreeDetail {
    SizeAndTime, // every file's size and time of last change
    NamesOnly,   // no look at a file the folder listing already says is a plain file
};

// Calls f for every regular file below folder (a symbolic link to a file counts as the
// file; links to folders are not followed, so a loop cannot trap the walk). A folder
// that cannot be read is added to errors with the reason, and the walk goes on.
void WalkFiles(const QString& folder, const std::function<void(const TreeFile&)>& f, QStringList& errors,
               TreeDetail detail = TreeDetail::SizeAndTime);

// Size of the file at path, or -1 when there is no such regular file.
int64_t FileSize(const QString& path);
