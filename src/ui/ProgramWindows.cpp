#include "ui/ProgramWindows.h"

#include "server/ServerCore.h"
#include "ui/Seams.h"
#include "ui/UnitMain.h"
#include "ui/WindowPlacement.h"
#include "ui/unitEdit.h"
#include "ui/unitProgress.h"
#include "ui/unitTwice.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"

namespace {
ServerCore* g_core = nullptr; // the core the program's windows observe
}

void CreateProgramWindows(ServerCore& core)
{
    g_core = &core;
    Form1 = new TForm1(core);
    FormFTP = new TFormFTP(core);
    FormHistory = new TFormHistory(core.Store());
    FormEdit = new TFormEdit;
    FormProgress = new TFormProgress;
    FormTwice = new TFormTwice;
    FormTwice->setWindowTitle(QStringLiteral("dialvo server"));
    // Without a display the windows exist and work, but nothing is ever shown, so
    // nothing is laid out or painted for nobody to see.
    if (!Headless())
        ShowPlaced(*Form1);
}

void DestroyProgramWindows()
{
    // The FTP server stops first, so no upload reaches a store that is closing; what it
    // posted before it stopped is handed out to the windows still there.
    if (g_core)
        g_core->Stop();
    g_core = nullptr;
    delete FormFTP;
    FormFTP = nullptr;
    delete FormHistory;
    FormHistory = nullptr;
    delete FormEdit;
    FormEdit = nullptr;
    delete FormProgress;
    FormProgress = nullptr;
    delete FormTwice;
    FormTwice = nullptr;
    if (Form1)
        RememberPlacement(*Form1);
    delete Form1;
    Form1 = nullptr;
}
