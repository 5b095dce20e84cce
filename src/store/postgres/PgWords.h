#pragma once
// The word search on the shared store's narrow search table: the condition a row's
// words must meet and the values bound to it, each word found through the trigram or
// the characters index and then tested exactly.

#include <QString>
#include <QStringList>
#include <QVariant>

namespace store_detail::pg {

// The condition of words (any of them), with '?' placeholders.
QString WordsCondition(const QStringList& words);
// The values bound to WordsCondition(words), in order.
QVariantList WordValues(const QStringList& words);
// sql with its '?' placeholders numbered $first, $first + 1, ... (the statements built
// here hold no '?' of their own).
QString Numbered(const QString& sql, int first = 1);

} // namespace store_detail::pg
