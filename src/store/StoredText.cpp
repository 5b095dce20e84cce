#include "store/StoredText.h"

#include "common/Text.h"

namespace store_detail {

QString ThroughAnsi(const QString& s)
{
    // Under a UTF-8 code page only unpaired surrogates change (and an empty text may
    // come back null), so any other text is kept as it is, without two conversions.
    if (!s.isEmpty() && AnsiIsUtf8() && s.isValidUtf16())
        return s;
    return FromAnsi(ToAnsi(s));
}

TCall StoredForm(const TCall& call)
{
    TCall stored = call;
    for (QString* s : {&stored.Caller, &stored.Called, &stored.Name, &stored.Remark, &stored.MyNumber})
        *s = ThroughAnsi(*s);
    if (stored.Remark.isNull())
        stored.Remark = QStringLiteral("");
    return stored;
}

} // namespace store_detail
