#include "maintenance/FolderImport.h"

#include "common/Error.h"
#include "common/Text.h"
#include "intake/UploadNaming.h"
#include "store/RecordStore.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// The numbers of a date or time written as digits between separators; false when any
// piece is not digits.
using Pieces = QVarLengthArray<int64_t, 4>; // a date's or time's numbers, kept inline

bool Numbers(QStringView text, QChar sep, Pieces& out)
{
    out.clear();
    if (text.isEmpty())
        return false;
    int64_t value = 0;
    int digits = 0;
    for (QChar c : text) {
        if (c == sep) {
            if (digits == 0)
                return false;
            out.push_back(value);
            value = 0;
            digits = 0;
        } else if (c >= u'0' && c <= u'9' && digits < 18) {
            value = value * 10 + (c.unicode() - u'0');
            ++digits;
        } else {
            return false;
        }
    }
    if (digits == 0)
        return false;
    out.push_back(value);
    return true;
}

struct Moment {
    bool numeric = false;
    Pieces date, time;
};

Moment MomentOf(const TCall& c)
{
    Moment m;
    m.numeric = Numbers(c.Date, u'-', m.date) && Numbers(c.Time, u':', m.time);
    return m;
}

// Why a file's name is not imported; empty when it parses as a recording.
QString NameProblem(const QString& name, const QString& recordsPath, RecordingNameResult& parsed)
{
    if (IsSmsUpload(name))
        return QStringLiteral("an SMS record's name, not a recording");
    if (!IsUsableUploadName(name))
        return QStringLiteral("not a name a recording can be filed under");
    parsed = ParseRecordingName(name, recordsPath);
    switch (parsed.outcome) {
    case RecordingNameOutcome::TooFewFields:
        return QStringLiteral("too few fields (%1, at least 7 needed)").arg(parsed.fieldCount);
    case RecordingNameOutcome::BadField:
        return QStringLiteral("the duration is not a whole number: ") + parsed.error;
    case RecordingNameOutcome::Parsed:
        break;
    }
    return {};
}

QString Errno()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// True when the two files hold the same bytes.
bool SameContent(const QString& a, const QString& b, QString& error)
{
    const int fa = ::open(ToAnsi(a).constData(), O_RDONLY | O_CLOEXEC);
    const int fb = fa < 0 ? -1 : ::open(ToAnsi(b).constData(), O_RDONLY | O_CLOEXEC);
    if (fa < 0 || fb < 0) {
        error = Errno();
        if (fa >= 0)
            ::close(fa);
        return false;
    }
    bool same = true;
    std::vector<char> x(1 << 16), y(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fa, x.data(), x.size());
        if (n < 0) {
            error = Errno();
            same = false;
            break;
        }
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = ::read(fb, y.data() + got, size_t(n - got));
            if (m <= 0)
                break;
            got += m;
        }
        if (got != n || std::memcmp(x.data(), y.data(), size_t(n)) != 0) {
            same = false;
            break;
        }
        if (n == 0)
            break;
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// Copies source to target, which must not exist: the bytes go to a temporary upload
// name in the target's folder first and are linked onto the target name only when
// complete, so a name is never half written and never replaced.
bool CopyInto(const QString& source, const QString& target, QString& error)
{
    const QString folder = target.left(target.lastIndexOf(u'/'));
    if (!QDir().mkpath(folder)) {
        error = QStringLiteral("cannot create the folder ") + folder;
        return false;
    }
    const QString temp = folder + u'/' + TempUploadName(QRandomGenerator::system()->generate64());
    const int in = ::open(ToAnsi(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = Errno();
        return false;
    }
    const int out = ::open(ToAnsi(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        error = Errno();
        ::close(in);
        return false;
    }
    bool ok = true;
    std::vector<char> buf(1 << 17);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        ssize_t put = 0;
        while (put < n) {
            const ssize_t m = ::write(out, buf.data() + put, size_t(n - put));
            if (m < 0) {
                ok = false;
                break;
            }
            put += m;
        }
        if (!ok)
            break;
    }
    if (!ok)
        error = Errno();
    ::close(in);
    if (::close(out) != 0 && ok) {
        ok = false;
        error = Errno();
    }
    if (ok && ::link(ToAnsi(temp).constData(), ToAnsi(target).constData()) != 0) {
        ok = false;
        error = errno == EEXIST ? QStringLiteral("a file of that name arrived meanwhile") : Errno();
    }
    ::unlink(ToAnsi(temp).constData());
    return ok;
}

} // namespace

