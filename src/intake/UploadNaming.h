#pragma once
// What an upload's file name means: the kind of upload, the call record carried by a
// recording's name, the SMS record carried (in hexadecimal) by an SMS upload's name,
// and which names are safe to file below the recordings folder. Pure functions.

#include "common/TCall.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

// The plain upload name: the text after the last "/" or "\" of the path the FTP server
// reports ("/sub/report.dat" -> "report.dat"; "/sub/" -> "").
QString UploadNameOf(QStringView reportedPath);

// True when the name's extension (from its last "." to the end) is ".dat", ASCII
// letters compared without regard to case.
bool IsSmsUpload(QStringView uploadName);

enum class RecordingNameOutcome {
    TooFewFields, // fieldCount holds the number of fields found
    BadField,     // error holds the conversion error text of the duration field
    Parsed,       // call, dayFolder and path are filled
};

struct RecordingNameResult {
    RecordingNameOutcome outcome = RecordingNameOutcome::TooFewFields;
    int fieldCount = 0;
    QString error;
    TCall call;
    // Parsed: recordings folder + date field + separator.
    QString dayFolder;
    // Where the recording is written. Parsed: day folder + upload name (equal to
    // call.Path). Both failure outcomes: the recordings folder + upload name, since
    // the recording is still kept, just not entered as a call.
    QString path;
};

// Cuts a recording's upload name ("date&time&dir&caller&called&name&seconds[&remark].ext")
// into a call record. The last four bytes of the UTF-8 name (the extension) are
// dropped whatever they are; a character cut by that boundary is dropped whole.
// recordsPath is used unchanged: the date field is appended to it directly.
RecordingNameResult ParseRecordingName(QStringView uploadName, QStringView recordsPath);

// The bytes encoded in an SMS upload's name: the name without its last four bytes,
// read as pairs of hexadecimal digits over its UTF-8 bytes. Nothing is validated:
// a digit d counts d - '0' for "0".."9" and d - 55 otherwise (so "A".."F" give 10..15),
// and each pair gives (16 * high + low) modulo 256. An unpaired last digit is ignored.
QByteArray DecodeSmsBytes(QStringView uploadName);
// The same bytes as UTF-8 text (invalid sequences become U+FFFD).
QString DecodeSmsName(QStringView uploadName);

// The name a recording is received under, in its day folder, until its transfer has
// succeeded and it is renamed onto its upload name: ".korvel-" + 16 lowercase hex
// digits of unique, then "-" + the upload name when one is given and the whole fits in
// a file name (255 bytes), then ".part". Hidden and recognisable, so a killed program's
// leftovers can be found and removed, and they tell which recording (and so which
// call) they were.
QString TempUploadName(quint64 unique, QStringView uploadName = {});
// True for exactly the names TempUploadName makes.
bool IsTempUploadName(QStringView fileName);
// The upload name a temporary name carries; empty when it carries none.
QString UploadNameOfTemp(QStringView fileName);

// False for every name that must not be filed (a temporary upload name among them): one that could name something outside
// the recordings folder or a folder directly below it, or that the file system cannot
// hold. See the implementation for the list of rules.
bool IsUsableUploadName(QStringView uploadName);
// Why an upload of that name is refused, as the log tells it; empty when it is usable.
QString UploadNameRefusal(QStringView uploadName);
