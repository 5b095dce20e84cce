/*
 * Compares the call rows in the store with the files below the recordings folder and prints each
 * difference, then a summary. RunCheck first walks the folder into a map keyed by clean path, then
 * looks up every row in it, marking the files that rows name and grouping rows by path. Only after
 * both passes can it tell which recordings are unlisted and which rows are doubled. ReportDoubled
 * handles the doubled rows and is the one step that changes the store, and only with mend.
 */
#include "maintenance/StoreCheck.h"

#include "common/Error.h"
#include "intake/UploadNaming.h"
#include "store/RecordStore.h"

#include <QDateTime>

#include <algorithm>
#include <unordered_map>

namespace {

// KindOf never yields Arriving, since a name says nothing about age; RunCheck turns a recent
// Temporary into it.
enum class FileKind : uint8_t { Recording, Temporary, Arriving, Other };

// A temporary upload file written to this recently may still be arriving from a running
// server (a silent data connection is closed after 300 s); older ones are leftovers.
constexpr int64_t kArrivingSeconds = 600;

// One file found by the walk. named starts false and is set by the row pass, so it means nothing
// before that pass has ended.
struct FileEntry {
    int64_t size = 0;
    FileKind kind = FileKind::Other;
    bool named = false;
};

FileKind KindOf(const QString& name)
{
    // Temporary names are tested first, so one that the later tests would also accept or reject
    // still counts as Temporary.
    if (IsTempUploadName(name))
        return FileKind::Temporary;
    if (IsSmsUpload(name) || !IsUsableUploadName(name))
        return FileKind::Other;
    // Only the outcome matters; the recordings folder given here is not used.
    return ParseRecordingName(name, u"").outcome == RecordingNameOutcome::Parsed ? FileKind::Recording
                                                                                  : FileKind::Other;
}

} // namespace

namespace {

// A row of a recording that more than one row names.
struct NamingRow {
    // path is kept as the row stores it, for printing and for its name; the cleaned form is the
    // key of the map that holds the row.
    int64_t id = 0;
    QString remark;
    QString path;
};

// True when the row's remark is the operator's own note, not the remark its name gives.
bool HasOwnNote(const NamingRow& row)
{
    // The name is parsed again to get the remark it would give. When it does not parse, that
    // remark is empty and any non-empty remark counts as a note.
    const QString name = row.path.mid(row.path.lastIndexOf(u'/') + 1);
    const RecordingNameResult parsed = ParseRecordingName(name, u"");
    const QString fromName = parsed.outcome == RecordingNameOutcome::Parsed ? parsed.call.Remark : QString();
    return !row.remark.isEmpty() && row.remark != fromName;
}

// Lists the rows beyond the first of every recording named more than once (and, with
// mend, removes them). Returns false when the store could not be changed.
bool ReportDoubled(MaintenanceRun& run, std::unordered_map<std::string, std::vector<NamingRow>>& byPath, bool mend,
                   CheckCounts& counts)
{
    std::vector<std::vector<NamingRow>*> groups;
    for (auto& [key, rows] : byPath)
        if (rows.size() > 1)
            groups.push_back(&rows);
    // The map's iteration order is unspecified, so sorting by first rID keeps the report in a
    // stable order. The pointers stay valid because the map is not changed here.
    std::sort(groups.begin(), groups.end(), [](const auto* a, const auto* b) { return a->front().id < b->front().id; });
    std::vector<int64_t> extra;
    for (std::vector<NamingRow>* rows : groups) {
        // Kept: the lowest rID with the operator's note, else the lowest rID.
        const auto keep = std::find_if(rows->begin(), rows->end(), HasOwnNote);
        // Taking the first match gives the lowest rID only if the store handed the rows over in
        // ascending order. With rows 4, 7 and 9 and notes on 7 and 9, row 7 is kept, and 4 and 9
        // are extra.
        const int64_t kept = keep != rows->end() ? keep->id : rows->front().id;
        run.out << "rows naming the same recording:";
        for (const NamingRow& r : *rows)
            run.out << " rID " << r.id;
        run.out << "  " << rows->front().path << '\n';
        for (const NamingRow& r : *rows) {
            if (r.id == kept)
                continue;
            // Counted with or without mend, so doubled tells what was found and mended what was
            // removed.
            ++counts.doubled;
            extra.push_back(r.id);
            if (mend)
                run.out << "removed: rID " << r.id << " (rID " << kept << " kept)  remark \"" << r.remark << "\"\n";
        }
    }
    if (!mend || extra.empty())
        return true;
    try {
        run.store.RemoveCalls(extra);
        // Set only once the removal has returned; if it throws, mended stays 0.
        counts.mended = int64_t(extra.size());
    } catch (const KorvelError& e) {
        run.out << "check: cannot mend: the rows cannot be removed: " << e.message() << '\n';
        return false;
    }
    return true;
}

} // namespace

