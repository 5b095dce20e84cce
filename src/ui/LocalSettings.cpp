/*
 * Opens the settings file afresh for each call and keeps column widths in it as decimal strings,
 * which are taken back whole or not at all.
 */
#include "ui/LocalSettings.h"

#include <QDir>

std::unique_ptr<QSettings> LocalSettings()
{
    return std::make_unique<QSettings>(QDir::current().filePath(QStringLiteral("korvel-server.ini")),
                                       QSettings::IniFormat);
}

QList<int> SavedColumnWidths(const QString& key, int count)
{
    const QStringList texts = LocalSettings()->value(key).toStringList();
    if (texts.size() != count)
        return {};
    QList<int> widths;
    for (const QString& t : texts) {
        bool ok = false;
        const int w = t.toInt(&ok);
        // A hand-edited or damaged file must not hide a column or make one absurdly wide.
        if (!ok || w < 16 || w > 4000)
            return {};
        widths.append(w);
    }
    return widths;
}

void SaveColumnWidths(const QString& key, const QList<int>& widths)
{
    QStringList texts;
    for (int w : widths)
        texts.append(QString::number(w));
    // The temporary QSettings is destroyed at the end of this statement, and that writes the
    // change to disk.
    LocalSettings()->setValue(key, texts);
}
