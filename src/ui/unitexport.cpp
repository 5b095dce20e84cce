#include "ui/unitexport.h"

void ExportRecordingFiles(TFormHistory&) {}
void ExportRecordingList(TFormHistory&) {}
