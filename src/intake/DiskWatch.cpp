/*
 * Decides whether a folder's disk has room for more recordings. MinFreeSpace turns a configured
 * text into a byte count or a percentage and then into a threshold for the disk's size;
 * DiskWatch::Admit() probes the folder and compares. The low state is kept between calls, so the
 * change callback runs when the state flips, not for each refusal, and on the thread that called
 * Admit().
 */
#include "intake/DiskWatch.h"

#include "common/Text.h"

#include <sys/statvfs.h>

std::optional<FreeSpace> ProbeFreeSpace(const QString& folder)
{
    struct statvfs st {};
    if (::statvfs(ToAnsi(folder).constData(), &st) != 0)
        return std::nullopt;
    FreeSpace f;
    // f_bavail leaves out the blocks reserved for root. Both factors are widened first so the
    // product can't overflow 32 bits.
    f.available = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
    f.total = uint64_t(st.f_blocks) * uint64_t(st.f_frsize);
    return f;
}

std::optional<MinFreeSpace> MinFreeSpace::Parse(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    MinFreeSpace m;
    if (t.endsWith(u'%')) {
        bool ok = false;
        const double p = t.chopped(1).trimmed().toDouble(&ok);
        // Written as !(p > 0) so that NaN is refused too.
        if (!ok || !(p > 0) || p >= 100)
            return std::nullopt;
        m.percent = p;
        return m;
    }
    qsizetype digits = 0;
    while (digits < t.size() && t[digits] >= u'0' && t[digits] <= u'9')
        ++digits;
    // Any 19-digit number fits in 64 bits; longer ones are refused, leading zeros included.
    if (digits == 0 || digits > 19)
        return std::nullopt;
    bool ok = false;
    const uint64_t number = t.left(digits).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    // Case and spaces before the unit don't matter, and KB means the same as KiB: "5 gb" is 5 *
    // 2^30 = 5368709120 bytes.
    const QString unit = t.mid(digits).trimmed().toUpper();
    int shift = 0;
    if (unit.isEmpty() || unit == QLatin1String("B"))
        shift = 0;
    else if (unit == QLatin1String("K") || unit == QLatin1String("KB") || unit == QLatin1String("KIB"))
        shift = 10;
    else if (unit == QLatin1String("M") || unit == QLatin1String("MB") || unit == QLatin1String("MIB"))
        shift = 20;
    else if (unit == QLatin1String("G") || unit == QLatin1String("GB") || unit == QLatin1String("GIB"))
        shift = 30;
    else if (unit == QLatin1String("T") || unit == QLatin1String("TB") || unit == QLatin1String("TIB"))
        shift = 40;
    else
        return std::nullopt;
    // Refuses what the shift would overflow: for T the limit is 16777215.
    if (shift > 0 && number > (UINT64_MAX >> shift))
        return std::nullopt;
    m.bytes = number << shift;
    return m;
}

uint64_t MinFreeSpace::Threshold(uint64_t total, bool configured) const
{
    const auto share = [total](double p) { return uint64_t(double(total) * p / 100.0); };
    if (!configured)
        return std::min(kDefaultBytes, share(kDefaultPercent));
    // A configured "0" leaves both fields 0, so the threshold is 0 and no disk counts as low.
    return bytes > 0 ? bytes : share(percent);
}

QString SizeText(uint64_t bytes)
{
    const double b = double(bytes);
    // 1610612736 becomes "1.5 GiB"; below 1 MiB the exact byte count is shown.
    if (b >= double(uint64_t(1) << 30))
        return QString::number(b / double(uint64_t(1) << 30), 'f', 1) + QStringLiteral(" GiB");
    if (b >= double(1 << 20))
        return QString::number(b / double(1 << 20), 'f', 1) + QStringLiteral(" MiB");
    return QString::number(bytes) + QStringLiteral(" B");
}

DiskWatch::DiskWatch(Probe probe) : probe_(std::move(probe)) {}

void DiskWatch::SetMinimum(std::optional<MinFreeSpace> configured)
{
    configured_.store(configured.has_value());
    bytes_.store(configured ? configured->bytes : 0);
    percent_.store(configured ? configured->percent : 0);
}

void DiskWatch::SetProbe(Probe probe)
{
    probe_ = std::move(probe);
}

void DiskWatch::SetOnChange(OnChange onChange)
{
    onChange_ = std::move(onChange);
}

bool DiskWatch::Admit(const QString& folder)
{
    const std::optional<FreeSpace> free = probe_ ? probe_(folder) : std::nullopt;
    // Without a probe or a reading, recordings are admitted and the low state stays as it was.
    if (!free)
        return true;
    MinFreeSpace m;
    m.bytes = bytes_.load();
    m.percent = percent_.load();
    const uint64_t threshold = m.Threshold(free->total, configured_.load());
    bool wasLow = low_.load();
    if (!wasLow && free->available < threshold) {
        // When several threads see the shortage at once, only the one that flips low_ reports it;
        // the others just refuse.
        if (low_.compare_exchange_strong(wasLow, true) && onChange_)
            onChange_(true, QStringLiteral("磁盘空间不足：录音文件夹所在磁盘剩余 %1，低于 %2，暂停接收录音。")
                                .arg(SizeText(free->available), SizeText(threshold)));
        return false;
    }
    if (wasLow) {
        // Recovery needs 5% more than the threshold, so a disk hovering around it doesn't flip
        // back and forth: with 1000 MiB, refusal starts below 1000 and ends at 1050.
        if (free->available < threshold + threshold / 20)
            return false;
        if (low_.compare_exchange_strong(wasLow, false) && onChange_)
            onChange_(false, QStringLiteral("磁盘空间已恢复：录音文件夹所在磁盘剩余 %1，恢复接收录音。")
                                 .arg(SizeText(free->available)));
    }
    return true;
}
