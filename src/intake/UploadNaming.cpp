#include "intake/UploadNaming.h"

#include "common/Text.h"

namespace {

#ifdef Q_OS_WIN
constexpr char16_t kPathSeparator = u'\\';
#else
constexpr char16_t kPathSeparator = u'/';
#endif

// Bytes that the UTF-16 unit at s[i-1] (with its high surrogate, when paired) takes in
// UTF-8, and how many units it spans. A lone surrogate counts as the three bytes of the
// replacement character it becomes.
inline void LastCharUtf8(QStringView s, qsizetype i, int& bytes, int& units)
{
    const char16_t c = s[i - 1].unicode();
    if (QChar::isLowSurrogate(c) && i >= 2 && QChar::isHighSurrogate(s[i - 2].unicode())) {
        bytes = 4;
        units = 2;
    } else {
        bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        units = 1;
    }
}

// The name without its last four UTF-8 bytes. A character that straddles the cut
// loses its remaining bytes too: they would not form a character on their own.
QStringView WithoutLastFourBytes(QStringView name)
{
    qsizetype i = name.size();
    int removed = 0;
    while (i > 0 && removed < 4) {
        int bytes = 0, units = 0;
        LastCharUtf8(name, i, bytes, units);
        removed += bytes;
        i -= units;
    }
    return name.left(i);
}

bool OnlyDotsAndSpaces(QStringView s)
{
    for (QChar c : s)
        if (c != u'.' && c != u' ')
            return false;
    return true;
}

qsizetype Utf8Length(QStringView s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < 0x80)
            n += 1;
        else if (c < 0x800)
            n += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < s.size() && QChar::isLowSurrogate(s[i + 1].unicode())) {
            n += 4;
            ++i;
        } else
            n += 3;
    }
    return n;
}

bool HasUnpairedSurrogate(QStringView s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= s.size() || !QChar::isLowSurrogate(s[i + 1].unicode()))
                return true;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return true;
        }
    }
    return false;
}

// folder followed by the upload name as a file name in the file system's encoding
// (brought back to a QString). Under a UTF-8 code page that is the name itself.
QString JoinStoredName(QStringView folder, QStringView uploadName)
{
    QString path;
    if (AnsiIsUtf8() && !HasUnpairedSurrogate(uploadName)) {
        path.reserve(folder.size() + uploadName.size());
        path.append(folder).append(uploadName);
    } else {
        path.append(folder).append(FromAnsi(ToAnsi(uploadName)));
    }
    return path;
}

inline int HexDigitValue(unsigned char c)
{
    return (c >= '0' && c <= '9') ? c - 48 : c - 55;
}

} // namespace

QString UploadNameOf(QStringView reportedPath)
{
    qsizetype i = reportedPath.size();
    while (i > 0 && reportedPath[i - 1] != u'/' && reportedPath[i - 1] != u'\\')
        --i;
    return reportedPath.mid(i).toString();
}

bool IsSmsUpload(QStringView uploadName)
{
    // The extension runs from the last "." to the end; only ASCII letters fold case.
    const qsizetype dot = uploadName.lastIndexOf(u'.');
    if (dot < 0 || uploadName.size() - dot != 4)
        return false;
    auto lower = [](QChar c) -> char16_t {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') ? char16_t(u + 32) : u;
    };
    return lower(uploadName[dot + 1]) == u'd' && lower(uploadName[dot + 2]) == u'a'
           && lower(uploadName[dot + 3]) == u't';
}

RecordingNameResult ParseRecordingName(QStringView uploadName, QStringView recordsPath)
{
    RecordingNameResult r;
    // Fields are cut exactly as SplitFields cuts them; only the first eight matter, and
    // views avoid copying fields that are dropped or rewritten.
    QStringView f[8];
    int count = 0;
    ForEachField(WithoutLastFourBytes(uploadName), u'&', [&](QStringView field) {
        if (count < 8)
            f[count] = field;
        ++count;
    });
    if (count < 7) {
        r.outcome = RecordingNameOutcome::TooFewFields;
        r.fieldCount = count;
        r.path = JoinStoredName(recordsPath, uploadName);
        return r;
    }

    int32_t length = 0;
    if (!TryStrToInt(f[6], length)) {
        r.outcome = RecordingNameOutcome::BadField;
        r.error = InvalidIntegerMessage(f[6]);
        r.path = JoinStoredName(recordsPath, uploadName);
        return r;
    }

    TCall& c = r.call;
    c.Date = f[0].toString();
    c.Time = f[1].toString();
    c.Time.replace(u'_', u':');
    const QStringView dir = f[2];
    static const QString kIn = QStringLiteral("I");
    static const QString kOut = QStringLiteral("O");
    if (dir.isEmpty() || dir.startsWith(u'O'))
        c.Direction = kOut;
    else if (dir.startsWith(u'I'))
        c.Direction = kIn;
    else if (dir.size() >= 2 && dir[0].isHighSurrogate() && dir[1].isLowSurrogate())
        c.Direction = dir.left(2).toString();
    else
        c.Direction = dir.left(1).toString();
    c.Caller = f[3].toString();
    c.Called = f[4].toString();
    c.Name = f[5].toString();
    c.MyNumber = dir == u"I" ? c.Called : c.Caller;
    c.Length = length;
    if (count > 7)
        c.Remark = f[7].toString();

    r.dayFolder.reserve(recordsPath.size() + f[0].size() + 1);
    r.dayFolder.append(recordsPath).append(f[0]).append(QChar(kPathSeparator));
    c.Path = JoinStoredName(r.dayFolder, uploadName);
    r.path = c.Path;
    r.outcome = RecordingNameOutcome::Parsed;
    return r;
}

