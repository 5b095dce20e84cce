#include "app/DataFolderGuard.h"

#include "ui/Seams.h"

#include <cstdio>

bool GuardDataFolder(DataFolderLock& lock, bool headless)
{
    if (!DataFolderGiven())
        return true;
    QString error;
    if (lock.Take(DataFolder(), error))
        return true;
    std::fprintf(stderr, "korvel-server: %s; not starting a second server on it\n", qPrintable(error));
    std::fflush(stderr);
    if (!headless)
        ShowMessage(QStringLiteral("数据文件夹 %1 已由另一个服务器进程使用（例如系统服务 korvel-server），"
                                   "本窗口不能再启动FTP服务。请先停止该服务（systemctl stop korvel-server），再打开本程序。\n\n%2")
                        .arg(DataFolder(), error));
    return false;
}
