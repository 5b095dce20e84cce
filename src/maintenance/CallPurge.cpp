/*
 * Removes calls dated before a cutoff together with their recordings, and logs what went. RunPurge
 * first reads the whole store, setting apart the rows to remove and the files that surviving rows
 * still name, and only then deletes, batch by batch: rows, then files, then log lines. An error
 * from the store stops the loop, while a file or log that fails is noted and the run goes on.
 * CallDate decides which rows have an age at all, and LogSafe keeps stored text from breaking up a
 * log line.
 */
#include "maintenance/CallPurge.h"

#include "common/Error.h"
#include "common/Text.h"
#include "store/RecordStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>
#include <unordered_set>

// Checks the characters itself because toInt alone would accept signs and surrounding spaces.
// One-digit months and days pass, so "2024-3-7" is 7 March 2024, while "2024-03-07 10:00" fails on
// the length of its third part. "2024-02-30" passes the digit test and only becomes invalid in
// QDate, so callers must test isValid().
QDate CallDate(const QString& rDate)
{
    const QStringList parts = rDate.split(u'-');
    if (parts.size() != 3)
        return {};
    int v[3];
    for (int i = 0; i < 3; ++i) {
        const QString& p = parts[i];
        if (p.isEmpty() || p.size() > (i == 0 ? 4 : 2))
            return {};
        for (QChar c : p)
            if (c < u'0' || c > u'9')
                return {};
        v[i] = p.toInt();
    }
    return QDate(v[0], v[1], v[2]);
}

QString LogSafe(const QString& text)
{
    QString s;
    s.reserve(text.size());
    for (QChar c : text) {
        const char16_t u = c.unicode();
        // A tab (0x09) becomes the four characters \x09 and a line feed becomes \x0a; characters
        // from 0xA0 up pass unchanged.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            s += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            s += c;
    }
    return s;
}

namespace {

// The exact count comes first because the MiB figure is rounded to one decimal: 1572864 gives
// "1572864 bytes (1.5 MiB)", but 20000 shows as 0.0 MiB.
QString BytesText(int64_t bytes)
{
    return QString::number(bytes) + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes")) + QStringLiteral(" (")
           + QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MiB)");
}

} // namespace

