#pragma once
// Where an export may not write. The program's own files (the store's database and its
// companions, config.ini, sms.txt, TMPSMS.dat, korvel-server.ini, the program file)
// must never be replaced by a spreadsheet, and nothing exported goes into the
// recordings folder, which belongs to the intake. Paths are compared after following
// links, so another spelling of the same file is caught too.

#include <QString>

// The plain message telling why file may not be written by the list export; empty
// when it may.
QString ListTargetRefusal(const QString& file);
// The same for the folder chosen for copies of recordings.
QString FolderTargetRefusal(const QString& folder);
