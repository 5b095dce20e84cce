/*
 * Counts steps of a long job and shows them as a bar redrawn in place, as a line per fixed number
 * of steps, or not at all. Step adds to the count and decides whether output is due; the
 * destructor calls Finish, which writes the closing state once.
 */
#include "maintenance/Progress.h"

#include <QElapsedTimer>
#include <unistd.h>

namespace {

int64_t NowMs()
{
    // Starts on the first call, so times are comparable only with each other.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

} // namespace

ProgressStyle ProgressStyleForStderr()
{
    return ::isatty(STDERR_FILENO) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

Progress::Progress(ProgressStyle style, QString what, int64_t total, FILE* to)
    : style_(style), what_(std::move(what)), total_(total), to_(to)
{
    if (style_ == ProgressStyle::Bar)
        Draw();
}

Progress::~Progress()
{
    Finish();
}

void Progress::Step(int64_t n)
{
    done_ += n;
    if (style_ == ProgressStyle::Lines) {
        if (done_ < nextLine_)
            return;
        // One large step can pass several marks; each gets its line, showing the mark rather than
        // the count.
        while (done_ >= nextLine_) {
            std::fprintf(to_, "%s: %lld\n", what_.toUtf8().constData(), static_cast<long long>(nextLine_));
            nextLine_ += LineEvery;
        }
        std::fflush(to_);
    } else if (style_ == ProgressStyle::Bar) {
        const int64_t now = NowMs();
        if (now - lastDrawMs_ >= 100) // ten redraws a second are plenty
            Draw();
    }
}

void Progress::Draw()
{
    lastDrawMs_ = NowMs();
    const QByteArray label = what_.toUtf8();
    if (total_ > 0) {
        constexpr int width = 30;
        // Capped so a count beyond the total cannot overfill the bar: 50 of 200 gives 7 marks and
        // 25%.
        const int64_t shown = std::min(done_, total_);
        const int filled = int(shown * width / total_);
        char bar[width + 1];
        for (int i = 0; i < width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[width] = 0;
        std::fprintf(to_, "\r%s [%s] %3d%% %lld/%lld", label.constData(), bar, int(shown * 100 / total_),
                     static_cast<long long>(done_), static_cast<long long>(total_));
    } else {
        std::fprintf(to_, "\r%s: %lld", label.constData(), static_cast<long long>(done_));
    }
    std::fflush(to_);
}

void Progress::Finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (style_ == ProgressStyle::Bar) {
        Draw();
        // Draw leaves the cursor on the bar's line; this ends it for later output.
        std::fputc('\n', to_);
    } else if (style_ == ProgressStyle::Lines && done_ > LineEvery && done_ % LineEvery != 0) {
        std::fprintf(to_, "%s: %lld\n", what_.toUtf8().constData(), static_cast<long long>(done_));
    }
    std::fflush(to_);
}