int RunPurge(MaintenanceRun& run, int days, bool dryRun, const QDate& today, const QString& logPath,
             PurgeCounts* countsOut)
{
    PurgeCounts counts;
    QTextStream& out = run.out;
    // Used for the exits before anything is removed; a caller that passed countsOut still gets
    // whatever was counted up to then.
    auto fail = [&](const QString& why) {
        out << "purge: cannot purge: " << why << '\n';
        out.flush();
        if (countsOut)
            *countsOut = counts;
        return int(ExitFailed);
    };
    if (days < 0)
        return fail(QStringLiteral("the number of days must not be negative"));
    // The cutoff day itself stays: with today 2024-03-31 and 30 days the cutoff is 2024-03-01, so
    // a call of 2024-02-29 goes and one of 2024-03-01 is kept. With 0 days everything before today
    // goes.
    const QDate cutoff = today.addDays(-days);

    // 1. Which calls go; the recordings of the calls that stay are never removed, even
    //    when a purged row names the same file.
    std::vector<RecordStore::StoredCall> old;
    std::unordered_set<std::string> keptFiles;
    // All rows must be read before the first deletion, since a row that stays may come after an
    // old one that names the same file.
    try {
        Progress progress(run.progress, QStringLiteral("reading rows"));
        run.store.ForEachStoredCall([&](const RecordStore::StoredCall& c) {
            progress.Step();
            const QDate date = CallDate(c.date);
            if (date.isValid() && date < cutoff) {
                old.push_back(c);
                return;
            }
            ++counts.kept;
            // An undated row is counted in both kept and undated, so those two figures overlap in
            // the summary.
            if (!date.isValid())
                ++counts.undated;
            keptFiles.insert(PathKey(c.path));
        });
    } catch (const KorvelError& e) {
        return fail(QStringLiteral("the call record store cannot be read: ") + e.message());
    }

    QFile log(logPath);
    // Opened before the first row is removed, so that a log that cannot be written ends the run
    // with the store unchanged. When no call is old enough, the log is not touched.
    if (!dryRun && !old.empty()) {
        QDir().mkpath(QFileInfo(logPath).absolutePath());
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
            return fail(QStringLiteral("the purge log \"%1\" cannot be written: %2").arg(logPath, log.errorString()));
    }

    // 2. A batch at a time: the rows in one transaction, then their recordings, then
    //    their lines in the log.
    std::unordered_set<std::string> handledFiles;
    std::set<QString> emptied; // folders a recording was removed from
    QString storeError;
    bool logFailed = false;
    {
        Progress progress(run.progress, dryRun ? QStringLiteral("looking at calls") : QStringLiteral("removing calls"),
                          int64_t(old.size()));
        std::vector<int64_t> ids;
        // With 2500 old calls the batches are 1000, 1000 and 500; std::min keeps the last one
        // inside the list.
        for (size_t i = 0; i < old.size() && storeError.isEmpty(); i += kPurgeBatch) {
            const size_t end = std::min(old.size(), i + kPurgeBatch);
            ids.clear();
            for (size_t j = i; j < end; ++j)
                ids.push_back(old[j].id);
            if (!dryRun) {
                try {
                    // Rows go before files: if this throws, the break leaves the batch's
                    // recordings in place for the rows that stay. Deleting files first could leave
                    // rows pointing at nothing.
                    run.store.RemoveCalls(ids);
                } catch (const KorvelError& e) {
                    storeError = e.message();
                    break;
                }
            }
            QByteArray lines;
            const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
            for (size_t j = i; j < end; ++j) {
                const RecordStore::StoredCall& c = old[j];
                const std::string key = PathKey(c.path);
                int64_t bytes = 0;
                // insert().second is true only the first time a file comes up, so two old rows
                // sharing a recording count its bytes once. A dry run depends on this too, because
                // there the file still exists when the second row is reached.
                if (!c.path.isEmpty() && !keptFiles.count(key) && handledFiles.insert(key).second) {
                    // A negative size means there is no file to remove; the call still counts as
                    // removed, with 0 bytes.
                    const int64_t size = FileSize(c.path);
                    if (size >= 0) {
                        if (dryRun || ::unlink(ToAnsi(c.path).constData()) == 0) {
                            bytes = size;
                            if (!dryRun)
                                emptied.insert(AbsoluteClean(QFileInfo(c.path).absolutePath()));
                        } else if (errno != ENOENT) {
                            // ENOENT does not get here: a file that vanished after its size was
                            // read is no failure.
                            ++counts.fileFailures;
                            out << "cannot remove the recording of rID " << c.id << ": " << c.path << ": "
                                << QString::fromLocal8Bit(std::strerror(errno)) << '\n';
                        }
                    }
                }
                ++counts.calls;
                counts.bytes += bytes;
                if (dryRun) {
                    out << "would remove: rID " << c.id << "  " << c.date << ' ' << c.time << "  " << c.path << "  "
                        << bytes << '\n';
                } else {
                    const QStringList fields = {now,
                                                QString::number(c.id),
                                                LogSafe(c.date),
                                                LogSafe(c.time),
                                                LogSafe(c.caller),
                                                LogSafe(c.called),
                                                LogSafe(c.name),
                                                QString::number(c.length),
                                                LogSafe(c.path),
                                                QString::number(bytes)};
                    lines += fields.join(u'\t').toUtf8() + '\n';
                }
            }
            // Flushing per batch means an interrupted run has already handed over the lines of its
            // finished batches. A failure here does not stop the loop, as this batch's rows are
            // already gone; it only changes the exit code.
            if (!dryRun && (log.write(lines) != lines.size() || !log.flush())) {
                logFailed = true;
                out << "cannot write the purge log \"" << logPath << "\": " << log.errorString() << '\n';
            }
            progress.Step(int64_t(end - i));
        }
    }
    // Day folders left empty go too (rmdir removes only an empty one); the recordings
    // folder itself stays.
    for (const QString& folder : emptied)
        if (folder != run.root.Absolute() && AbsoluteClean(QFileInfo(folder).absolutePath()) == run.root.Absolute())
            ::rmdir(ToAnsi(folder).constData());
    // counts.calls grows only for batches whose rows were removed, so the difference is what
    // remains: if the third batch of 2500 calls fails, 2000 are counted and 500 stay.
    if (!storeError.isEmpty())
        out << "cannot remove rows: " << storeError << " ("
            << CountText(int64_t(old.size()) - counts.calls, "old call stays", "old calls stay") << ")\n";

    if (dryRun)
        out << "purge (dry run): " << CountText(counts.calls, "call would be removed", "calls would be removed")
            << ", " << BytesText(counts.bytes) << " would be freed, ";
    else
        out << "purge: " << CountText(counts.calls, "call removed", "calls removed") << ", " << BytesText(counts.bytes)
            << " removed, ";
    out << CountText(counts.kept, "call kept", "calls kept") << ", "
        << CountText(counts.undated, "row without a readable date kept", "rows without a readable date kept") << ", "
        << CountText(counts.fileFailures, "recording not removable", "recordings not removable") << '\n';
    out.flush();
    if (countsOut)
        *countsOut = counts;
    // A store error outranks the rest, even when earlier batches succeeded; file or log trouble
    // alone gives the milder ExitSomething.
    if (!storeError.isEmpty())
        return ExitFailed;
    return counts.fileFailures > 0 || logFailed ? ExitSomething : ExitAllGood;
}
