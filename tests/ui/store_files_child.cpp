// Not a test on its own: the program's windows in a program folder (argument 1), as the
// server runs them, for test_store_files to upload to and kill. Once the store is open
// and the server listens, it opens the export save dialog on the program folder, waits
// until the dialog has listed the folder, cancels it, prints what the dialog listed and
// "READY", and runs on until it is killed.

#include "store/RecordStore.h"
#include "ui/FileDialogs.h"
#include "ui/Seams.h"
#include "server/ServerCore.h"
#include "ui/ProgramWindows.h"
#include "ui/UnitMain.h"
#include "ui/unithistory.h"

#include <QAbstractProxyModel>
#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QThread>
#include <QTimer>
#include <cstdio>

namespace {

void Say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void OpenDialogOnProgramFolder()
{
    auto dialog = MakeFileDialog(Form1, QFileDialog::AnyFile, QDir::currentPath());
    auto* model = dialog->findChild<QFileSystemModel*>();
    dialog->show();
    // The folder is listed by a thread of the dialog's model; once it is done, its
    // icons and types are fetched for every file. Give that time to happen.
    bool listed = false;
    QObject::connect(model, &QFileSystemModel::directoryLoaded, [&listed](const QString&) { listed = true; });
    for (int i = 0; i < 200 && !listed; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(10);
    }
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    QStringList shown;
    // What the dialog shows is its proxy over the file system model.
    QAbstractProxyModel* view = dialog->proxyModel();
    const QModelIndex root = view->mapFromSource(model->index(QDir::currentPath()));
    for (int r = 0; r < view->rowCount(root); ++r)
        shown << view->index(r, 0, root).data().toString();
    shown.sort();
    Say(QStringLiteral("LISTED ") + shown.join(u','));
    dialog->reject();
}

} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory();
    QApplication app(argc, argv);
    SetHeadless(true);
    if (argc < 2)
        return 2;
    ServerCore core(QString::fromLocal8Bit(argv[1]));
    CreateProgramWindows(core);
    auto* poll = new QTimer(&app);
    QObject::connect(poll, &QTimer::timeout, [poll] {
        if (!FormHistory || !FormHistory->Store.StoreOpen())
            return;
        poll->stop();
        OpenDialogOnProgramFolder();
        Say(QStringLiteral("READY"));
    });
    poll->start(100);
    const int rc = app.exec();
    DestroyProgramWindows();
    return rc;
}