namespace {

bool Before(const Moment& ma, const TCall& a, const Moment& mb, const TCall& b)
{
    if (ma.numeric != mb.numeric)
        return ma.numeric;
    if (ma.numeric) {
        if (ma.date != mb.date)
            return ma.date < mb.date;
        return ma.time < mb.time;
    }
    if (a.Date != b.Date)
        return a.Date < b.Date;
    return a.Time < b.Time;
}

} // namespace

bool CallComesBefore(const TCall& a, const TCall& b)
{
    return Before(MomentOf(a), a, MomentOf(b), b);
}

int RunImport(MaintenanceRun& run, const QString& folder, ImportCounts* countsOut)
{
    ImportCounts counts;
    QTextStream& out = run.out;
    auto fail = [&](const QString& why) {
        out << "import: cannot import: " << why << '\n';
        out.flush();
        if (countsOut)
            *countsOut = counts;
        return int(ExitFailed);
    };
    if (!run.root.Exists())
        return fail(QStringLiteral("the recordings folder \"%1\" does not exist").arg(run.root.Setting()));
    const QString source = folder.isEmpty() ? run.root.Absolute() : AbsoluteClean(folder);
    if (!QFileInfo(source).isDir())
        return fail(QStringLiteral("\"%1\" is not a folder").arg(folder));
    const bool inPlace = run.root.Contains(source);

    // 1. The recordings below the folder (copied in first when the folder lies outside
    //    the recordings folder). A deque: a hundred thousand calls are never moved.
    struct Candidate {
        TCall call;
        QString where;
        Moment moment;
    };
    std::deque<Candidate> found;
    QStringList unreadable;
    {
        Progress progress(run.progress, QStringLiteral("reading ") + source);
        WalkFiles(
            source,
            [&](const TreeFile& f) {
                progress.Step();
                if (IsTempUploadName(f.name))
                    return; // the intake's own unfinished upload (--check lists old ones)
                ++counts.files;
                RecordingNameResult parsed;
                const QString problem = NameProblem(f.name, run.root.Setting(), parsed);
                if (!problem.isEmpty()) {
                    ++counts.notRecordings;
                    out << "not a recording: " << f.path << ": " << problem << '\n';
                    return;
                }
                QString target = f.path;
                if (inPlace) {
                    parsed.call.Path = run.root.RowPath(f.path);
                } else {
                    target = AbsoluteClean(parsed.path);
                    const int64_t there = FileSize(target);
                    QString error;
                    if (there < 0) {
                        if (!CopyInto(f.path, target, error)) {
                            ++counts.failures;
                            out << "cannot copy: " << f.path << " to " << target << ": " << error << '\n';
                            return;
                        }
                        ++counts.copied;
                    } else if (there != f.size || !SameContent(f.path, target, error)) {
                        ++counts.conflicts;
                        out << "not copied: " << f.path << ": " << target << " already holds "
                            << (error.isEmpty() ? QStringLiteral("other content") : QStringLiteral("a file that cannot be compared: ") + error)
                            << '\n';
                        return;
                    }
                }
                Moment moment = MomentOf(parsed.call);
                found.push_back({std::move(parsed.call), std::move(target), std::move(moment)});
            },
            unreadable, inPlace ? TreeDetail::NamesOnly : TreeDetail::SizeAndTime);
    }
    for (const QString& u : unreadable)
        out << "cannot read folder: " << u << '\n';

    // 2. What the rows name, read after the walk: a running server enters an upload's
    //    row before its file appears, so every file the walk saw that has a row by now
    //    is known here, and is not entered twice.
    std::unordered_set<std::string> listed;
    try {
        Progress progress(run.progress, QStringLiteral("reading rows"));
        run.store.ForEachStoredCall([&](const RecordStore::StoredCall& c) {
            listed.insert(PathKey(c.path));
            progress.Step();
        });
    } catch (const KorvelError& e) {
        return fail(QStringLiteral("the call record store cannot be read: ") + e.message());
    }

    // The calls to add, by position in found. A walk below the recordings folder sees
    // each path once, so only the rows can name one already; files copied in from
    // elsewhere may meet a name twice (the same recording in two folders).
    const bool compare = !inPlace || !listed.empty();
    std::vector<uint32_t> order;
    order.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        if (!compare || listed.insert(found[i].where.toStdString()).second)
            order.push_back(uint32_t(i));
        else
            ++counts.listed;
    }
    listed.clear();

    // 3. Rows in the order of the calls' dates and times, a batch per transaction.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const Candidate& ca = found[a];
        const Candidate& cb = found[b];
        if (Before(ca.moment, ca.call, cb.moment, cb.call))
            return true;
        if (Before(cb.moment, cb.call, ca.moment, ca.call))
            return false;
        return ca.where < cb.where;
    });
    QString storeError;
    {
        Progress progress(run.progress, QStringLiteral("adding rows"), int64_t(order.size()));
        for (size_t i = 0; i < order.size() && storeError.isEmpty(); i += kImportBatch) {
            const size_t end = std::min(order.size(), i + kImportBatch);
            std::vector<TCall> batch;
            batch.reserve(end - i);
            for (size_t j = i; j < end; ++j)
                batch.push_back(std::move(found[order[j]].call));
            try {
                run.store.InsertCalls(std::move(batch));
                counts.added += int64_t(end - i);
                progress.Step(int64_t(end - i));
            } catch (const KorvelError& e) {
                storeError = e.message();
            }
        }
    }
    // The rows added enter the text index now, many per transaction, rather than one
    // at a time later. Should that fail, searches still find them (they read what is
    // not indexed yet), and the store indexes them when it is next opened.
    if (counts.added > 0) {
        try {
            // Ten thousand rows a transaction: some 50 ms on a million-call store, so a
            // server writing beside the import waits about as long as for a batch of rows.
            while (run.store.CatchUpTextIndex(10000) > 0) {
            }
        } catch (const KorvelError& e) {
            out << "the rows added are not in the search index yet: " << e.message()
                << " (searches still find them; they are indexed when the store is next opened)\n";
        }
    }
    if (!storeError.isEmpty())
        out << "cannot add rows: " << storeError << " (" << CountText(int64_t(order.size()) - counts.added, "call", "calls")
            << " not added; the rows added before stay, and a second run adds the rest)\n";

    out << "import: " << CountText(counts.files, "file", "files") << ", "
        << CountText(counts.added, "call added", "calls added") << ", "
        << CountText(counts.listed, "already listed", "already listed") << ", "
        << CountText(counts.copied, "file copied", "files copied") << ", "
        << CountText(counts.notRecordings, "name not a recording", "names not recordings") << ", "
        << CountText(counts.conflicts, "name taken by other content", "names taken by other content") << ", "
        << CountText(counts.failures, "copy failed", "copies failed") << '\n';
    out.flush();
    if (countsOut)
        *countsOut = counts;
    if (!storeError.isEmpty() || !unreadable.isEmpty())
        return ExitFailed;
    return counts.notRecordings + counts.conflicts + counts.failures > 0 ? ExitSomething : ExitAllGood;
}
