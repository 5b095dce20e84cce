#pragma once
// Shared text helpers: field cutting, strict integers, durations, code-page crossings.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <cstdint>

// Cuts text into fields at sep. An empty piece between two separators is an empty
// field; text ending in sep has no empty field after it; empty text has no fields;
// CR, LF or CR LF inside the text also end a field. Nothing is trimmed.
QStringList SplitFields(QStringView text, QChar sep);
// The same cut without copies: calls field(QStringView) for each field in order, the
// views pointing into text.
template <class F>
void ForEachField(QStringView text, QChar sep, F&& field)
{
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == sep || c == u'\r' || c == u'\n') {
            field(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < n)
        field(text.mid(start));
}

// Strict decimal conversion: an optional sign and decimal digits, fitting 32 bits.
// Anything else (the empty text included) throws ConversionError with the message
// "<text>" is an invalid integer.
int32_t StrToInt(QStringView text);
// The same test without throwing.
bool TryStrToInt(QStringView text, int32_t& out);
QString InvalidIntegerMessage(QStringView text);

// Seconds given as text -> "minutes:seconds", truncating toward zero, remainder
// carrying the sign of n (65 -> 1:5, -65 -> -1:-5). Throws ConversionError.
QString DurationText(QStringView seconds);
QString DurationText(int64_t seconds);

// Trims characters of code 32 or less at both ends.
QString TrimBlanks(QStringView text);

// The one crossing between UI text (UTF-8 QString) and the locale's code page used
// for file paths, stored text columns and spreadsheet cells. Under a UTF-8 locale
// both are plain UTF-8 conversions.
QByteArray ToAnsi(QStringView text);
// True when the locale's code page is UTF-8, so that the crossing changes nothing but
// unpaired surrogates (which become "?").
bool AnsiIsUtf8();
QString FromAnsi(QByteArrayView bytes);

// ---- client text shown to the operator ------------------------------------------

// Text a client chose (user names, upload names, SMS records, field values in error
// texts) is shown in the log, on standard output and in message boxes only through
// ClientText, so it can neither drive the operator's terminal nor forge a line of its
// own.
//
// Shows every control character (C0 but TAB, DEL, C1) as "\x" and two lowercase hex
// digits, and the characters that reorder or break the displayed line (bidi embeddings
// and overrides U+202A-U+202E, isolates U+2066-U+2069, the line and paragraph
// separators U+2028/U+2029) as "\u" and four hex digits. TAB stays: it separates the
// fields of an SMS record and moves nothing but the cursor within its line.
QString EscapeControls(QStringView text);

// The most characters of client text one log entry shows. The longest client text that
// reaches the log legitimately is an SMS record, decoded from an upload name of at most
// 255 bytes: at most 127 bytes, so at most 508 characters even when every byte has to
// be shown escaped. A hostile 4 KiB user name is cut to this.
inline constexpr qsizetype kClientTextCap = 512;

// EscapeControls; a result longer than kClientTextCap characters is cut to at most that
// many (never inside an escape or a surrogate pair), followed by "…" and the number of
// source characters left out, e.g. "…(+3584)".
QString ClientText(QStringView text);

// The number by which Windows and spreadsheet files name that code page (65001 for
// UTF-8, 936 for the simplified Chinese one, ...).
uint16_t AnsiCodePage();
