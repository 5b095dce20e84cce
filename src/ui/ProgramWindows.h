#pragma once
// The program's set of windows over the server core: made together at start, in their
// fixed order, and taken down together at the end.

class ServerCore;

// Creates the six windows in their fixed order (Form1, FormFTP, FormHistory, FormEdit,
// FormProgress, FormTwice) over core and shows the main window (not when Headless():
// tests and tools that run windows without a display show none).
void CreateProgramWindows(ServerCore& core);
// Stops the core's FTP server (no upload reaches the store afterwards), then destroys
// the windows. The core's owner destroys the core (and closes the store) afterwards.
void DestroyProgramWindows();
