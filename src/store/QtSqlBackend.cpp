/*
 * Runs the store's SQL for the records table through one named Qt connection. Open makes the
 * connection, sees that the table can be read, adds indexes and prepares the insert statement that
 * Insert reuses; Close undoes this in reverse. Reads pass through shared helpers that bind search
 * words by position, and failures usually surface as KorvelError with the driver's text. Work on
 * several rows is wrapped in BeginWrite, CommitWrite and RollbackWrite, so a batch lands whole or
 * not at all. Row numbers are given out here, one above the highest in the table.
 */
#include "store/QtSqlBackend.h"

#include "common/Error.h"
#include "store/SearchText.h"

#include <QSqlError>
#include <QSqlRecord>
#include <QVariant>

#include <algorithm>
#include <atomic>

namespace store_detail {

namespace {

// Qt's connection names are shared by the whole process, so each unnamed backend needs its own;
// atomic because backends may be opened on different threads.
std::atomic<int> connectionCounter{0};

} // namespace

// q must stand on a record selected with SelectColumnsSql, since columns are copied by position. A
// null column is skipped and keeps what r held, so callers pass a fresh Row. Each value is kept
// both as text and as a number; text that is no number gives 0.
void FillRow(const QSqlQuery& q, Row& r)
{
    r.present = true;
    for (int c = 0; c < CallRow::ColumnCount; ++c) {
        const QVariant v = q.value(c);
        if (v.isNull())
            continue;
        r.text[c] = v.toString();
        r.num[c] = v.toLongLong();
    }
}

// The order of the columns must match the column indexes of CallRow, which FillRow relies on. The
// space at the end lets callers append WHERE or ORDER BY directly.
const QString& SelectColumnsSql()
{
    static const QString sql = QStringLiteral(
        "SELECT rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber FROM records ");
    return sql;
}

QtSqlBackend::QtSqlBackend(ConnectionTarget target) : target_(std::move(target)) {}

QtSqlBackend::~QtSqlBackend()
{
    QtSqlBackend::Close();
}

// Looks the connection up by name at each use instead of keeping a handle, because removeDatabase
// needs every handle gone. The false keeps the lookup from opening a closed connection.
QSqlDatabase QtSqlBackend::Db() const
{
    return QSqlDatabase::database(connection_, false);
}

QString QtSqlBackend::Description() const
{
    return target_.databaseName;
}

void QtSqlBackend::Close()
{
    // The prepared statement refers to the connection, so it goes first.
    insert_.reset();
    // No name means nothing is open; this lets Open, its failure path and the destructor call
    // Close freely.
    if (connection_.isEmpty())
        return;
    {
        // The inner scope destroys this handle before removeDatabase, which would otherwise find
        // the connection still in use.
        QSqlDatabase db = Db();
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
    connection_.clear();
}

// Returns the error text, empty on success. A table already there is left as it is, whatever the
// case of its name; Open then tests its columns.
QString QtSqlBackend::CreateTable(QSqlDatabase& db)
{
    if (db.tables().contains(QStringLiteral("records"), Qt::CaseInsensitive))
        return {};
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("CREATE TABLE records (rID INTEGER PRIMARY KEY, rDate VARCHAR(10), "
                               "rTime VARCHAR(8), rDirection VARCHAR(1), rCaller VARCHAR(64), "
                               "rCalled VARCHAR(64), rName VARCHAR(255), rLength INTEGER, "
                               "rPath VARCHAR(1024), rRemark VARCHAR(1024), rMyNumber VARCHAR(64))")))
        return q.lastError().text();
    return {};
}

void QtSqlBackend::CreateIndexes(QSqlDatabase& db)
{
    // rID order for the list and its total; date range for the statistics, with the
    // columns they sum and group so the table is not touched.
    const bool sqlite = db.driverName().startsWith(QLatin1String("QSQLITE"));
    // Only SQLite gets the clause. With another driver the statement simply fails when the index
    // exists, and the results of these statements are not looked at, so a missing index slows
    // queries but does not stop Open.
    const QString ifNot = sqlite ? QStringLiteral("IF NOT EXISTS ") : QString();
    QSqlQuery q(db);
    q.exec(QStringLiteral("CREATE INDEX ") + ifNot + QStringLiteral("records_rID_rLength ON records (rID, rLength)"));
    q.exec(QStringLiteral("CREATE INDEX ") + ifNot
           + QStringLiteral("records_rDate ON records (rDate, rLength, rDirection, rMyNumber)"));
    // The row of a recording, found before its upload enters one: one row per recording.
    q.exec(QStringLiteral("CREATE INDEX ") + ifNot + QStringLiteral("records_rPath ON records (rPath)"));
}

