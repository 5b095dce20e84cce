// How soon a call entered at one site shows in the list of another site on the same
// shared store, and whether that list's reload stays small.
//
// bench_remote_seen URL_WRITER URL_LIST [CALLS]
//
// A list store on URL_LIST (as a window keeps it: reloaded when told of changes made
// elsewhere) and the intake's writer on URL_WRITER (normally the same database through
// another link, e.g. tests/support/delay_relay.py). CALLS times (default 30), one call is
// entered through the writer and the time from its insert's return (when the seat would
// get its 226) until the list shows it is taken. Prints the median and the largest, how
// many of the list's reloads were incremental, and how many row keys they read.

#include "common/Error.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL_WRITER URL_LIST [CALLS]\n", argv[0]);
        return 2;
    }
    const int calls = argc > 3 ? std::max(1, std::atoi(argv[3])) : 30;
    RecordStore::Options writerOptions, listOptions;
    writerOptions.storeUrl = QString::fromLocal8Bit(argv[1]);
    listOptions.storeUrl = QString::fromLocal8Bit(argv[2]);

    RecordStore list(listOptions);
    int reloads = 0, incremental = 0;
    size_t keysRead = 0, mostKeysRead = 0;
    list.ChangedElsewhere = [&] {
        list.LoadMainResult(QString());
        ++reloads;
        incremental += list.LastLoadWasIncremental() ? 1 : 0;
        keysRead += list.LastLoadKeysRead();
        mostKeysRead = std::max(mostKeysRead, list.LastLoadKeysRead());
    };
    try {
        list.OpenStore();
        CallWriter writer(writerOptions);
        std::vector<double> seen;
        for (int i = 0; i < calls; ++i) {
            const QString path = QStringLiteral("/bench/remote-seen/%1-%2.wav")
                                     .arg(QCoreApplication::applicationPid())
                                     .arg(i);
            const TCall call{QStringLiteral("O"),     QStringLiteral("2026-12-31"), QStringLiteral("23:59:00"),
                             QStringLiteral("8001"),  QStringLiteral("13900000000"), QStringLiteral("Seen"),
                             path,                    QStringLiteral("remote-seen"), 1,
                             QStringLiteral("8001")};
            const int64_t id = writer.Insert(call);
            QElapsedTimer t;
            t.start();
            while (list.FindRow(id) < 0 && t.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            seen.push_back(list.FindRow(id) >= 0 ? double(t.nsecsElapsed()) / 1e6 : -1.0);
            QElapsedTimer pause; // the next call after the list settled, as calls come one by one
            pause.start();
            while (pause.elapsed() < 300)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        std::sort(seen.begin(), seen.end());
        const double median = seen.at(seen.size() / 2), largest = seen.at(seen.size() - 1);
        const bool missed = seen.at(0) < 0;
        std::printf("seen at the other site: median %.0f ms, largest %.0f ms over %d calls%s\n", median, largest,
                    calls, missed ? " (some never seen within 10 s)" : "");
        std::printf("list reloads: %d, of them incremental %d; row keys read by them: %zu in all, at most %zu by one\n",
                    reloads, incremental, keysRead, mostKeysRead);
        return missed ? 1 : 0;
    } catch (const KorvelError& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
}
