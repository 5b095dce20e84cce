#include "store/sqlite/SqliteTextIndex.h"

#include "common/Error.h"
#include "store/sqlite/SqliteCalls.h"

#include <QtGlobal>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace store_detail {

using namespace sqlite_calls;

namespace {

// Above this many index terms for short words, or candidates above this share of the
// table, checking candidates one by one costs more than one pass over the table.
constexpr size_t kMaxShortTerms = 4096;
constexpr int64_t kCandidateShareDivisor = 6;

// Rows indexed per transaction while the store is opened: large enough that a tail
// left by a whole import costs little more than indexing it in one go, small enough
// that another writer of the file waits a fraction of a second at most.
constexpr int64_t kOpenBatch = 20000;

constexpr const char* kMark = "(SELECT upto FROM records_text_mark)";

// Quoted as one FTS5 phrase: inside double quotes a double quote is doubled.
QByteArray Phrase(const QString& s)
{
    QByteArray u = s.toUtf8();
    u.replace("\"", "\"\"");
    return '"' + u + '"';
}

// A word of fewer than three characters is looked up by its index terms; the index
// folds letter case, so only words whose folding is plain ASCII lower-casing qualify.
bool FoldForTerms(const QString& w, QString& folded)
{
    folded.clear();
    for (QChar c : w) {
        if (c.unicode() < 128) {
            folded += c.toLower();
        } else {
            if (c.isSurrogate() || c.toLower() != c || c.toUpper() != c || c.toTitleCase() != c)
                return false;
            folded += c;
        }
    }
    return true;
}

} // namespace

// The text the trigram index holds for a row: the four searchable columns, each
// followed by a separator, and one more separator at the end, so that every character
// of every column starts a full trigram. A word of one or two characters is then found
// through the index terms that begin with it.
QByteArray SqliteTextIndex::IndexedText(const char* prefix)
{
    QByteArray p(prefix);
    return "coalesce(" + p + "rCaller,'')||char(1)||coalesce(" + p + "rCalled,'')||char(1)||coalesce(" + p
           + "rName,'')||char(1)||coalesce(" + p + "rRemark,'')||char(1,1)";
}

SqliteTextIndex::SqliteTextIndex(sqlite3* db) : db_(db) {}

SqliteTextIndex::~SqliteTextIndex()
{
    for (sqlite3_stmt* st : {match_, terms_, mark_, backlog_})
        sqlite3_finalize(st);
}

QString SqliteTextIndex::Error() const
{
    return ErrorText(db_);
}

sqlite3_stmt* SqliteTextIndex::Prepare(const QByteArray& sql)
{
    return PrepareOrThrow(db_, sql);
}

bool SqliteTextIndex::Exists(const char* type, const char* name)
{
    return sqlite_calls::Exists(db_, type, name);
}

// The statement of trigger name, null when there is no such trigger.
QByteArray SqliteTextIndex::TriggerSql(const char* name)
{
    sqlite3_stmt* st = nullptr;
    QByteArray sql;
    if (sqlite3_prepare_v2(db_, "SELECT coalesce(sql,'') FROM sqlite_master WHERE type='trigger' AND name=?1", -1,
                           &st, nullptr)
        == SQLITE_OK) {
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW)
            sql = QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    return sql;
}

bool SqliteTextIndex::MarkIsSound()
{
    sqlite3_stmt* st = nullptr;
    bool sound = false;
    if (sqlite3_prepare_v2(db_, "SELECT count(*), min(typeof(upto)) FROM records_text_mark", -1, &st, nullptr)
            == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        sound = sqlite3_column_int64(st, 0) == 1 && qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                                              "integer") == 0;
    sqlite3_finalize(st);
    return sound;
}

