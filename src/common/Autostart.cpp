#include "common/Autostart.h"

#include "common/DataFolder.h"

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

namespace {

// One Exec argument in double quotes: inside them, ", `, $ and \ are escaped with a
// backslash; the desktop file's string escaping then doubles every backslash. A literal
// % is written %% so it is not taken for a field code.
QString QuotedArgument(const QString& text)
{
    QString quoted;
    for (const QChar c : text) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'%', QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

bool HasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 32)
            return true;
    return false;
}

} // namespace

QString AutostartEntryText(const QString& programPath, const QString& dataFolder)
{
    QString command = QuotedArgument(programPath);
    if (!dataFolder.isEmpty())
        command += QStringLiteral(" --data ") + QuotedArgument(dataFolder);
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=DialvoServer\n"
                          "Exec=%1 1\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(command);
}

bool IsAutostartRegistered()
{
    return QFileInfo::exists(AutostartEntryPath());
}

void SetAutostart(bool on, const QString& programPath, const QString& dataFolder)
{
    const QString path = AutostartEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    // A path with a line break cannot be written into the entry.
    if (HasControlCharacter(programPath) || HasControlCharacter(dataFolder))
        return;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return;
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return;
    f.write(AutostartEntryText(programPath, dataFolder).toUtf8());
    f.commit();
}

void SetAutostart(bool on, const QString& programPath)
{
    SetAutostart(on, programPath, DataFolderGiven() ? DataFolder() : QString());
}
