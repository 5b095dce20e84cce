#include "common/Text.h"
#include "common/Error.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <limits>

QString ErrorMessage(const std::exception& e)
{
    if (auto* k = dynamic_cast<const KorvelError*>(&e))
        return k->message();
    return QString::fromLocal8Bit(e.what());
}

QStringList SplitFields(QStringView text, QChar sep)
{
    // One pass to size the list saves its regrowth; names are short.
    qsizetype ends = 1;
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

bool TryStrToInt(QStringView text, int32_t& out)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i >= text.size())
        return false;
    int64_t value = 0;
    const int64_t limit = negative ? int64_t(std::numeric_limits<int32_t>::max()) + 1
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        value = value * 10 + (c - u'0');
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
        if (!enc.isValid())
            return true;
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
    QStringDecoder dec(QStringConverter::System);
    return dec.decode(bytes);
}
