/*
 * Decides whether an export target is refused by comparing resolved paths, and returns the message
 * to show or an empty string. Both checks end in the recordings folder test; the list export first
 * compares its file with the program's own files.
 */
#include "ui/ExportTargets.h"

#include "common/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {

// The path with links followed: the file's own when it exists, else its folder's
// followed by its name.
QString Resolved(const QString& path)
{
    const QFileInfo info(path);
    if (info.exists())
        return info.canonicalFilePath();
    // A file still to be created has no canonical path, so its folder is resolved instead: with
    // /link pointing to /data, /link/a.xls becomes /data/a.xls. If the folder is missing too, the
    // cleaned absolute path has to do.
    const QString folder = info.absoluteDir().canonicalPath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : folder + u'/' + info.fileName();
}

bool SameOrInside(const QString& path, const QString& folder)
{
    // The slash keeps /rec2/a from counting as inside /rec; a root folder already ends in one.
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

// The recordings folder, resolved; empty when none is set or it does not exist.
QString RecordingsFolder()
{
    const auto settings = GeneralSettings().get();
    if (!settings || settings->RecordsPath.isEmpty())
        return {};
    return QFileInfo(settings->RecordsPath).canonicalFilePath();
}

QString InsideRecordings(const QString& path)
{
    const QString recordings = RecordingsFolder();
    if (!recordings.isEmpty() && SameOrInside(path, recordings))
        return QStringLiteral("不能导出到录音文件夹“%1”中，请选择其他文件夹。").arg(QDir::toNativeSeparators(recordings));
    return {};
}

} // namespace

QString ListTargetRefusal(const QString& file)
{
    const QString target = Resolved(file);
    const QDir work = QDir::current();
    static const char* const own[] = {"records.db", "records.db-wal", "records.db-shm", "records.db-journal",
                                      "config.ini", "sms.txt",        "TMPSMS.dat",     "korvel-server.ini"};
    QStringList protectedFiles;
    // These names are taken in the current folder and resolved as well, so a records.db that is a
    // link protects the file it points to.
    for (const char* name : own)
        protectedFiles.append(Resolved(work.filePath(QLatin1String(name))));
    protectedFiles.append(Resolved(QCoreApplication::applicationFilePath()));
    for (const QString& p : protectedFiles) {
        if (target.compare(p, Qt::CaseSensitive) == 0)
            return QStringLiteral("不能导出到“%1”：这是本程序自己的文件。请换一个文件名或文件夹。")
                .arg(QDir::toNativeSeparators(file));
    }
    return InsideRecordings(target);
}

QString FolderTargetRefusal(const QString& folder)
{
    return InsideRecordings(Resolved(folder));
}
