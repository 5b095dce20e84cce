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

inline constexpr int kSmsFieldCount = 7;

// The 16 result texts, in code-table order (entries 4/15 and 5/9 repeat a text).
QStringList BuildSmsResultTexts();

// Text shown for a sending result code. With a table of fewer than 16 entries (not yet
// built) the code's decimal text; 0 and positive codes give entry 0; the listed negative
// codes give their entry; any other negative code gives its decimal text.
QString SmsResultText(int32_t code, const QStringList& table);

// Cuts a record into its fields (SplitFields at TAB: a CR or LF also ends a field).
QStringList SmsFields(const QString& record);

// Creates an empty log when none exists. Throws KorvelError when it cannot.
void EnsureSmsLog(const QString& path);
// Appends record + CR LF (opened, written and closed for every record). Throws
// KorvelError naming the file when it cannot be written.
void AppendSmsRecord(const QString& path, const QString& record);

// One line of the log that has at least seven fields: its first seven fields.
struct SmsLogLine {
    QStringList fields;
};
// Reads the log; lines end at CR LF, LF or CR; lines with fewer than seven fields are
// skipped, fields after the seventh ignored. Throws KorvelError when it cannot be read.
QList<SmsLogLine> ReadSmsLog(const QString& path);
