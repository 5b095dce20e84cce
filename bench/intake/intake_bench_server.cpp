// intake_bench_server WORKDIR [SOURCE_DB]: a headless intake for the upload benchmark.
// Copies the shared million-call records.db into WORKDIR, files recordings below
// WORKDIR/rec/, and serves FTP on a free loopback-reachable port, printing "PORT <n>".
// Every parsed upload runs the store's part of the browser's AddCall: the insert, then
// the reload of the whole list with its count and total (KORVEL_BENCH_ADDCALL=insert
// leaves out the reload, =none the store). Log entries are kept in memory
// as the intake window keeps them. Ends on SIGTERM or SIGINT, printing "LOG <entries>".

#include "BenchRecords.h"
#include "common/Settings.h"
#include "intake/IntakeService.h"
#include "store/RecordStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace {
int g_signalPipe[2] = {-1, -1};
void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}
} // namespace

int main(int argc, char** argv)
{
    RecordStore::ReservePageMemory(); // as the server does
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: intake_bench_server WORKDIR [SOURCE_DB]\n");
        return 2;
    }
    try {
        const QString work = QDir(args[1]).absolutePath();
        // Resolved before the working folder changes (the path may be relative).
        const QString source = QFileInfo(args.size() > 2 ? args[2] : bench::DefaultRecordsPath()).absoluteFilePath();
        QDir().mkpath(work + "/rec");
        QDir::setCurrent(work);
        bench::EnsureRecordsDb(source);
        bench::CopyRecordsDb(source, work + "/records.db");

        TGeneralSettings settings;
        settings.UserName = QStringLiteral("seat");
        settings.password = MakePasswordVerifier(QStringLiteral("bench-pw"));
        settings.RecordsPath = work + "/rec/";
        GeneralSettings().set(settings);

        RecordStore::Options options;
        options.databasePath = work + "/records.db";
        RecordStore store(options);
        store.OpenStore();
        std::fprintf(stderr, "store open: %d rows\n", store.RowCount());

        IntakeService::Options intakeOptions;
        if (const int block = qEnvironmentVariableIntValue("KORVEL_BENCH_BLOCK"); block > 0)
            intakeOptions.ftp.blockSize = size_t(block);
        IntakeService intake(intakeOptions, nullptr);
        QStringList log;
        QObject::connect(&intake, &IntakeService::logEntry, [&](const QString& e) { log << e; });
        // KORVEL_BENCH_ADDCALL=insert (no reload) or none (no store at all) take the
        // store's share apart from the intake's; the default is the whole AddCall.
        const QByteArray addCallMode = qgetenv("KORVEL_BENCH_ADDCALL");
        QElapsedTimer clock;
        qint64 addCallNs = 0, addCalls = 0;
        intake.SetAddCall([&](const TCall& call) -> AddCallOutcome {
            clock.start();
            const auto account = qScopeGuard([&] {
                addCallNs += clock.nsecsElapsed();
                ++addCalls;
            });
            if (addCallMode == "none")
                return {};
            try {
                store.InsertCall(call);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "insert failed: %s\n", e.what());
                throw;
            }
            const AddCallOutcome added{store.LastID(), {}};
            if (addCallMode == "insert")
                return added;
            store.LoadMainResult(QString());
            (void)store.RowCount();
            (void)store.TotalDuration();
            return added;
        });

        if (::pipe(g_signalPipe) != 0)
            return 1;
        QSocketNotifier stop(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&stop, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGTERM, OnSignal);
        std::signal(SIGINT, OnSignal);

        intake.Start(0);
        std::printf("PORT %u\n", unsigned(intake.Port()));
        std::fflush(stdout);
        const int rc = app.exec();
        intake.Stop();
        std::printf("LOG %lld\n", static_cast<long long>(log.size()));
        std::fprintf(stderr, "store rows at end: %d; AddCall: %lld calls, mean %.3f ms on the UI thread\n",
                     store.RowCount(), static_cast<long long>(addCalls),
                     addCalls ? double(addCallNs) / double(addCalls) / 1e6 : 0.0);
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