void QtSqlBackend::Open()
{
    Close();
    // fetch_add returns the value before the addition, so the first unnamed connection is
    // korvel-store-1.
    connection_ = target_.connectionName.isEmpty()
                      ? QStringLiteral("korvel-store-%1").arg(connectionCounter.fetch_add(1) + 1)
                      : target_.connectionName;
    QString error;
    {
        // The handle and the query below live in this scope so that both are gone when Close
        // removes the connection on failure; the error text is carried out in a string.
        QSqlDatabase db = QSqlDatabase::addDatabase(target_.driver, connection_);
        db.setDatabaseName(target_.databaseName);
        if (!target_.hostName.isEmpty())
            db.setHostName(target_.hostName);
        if (target_.port > 0)
            db.setPort(target_.port);
        if (!target_.userName.isEmpty())
            db.setUserName(target_.userName);
        db.setConnectOptions(target_.connectOptions);
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            Tune(db);
            error = CreateTable(db);
            // The table must have every column the store reads (this also fails on a
            // file that is no database at all).
            QSqlQuery q(db);
            // The condition is false for every row, so the statement checks the column names
            // without fetching any data.
            if (error.isEmpty() && !q.exec(SelectColumnsSql() + QStringLiteral("WHERE 1 = 0")))
                error = q.lastError().text();
            if (error.isEmpty())
                CreateIndexes(db);
        }
    }
    if (!error.isEmpty()) {
        Close();
        throw KorvelError(error);
    }
    QSqlDatabase db = Db();
    AfterOpen(db);
    // Prepared once per opening, after AfterOpen has run on the connection; an empty insert_ is
    // how Insert knows that the store is closed.
    insert_.emplace(db);
    insert_->prepare(QStringLiteral(
        "insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, "
        "rMyNumber) values (:rID, :rDate, :rTime, :rDirection, :rCaller, :rCalled, :rName, :rLength, :rPath, "
        ":rRemark, :rMyNumber)"));
}

QString QtSqlBackend::WordsSql(const QStringList& words) const
{
    return WordsCondition(int(words.size()));
}

// Adds four values per word, in word order, so the condition from WordsSql must have four
// placeholders per word: two words need eight values.
void QtSqlBackend::BindWords(QSqlQuery& q, const QStringList& words) const
{
    for (const QString& w : words) {
        const QString p = ContainsPattern(w);
        for (int k = 0; k < 4; ++k)
            q.addBindValue(p);
    }
}

// The tail size is ignored and every key is read. count therefore equals the number of keys, and
// MainResult::Load finds none missing before the tail.
void QtSqlBackend::SelectAll(size_t /*tail*/, Selection& out, int64_t& count)
{
    count = 0;
    SelectWords({}, out);
    count = int64_t(out.keys.size());
}

// Placeholders are filled by position, so those for leading must stand before the word condition
// in sql, as rID = ? does in RowMatches.
void QtSqlBackend::RunWithWords(QSqlQuery& q, const QString& sql, const QVariantList& leading,
                                const QStringList& words) const
{
    if (!q.prepare(sql))
        throw KorvelError(q.lastError().text());
    for (const QVariant& value : leading)
        q.addBindValue(value);
    BindWords(q, words);
    if (!q.exec())
        throw KorvelError(q.lastError().text());
}

void QtSqlBackend::SelectWords(const QStringList& words, Selection& out)
{
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    const QString where = words.isEmpty() ? QString() : QStringLiteral("WHERE ") + WordsSql(words);
    RunWithWords(q, QStringLiteral("SELECT rID FROM records ") + where + QStringLiteral(" ORDER BY rID"), {}, words);
    out = Selection{};
    out.totalExact = false; // the total statement runs on its own
    while (q.next())
        out.keys.push_back(q.value(0).toLongLong());
    // next() returns false both at the end and on a failure. A list cut short is dropped rather
    // than passed off as the whole selection.
    if (q.lastError().isValid()) {
        out = Selection{};
        throw KorvelError(q.lastError().text());
    }
    // The keys come in rID order, so the last one is the highest of the selection.
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
}

