#pragma once
// Start at log-on: the per-user XDG autostart entry
// $XDG_CONFIG_HOME/autostart/DialvoServer.desktop (XDG_CONFIG_HOME defaults to
// ~/.config) whose Exec line is the quoted program path followed by the argument 1
// (and, for a program working in a data folder of its own, "--data" and that folder
// before it).
// Failures are silent: reading gives "not registered", switching leaves things as
// they were.

#include <QString>

// Full path of the entry file.
QString AutostartEntryPath();
// The entry's text for programPath; dataFolder (may be empty) is passed with --data.
QString AutostartEntryText(const QString& programPath, const QString& dataFolder = QString());
// Whether the entry exists, whatever its content.
bool IsAutostartRegistered();
// Writes the entry (pointing at programPath, with dataFolder as for
// AutostartEntryText) when on, deletes it otherwise.
void SetAutostart(bool on, const QString& programPath, const QString& dataFolder);
// The same for the program as it runs now: with the folder --data named, if any.
void SetAutostart(bool on, const QString& programPath);
