// The list export as the program runs it (RunListExport, the worker of the window's
// "导出录音列表"), on the shared million-call records.db: every call to .xlsx, and the
// 65,535 newest to .xls and .xlsx. Prints the median of three runs (KORVEL_BENCH_RUNS),
// wall and CPU time, rows per second and the peak memory the export added to the
// process. Not a test: it asserts nothing.
//
//   bench_listexport [records.db] [output folder]

#include "BenchRecords.h"
#include "export/ListExport.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <numeric>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <string>
#include <vector>

namespace {

// Runs of each export (the median is printed): KORVEL_BENCH_RUNS, else 3.
const int runs = std::max(1, qEnvironmentVariableIntValue("KORVEL_BENCH_RUNS") > 0
                                 ? qEnvironmentVariableIntValue("KORVEL_BENCH_RUNS") : 3);

// Peak resident memory of the process in KiB since the last ResetPeak.
long PeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
long CurrentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// CPU time of the process so far, user and system, in seconds: on a busy machine the
// wall time grows with the load, this does not.
double CpuSeconds(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Run(const char* what, const ListExportRequest& request)
{
    std::vector<double> seconds;
    std::vector<double> cpu;
    std::vector<double> writer; // the calling thread, which writes the file
    long added = 0;
    ListExportResult r;
    for (int i = 0; i < runs; ++i) {
        QFile::remove(request.fileName);
        ResetPeak();
        const long before = CurrentKiB();
        std::atomic<bool> cancel{false};
        QElapsedTimer t;
        const double cpuBefore = CpuSeconds();
        const double writerBefore = CpuSeconds(RUSAGE_THREAD);
        t.start();
        r = RunListExport(request, cancel, {});
        seconds.push_back(t.nsecsElapsed() / 1e9);
        cpu.push_back(CpuSeconds() - cpuBefore);
        writer.push_back(CpuSeconds(RUSAGE_THREAD) - writerBefore);
        added = std::max(added, PeakKiB() - before);
        if (r.status != ListExportResult::Done) {
            std::printf("%s: failed: %s\n", what, qPrintable(r.error));
            return;
        }
    }
    std::sort(seconds.begin(), seconds.end());
    std::sort(cpu.begin(), cpu.end());
    std::sort(writer.begin(), writer.end());
    const double median = seconds[seconds.size() / 2];
    // The writing thread's CPU time bounds the wall time on an idle machine from below
    // (the reading thread runs beside it on another core).
    std::printf("%-24s %8lld rows  median %6.2f s wall (fastest %.2f)  CPU %6.2f s, of it the writing thread "
                "%6.2f s  %8.0f rows/s  file %6.1f MB  peak memory added %6.1f MB\n",
                what, static_cast<long long>(r.rows), median, seconds.front(), cpu[cpu.size() / 2],
                writer[writer.size() / 2], r.rows / median, QFileInfo(request.fileName).size() / 1e6, added / 1024.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString records = args.size() > 1 ? args[1] : bench::DefaultRecordsPath();
    QTemporaryDir scratch;
    const QString out = args.size() > 2 ? args[2] : scratch.path();
    bench::EnsureRecordsDb(records);

    // What the window does when every listed call is selected: its store lists them,
    // and the export gets their keys and a connection of its own.
    RecordStore::Options options;
    options.databasePath = records;
    RecordStore store(options);
    store.OpenStore();
    store.LoadMainResult(QString());
    QList<int> all(store.RowCount());
    std::iota(all.begin(), all.end(), 0);
    std::printf("store: %s, %d calls\n", qPrintable(records), store.RowCount());

    ListExportRequest request;
    request.store = store.CurrentOptions();
    request.keys = store.RowKeys(all);
    request.fileName = QDir(out).filePath(QStringLiteral("all.xlsx"));
    request.workbook = true;
    Run("every call to .xlsx", request);

    request.keys.erase(request.keys.begin(), request.keys.end() - std::min<size_t>(request.keys.size(), 65535));
    request.fileName = QDir(out).filePath(QStringLiteral("newest.xls"));
    request.workbook = false;
    Run("65,535 calls to .xls", request);
    request.fileName = QDir(out).filePath(QStringLiteral("newest.xlsx"));
    request.workbook = true;
    Run("65,535 calls to .xlsx", request);
    return 0;
}