int RunCheck(MaintenanceRun& run, CheckCounts* countsOut, bool mend)
{
    // Filled locally and copied to countsOut at the end, so the early ExitFailed returns leave the
    // caller's counts untouched.
    CheckCounts counts;
    QTextStream& out = run.out;
    if (!run.root.Exists()) {
        out << "check: cannot check: the recordings folder \"" << run.root.Setting() << "\" does not exist\n";
        out.flush();
        return ExitFailed;
    }

    // 1. Every file below the recordings folder.
    std::unordered_map<std::string, FileEntry> files;
    QStringList unreadable;
    // Read once before the walk. A file last changed 500 s before now is Arriving, one of 700 s a
    // leftover; one written during the walk gives a zero or negative age and is Arriving too.
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    {
        Progress progress(run.progress, QStringLiteral("reading the recordings folder"));
        WalkFiles(
            run.root.Absolute(),
            [&](const TreeFile& f) {
                FileEntry e;
                e.size = f.size;
                e.kind = KindOf(f.name);
                if (e.kind == FileKind::Temporary && now - f.modified < kArrivingSeconds)
                    e.kind = FileKind::Arriving;
                if (e.kind == FileKind::Recording)
                    ++counts.recordings;
                // The walk's paths are already clean, so this key matches the one made from a
                // row's path by AbsoluteClean.
                files.emplace(f.path.toStdString(), e);
                progress.Step();
            },
            unreadable);
    }
    // A partial listing would hide unlisted recordings and leftovers, so one unreadable folder
    // ends the check before any row is read.
    if (!unreadable.isEmpty()) {
        for (const QString& u : unreadable)
            out << "cannot read folder: " << u << '\n';
        out << "check: cannot check: " << CountText(unreadable.size(), "folder", "folders")
            << " of the recordings folder cannot be read\n";
        out.flush();
        return ExitFailed;
    }

    // 2. Every row against the files.
    std::unordered_map<std::string, std::vector<NamingRow>> byPath; // rows by the recording they name
    try {
        Progress progress(run.progress, QStringLiteral("checking rows"));
        run.store.ForEachStoredCall([&](const RecordStore::StoredCall& c) {
            ++counts.rows;
            progress.Step();
            const QString path = AbsoluteClean(c.path);
            // Rows without a path stay out of the groups; they would otherwise share one key and
            // be reported as doubled.
            if (!c.path.isEmpty())
                byPath[path.toStdString()].push_back(NamingRow{c.id, c.remark, c.path});
            int64_t size = -1;
            const auto it = files.find(path.toStdString());
            if (it != files.end()) {
                // Marked whatever the size, so an empty recording is reported through its row and
                // not again as unlisted.
                it->second.named = true;
                size = it->second.size;
            } else if (c.path.isEmpty()) {
                size = -1;
            } else {
                size = FileSize(path); // outside the folder, or arrived since the walk
            }
            if (size < 0) {
                ++counts.missing;
                out << "row without its recording: rID " << c.id << "  " << c.date << ' ' << c.time << "  "
                    << c.path << '\n';
            } else if (size == 0) {
                ++counts.empty;
                out << "row with an empty recording: rID " << c.id << "  " << c.date << ' ' << c.time << "  "
                    << c.path << '\n';
            }
        });
    } catch (const KorvelError& e) {
        out << "check: cannot check: the call record store cannot be read: " << e.message() << '\n';
        out.flush();
        return ExitFailed;
    }

    // 3. Recordings no row names, and leftovers of uploads that never finished.
    std::vector<QString> unlisted;
    std::vector<QString> leftovers;
    // Arriving and Other files are passed over without a report. A Temporary file is listed even
    // when a row names it.
    for (const auto& [key, e] : files) {
        if (e.kind == FileKind::Recording && !e.named)
            unlisted.push_back(QString::fromStdString(key));
        else if (e.kind == FileKind::Temporary)
            leftovers.push_back(QString::fromStdString(key));
    }
    // The map gives no fixed order; sorting makes two runs over the same state print the same
    // list.
    std::sort(unlisted.begin(), unlisted.end());
    std::sort(leftovers.begin(), leftovers.end());
    for (const QString& p : unlisted)
        out << "recording without a row: " << p << '\n';
    for (const QString& p : leftovers)
        out << "leftover temporary upload file: " << p << '\n';
    counts.unlisted = int64_t(unlisted.size());
    counts.leftovers = int64_t(leftovers.size());

    // 4. Recordings that more than one row names.
    const bool mendable = ReportDoubled(run, byPath, mend, counts);

    // A successful mend does not lower doubled, so the run that removed rows still reports a
    // difference.
    const bool agree = counts.missing == 0 && counts.empty == 0 && counts.unlisted == 0 && counts.leftovers == 0
                    && counts.doubled == 0;
    out << "check: " << CountText(counts.rows, "row", "rows") << ", "
        << CountText(counts.recordings, "recording", "recordings") << ", "
        << CountText(counts.missing, "row without its recording", "rows without their recording") << ", "
        << CountText(counts.empty, "empty recording", "empty recordings") << ", "
        << CountText(counts.unlisted, "recording without a row", "recordings without a row") << ", "
        << CountText(counts.leftovers, "leftover temporary file", "leftover temporary files") << ", "
        << CountText(counts.doubled, "row naming a recording another row names",
                     "rows naming a recording another row names");
    if (mend)
        out << " (" << counts.mended << " removed)";
    out << " — "
        << (agree ? "store and folder agree" : "store and folder differ") << '\n';
    out.flush();
    if (countsOut)
        *countsOut = counts;
    // Tested last, so a failed removal still prints the summary and hands out the counts before
    // returning ExitFailed.
    if (!mendable)
        return ExitFailed;
    return agree ? ExitAllGood : ExitSomething;
}
