#pragma once
// The two exports of the recording browser's context menu. Both work on the calls in
// the browser's Selection, in its order, and show the progress dialog while they run.

class TFormHistory;

// "导出录音文件": copies the selected calls' recordings into a chosen folder under names
// made of their fields; missing recordings are skipped, the cancel button stops after
// the current file, and the operator is told how many were copied and missing.
void ExportRecordingFiles(TFormHistory& history);
// "导出录音列表": writes the selected calls as a spreadsheet file: an Office Open XML
// workbook when the chosen name ends in .xlsx, the BIFF file of text cells otherwise.
// The file is written on a worker thread (ListExport) while the window stays usable;
// the progress dialog shows how far it is and cancels it, and a notice names the file
// and the number of calls when it ends. Returns once the export has started.
void ExportRecordingList(TFormHistory& history);
// Whether a list export is running (one runs at a time).
bool ListExportRunning();
