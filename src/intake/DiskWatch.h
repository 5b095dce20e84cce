#pragma once
// Keeps uploads from filling the recordings folder's file system: below a minimum of
// free space every recording upload is refused before anything is written (the seat
// keeps it and sends it again later), and uploads are taken again by themselves once
// space is back. The change each way is reported once, not per upload.

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

struct FreeSpace {
    uint64_t available = 0; // bytes an unprivileged writer may still use
    uint64_t total = 0;     // size of the file system
};

// Free space of the file system that holds folder (statvfs); nothing when it cannot be
// asked (the folder is missing, for example).
std::optional<FreeSpace> ProbeFreeSpace(const QString& folder);

// The minimum of free space: a number of bytes, or a share of the file system.
struct MinFreeSpace {
    uint64_t bytes = 0;
    double percent = 0; // used when bytes is 0 and this is above 0

    static constexpr uint64_t kDefaultBytes = uint64_t(2) << 30; // 2 GiB
    static constexpr double kDefaultPercent = 5;

    // The value of the optional MinFreeSpace line of config.ini: bytes as digits,
    // optionally followed by K, M, G or T (powers of 1024; "KB", "KiB" and lower case
    // are taken too), or a percentage ("5%"). Empty or not understood: nothing.
    static std::optional<MinFreeSpace> Parse(const QString& text);
    // Without a setting: 2 GiB or 5 % of the file system, whichever is smaller.
    uint64_t Threshold(uint64_t total, bool configured) const;
};

class DiskWatch {
public:
    using Probe = std::function<std::optional<FreeSpace>(const QString& folder)>;

    // Called once per change, on the thread of the upload that noticed it: low is true
    // when uploads stop, false when they are taken again; text says so with the figures.
    using OnChange = std::function<void(bool low, const QString& text)>;

    explicit DiskWatch(Probe probe = ProbeFreeSpace);

    // configured: the MinFreeSpace setting, or nothing for the default. Any thread.
    void SetMinimum(std::optional<MinFreeSpace> configured);
    void SetOnChange(OnChange onChange); // before uploads start
    void SetProbe(Probe probe);          // before uploads start (tests)

    // True when a recording may be received into folder. Refusals start when the free
    // space falls below the threshold and end when it is back above the threshold and
    // a twentieth of it more, so a disk hovering at the line does not flip at every
    // upload. When the free space cannot be asked, uploads are taken. Any thread.
    bool Admit(const QString& folder);
    bool Low() const { return low_.load(); }

private:
    Probe probe_;
    OnChange onChange_;
    std::atomic<bool> low_{false};
    std::atomic<bool> configured_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<double> percent_{0};
};

// "1.5 GiB", "800.0 MiB": a size for the log.
QString SizeText(uint64_t bytes);
