#pragma once
// The window's own memory between runs: geometry, column widths and the last folders
// used by the export dialogs. It lives in korvel-server.ini in the working folder,
// apart from config.ini, which keeps only the operator's settings.

#include <QList>
#include <QSettings>
#include <QString>
#include <memory>

// The settings file korvel-server.ini of the current working folder.
std::unique_ptr<QSettings> LocalSettings();

// Column widths saved under key; empty when none were saved or they do not fit count
// columns of sensible widths.
QList<int> SavedColumnWidths(const QString& key, int count);
void SaveColumnWidths(const QString& key, const QList<int>& widths);