bool SqliteTextIndex::Exec(const QByteArray& script)
{
    if (sqlite3_exec(db_, script.constData(), nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

bool SqliteTextIndex::Open()
{
    usable_ = false;
    everyRowIndexed_ = false;
    static const char* const kTriggers[] = {"records_text_ai", "records_text_ad", "records_text_au"};
    int marked = 0, unmarked = 0;
    for (const char* name : kTriggers) {
        const QByteArray sql = TriggerSql(name);
        if (!sql.isNull())
            ++(sql.contains("records_text_mark") ? marked : unmarked);
    }
    const bool table = Exists("table", "records_text");

    // A row written at or below the mark is indexed (or taken out) at once; one above
    // it waits for the catch-up. An update may move a row across the mark (rID is the
    // rowid), so each half of it has its own condition. A contentless index must never
    // be told to delete text it was not given: that would corrupt it.
    const QByteArray ins = "INSERT INTO records_text(rowid, t) SELECT new.rowid, " + IndexedText("new.")
                           + " WHERE new.rowid <= " + kMark + ";";
    const QByteArray del = "INSERT INTO records_text(records_text, rowid, t) SELECT 'delete', old.rowid, "
                           + IndexedText("old.") + " WHERE old.rowid <= " + kMark + ";";
    const QByteArray triggers =
        "CREATE TRIGGER records_text_ai AFTER INSERT ON records WHEN new.rowid <= " + QByteArray(kMark) + " BEGIN "
        + ins + " END;"
        "CREATE TRIGGER records_text_ad AFTER DELETE ON records WHEN old.rowid <= " + kMark + " BEGIN " + del
        + " END;"
        "CREATE TRIGGER records_text_au AFTER UPDATE OF rID, rCaller, rCalled, rName, rRemark ON records BEGIN "
        + del + ins + " END;";
    const QByteArray dropTriggers =
        "DROP TRIGGER IF EXISTS records_text_ai; DROP TRIGGER IF EXISTS records_text_ad;"
        "DROP TRIGGER IF EXISTS records_text_au;";

    if (table && marked == 3 && MarkIsSound()) {
        // Ready as it is.
    } else if (table && unmarked == 3) {
        // Kept by triggers that indexed every row at once: every row is in the index,
        // so the mark goes to the highest row and the index stays as it is.
        const bool migrated = Exec("BEGIN IMMEDIATE;" + dropTriggers
                                   + "CREATE TABLE IF NOT EXISTS records_text_mark (upto INTEGER);"
                                     "DELETE FROM records_text_mark;"
                                     "INSERT INTO records_text_mark SELECT coalesce(max(rowid), 0) FROM records;"
                                   + triggers + "COMMIT;");
        // A file that cannot be written keeps the former triggers, and with them an
        // index of every row.
        everyRowIndexed_ = !migrated && sqlite3_db_readonly(db_, "main") == 1;
        if (!migrated && !everyRowIndexed_)
            return false;
    } else {
        // Missing or not whole: built in one transaction from the rows present, so the
        // index and the table agree.
        if (!Exec("BEGIN IMMEDIATE;" + dropTriggers
                  + "DROP TABLE IF EXISTS records_text; DROP TABLE IF EXISTS records_text_mark;"
                    "CREATE VIRTUAL TABLE records_text USING fts5(t, content='', tokenize='trigram');"
                    "INSERT INTO records_text(rowid, t) SELECT rowid, " + IndexedText("") + " FROM records;"
                    "INSERT INTO records_text(records_text) VALUES ('optimize');"
                    "CREATE TABLE records_text_mark (upto INTEGER);"
                    "INSERT INTO records_text_mark SELECT coalesce(max(rowid), 0) FROM records;"
                  + triggers + "COMMIT;"))
            return false;
    }

    QString error;
    if (sqlite3_exec(db_, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.records_text_terms USING fts5vocab(main, "
                          "records_text, 'row')",
                     nullptr, nullptr, nullptr)
        != SQLITE_OK)
        return false;
    // A statement that does not compile leaves the index unused.
    const auto prepared = [this, &error](const QByteArray& sql) { return sqlite_calls::Prepare(db_, sql, error); };
    match_ = prepared("SELECT rowid FROM records_text WHERE records_text MATCH ?1");
    terms_ = prepared("SELECT term FROM temp.records_text_terms WHERE term >= ?1 AND term <= ?2");
    if (!everyRowIndexed_) {
        mark_ = prepared("SELECT upto FROM records_text_mark");
        backlog_ = prepared("SELECT (SELECT max(rowid) FROM records) - " + QByteArray(kMark));
    }
    usable_ = match_ && terms_ && (everyRowIndexed_ || (mark_ && backlog_));
    if (!usable_)
        return false;

    // Rows added while no program of ours had the file open (an import cut short, a
    // shell, a program killed before it caught up): indexed now. Should that fail, the
    // searches read them until a later catch-up succeeds.
    try {
        for (int64_t left = Backlog(); left > 0;)
            left = CatchUp(kOpenBatch, true);
    } catch (const KorvelError&) {
    }
    return true;
}

bool SqliteTextIndex::ReadMark(int64_t& upto)
{
    if (everyRowIndexed_) {
        upto = std::numeric_limits<int64_t>::max();
        return true;
    }
    bool present = false;
    const int rc = sqlite3_step(mark_);
    if (rc == SQLITE_ROW && sqlite3_column_type(mark_, 0) == SQLITE_INTEGER) {
        upto = sqlite3_column_int64(mark_, 0);
        present = true;
    }
    sqlite3_reset(mark_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw KorvelError(Error());
    return present;
}

int64_t SqliteTextIndex::Backlog()
{
    if (!usable_ || everyRowIndexed_)
        return 0;
    int64_t n = 0;
    if (sqlite3_step(backlog_) == SQLITE_ROW)
        n = sqlite3_column_int64(backlog_, 0); // NULL (no row or no mark) reads as 0
    sqlite3_reset(backlog_);
    return std::max<int64_t>(n, 0);
}

int64_t SqliteTextIndex::CatchUp(int64_t maxRows, bool waitForLock)
{
    if (!usable_ || everyRowIndexed_)
        return 0;
    if (sqlite3_get_autocommit(db_) == 0)
        throw KorvelError(QStringLiteral("the text index cannot catch up inside another transaction"));
    // Without waiting, the lock is taken only when nobody holds it; the connection's
    // own wait is put back at once (a write lock, once held, is never waited for again).
    int wait = -1;
    if (!waitForLock) {
        sqlite3_stmt* st = Prepare("PRAGMA busy_timeout");
        if (sqlite3_step(st) == SQLITE_ROW)
            wait = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        sqlite3_busy_timeout(db_, 0);
    }
    const int begun = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (wait >= 0)
        sqlite3_busy_timeout(db_, wait);
    if (begun != SQLITE_OK)
        throw KorvelError(Error());
    try {
        int64_t upto = 0;
        if (!ReadMark(upto))
            throw KorvelError(QStringLiteral("the text index has lost its mark; it is built again when the store is opened"));
        // The last row of this batch: the maxRows-th above the mark, or the highest row.
        // With the highest row below the mark (rows taken off the top), the mark comes
        // down to it: no row lies in between, so the index holds none there either.
        sqlite3_stmt* st = Prepare("SELECT coalesce((SELECT rowid FROM records WHERE rowid > ?1 ORDER BY rowid "
                                   "LIMIT 1 OFFSET ?2), (SELECT max(rowid) FROM records))");
        int64_t end = upto;
        bool noRows = false;
        {
            Finalizer f{st};
            sqlite3_bind_int64(st, 1, upto);
            sqlite3_bind_int64(st, 2, std::max<int64_t>(maxRows, 1) - 1);
            if (sqlite3_step(st) != SQLITE_ROW)
                throw KorvelError(Error());
            noRows = sqlite3_column_type(st, 0) == SQLITE_NULL; // no rows at all: nothing to index
            if (!noRows)
                end = sqlite3_column_int64(st, 0);
        }
        if (!noRows) {
            st = Prepare("INSERT INTO records_text(rowid, t) SELECT rowid, " + IndexedText("")
                         + " FROM records WHERE rowid > ?1 AND rowid <= ?2");
            {
                Finalizer f{st};
                sqlite3_bind_int64(st, 1, upto);
                sqlite3_bind_int64(st, 2, end);
                if (sqlite3_step(st) != SQLITE_DONE)
                    throw KorvelError(Error());
            }
            st = Prepare("UPDATE records_text_mark SET upto = ?1");
            Finalizer f{st};
            sqlite3_bind_int64(st, 1, end);
            if (sqlite3_step(st) != SQLITE_DONE)
                throw KorvelError(Error());
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw KorvelError(Error());
    } catch (const KorvelError&) {
        // Nothing changed: searches read the tail until a later catch-up succeeds.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return Backlog();
}

bool SqliteTextIndex::Candidates(const QStringList& words, std::vector<int64_t>& exact, std::vector<int64_t>& verify)
{
    exact.clear();
    verify.clear();
    struct Query {
        QByteArray phrase;
        bool exact;
    };
    std::vector<Query> queries; // one FTS5 phrase each
    for (const QString& w : words) {
        // The index folds letter case and holds the columns run together. For a word
        // without cased letters and without the separator its answer is exactly the
        // LIKE answer; other words' rows are confirmed with LIKE.
        bool plain = !w.contains(QChar(1));
        for (QChar c : w)
            plain = plain && !c.isSurrogate() && c.toLower() == c && c.toUpper() == c && c.toTitleCase() == c;
        if (w.size() >= 3) {
            queries.push_back({Phrase(w), plain});
            continue;
        }
        QString folded;
        if (!FoldForTerms(w, folded))
            return false; // not usable: scan
        // Every trigram that begins with the word, the word padded to three characters
        // with the largest code point as the upper bound.
        QString hi = folded;
        for (qsizetype k = folded.size(); k < 3; ++k)
            hi += QString::fromUcs4(U"\U0010FFFF", 1);
        BindText(terms_, 1, folded);
        BindText(terms_, 2, hi);
        int rc;
        while ((rc = sqlite3_step(terms_)) == SQLITE_ROW) {
            queries.push_back({Phrase(ColumnText(terms_, 0)), plain});
            if (queries.size() > kMaxShortTerms) {
                sqlite3_reset(terms_);
                return false;
            }
        }
        sqlite3_reset(terms_);
        if (rc != SQLITE_DONE)
            throw KorvelError(Error());
    }
    sqlite3_stmt* st = nullptr;
    int64_t limit = 0;
    if (sqlite3_prepare_v2(db_, "SELECT max(rowid) FROM records", -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        limit = sqlite3_column_int64(st, 0) / kCandidateShareDivisor + 1024;
    sqlite3_finalize(st);
    for (const Query& q : queries) {
        std::vector<int64_t>& out = q.exact ? exact : verify;
        sqlite3_bind_text(match_, 1, q.phrase.constData(), int(q.phrase.size()), SQLITE_TRANSIENT);
        int rc;
        while ((rc = sqlite3_step(match_)) == SQLITE_ROW)
            out.push_back(sqlite3_column_int64(match_, 0));
        sqlite3_reset(match_);
        if (rc != SQLITE_DONE)
            throw KorvelError(Error());
        if (int64_t(exact.size() + verify.size()) > limit)
            return false; // too many candidates: scan
    }
    for (std::vector<int64_t>* v : {&exact, &verify}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // Rows that an exact word found need no confirmation.
    std::vector<int64_t> rest;
    std::set_difference(verify.begin(), verify.end(), exact.begin(), exact.end(), std::back_inserter(rest));
    verify.swap(rest);
    return true;
}

bool SqliteTextIndex::Select(const QStringList& words, const QStringList& patterns, const QByteArray& condition,
                             bool idIndex, Selection& out)
{
    if (!usable_)
        return false;
    // The mark of the same state of the file the index and the tail are read in.
    int64_t upto = 0;
    if (!ReadMark(upto))
        return false; // the mark is gone: only the table itself can tell
    std::vector<int64_t> exact, verify;
    if (!Candidates(words, exact, verify))
        return false;
    out = Selection{};
    std::vector<std::pair<int64_t, int64_t>> found; // key, length
    found.reserve(exact.size() + verify.size());
    auto take = [&](sqlite3_stmt* st, int lengthColumn, int64_t key) {
        const int t = sqlite3_column_type(st, lengthColumn);
        if (t != SQLITE_INTEGER && t != SQLITE_NULL)
            out.totalExact = false;
        found.emplace_back(key, sqlite3_column_int64(st, lengthColumn));
    };
    // Lengths of the exact rows from the small (rID, rLength) index; the other
    // candidates are confirmed by the very LIKE condition a scan would use.
    sqlite3_stmt* len = Prepare(idIndex ? "SELECT rLength FROM records INDEXED BY records_rID_rLength WHERE rID = ?1"
                                        : "SELECT rLength FROM records WHERE rowid = ?1");
    Finalizer f1{len};
    sqlite3_stmt* like = Prepare("SELECT rLength FROM records WHERE rowid = ?1 AND (" + condition + ")");
    Finalizer f2{like};
    BindPatterns(like, patterns, 2);
    for (auto [st, keys] : {std::pair{len, &exact}, std::pair{like, &verify}}) {
        for (int64_t key : *keys) {
            sqlite3_bind_int64(st, 1, key);
            const int rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                take(st, 0, key);
            } else if (rc != SQLITE_DONE) {
                out = Selection{};
                throw KorvelError(Error());
            }
            sqlite3_reset(st);
        }
    }
    // The tail, not indexed yet, is read with the same condition.
    sqlite3_stmt* tail = Prepare("SELECT rowid, rLength FROM records WHERE rowid > ?1 AND (" + condition + ")");
    Finalizer f3{tail};
    sqlite3_bind_int64(tail, 1, upto);
    BindPatterns(tail, patterns, 2);
    int rc;
    while ((rc = sqlite3_step(tail)) == SQLITE_ROW)
        take(tail, 1, sqlite3_column_int64(tail, 0));
    if (rc != SQLITE_DONE) {
        out = Selection{};
        throw KorvelError(Error());
    }
    std::sort(found.begin(), found.end());
    out.keys.reserve(found.size());
    for (const auto& [key, length] : found) {
        out.keys.push_back(key);
        if (__builtin_add_overflow(out.total, length, &out.total))
            out.totalExact = false;
    }
    return true;
}

} // namespace store_detail
