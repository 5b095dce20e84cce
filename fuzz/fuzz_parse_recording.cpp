// ParseRecordingName on arbitrary names: every outcome is well formed and a parsed
// name is filed in a folder of the recordings folder under exactly the upload name.

#include "FuzzCheck.h"
#include "common/Text.h"
#include "intake/UploadNaming.h"

#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString folder = QStringLiteral("/srv/rec/");
    const RecordingNameResult r = ParseRecordingName(name, folder);
    switch (r.outcome) {
    case RecordingNameOutcome::TooFewFields:
        FUZZ_CHECK(r.fieldCount >= 0 && r.fieldCount < 7);
        FUZZ_CHECK(r.path == folder + name);
        break;
    case RecordingNameOutcome::BadField:
        FUZZ_CHECK(r.error.startsWith(u'"') && r.error.endsWith(QStringLiteral("\" is an invalid integer")));
        FUZZ_CHECK(r.path == folder + name);
        break;
    case RecordingNameOutcome::Parsed: {
        const TCall& c = r.call;
        FUZZ_CHECK(!c.Time.contains(u'_'));
        FUZZ_CHECK(!c.Direction.isEmpty() && c.Direction.size() <= 2);
        FUZZ_CHECK(c.MyNumber == c.Caller || c.MyNumber == c.Called);
        FUZZ_CHECK(r.dayFolder == folder + c.Date + u'/');
        FUZZ_CHECK(c.Path == r.dayFolder + name && r.path == c.Path);
        FUZZ_CHECK(DurationText(QString::number(c.Length)).contains(u':'));
        if (!IsSmsUpload(name) && IsUsableUploadName(name)) {
            // A recording (an SMS upload never becomes a path from its fields) lands
            // exactly one folder level below the recordings folder, not "." or "..".
            const QString rest = c.Path.mid(folder.size());
            FUZZ_CHECK(rest.count(u'/') == 1);
            FUZZ_CHECK(c.Date != QStringLiteral(".") && c.Date != QStringLiteral(".."));
        }
        break;
    }
    }
    return 0;
}
