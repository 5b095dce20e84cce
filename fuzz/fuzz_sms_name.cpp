// DecodeSmsName on arbitrary names never fails, and an SMS record written the way
// agent seats write it (upper-case hex of its UTF-8 bytes + ".dat") decodes back to
// exactly those bytes.

#include "FuzzCheck.h"
#include "intake/UploadNaming.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    const QString raw = QString::fromUtf8(bytes);
    const QByteArray decoded = DecodeSmsBytes(raw);
    const qsizetype rawBytes = raw.toUtf8().size();
    FUZZ_CHECK(decoded.size() == (rawBytes > 4 ? (rawBytes - 4) / 2 : 0));
    (void)DecodeSmsName(raw);

    const QString upper = QString::fromLatin1(bytes.toHex().toUpper()) + QStringLiteral(".dat");
    FUZZ_CHECK(IsSmsUpload(upper));
    FUZZ_CHECK(DecodeSmsBytes(upper) == bytes);
    const QString lowerExt = QString::fromLatin1(bytes.toHex().toUpper()) + QStringLiteral(".DaT");
    FUZZ_CHECK(DecodeSmsBytes(lowerExt) == bytes);
    return 0;
}
