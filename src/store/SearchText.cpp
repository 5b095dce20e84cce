/*
 * Splits a search text into words, makes each a literal LIKE pattern, and builds the OR condition
 * whose placeholders take those patterns.
 */
#include "store/SearchText.h"

QStringList SearchWords(const QString& text)
{
    QStringList words;
    QString cur;
    auto flush = [&] {
        bool blank = true;
        for (QChar c : cur)
            if (c.unicode() >= 33) {
                blank = false;
                break;
            }
        if (!blank)
            words << cur;
        cur.clear();
    };
    for (QChar c : text) {
        if (c == u' ' || c == u'\r' || c == u'\n')
            flush();
        else
            cur += c;
    }
    // No separator follows the last word, so without this call "ab cd" would give only "ab".
    flush();
    return words;
}

QString ContainsPattern(const QString& word)
{
    QString p;
    p.reserve(word.size() + 2);
    p += u'%';
    for (QChar c : word) {
        // The escape goes in before the character, so 50% becomes %50\%% and only the outer signs
        // act as wildcards.
        if (c == u'%' || c == u'_' || c == u'\\')
            p += u'\\';
        p += c;
    }
    p += u'%';
    return p;
}

QString FoldAscii(const QString& word)
{
    QString out = word;
    for (QChar& c : out)
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + 32);
    return out;
}

namespace store_detail {

QString WordsCondition(int wordCount)
{
    static const QString one = QStringLiteral(
        "(rCaller LIKE ? ESCAPE '\\' OR rCalled LIKE ? ESCAPE '\\' OR rName LIKE ? ESCAPE '\\' OR "
        "rRemark LIKE ? ESCAPE '\\')");
    QStringList parts;
    for (int i = 0; i < wordCount; ++i)
        parts << one;
    // Two words give eight placeholders; zero words give an empty string, which cannot stand alone
    // after WHERE.
    return parts.join(QStringLiteral(" OR "));
}

} // namespace store_detail
