/*
 * Builds the file name and target path of an exported recording from byte strings. ExportFileName
 * trims the call's fields, joins them with "_", passes the result through SafeFileName and adds
 * the extension that PathExtension finds in the stored path; ExportTargetPath then puts a folder
 * in front.
 */
#include "xls/ExportNames.h"

namespace {

QByteArray Trimmed(QByteArrayView text)
{
    qsizetype b = 0, e = text.size();
    // Compared as unsigned: where char is signed, bytes from 0x80 up are negative and would be
    // trimmed as if they were blanks, eating into Chinese text.
    while (b < e && static_cast<unsigned char>(text[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32)
        --e;
    return text.sliced(b, e - b).toByteArray();
}

bool IsUnsafe(char c)
{
    switch (c) {
    case '"': case '&': case '*': case '/': case ':':
    case '<': case '>': case '?': case '\\': case '|':
        return true;
    default:
        return false;
    }
}

} // namespace

QByteArray SafeFileName(QByteArrayView text)
{
    QByteArray out = text.toByteArray();
    for (char& c : out)
        if (IsUnsafe(c))
            c = '_';
    return out;
}

QByteArray PathExtension(QByteArrayView path)
{
    // The last component starts after the last separator of either kind, so stored
    // paths from either platform give the same answer.
    qsizetype start = 0;
    // For "D:\rec.old\x.wav" the search stops at the last backslash and leaves "x.wav", giving
    // ".wav". For "rec.old/x" it leaves "x", so the dot in the folder's name is not taken for an
    // extension.
    for (qsizetype i = path.size(); i > 0; --i) {
        if (path[i - 1] == '/' || path[i - 1] == '\\') {
            start = i;
            break;
        }
    }
    const QByteArrayView last = path.sliced(start);
    const qsizetype dot = last.lastIndexOf('.');
    return dot < 0 ? QByteArray() : last.sliced(dot).toByteArray();
}

QByteArray ExportFileName(const ExportFields& f, bool withRemark)
{
    // These six fields keep their places even when empty, which shows as two underscores in a row;
    // the name and remark below are left out together with their underscore.
    QByteArray name = Trimmed(f.id) + '_' + Trimmed(f.date) + '_' + Trimmed(f.time) + '_'
                      + Trimmed(f.direction) + '_' + Trimmed(f.caller) + '_' + Trimmed(f.called);
    const QByteArray person = Trimmed(f.name);
    if (!person.isEmpty())
        name += '_' + person;
    if (withRemark) {
        const QByteArray remark = Trimmed(f.remark);
        if (!remark.isEmpty())
            name += '_' + remark;
    }
    return SafeFileName(name) + PathExtension(f.path);
}

QByteArray ExportTargetPath(QByteArrayView folder, QByteArrayView name, char separator)
{
    QByteArray out = folder.toByteArray();
    if (!out.endsWith(separator))
        out += separator;
    return out + name.toByteArray();
}
