// Upload naming throughput: recording names parsed, SMS names decoded and fields cut
// per second on one core. Names look like what agent seats send: dates, times,
// numbers, Chinese names and remarks.

#include "common/Text.h"
#include "intake/UploadNaming.h"

#include <QStringList>
#include <benchmark/benchmark.h>

namespace {

// Fields 1 to 7 are joined by '&', and an eighth, the remark, follows in two names of three. Entry
// 5, for example, carries 2026-06-06, 13_05_35, 07558005, 13800131015, 李四, 65 and 回访. The callers'
// index mask relies on the list holding exactly 256 entries.
QStringList RecordingNames()
{
    // The empty string gives every sixth recording an empty name field, so that case is timed too.
    static const char* const names[] = {"Li", "张三", "王小明", "", "Customer 42", "李四"};
    static const char* const remarks[] = {"", "回访", "callback tomorrow", "意向客户，下周再联系"};
    QStringList out;
    for (int i = 0; i < 256; ++i) {
        QString n = QStringLiteral("2026-%1-%2&%3_%4_%5&%6&0755%7&1380013%8&%9&%10")
                        .arg(1 + i % 12, 2, 10, QChar(u'0'))
                        .arg(1 + i % 28, 2, 10, QChar(u'0'))
                        .arg(8 + i % 10, 2, 10, QChar(u'0'))
                        .arg(i % 60, 2, 10, QChar(u'0'))
                        .arg((i * 7) % 60, 2, 10, QChar(u'0'))
                        .arg(i % 2 ? u'I' : u'O')
                        .arg(8000 + i)
                        .arg(1000 + i * 3)
                        .arg(QString::fromUtf8(names[i % 6]))
                        .arg(i * 13 % 3600);
        // Since remarks[0] is empty, entry 4 ends in a bare '&' before .wav, while entry 3 has no
        // eighth field at all.
        if (i % 3)
            n += u'&' + QString::fromUtf8(remarks[i % 4]);
        out << n + QStringLiteral(".wav");
    }
    return out;
}

// Each name is a tab-separated record written as the hex digits of its UTF-8 bytes, which keeps
// tabs and Chinese text out of the file name. Entry 1 starts with 0, tab, 99.5, tab, so its name
// starts with 300939392E3509.
QStringList SmsNames()
{
    QStringList out;
    for (int i = 0; i < 256; ++i) {
        const QString record = QStringLiteral("%1\t%2.5\t2026-03-05\t14:10:%3\t0755%4\t1380013%5\t%6")
                                   .arg(i % 5 ? 0 : -5)
                                   .arg(100 - i % 50)
                                   .arg(i % 60, 2, 10, QChar(u'0'))
                                   .arg(8000 + i)
                                   .arg(1000 + i)
                                   .arg(QString::fromUtf8("您好，您的订单已发货，请注意查收。"));
        out << QString::fromLatin1(record.toUtf8().toHex().toUpper()) + QStringLiteral(".dat");
    }
    return out;
}

void BM_ParseRecordingName(benchmark::State& state)
{
    const QStringList names = RecordingNames();
    const QString folder = QStringLiteral("/srv/korvel/recordings/");
    qsizetype i = 0;
    for (auto _ : state) {
        RecordingNameResult r = ParseRecordingName(names[i], folder);
        benchmark::DoNotOptimize(r);
        // The mask wraps 255 to 0 without a division, but only fits a list of 256: a shorter one
        // would be read past its end.
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRecordingName);

// What the intake does per upload before filing: name of the path, kind, usable check,
// then the parse.
void BM_RecordingIntakeNaming(benchmark::State& state)
{
    // Built from the same names as BM_ParseRecordingName, so the gap between the two results shows
    // what the path handling and checks add.
    QStringList paths;
    for (const QString& n : RecordingNames())
        paths << u'/' + n;
    const QString folder = QStringLiteral("/srv/korvel/recordings/");
    qsizetype i = 0;
    for (auto _ : state) {
        const QString name = UploadNameOf(paths[i]);
        bool ok = IsUsableUploadName(name) && !IsSmsUpload(name);
        if (ok) {
            RecordingNameResult r = ParseRecordingName(name, folder);
            benchmark::DoNotOptimize(r);
        }
        // A name that fails a check skips the parse but still counts as one item.
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordingIntakeNaming);

void BM_DecodeSmsName(benchmark::State& state)
{
    const QStringList names = SmsNames();
    qsizetype i = 0;
    for (auto _ : state) {
        QString r = DecodeSmsName(names[i]);
        benchmark::DoNotOptimize(r);
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeSmsName);

void BM_SplitFields(benchmark::State& state)
{
    QStringList names = RecordingNames();
    // Drops ".wav" before timing starts, so the last field ends where the stem does; each name
    // then has six or seven separators.
    for (QString& n : names)
        n.chop(4);
    qsizetype i = 0;
    for (auto _ : state) {
        QStringList f = SplitFields(names[i], u'&');
        benchmark::DoNotOptimize(f);
        i = (i + 1) & 255;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplitFields);

} // namespace

BENCHMARK_MAIN();
