// The config.ini reader on arbitrary file contents, and the save/read round trip on
// arbitrary values: lines never keep a line end, a found value is the text after the
// first "=" of a line, and whatever a save writes reads back unchanged.

#include "FuzzCheck.h"
#include "common/Settings.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {
// Removed by the static destructor when the fuzzer exits.
std::unique_ptr<QTemporaryDir> g_dir;

void WriteRaw(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(f.write(bytes) == bytes.size());
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Saves sync the file to disk; on a memory file system that costs nothing.
    g_dir = QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                ? std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/korvel-fuzz-XXXXXX"))
                : std::make_unique<QTemporaryDir>();
    FUZZ_CHECK(g_dir->isValid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString path = g_dir->filePath(QStringLiteral("config.ini"));

    WriteRaw(path, bytes);
    const QStringList lines = ReadConfigLines(path);
    for (const QString& l : lines)
        FUZZ_CHECK(!l.contains(u'\r') && !l.contains(u'\n'));
    const QStringList keys = {QStringLiteral("UserName"), QStringLiteral("password"), QStringLiteral("ServerPort"),
                              QStringLiteral("RecordsPath"), QStringLiteral("ExportRemark")};
    for (const QString& key : keys) {
        const QString v = ConfigValue(lines, key);
        if (!v.isEmpty()) {
            bool found = false;
            for (const QString& l : lines) {
                const qsizetype eq = l.indexOf(u'=');
                if (eq > 0 && l.mid(eq + 1) == v && l.left(eq).compare(key, Qt::CaseInsensitive) == 0)
                    found = true;
            }
            FUZZ_CHECK(found);
        }
        (void)ConfigBool(v);
    }

    // Round trip: the input cut at NUL into values for the five keys.
    QList<QByteArray> parts = bytes.split('\0');
    while (parts.size() < 4)
        parts.append(QByteArray());
    QString values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = QString::fromUtf8(parts[i]);
        values[i].remove(u'\r');
        values[i].remove(u'\n');
    }
    const bool remark = size % 2;
    WriteConfigLines(path, ComposeConfigLines(values[0], values[1], values[2], values[3], remark));
    const QStringList back = ReadConfigLines(path);
    FUZZ_CHECK(back.size() == 5);
    FUZZ_CHECK(ConfigValue(back, keys[0]) == values[0]);
    FUZZ_CHECK(ConfigValue(back, keys[1]) == values[1]);
    FUZZ_CHECK(ConfigValue(back, keys[2]) == values[2]);
    FUZZ_CHECK(ConfigValue(back, keys[3]) == values[3]);
    FUZZ_CHECK(ConfigBool(ConfigValue(back, keys[4])) == remark);
    return 0;
}
