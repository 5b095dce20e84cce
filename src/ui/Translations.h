#pragma once
// Qt's own texts (file, folder and print dialogs, the buttons of message boxes) in the
// language of the rest of the window: the system locale's when Qt is translated into
// it and it is a Chinese one, Simplified Chinese otherwise.

#include <QLocale>
#include <QString>

// Loads Qt's translations for locale (or the choice above when none is given) into
// the application; returns the locale name loaded ("zh_CN"), empty when none could
// be loaded. Call once, after the application object exists.
QString LoadQtTranslations();
QString LoadQtTranslations(const QLocale& system);
