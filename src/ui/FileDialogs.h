#pragma once
// The program's file and folder dialogs.
//
// A dialog never opens a file it lists: the store keeps records.db open with SQLite's
// POSIX locks, and any other open and close of that file in this process drops those
// locks, after which an outside reader may delete the write-ahead log the store still
// writes to. So the dialogs tell file types by name only (never by content) and do not
// list the store's files at all. They are Qt's own dialogs (a desktop's native dialog
// may look inside files), in the user's language when Qt's translations are loaded.
//
// They start in the folder last used for an export, or the user's documents folder.

#include <QFileDialog>
#include <QString>
#include <memory>

// A dialog choosing an existing folder (FileMode Directory) or a file name to save to
// (AnyFile), opened on folder. Overwrite questions are left to the caller.
std::unique_ptr<QFileDialog> MakeFileDialog(QWidget* parent, QFileDialog::FileMode mode, const QString& folder);

// Where the next dialog starts: the last folder remembered when it still exists,
// otherwise the documents folder, otherwise the home folder.
QString DialogStartFolder();
// Remembers folder in korvel-server.ini for the next dialog.
void RememberDialogFolder(const QString& folder);

// Whether a dialog shows the file name: the store's database and its companions never.
bool DialogListsFile(const QString& fileName);
