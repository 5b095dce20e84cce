/*
 * Turns the result of locking the data folder into a go or no-go for start-up; the lock belongs to
 * the caller, so it outlasts this check.
 */
#include "app/DataFolderGuard.h"

#include "ui/Seams.h"

#include <cstdio>

bool GuardDataFolder(DataFolderLock& lock, bool headless)
{
    if (!DataFolderGiven())
        return true;
    QString error;
    const DataFolderLock::Outcome outcome = lock.Take(DataFolder(), error);
    if (outcome == DataFolderLock::Outcome::Taken)
        return true;
    // Any refusal other than Held gets the wording for a folder this account cannot write to.
    const bool held = outcome == DataFolderLock::Outcome::Held;
    std::fprintf(stderr, "korvel-server: %s; %s\n", qPrintable(error),
                 held ? "not starting a second server on it" : "not starting");
    std::fflush(stderr);
    // A headless run has only a QCoreApplication, which cannot show widgets.
    if (!headless)
        ShowMessage((held ? QStringLiteral("数据文件夹 %1 已由另一个服务器进程使用（例如系统服务 korvel-server），"
                                           "本窗口不能再启动FTP服务。请先停止该服务（systemctl stop korvel-server），再打开本程序。")
                          : QStringLiteral("无法使用数据文件夹 %1：本账户不能在其中写入。"
                                           "请让管理员把本账户加入 korvel 组并开放该文件夹的组写权限。"))
                        .arg(DataFolder())
                    + QStringLiteral("\n\n") + error);
    return false;
}
