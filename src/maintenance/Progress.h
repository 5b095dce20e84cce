#pragma once
// Progress of a long command-line run: a bar redrawn in place on a terminal, otherwise
// one line every 10,000 items, so a log file stays readable. Written to standard error,
// so the listings and the summary on standard output stay clean.

#include <QString>
#include <cstdint>
#include <cstdio>

enum class ProgressStyle {
    Bar,   // a terminal: one line redrawn in place
    Lines, // a pipe or file: a line every LineEvery items
    None,  // tests
};

// Bar when standard error is a terminal, Lines otherwise.
ProgressStyle ProgressStyleForStderr();

class Progress {
public:
    static constexpr int64_t LineEvery = 10000;

    // what: the phase ("reading rows"); total: the number of items expected, 0 when not
    // known beforehand (the bar then shows the count only).
    Progress(ProgressStyle style, QString what, int64_t total = 0, FILE* to = stderr);
    ~Progress(); // finishes
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Step(int64_t n = 1);
    int64_t Done() const { return done_; }
    // Ends the bar's line (the bar is left showing its last state). Lines: after at
    // least one line, a last one with the final count.
    void Finish();

private:
    void Draw();

    ProgressStyle style_;
    QString what_;
    int64_t total_;
    FILE* to_;
    int64_t done_ = 0;
    int64_t nextLine_ = LineEvery;
    int64_t lastDrawMs_ = -1;
    bool finished_ = false;
};
