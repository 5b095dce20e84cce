#include "store/postgres/PgWords.h"

#include "store/SearchText.h"

namespace store_detail::pg {

namespace {

// The searchable text of a row in the narrow search table, the same with ASCII letters
// lowered, and its characters (the trigram and characters indexes are on the first and
// the last, as written here).
const char* const kRowWords = "rWords";
const char* const kRowText = "korvel_fold(rWords)";
const char* const kRowChars = "string_to_array(rWords, NULL)";

int CodePoints(const QString& s)
{
    int n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!s[i].isLowSurrogate())
            ++n;
    return n;
}

// A word this short has no whole trigram: it is found through the characters index.
bool IsShort(const QString& word)
{
    return CodePoints(word) < 3;
}

bool HasAsciiLetter(const QString& word)
{
    for (const QChar c : word)
        if (c.unicode() < 128 && c.isLetter())
            return true;
    return false;
}

} // namespace

// Each word is found through an index on the search table, then tested exactly:
//  - three characters or more: the trigram index. Without ASCII letters the LIKE on
//    the row's text is itself exact; with letters, ILIKE narrows down (it folds at
//    least the letters SQLite folds) and the folded text decides.
//  - one or two characters: the characters index (each ASCII letter in either case),
//    then for two the same exact test (one character the index finds exactly).
QString WordsCondition(const QStringList& words)
{
    const QString text = QLatin1String(kRowText), rowWords = QLatin1String(kRowWords),
                  chars = QLatin1String(kRowChars);
    QStringList parts;
    for (const QString& w : words) {
        const bool letters = HasAsciiLetter(w);
        const QString exact = letters ? text + QStringLiteral(" LIKE ?") : rowWords + QStringLiteral(" LIKE ?");
        if (!IsShort(w)) {
            parts << (letters ? QStringLiteral("(%1 ILIKE ? AND %2)").arg(rowWords, exact) : u'(' + exact + u')');
            continue;
        }
        QStringList found;
        if (!letters) {
            found << chars + QStringLiteral(" @> string_to_array(?, NULL)");
        } else {
            for (qsizetype i = 0; i < w.size(); ++i)
                if (!w[i].isLowSurrogate())
                    found << chars + QStringLiteral(" && string_to_array(?, NULL)");
        }
        // The characters index answers a word of one character exactly.
        if (CodePoints(w) > 1)
            found << exact;
        parts << u'(' + found.join(QStringLiteral(" AND ")) + u')';
    }
    return parts.join(QStringLiteral(" OR "));
}

QVariantList WordValues(const QStringList& words)
{
    QVariantList values;
    // The default escape character of LIKE is the backslash, as ContainsPattern uses.
    for (const QString& w : words) {
        const bool letters = HasAsciiLetter(w);
        if (!IsShort(w)) {
            if (letters)
                values.append(ContainsPattern(w));
        } else if (!letters) {
            values.append(w);
        } else {
            // One value per character: the character, and for an ASCII letter its other case.
            for (qsizetype i = 0; i < w.size(); ++i) {
                if (w[i].isLowSurrogate())
                    continue;
                QString alternatives = w[i].isHighSurrogate() ? w.mid(i, 2) : QString(w[i]);
                if (w[i].unicode() < 128 && w[i].isLetter())
                    alternatives = QString(w[i].toLower()) + w[i].toUpper();
                values.append(alternatives);
            }
        }
        if (!IsShort(w) || CodePoints(w) > 1)
            values.append(ContainsPattern(letters ? FoldAscii(w) : w));
    }
    return values;
}

QString Numbered(const QString& sql, int first)
{
    QString out;
    out.reserve(sql.size() + 16);
    int n = first;
    for (const QChar c : sql) {
        if (c == u'?')
            out += u'$' + QString::number(n++);
        else
            out += c;
    }
    return out;
}

} // namespace store_detail::pg
