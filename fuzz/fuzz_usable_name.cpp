// IsUsableUploadName and UploadNameOf on arbitrary paths: a usable name is one plain
// path component, of at most 255 bytes for a recording, free of control characters, and its
// recording's day folder can never be "." or "..".

#include "FuzzCheck.h"
#include "intake/UploadNaming.h"

#include <QString>
#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString reported = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString name = UploadNameOf(reported);
    FUZZ_CHECK(!name.contains(u'/') && !name.contains(u'\\'));
    FUZZ_CHECK(reported.endsWith(name));
    // The name fed directly, too: the check must hold for any text, not only last components.
    for (const QString& n : {name, reported}) {
        if (!IsUsableUploadName(n))
            continue;
        FUZZ_CHECK(!n.isEmpty() && n != QStringLiteral(".") && n != QStringLiteral(".."));
        FUZZ_CHECK(!n.contains(u'/') && !n.contains(u'\\'));
        FUZZ_CHECK(IsSmsUpload(n) || n.toUtf8().size() <= 255); // an SMS name is never a file name
        FUZZ_CHECK(UploadNameRefusal(n).isEmpty());
        for (QChar c : n)
            FUZZ_CHECK(c.unicode() >= 0x20 && !(c.unicode() >= 0x7F && c.unicode() <= 0x9F));
        if (!IsSmsUpload(n)) {
            const RecordingNameResult r = ParseRecordingName(n, u"/srv/rec/");
            if (r.outcome == RecordingNameOutcome::Parsed) {
                const QString d = r.call.Date;
                FUZZ_CHECK(!d.contains(QStringLiteral("..")));
                const bool onlyDotsAndSpaces = !d.isEmpty() && std::all_of(d.begin(), d.end(), [](QChar c) {
                    return c == u'.' || c == u' ';
                });
                FUZZ_CHECK(!onlyDotsAndSpaces);
            }
        }
    }
    return 0;
}
