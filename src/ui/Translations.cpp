#include "ui/Translations.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

// The locale whose translations are used: a Chinese system locale that Qt has files
// for, else zh_CN.
QLocale Chosen(const QLocale& system, const QString& folder)
{
    if (system.language() == QLocale::Chinese) {
        const QString name = system.name(); // zh_CN, zh_TW, zh_HK, ...
        if (QFileInfo::exists(folder + QStringLiteral("/qtbase_") + name + QStringLiteral(".qm")))
            return system;
    }
    return QLocale(QLocale::Chinese, QLocale::China);
}

} // namespace

QString LoadQtTranslations()
{
    return LoadQtTranslations(QLocale::system());
}

QString LoadQtTranslations(const QLocale& system)
{
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale locale = Chosen(system, folder);
    bool any = false;
    // qtbase: dialogs and buttons; qtmultimedia: playback errors shown by Qt itself.
    for (const QString& module : {QStringLiteral("qtbase"), QStringLiteral("qtmultimedia")}) {
        auto* translator = new QTranslator(QCoreApplication::instance());
        if (translator->load(locale, module, QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            any = true;
        } else {
            delete translator;
        }
    }
    return any ? locale.name() : QString();
}
