#pragma once
// The two exports of the recording browser's context menu.
// (Skeleton: built in its own change.)

class TFormHistory;

// "导出录音文件": copies the selected calls' recordings into a chosen folder.
void ExportRecordingFiles(TFormHistory& history);
// "导出录音列表": writes the selected calls as a spreadsheet file.
void ExportRecordingList(TFormHistory& history);
