#pragma once
// How a search text becomes words, and a word a literal LIKE pattern. Shared by every
// store backend, so they all select the same rows for the same text.

#include <QString>
#include <QStringList>

// The words of a search text: cut at spaces and line breaks; a word that is empty or
// holds nothing but characters below 33 is skipped; kept words are not trimmed.
QStringList SearchWords(const QString& text);
// A LIKE pattern that finds word literally anywhere in a text: %, _ and the escape
// character \ are escaped (use with ESCAPE '\').
QString ContainsPattern(const QString& word);
// The word with ASCII letters lowered and nothing else changed: SQLite's LIKE ignores
// the case of ASCII letters only, and the other backends match the same way.
QString FoldAscii(const QString& word);

namespace store_detail {
// The condition "any word in any of the four text columns", with one ? per column per
// word (bind ContainsPattern(word) four times, in order). Portable SQL.
QString WordsCondition(int wordCount);
} // namespace store_detail