QByteArray DecodeSmsBytes(QStringView uploadName)
{
    const QByteArray utf8 = uploadName.toUtf8();
    const qsizetype digits = utf8.size() > 4 ? utf8.size() - 4 : 0;
    QByteArray out(digits / 2, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(utf8.constData());
    for (qsizetype k = 0; k < out.size(); ++k) {
        const int v = 16 * HexDigitValue(in[2 * k]) + HexDigitValue(in[2 * k + 1]);
        out[k] = char(static_cast<unsigned char>(v & 0xFF));
    }
    return out;
}

QString DecodeSmsName(QStringView uploadName)
{
    return QString::fromUtf8(DecodeSmsBytes(uploadName));
}

// Rules, each keeping a name from escaping the recordings folder or from naming
// something the file system cannot hold:
//  - empty, or only dots and spaces ("", ".", "..", ". ."): not a plain file name;
//  - "/" or "\" anywhere: the name must be a single path component;
//  - control characters (C0 including NUL and CR/LF, DEL, C1) and unpaired surrogates:
//    not representable in a file name, or not safely;
//  - for a recording, more than 255 bytes of UTF-8: longer than a file name may be
//    (an SMS upload's name is never a file name);
//  - for a recording, a date field (field 1) that is not empty and only dots and
//    spaces, or that contains "..": the day folder must be a real folder directly
//    below the recordings folder.
namespace {

constexpr QStringView kTempPrefix = u".korvel-";
constexpr QStringView kTempSuffix = u".part";
constexpr qsizetype kTempDigits = 16;

} // namespace

QString TempUploadName(quint64 unique, QStringView uploadName)
{
    QString name = kTempPrefix.toString() + QStringLiteral("%1").arg(unique, int(kTempDigits), 16, QLatin1Char('0'));
    if (!uploadName.isEmpty()) {
        QString named = name;
        named += u'-';
        named += uploadName;
        named += kTempSuffix;
        if (Utf8Length(named) <= 255)
            return named;
    }
    name += kTempSuffix;
    return name;
}

bool IsTempUploadName(QStringView fileName)
{
    const qsizetype plainSize = kTempPrefix.size() + kTempDigits + kTempSuffix.size();
    if (fileName.size() < plainSize || !fileName.startsWith(kTempPrefix) || !fileName.endsWith(kTempSuffix))
        return false;
    for (QChar ch : fileName.mid(kTempPrefix.size(), kTempDigits)) {
        const char16_t c = ch.unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    // Either nothing more, or "-" and a name.
    return fileName.size() == plainSize
        || (fileName.size() > plainSize + 1 && fileName[kTempPrefix.size() + kTempDigits] == u'-');
}

QString UploadNameOfTemp(QStringView fileName)
{
    if (!IsTempUploadName(fileName))
        return {};
    const qsizetype start = kTempPrefix.size() + kTempDigits + 1;
    const qsizetype size = fileName.size() - start - kTempSuffix.size();
    return size > 0 ? fileName.mid(start, size).toString() : QString();
}

QString UploadNameRefusal(QStringView uploadName)
{
    if (uploadName.isEmpty() || OnlyDotsAndSpaces(uploadName))
        return QStringLiteral("文件名为空或只有点和空格");
    if (IsTempUploadName(uploadName))
        return QStringLiteral("文件名是接收中的录音所用的临时文件名");
    for (QChar ch : uploadName) {
        const char16_t c = ch.unicode();
        if (c == u'/' || c == u'\\')
            return QStringLiteral("文件名含有路径分隔符");
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return QStringLiteral("文件名含有控制字符");
    }
    if (HasUnpairedSurrogate(uploadName))
        return QStringLiteral("文件名含有无效的字符");
    // An SMS upload's name is never a file name (its bytes go to the scratch file), so
    // only the command line limits its length.
    if (IsSmsUpload(uploadName))
        return {};
    if (Utf8Length(uploadName) > 255)
        return QStringLiteral("录音文件名长于 255 字节");
    const QStringView body = WithoutLastFourBytes(uploadName);
    const qsizetype amp = body.indexOf(u'&');
    const QStringView field1 = amp < 0 ? body : body.left(amp);
    if (!field1.isEmpty() && (OnlyDotsAndSpaces(field1) || field1.contains(u"..")))
        return QStringLiteral("日期栏不能作为文件夹名");
    return {};
}

bool IsUsableUploadName(QStringView uploadName)
{
    return UploadNameRefusal(uploadName).isEmpty();
}
