/*
 * Cuts text into fields, converts strict integers and durations, crosses between QString and the
 * locale's code page, and makes text from clients fit to show. The code-page functions all depend
 * on one test of the system converter, made on first use and kept for the life of the process.
 * ClientText builds on EscapeControls, and both decide through ShownEscaped what is escaped, so
 * that the lengths one counts are those the other produces.
 */
#include "common/Text.h"
#include "common/Error.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <langinfo.h>
#include <limits>
#include <utility>

QString ErrorMessage(const std::exception& e)
{
    // A KorvelError keeps its text as a QString, and its what() holds UTF-8; reading that as the
    // local encoding could garble it.
    if (auto* k = dynamic_cast<const KorvelError*>(&e))
        return k->message();
    return QString::fromLocal8Bit(e.what());
}

QStringList SplitFields(QStringView text, QChar sep)
{
    // One pass to size the list saves its regrowth; names are short.
    qsizetype ends = 1;
    // An upper bound, used only to reserve: CR LF counts twice here but ends one field.
    for (QChar c : text)
        ends += (c == sep || c == u'\r' || c == u'\n');
    QStringList fields;
    fields.reserve(ends);
    ForEachField(text, sep, [&](QStringView f) { fields.append(f.toString()); });
    return fields;
}

QString InvalidIntegerMessage(QStringView text)
{
    return u'"' + text.toString() + QStringLiteral("\" is an invalid integer");
}

// Writes out only on success, so a caller's earlier value survives a refused text.
bool TryStrToInt(QStringView text, int32_t& out)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Refuses the empty text and a sign with no digits.
    if (i >= text.size())
        return false;
    int64_t value = 0;
    // The negative range reaches one further: "-2147483648" converts, "2147483648" does not.
    const int64_t limit = negative ? int64_t(std::numeric_limits<int32_t>::max()) + 1
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Only ASCII digits pass; blanks and the digits of other scripts are refused.
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
        // Tested after each digit, so value stays far below the 64-bit limit however long the text
        // is.
        if (value > limit)
            return false;
    }
    out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

int32_t StrToInt(QStringView text)
{
    int32_t v = 0;
    if (!TryStrToInt(text, v))
        throw ConversionError(InvalidIntegerMessage(text));
    return v;
}

QString DurationText(int64_t n)
{
    // C++ division truncates toward zero and the remainder takes the sign of n.
    return QString::number(n / 60) + u':' + QString::number(n % 60);
}

QString DurationText(QStringView seconds)
{
    return DurationText(int64_t(StrToInt(seconds)));
}

QString TrimBlanks(QStringView text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && text[b].unicode() <= 32)
        ++b;
    // Stopping at b leaves a text of nothing but blanks empty instead of running past its start.
    while (e > b && text[e - 1].unicode() <= 32)
        --e;
    return text.mid(b, e - b).toString();
}

namespace {
bool LocaleIsUtf8()
{
    // Decided by what the system converter produces, not by its name: Qt names it
    // "Locale" whatever code page it stands for.
    static const bool utf8 = [] {
        QStringEncoder enc(QStringConverter::System);
        // Without a system converter, text is treated as UTF-8.
        if (!enc.isValid())
            return true;
        // Characters of two, three and four UTF-8 bytes: another code page does not give the same
        // bytes for all of them.
        const QString probe = QString::fromUtf8("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
        return QByteArray(enc.encode(probe)) == probe.toUtf8();
    }();
    return utf8;
}
}

bool AnsiIsUtf8()
{
    return LocaleIsUtf8();
}

QByteArray ToAnsi(QStringView text)
{
    if (LocaleIsUtf8())
        return text.toUtf8();
    QStringEncoder enc(QStringConverter::System);
    return enc.encode(text);
}

QString FromAnsi(QByteArrayView bytes)
{
    if (LocaleIsUtf8())
        return QString::fromUtf8(bytes);
    // A new decoder for each call, so an incomplete character at the end of one text cannot affect
    // the next.
    QStringDecoder dec(QStringConverter::System);
    return dec.decode(bytes);
}

namespace {

// Looks at one UTF-16 unit at a time. That is enough, as every character listed is a single unit;
// surrogates pass unescaped.
bool ShownEscaped(char32_t c)
{
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
           || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

QString Hex(char16_t c, int digits)
{
    return QString::number(c, 16).rightJustified(digits, u'0');
}

} // namespace

QString EscapeControls(QStringView text)
{
    qsizetype first = 0;
    while (first < text.size() && !ShownEscaped(text[first].unicode()))
        ++first;
    // The common case: nothing to escape, so the text is returned unchanged.
    if (first == text.size())
        return text.toString();
    QString out = text.left(first).toString();
    out.reserve(text.size() + 16);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // The escapes are four characters long below 0x100 and six above. ClientText counts with
        // the same widths, so the two must change together.
        if (!ShownEscaped(c))
            out.append(QChar(c));
        else if (c < 0x100)
            out.append(QStringLiteral("\\x")).append(Hex(c, 2));
        else
            out.append(QStringLiteral("\\u")).append(Hex(c, 4));
    }
    return out;
}

QString ClientText(QStringView text)
{
    // Escaping at most quadruples a character ("\x1b"): escaping only the part that can
    // be shown keeps a hostile 64 KiB text from being escaped whole.
    const QString shown = EscapeControls(text.left(kClientTextCap + 1));
    // The escaped part is one character longer than the cap, so any text over the cap fails here,
    // and so does a shorter one that its escapes make too long.
    if (shown.size() <= kClientTextCap && text.size() <= kClientTextCap)
        return shown;
    // Cut at a character boundary outside an escape: walk the source again, counting
    // what each source character becomes.
    qsizetype used = 0, taken = 0;
    // The cap covers the shown text only; the note on what was left out comes on top.
    const qsizetype room = kClientTextCap;
    while (taken < text.size()) {
        const char16_t c = text[taken].unicode();
        qsizetype width = 1, units = 1;
        if (ShownEscaped(c))
            width = c < 0x100 ? 4 : 6;
        else if (QChar::isHighSurrogate(c) && taken + 1 < text.size() && QChar::isLowSurrogate(text[taken + 1].unicode()))
            width = units = 2;
        // With 600 ESC characters of width 4, 128 fill the 512 places and the text ends in
        // "…(+472)".
        if (used + width > room)
            break;
        // used counts shown characters, taken counts source units; a surrogate pair adds two to
        // both and so is kept or left out whole.
        used += width;
        taken += units;
    }
    return EscapeControls(text.left(taken)) + QStringLiteral("…(+%1)").arg(text.size() - taken);
}

uint16_t AnsiCodePage()
{
    if (LocaleIsUtf8())
        return 65001;
    // The locale's character set by its name; one not listed is taken as Western.
    const QByteArray set = QByteArray(nl_langinfo(CODESET)).toUpper();
    static const std::pair<const char*, uint16_t> known[] = {
        {"GB18030", 936}, {"GBK", 936},       {"GB2312", 936},      {"EUC-CN", 936},     {"BIG5", 950},
        {"BIG5-HKSCS", 950}, {"SHIFT_JIS", 932}, {"EUC-JP", 932},  {"EUC-KR", 949},     {"CP1251", 1251},
        {"KOI8-R", 20866}, {"ISO-8859-2", 1250}, {"ISO-8859-5", 1251}, {"ISO-8859-7", 1253},
    };
    for (const auto& [name, page] : known) {
        // The whole name must match, which is why BIG5-HKSCS has an entry beside BIG5.
        if (set == name)
            return page;
    }
    return 1252;
}
