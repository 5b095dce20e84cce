// Times the program's windows at a million calls, as the operator waits for them:
// start-up to a painted, filled list (the real six windows, their start-up sequence and
// its one-second timer), filling a screenful of 40 rows at the top, the middle and the
// end of the list, searches from the click to the painted list, and, while uploads
// arrive at 50 a second, the time from each insert to the first paint of the list that
// shows it and the longest stall of the UI thread (each upload handed over by a
// connection thread that waits, as the intake does).
//
// bench_history [records.db] [burst seconds]
// Without a path the shared million-row file is made (once) and copied privately.
// With DISPLAY set (Xvfb) the windows are on that display; without, offscreen.

#include "BenchRecords.h"
#include "common/Settings.h"
#include "store/RecordStore.h"
#include "ui/HistoryModel.h"
#include "ui/Seams.h"
#include "server/ServerCore.h"
#include "ui/ProgramWindows.h"
#include "ui/UnitMain.h"
#include "ui/unithistory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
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

// Counts the paints of one widget; the time of the latest is kept.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;
    std::function<void()> onPaint;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            if (onPaint)
                onPaint();
        }
        return false;
    }
};

// Serves events until watch has seen a paint after `before` paints; ms since t.
double UntilPainted(PaintWatch& watch, int before, const QElapsedTimer& t, int timeoutMs = 10000)
{
    while (watch.paints == before && t.elapsed() < timeoutMs)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents(); // the rest of that paint pass
    return t.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory(); // as the server does
    const bool display = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!display)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetHeadless(!display); // no display: windows are not shown, notices are printed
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
    const QString folder = QFileInfo(db).absolutePath();
    QDir(folder).mkpath(QStringLiteral("recordings"));
    int port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    {
        QFile config(QDir(folder).filePath(QStringLiteral("config.ini")));
        if (!config.open(QIODevice::WriteOnly))
            return 1;
        config.write(("UserName=agent\r\npassword=" + MakePasswordVerifier(QStringLiteral("bench"), 1000)
                      + "\r\nServerPort=" + QString::number(port) + "\r\nRecordsPath=" + folder
                      + "/recordings/\r\nExportRemark=False\r\n").toUtf8());
    }

    // ---- start-up: the six windows, the one-second timer, the store opened, the list
    // filled and painted ---------------------------------------------------------------
    QElapsedTimer t;
    t.start();
    ServerCore core(folder);
    CreateProgramWindows(core);
    if (!display)
        Form1->show(); // offscreen: shown so that there is painting to time
    TFormHistory& form = *FormHistory;
    PaintWatch listPaints(form.ListView1->viewport());
    double filledMs = -1;
    listPaints.onPaint = [&] {
        if (filledMs < 0 && form.Model->rowCount() > 0)
            filledMs = t.nsecsElapsed() / 1e6;
    };
    while (filledMs < 0 && t.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
    const int rows = form.Model->rowCount();
    std::printf("platform: %s\nrows: %d\nstart-up to a painted, filled list: %.1f ms (1000 ms of it the start-up "
                "timer)   goal <= 1300 ms\n", qPrintable(QGuiApplication::platformName()), rows, filledMs);
    listPaints.onPaint = nullptr;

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

    // ---- searches: from the click on 查询 to the list painted ------------------------
    {
        std::printf("\nsearch, click to painted list, 3 samples each   goal <= 150 ms\n");
        for (const char* text : {"13800138000", "138", "张", "13800138000 王", "没有这个", ""}) {
            std::vector<double> ms;
            for (int k = 0; k < 3; ++k) {
                // From the full list each time, as the operator starts.
                form.Edit1->clear();
                form.SpeedButton1Click();
                QApplication::processEvents();
                form.Edit1->setText(QString::fromUtf8(text));
                const int before = listPaints.paints;
                QElapsedTimer s;
                s.start();
                QTest::mouseClick(form.SpeedButton1, Qt::LeftButton);
                ms.push_back(UntilPainted(listPaints, before, s));
            }
            std::printf("search \"%s\": %d rows, median %.1f ms (max %.1f)\n", text, form.Model->rowCount(), Median(ms),
                        Max(ms));
        }
        form.Edit1->clear();
        form.SpeedButton1Click();
        QApplication::processEvents();
    }

    // ---- upload burst ---------------------------------------------------------------
    // A heartbeat timer on the UI thread records the longest gap between its ticks; a
    // connection thread hands an AddCall over every 20 ms and waits for it, as the
    // intake does. The burst runs three times; each run's figures and their medians are
    // printed (the machine's load shows in single runs).
    const int uploads = burstSeconds * 50;
    std::printf("\nupload burst: %d AddCalls at 50/s (list showing, scrolled to the end), 3 runs   "
                "goals: longest stall <= 50 ms, insert to painted <= 100 ms\n", uploads);
    std::vector<double> stalls, busy, medians, maxima, paintMedians, paintMaxima;
    int serial = 0;
    for (int run = 0; run < 3; ++run) {
        std::vector<double> addCallMs;
        std::vector<double> insertedAt; // ms on the run's clock, per upload
        std::vector<double> paintedMs;  // insert to the first paint of a list that holds it
        QElapsedTimer runClock;
        runClock.start();
        const int baseRows = form.Model->rowCount();
        listPaints.onPaint = [&] {
            const double now = runClock.nsecsElapsed() / 1e6;
            const size_t listed = size_t(std::max(0, form.Model->rowCount() - baseRows));
            while (paintedMs.size() < std::min(listed, insertedAt.size()))
                paintedMs.push_back(now - insertedAt[paintedMs.size()]);
        };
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
                    [&form, &addCallMs, &incremental, &insertedAt, &runClock, c] {
                        QElapsedTimer s;
                        s.start();
                        form.AddCall(c);
                        addCallMs.push_back(s.nsecsElapsed() / 1e6);
                        insertedAt.push_back(runClock.nsecsElapsed() / 1e6);
                        incremental.push_back(form.Store.LastLoadWasIncremental());
                    },
                    Qt::BlockingQueuedConnection);
            }
            done = true;
        });
        heartbeat.start();
        while (!done)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        // The last uploads' reload and paint.
        for (QElapsedTimer settle; !settle.isValid() || settle.elapsed() < 300;) {
            if (!settle.isValid())
                settle.start();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        heartbeat.stop();
        intake.join();
        listPaints.onPaint = nullptr;
        std::vector<size_t> order(addCallMs.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return addCallMs[a] > addCallMs[b]; });
        std::printf("run %d: insert to painted median %.1f ms, max %.1f ms (%zu of %zu painted); AddCall median %.2f ms, "
                    "max %.2f ms; longest stall %.1f ms (UI-thread processor time in it at most %.1f ms); slowest:",
                    run + 1, Median(paintedMs), Max(paintedMs), paintedMs.size(), insertedAt.size(), Median(addCallMs),
                    Max(addCallMs), longestGap, longestBusy);
        paintMedians.push_back(Median(paintedMs));
        paintMaxima.push_back(Max(paintedMs));
        for (size_t i = 0; i < std::min<size_t>(3, order.size()); ++i)
            std::printf(" #%zu %.1f ms%s", order[i], addCallMs[order[i]], incremental[order[i]] ? "" : " (full reload)");
        std::printf("\n");
        stalls.push_back(longestGap);
        busy.push_back(longestBusy);
        medians.push_back(Median(addCallMs));
        maxima.push_back(Max(addCallMs));
    }
    std::printf("medians of the runs: insert to painted median %.1f ms, max %.1f ms; AddCall median %.2f ms, AddCall "
                "max %.2f ms, longest UI-thread stall %.1f ms (longest UI-thread processor time between two heartbeats "
                "%.1f ms)\n",
                Median(paintMedians), Median(paintMaxima), Median(medians), Median(maxima), Median(stalls), Median(busy));
    std::printf("rows after the bursts: %d\n", form.Model->rowCount());
    DestroyProgramWindows();
    return 0;
}