void QtSqlBackend::ReadRows(const int64_t* k, size_t n, std::vector<Row>& rows)
{
    // Rows start out not present, and a key whose row is gone stays so; rows[i] belongs to k[i]
    // throughout.
    rows.assign(n, Row{});
    if (n == 0)
        return;
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    // Closely spaced keys are read with one range query, at the cost of some unwanted rows. For
    // 100 keys the span must be under 416; scattered or unsorted keys are looked up one by one
    // below.
    if (std::is_sorted(k, k + n) && k[n - 1] - k[0] < int64_t(4 * n + 16)) {
        if (!q.prepare(SelectColumnsSql() + QStringLiteral("WHERE rID >= ? AND rID <= ? ORDER BY rID")))
            throw KorvelError(q.lastError().text());
        q.addBindValue(qlonglong(k[0]));
        q.addBindValue(qlonglong(k[n - 1]));
        if (!q.exec())
            throw KorvelError(q.lastError().text());
        size_t i = 0;
        while (q.next()) {
            const int64_t id = q.value(0).toLongLong();
            // Walks keys and records together, both ascending. With keys 10, 12, 15 and records
            // 10, 11, 12, 15, record 11 moves i on to key 12, matches nothing and is dropped;
            // record 12 then fills the second row.
            while (i < n && k[i] < id)
                ++i;
            if (i < n && k[i] == id && !rows[i].present)
                FillRow(q, rows[i]);
        }
        return;
    }
    if (!q.prepare(SelectColumnsSql() + QStringLiteral("WHERE rID = ?")))
        throw KorvelError(q.lastError().text());
    for (size_t i = 0; i < n; ++i) {
        q.bindValue(0, qlonglong(k[i]));
        if (!q.exec())
            throw KorvelError(q.lastError().text());
        if (q.next())
            FillRow(q, rows[i]);
    }
}

// The sum over no rows is null, which toLongLong turns into 0.
int64_t QtSqlBackend::SumLength(const QStringList& words)
{
    QSqlQuery q(Db());
    const QString where = words.isEmpty() ? QString() : QStringLiteral(" WHERE ") + WordsSql(words);
    RunWithWords(q, QStringLiteral("SELECT sum(rLength) FROM ") + SearchTable() + where, {}, words);
    return q.next() ? q.value(0).toLongLong() : 0;
}

RowMatch QtSqlBackend::RowMatches(int64_t key, const QStringList& words)
{
    QSqlQuery q(Db());
    QString sql = QStringLiteral("SELECT rLength FROM %1 WHERE rID = ?").arg(SearchTable());
    // The parentheses keep the whole word condition tied to this one row, whatever operators it
    // contains.
    if (!words.isEmpty())
        sql += QStringLiteral(" AND (") + WordsSql(words) + u')';
    RunWithWords(q, sql, QVariantList{qlonglong(key)}, words);
    RowMatch m;
    m.matches = q.next();
    m.length = m.matches ? q.value(0).toLongLong() : 0;
    return m;
}

// Returns the number the row really got, which may be higher than the one asked for, so callers
// must go on from the result.
int64_t QtSqlBackend::Insert(int64_t id, const TCall& call)
{
    if (!insert_)
        throw KorvelError(QStringLiteral("The call record store is not open."));
    QSqlQuery& q = *insert_;
    q.bindValue(QStringLiteral(":rID"), qlonglong(id));
    q.bindValue(QStringLiteral(":rDate"), call.Date);
    q.bindValue(QStringLiteral(":rTime"), call.Time);
    q.bindValue(QStringLiteral(":rDirection"), call.Direction);
    q.bindValue(QStringLiteral(":rCaller"), call.Caller);
    q.bindValue(QStringLiteral(":rCalled"), call.Called);
    q.bindValue(QStringLiteral(":rName"), call.Name);
    q.bindValue(QStringLiteral(":rLength"), call.Length);
    q.bindValue(QStringLiteral(":rPath"), call.Path);
    q.bindValue(QStringLiteral(":rRemark"), call.Remark);
    q.bindValue(QStringLiteral(":rMyNumber"), call.MyNumber);
    if (!q.exec()) {
        // Another program on the same store (an import beside the running server) may
        // have numbered rows past this one: continue after the highest number now in
        // the table and try once more, rather than lose the call to a taken number.
        // That program may add more rows meanwhile: a few tries.
        QString error = q.lastError().text();
        bool done = false;
        for (int attempt = 0; attempt < 5 && !done; ++attempt) {
            QSqlQuery highest(Db());
            // A highest number below id means that id was not taken, so the failure has another
            // cause and retrying is pointless. If 101 was refused and the highest is now 120, the
            // next try uses 121.
            if (!highest.exec(QStringLiteral("SELECT max(rID) FROM records")) || !highest.next()
                || highest.value(0).toLongLong() < id)
                break;
            id = highest.value(0).toLongLong() + 1;
            highest.finish();
            // Only the number is bound again; the other values stay bound from the first try.
            q.bindValue(QStringLiteral(":rID"), qlonglong(id));
            done = q.exec();
            if (!done)
                error = q.lastError().text();
        }
        if (!done)
            throw KorvelError(error);
    }
    q.finish();
    return id;
}

