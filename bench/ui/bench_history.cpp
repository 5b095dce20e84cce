// Times the recording browser at a million calls: opening to a filled list, filling a
// screenful of 40 rows at the top, the middle and the end of the list, a search, and
// the longest stall of the UI thread while uploads arrive at 50 a second for 20 seconds
// (each upload handed over by a connection thread that waits, as the intake does).
//
// bench_history [records.db] [burst seconds]
// Without a path the shared million-row file is made (once) and copied privately.

#include "BenchRecords.h"
#include "store/RecordStore.h"
#include "ui/HistoryModel.h"
#include "ui/Seams.h"
#include "ui/unithistory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Processor time used by the calling thread, in milliseconds.
double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double Max(const std::vector<double>& v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// What the view asks for to draw one screenful: text and background of every cell.
void FillScreen(const HistoryModel& model, int first, int rows)
{
    volatile qsizetype sink = 0;
    for (int r = first; r < first + rows && r < model.rowCount(); ++r) {
        for (int c = 0; c < HistoryModel::kColumns; ++c) {
            const QModelIndex i = model.index(r, c);
            sink = sink + model.data(i, Qt::DisplayRole).toString().size();
            sink = sink + model.data(i, Qt::BackgroundRole).isValid();
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory(); // as the server does
    QApplication app(argc, argv);
    SetHeadless(true);
    const QStringList args = app.arguments();
    const int burstSeconds = args.size() > 2 ? args[2].toInt() : 20;

    QTemporaryDir tmp;
    QString db;
    if (args.size() > 1 && !args[1].isEmpty()) {
        db = QFileInfo(args[1]).absoluteFilePath();
    } else {
        const QString cached = bench::DefaultRecordsPath();
        bench::EnsureRecordsDb(cached);
        db = tmp.filePath(QStringLiteral("records.db"));
        bench::CopyRecordsDb(cached, db);
    }
    QDir::setCurrent(QFileInfo(db).absolutePath());

    TFormHistory form;
    form.resize(1000, 40 * 19 + 56 + 30); // about 40 rows on screen
    form.show();

    QElapsedTimer t;
    t.start();
    form.OpenStore();
    QApplication::processEvents();
    const double openMs = t.nsecsElapsed() / 1e6;
    const int rows = form.Model->rowCount();
    std::printf("rows: %d\nopen to a filled list: %.1f ms\n", rows, openMs);

    // ---- a screenful of 40 rows ---------------------------------------------------
    // Every sample takes a screenful not drawn before, so nothing is reused from an
    // earlier sample: the main result is positioned afresh for each row.
    auto* rng = QRandomGenerator::global();
    struct Region {
        const char* name;
        int from;
        int to;
    };
    const Region regions[] = {{"top", 0, std::min(rows - 40, 20000)},
                              {"middle", rows / 2 - 10000, rows / 2 + 10000},
                              {"end", std::max(0, rows - 20000), rows - 40}};
    std::printf("\nscreenful of 40 rows (9 columns), 200 samples each   target <= 2 ms\n");
    std::printf("%-8s %14s %14s %18s\n", "where", "fill median", "fill max", "fill+paint median");
    for (const Region& region : regions) {
        std::vector<double> fill, paint;
        for (int k = 0; k < 200; ++k) {
            const int first = region.from + int(rng->bounded(std::max(1, region.to - region.from)));
            form.Model->Redraw();
            QElapsedTimer s;
            s.start();
            FillScreen(*form.Model, first, 40);
            fill.push_back(s.nsecsElapsed() / 1e6);

            // The same through the real view: scroll there and paint the viewport.
            const int other = region.from + int(rng->bounded(std::max(1, region.to - region.from)));
            form.Model->Redraw();
            form.ListView1->verticalScrollBar()->setValue(other);
            s.restart();
            form.ListView1->viewport()->repaint();
            paint.push_back(s.nsecsElapsed() / 1e6);
        }
        std::printf("%-8s %11.3f ms %11.3f ms %15.3f ms\n", region.name, Median(fill), Max(fill), Median(paint));
    }

    // ---- a search -----------------------------------------------------------------
    {
        std::vector<double> search;
        for (const char* text : {"138", "张", "13800138000 王", "没有这个"}) {
            form.Edit1->setText(QString::fromUtf8(text));
            QElapsedTimer s;
            s.start();
            form.SpeedButton1Click();
            QApplication::processEvents();
            search.push_back(s.nsecsElapsed() / 1e6);
            std::printf("search \"%s\": %d rows, %.1f ms\n", text, form.Model->rowCount(), search.back());
        }
        form.Edit1->clear();
        form.SpeedButton1Click();
    }

    // ---- upload burst ---------------------------------------------------------------
    // A heartbeat timer on the UI thread records the longest gap between its ticks; a
    // connection thread hands an AddCall over every 20 ms and waits for it, as the
    // intake does. The burst runs three times; each run's figures and their medians are
    // printed (the machine's load shows in single runs).
    const int uploads = burstSeconds * 50;
    std::printf("\nupload burst: %d AddCalls at 50/s (list showing, scrolled to the end), 3 runs   "
                "target <= 50 ms stall\n", uploads);
    std::vector<double> stalls, busy, medians, maxima;
    int serial = 0;
    for (int run = 0; run < 3; ++run) {
        std::vector<double> addCallMs;
        std::vector<bool> incremental;
        double longestGap = 0;
        double longestBusy = 0; // the UI thread's own processor time between two ticks
        double lastCpu = -1;
        QElapsedTimer beat;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const double cpu = ThreadCpuMs();
            if (beat.isValid()) {
                longestGap = std::max(longestGap, beat.nsecsElapsed() / 1e6);
                longestBusy = std::max(longestBusy, cpu - lastCpu);
            }
            lastCpu = cpu;
            beat.restart();
        });
        std::atomic<bool> done{false};
        std::thread intake([&] {
            QElapsedTimer clock;
            clock.start();
            for (int n = 0; n < uploads; ++n, ++serial) {
                const qint64 due = qint64(n) * 20;
                while (clock.elapsed() < due)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                TCall c;
                c.Direction = n % 3 ? QStringLiteral("O") : QStringLiteral("I");
                c.Date = QStringLiteral("2026-12-15");
                c.Time = QStringLiteral("18:30:00");
                c.Caller = QStringLiteral("07558660001");
                c.Called = QStringLiteral("138%1").arg(serial, 8, 10, QLatin1Char('0'));
                c.Name = QStringLiteral("张伟");
                c.Path = QStringLiteral("/srv/korvel/recordings/2026-12-15/burst%1.wav").arg(serial);
                c.Length = 30 + n % 300;
                c.MyNumber = c.Caller;
                QMetaObject::invokeMethod(
                    &form,
                    [&form, &addCallMs, &incremental, c] {
                        QElapsedTimer s;
                        s.start();
                        form.AddCall(c);
                        addCallMs.push_back(s.nsecsElapsed() / 1e6);
                        incremental.push_back(form.Store.LastLoadWasIncremental());
                    },
                    Qt::BlockingQueuedConnection);
            }
            done = true;
        });
        heartbeat.start();
        while (!done)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        heartbeat.stop();
        intake.join();
        std::vector<size_t> order(addCallMs.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addCallMs[a] > addCallMs[b]; });
        std::printf("run %d: AddCall median %.2f ms, max %.2f ms; longest stall %.1f ms (UI-thread processor time "
                    "in it at most %.1f ms); slowest:", run + 1, Median(addCallMs), Max(addCallMs), longestGap,
                    longestBusy);
        for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i)
            std::printf(" #%zu %.1f ms%s", order[i], addCallMs[order[i]], incremental[order[i]] ? "" : " (full reload)");
        std::printf("\n");
        stalls.push_back(longestGap);
        busy.push_back(longestBusy);
        medians.push_back(Median(addCallMs));
        maxima.push_back(Max(addCallMs));
    }
    std::printf("medians of the runs: AddCall median %.2f ms, AddCall max %.2f ms, longest UI-thread stall %.1f ms "
                "(longest UI-thread processor time between two heartbeats %.1f ms)\n",
                Median(medians), Median(maxima), Median(stalls), Median(busy));
    std::printf("rows after the bursts: %d\n", form.Model->rowCount());
    return 0;
}
