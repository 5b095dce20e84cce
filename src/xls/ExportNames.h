#pragma once
// Names of exported recording copies: built from a call's fields, in the system code
// page (the bytes the file system sees), made safe for any file system.

#include <QByteArray>
#include <QByteArrayView>

// A copy of text of the same length in which every byte that is one of
// " & * / : < > ? \ | is replaced by "_". Every other byte stays.
QByteArray SafeFileName(QByteArrayView text);

// The fields of one call as stored (system code page).
struct ExportFields {
    QByteArray id, date, time, direction, caller, called, name, remark, path;
};

// id_date_time_direction_caller_called, then _name when the trimmed name is not empty,
// then _remark when withRemark and the trimmed remark is not empty (each field trimmed
// of characters of code 32 or less), made safe, then the recording's extension: the
// text from the last "." of the path's last component, nothing when it has none.
QByteArray ExportFileName(const ExportFields& f, bool withRemark);

// The extension of a path's last component, dot included; empty when it has none.
QByteArray PathExtension(QByteArrayView path);

// folder, then the separator unless folder already ends with one, then name.
QByteArray ExportTargetPath(QByteArrayView folder, QByteArrayView name, char separator = '/');