// Finding no row with this number is not an error: the statement succeeds and changes nothing.
void QtSqlBackend::Write(const Change& change)
{
    QSqlQuery q(Db());
    q.prepare(change.remove ? QStringLiteral("delete from records where rID=:rID")
                            : QStringLiteral("update records set rRemark=:rRemark where rID=:rID"));
    if (!change.remove)
        q.bindValue(QStringLiteral(":rRemark"), change.remark);
    q.bindValue(QStringLiteral(":rID"), qlonglong(change.rid));
    if (!q.exec())
        throw KorvelError(q.lastError().text());
}

// Dates are compared as text and both ends are included, so start and end must be written the way
// rDate is stored.
QList<AgentTotal> QtSqlBackend::CallTotals(const QString& direction, const QString& start, int minimum,
                                           const QString& end)
{
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    QString sql = QStringLiteral("SELECT rMyNumber, sum(rLength), count(*) FROM records WHERE rLength >= :minimum "
                                 "AND rDate >= :start AND rDate <= :end");
    // An empty direction counts both ways of calling; the placeholder exists only in this case, so
    // the binding below has the same condition.
    if (!direction.isEmpty())
        sql += QStringLiteral(" AND rDirection = :direction");
    sql += QStringLiteral(" GROUP BY rMyNumber");
    if (!q.prepare(sql))
        throw KorvelError(q.lastError().text());
    q.bindValue(QStringLiteral(":minimum"), minimum);
    q.bindValue(QStringLiteral(":start"), start);
    q.bindValue(QStringLiteral(":end"), end);
    if (!direction.isEmpty())
        q.bindValue(QStringLiteral(":direction"), direction);
    if (!q.exec())
        throw KorvelError(q.lastError().text());
    QList<AgentTotal> out;
    while (q.next())
        out.append({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toLongLong()});
    if (q.lastError().isValid())
        throw KorvelError(q.lastError().text());
    return out;
}

void QtSqlBackend::BeginSnapshot()
{
    QSqlDatabase db = Db();
    if (!db.transaction())
        throw KorvelError(db.lastError().text());
    // A transaction's state of the rows is fixed by its first read (SQLite takes its
    // snapshot there): read once now, so it is the state of this moment.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT rID FROM records LIMIT 1"))) {
        const QString error = q.lastError().text();
        // The statement is ended first, as an active read can get in the way of the rollback.
        q.finish();
        db.rollback();
        throw KorvelError(error);
    }
    // Reads to the end so that the statement finishes; the open transaction keeps the snapshot.
    while (q.next()) {
    }
}

void QtSqlBackend::EndSnapshot()
{
    // Nothing was written: ending it either way only lets go of the snapshot.
    Db().rollback();
}

// f gets a reference to one row reused for all records, so it must copy what it wants to keep.
void QtSqlBackend::ForEachRow(const std::function<void(const CallRow&)>& f)
{
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    if (!q.exec(SelectColumnsSql() + QStringLiteral("ORDER BY rID")))
        throw KorvelError(q.lastError().text());
    Row r;
    while (q.next()) {
        // Without the reset, a null column would show the value of the record before it.
        r = Row{};
        FillRow(q, r);
        f(r);
    }
    if (q.lastError().isValid())
        throw KorvelError(q.lastError().text());
}

void QtSqlBackend::BeginWrite(QSqlDatabase& db)
{
    if (!db.transaction())
        throw KorvelError(db.lastError().text());
}

// A failed commit throws inside the callers' try block, so they roll back.
void QtSqlBackend::CommitWrite(QSqlDatabase& db)
{
    if (!db.commit())
        throw KorvelError(db.lastError().text());
}

void QtSqlBackend::RollbackWrite(QSqlDatabase& db)
{
    db.rollback();
}

// An empty table counts as 1, the same as LastId in MainResult, so its first batch starts at 2.
int64_t QtSqlBackend::HighestId(QSqlDatabase& db)
{
    QSqlQuery highest(db);
    if (!highest.exec(QStringLiteral("SELECT max(rID) FROM records")))
        throw KorvelError(highest.lastError().text());
    return highest.next() && !highest.value(0).isNull() ? highest.value(0).toLongLong() : 1;
}

