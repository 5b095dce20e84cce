#pragma once
// Start at log-on: the per-user XDG autostart entry
// $XDG_CONFIG_HOME/autostart/DialvoServer.desktop (XDG_CONFIG_HOME defaults to
// ~/.config) whose Exec line is the quoted program path followed by the argument 1.
// Failures are silent: reading gives "not registered", switching leaves things as
// they were.

#include <QString>

// Full path of the entry file.
QString AutostartEntryPath();
// The entry's text for programPath.
QString AutostartEntryText(const QString& programPath);
// Whether the entry exists, whatever its content.
bool IsAutostartRegistered();
// Writes the entry (pointing at programPath) when on, deletes it otherwise.
void SetAutostart(bool on, const QString& programPath);
