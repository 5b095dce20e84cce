/*
 * Turns cell texts into the 8-bit form a sheet holds and reports what was lost on the way.
 * BiffCellBytes encodes the text, shortens it if it is too long and counts replacements; Encode
 * picks either the GBK converter or the system code page. BiffCodePage makes the same choice by
 * AnsiIsUtf8, and the two must stay in step, or a sheet would name a code page its texts are not
 * in.
 */
#include "xls/BiffText.h"

#include "common/Text.h"

#include <iconv.h>

namespace {

constexpr qsizetype kCellLimit = 255;

// One conversion from UTF-8 to GBK.
class ToGbk {
public:
    ToGbk() : cd_(iconv_open("GBK", "UTF-8")) {}
    ~ToGbk()
    {
        if (ok())
            iconv_close(cd_);
    }
    ToGbk(const ToGbk&) = delete;
    ToGbk& operator=(const ToGbk&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // False when a character has no GBK form.
    bool Convert(const QByteArray& utf8, QByteArray& out)
    {
        // Resets the descriptor, which is used again and may be left in the middle of a sequence
        // by a failed conversion.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        // GBK needs at most two bytes a character and UTF-8 at least one, so twice the input is
        // enough and a failure is not for lack of room.
        out.resize(utf8.size() * 2 + 8);
        char* in = const_cast<char*>(utf8.constData());
        size_t inLeft = size_t(utf8.size());
        char* to = out.data();
        size_t toLeft = size_t(out.size());
        const size_t r = iconv(cd_, &in, &inLeft, &to, &toLeft);
        if (r == size_t(-1) || inLeft != 0)
            return false;
        out.resize(out.size() - qsizetype(toLeft));
        return true;
    }

private:
    iconv_t cd_;
};

// text in GBK, each character without a GBK form written as "?".
QByteArray Gbk(ToGbk& gbk, const QString& text, qsizetype& replaced)
{
    QByteArray out;
    if (gbk.Convert(text.toUtf8(), out))
        return out;
    QByteArray all;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A surrogate pair is converted as one character; split, it would give two "?" and count
        // twice.
        const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
        if (gbk.Convert(text.mid(i, n).toUtf8(), out)) {
            all += out;
        } else {
            all += '?';
            ++replaced;
        }
        i += n - 1;
    }
    return all;
}

QByteArray Encode(const QString& text, qsizetype& replaced)
{
    if (AnsiIsUtf8()) {
        // An iconv descriptor must not be used by two threads at once, so each thread opens its
        // own and keeps it for later cells.
        thread_local ToGbk gbk;
        if (gbk.ok())
            return Gbk(gbk, text, replaced);
    }
    return ToAnsi(text);
}

} // namespace

uint16_t BiffCodePage()
{
    return AnsiIsUtf8() ? 936 : AnsiCodePage();
}

QByteArray BiffCellBytes(const QString& text, qsizetype* replaced, bool* cut)
{
    qsizetype lost = 0;
    QByteArray bytes = Encode(text, lost);
    if (cut)
        *cut = bytes.size() > kCellLimit;
    if (bytes.size() > kCellLimit) {
        // Drop whole characters from the end until the rest fits.
        QString s = text.left(kCellLimit);
        // 200 Chinese characters take 400 bytes in GBK and are chopped one by one to 127, which
        // take 254. The count starts again at each try, so replaced characters that were cut off
        // are not reported.
        for (;;) {
            lost = 0;
            bytes = Encode(s, lost);
            if (bytes.size() <= kCellLimit || s.isEmpty())
                break;
            s.chop(s.size() >= 2 && s.back().isLowSurrogate() ? 2 : 1);
        }
    }
    if (replaced)
        *replaced += lost;
    return bytes;
}
