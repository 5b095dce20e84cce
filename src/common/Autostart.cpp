#include "common/Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

QString AutostartEntryPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME counts; anything else means the default.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/autostart/DialvoServer.desktop");
}

QString AutostartEntryText(const QString& programPath)
{
    // Exec quoting: inside double quotes, ", `, $ and \ are escaped with a backslash;
    // the desktop file's string escaping then doubles every backslash. A literal % is
    // written %% so it is not taken for a field code.
    QString quoted;
    for (const QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=DialvoServer\n"
                          "Exec=\"%1\" 1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quoted);
}

bool IsAutostartRegistered()
{
    return QFileInfo::exists(AutostartEntryPath());
}

void SetAutostart(bool on, const QString& programPath)
{
    const QString path = AutostartEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    // A path with a line break cannot be written into the entry.
    for (const QChar c : programPath)
        if (c.unicode() < 32)
            return;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    f.write(AutostartEntryText(programPath).toUtf8());
    f.commit();
}
