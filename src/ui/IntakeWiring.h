#pragma once
// How the server's uploads reach the call record store: through a writer connection of
// their own on the connection's thread, so no upload waits for the window; the browser
// list is told afterwards and reloads (at most every few tens of milliseconds).

#include <memory>

class CallWriter;
class TFormFTP;
class TFormHistory;

// Opens the writer on the store the browser has open and hands it to the intake. An
// insert that fails refuses the upload (451) and is also shown to the operator, as an
// insert in the window would be. Returns the writer (it lives as long as the intake
// holds it, or longer with the copy returned).
std::shared_ptr<CallWriter> ConnectIntakeToStore(TFormFTP& ftp, TFormHistory& history);