// Numbers run on from first without gaps, which EnterMany relies on. The caller holds the
// transaction and undoes the rows already put in when one fails.
void QtSqlBackend::InsertRows(QSqlDatabase& db, int64_t first, const std::vector<TCall>& calls)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("insert into records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, "
                                  "rLength, rPath, rRemark, rMyNumber) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")))
        throw KorvelError(q.lastError().text());
    int64_t id = first;
    for (const TCall& call : calls) {
        q.bindValue(0, qlonglong(id++));
        q.bindValue(1, call.Date);
        q.bindValue(2, call.Time);
        q.bindValue(3, call.Direction);
        q.bindValue(4, call.Caller);
        q.bindValue(5, call.Called);
        q.bindValue(6, call.Name);
        q.bindValue(7, call.Length);
        q.bindValue(8, call.Path);
        q.bindValue(9, call.Remark);
        q.bindValue(10, call.MyNumber);
        if (!q.exec())
            throw KorvelError(q.lastError().text());
    }
}

// The call at index i gets the returned number plus i. The highest number is read inside the
// transaction that uses it.
int64_t QtSqlBackend::InsertMany(const std::vector<TCall>& calls)
{
    QSqlDatabase db = Db();
    BeginWrite(db);
    try {
        const int64_t first = HighestId(db) + 1;
        InsertRows(db, first, calls);
        CommitWrite(db);
        return first;
    } catch (...) {
        RollbackWrite(db);
        throw;
    }
}

// Gives the lowest number when several rows share the path, and 0 when there is none: min over no
// rows is null.
int64_t QtSqlBackend::RowOfPathOn(QSqlDatabase& db, const QString& path)
{
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("SELECT min(rID) FROM records WHERE rPath = ?")))
        throw KorvelError(q.lastError().text());
    q.bindValue(0, path);
    if (!q.exec())
        throw KorvelError(q.lastError().text());
    return q.next() && !q.value(0).isNull() ? q.value(0).toLongLong() : 0;
}

int64_t QtSqlBackend::RowOfPath(const QString& path)
{
    QSqlDatabase db = Db();
    return RowOfPathOn(db, path);
}

std::vector<int64_t> QtSqlBackend::EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added)
{
    QSqlDatabase db = Db();
    BeginWrite(db);
    try {
        // Looked up after the write lock is taken: no other writer enters the same
        // recording in between.
        std::vector<int64_t> ids(calls.size(), 0);
        added.assign(calls.size(), false);
        std::vector<TCall> fresh;
        std::vector<size_t> freshAt;
        for (size_t i = 0; i < calls.size(); ++i) {
            // While the loop runs, an entry is a row number already in the table, 0 for a new
            // recording, or -(j + 1) for a repeat of fresh[j], whose number is not known yet.
            ids[i] = RowOfPathOn(db, calls[i].Path);
            for (size_t j = 0; ids[i] == 0 && j < fresh.size(); ++j) // the same recording twice in one round
                if (fresh[j].Path == calls[i].Path)
                    ids[i] = -int64_t(j) - 1;
            if (ids[i] == 0) {
                freshAt.push_back(i);
                fresh.push_back(calls[i]);
                added[i] = true;
            }
        }
        if (!fresh.empty()) {
            const int64_t first = HighestId(db) + 1;
            InsertRows(db, first, fresh);
            for (size_t j = 0; j < freshAt.size(); ++j)
                ids[freshAt[j]] = first + int64_t(j);
            // Turns the marks into numbers. For paths A, B, B with A at row 7 and 40 the highest
            // number, first is 41 and the marks 7, 0, -1 become 7, 41, 41; added is true only for
            // the first B.
            for (int64_t& id : ids)
                if (id < 0)
                    id = first + (-id - 1);
        }
        CommitWrite(db);
        return ids;
    } catch (...) {
        RollbackWrite(db);
        throw;
    }
}

// Removes all the rows or, on a failure, none. A number that is not in the table is passed over
// without an error.
void QtSqlBackend::RemoveMany(const std::vector<int64_t>& ids)
{
    QSqlDatabase db = Db();
    BeginWrite(db);
    try {
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("delete from records where rID=?")))
            throw KorvelError(q.lastError().text());
        for (int64_t id : ids) {
            q.bindValue(0, qlonglong(id));
            if (!q.exec())
                throw KorvelError(q.lastError().text());
        }
        // Releases the delete statement before the transaction is committed.
        q.finish();
        CommitWrite(db);
    } catch (...) {
        RollbackWrite(db);
        throw;
    }
}

} // namespace store_detail
