#pragma once
// The SMS record, the texts of its sending result codes, and the SMS log file sms.txt.
//
// An SMS record is one line of seven TAB-separated fields: result code, account
// balance, sending date, sending time, sender, recipient, SMS text. sms.txt holds one
// record per line in arrival order, UTF-8 without a byte-order mark, each line ended by
// CR LF; it only grows.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <system_error>

inline constexpr int kSmsFieldCount = 7;

// The 16 result texts, in code-table order (entries 4/15 and 5/9 repeat a text).
QStringList BuildSmsResultTexts();

// Text shown for a sending result code. With a table of fewer than 16 entries (not yet
// built) the code's decimal text; 0 and positive codes give entry 0; the listed negative
// codes give their entry; any other negative code gives its decimal text.
QString SmsResultText(int32_t code, const QStringList& table);

// Cuts a record into its fields (SplitFields at TAB: a CR or LF also ends a field).
QStringList SmsFields(const QString& record);

// True when a received record belongs in the log: exactly seven fields and a result code
// that is a whole number (others are shown or dropped by the SMS list, never written).
bool IsLoggableSmsRecord(const QString& record);

// Creates an empty log when none exists. Throws KorvelError when it cannot.
void EnsureSmsLog(const QString& path);
// Appends record + CR LF and flushes it to the disk before it returns, so a record
// acknowledged after this survives a power cut. A failed append leaves the file as it
// was: a part of the line already written is cut off again. A line that an earlier
// append left unfinished (the program died while writing it, so it was never
// acknowledged) is cut off first, so the record never lands glued onto it. Appends are
// serialised within the process; any thread. Returns the error (ENOSPC when the disk is
// full).
std::error_code AppendSmsRecordDurably(const QString& path, const QString& record);
// The same, throwing KorvelError naming the file when it cannot be written.
void AppendSmsRecord(const QString& path, const QString& record);

// One line of the log that has at least seven fields: its first seven fields.
struct SmsLogLine {
    QStringList fields;
};
// Reads the log; lines end at CR LF, LF or CR; lines with fewer than seven fields are
// skipped, fields after the seventh ignored. Throws KorvelError when it cannot be read.
QList<SmsLogLine> ReadSmsLog(const QString& path);
