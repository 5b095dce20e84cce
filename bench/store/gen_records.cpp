// korvel-gen-records [path] [rows]: creates the benchmark records.db once.
#include "BenchRecords.h"

#include <QCoreApplication>
#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString path = args.size() > 1 ? args[1] : bench::DefaultRecordsPath();
    // The million applies only when the argument is absent; text that does not parse as a number
    // gives 0.
    const long long rows = args.size() > 2 ? args[2].toLongLong() : 1000000;
    try {
        bench::EnsureRecordsDb(path, rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Reached only if EnsureRecordsDb did not throw, so a path printed here with exit status 0
    // means the call completed.
    std::printf("%s\n", qPrintable(path));
    return 0;
}
