#include "store/postgres/PostgresBackend.h"

#include "common/Error.h"
#include "store/postgres/PgWords.h"
#include "store/postgres/PostgresSchema.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <unordered_map>

namespace store_detail {

namespace {

using pg::kNumberingLock;

// Appends the numbers of a comma-separated text (as string_agg gives them) to keys,
// then puts keys in order.
void AppendKeys(const QString& ids, std::vector<int64_t>& keys)
{
    if (!ids.isEmpty()) {
        const QList<QStringView> parts = QStringView(ids).split(u',');
        keys.reserve(keys.size() + size_t(parts.size()));
        for (const QStringView part : parts)
            keys.push_back(part.toLongLong());
    }
    std::sort(keys.begin(), keys.end());
}

// A row of a result that selected the eleven columns, from column 0.
void FillRow(const pg::CallResult& r, int row, Row& out)
{
    out.present = true;
    for (int c = 0; c < CallRow::ColumnCount && c < r.columns; ++c) {
        if (r.IsNull(row, c))
            continue;
        out.text[c] = r.Text(row, c);
        out.num[c] = out.text[c].toLongLong();
    }
}

const QString& kUnreachable = PgStatementRunner::Unreachable(); // said while unavailable

} // namespace

PostgresBackend::PostgresBackend(const StoreUrl& url, const QString& connectionName)
    : QtSqlBackend([&] {
          ConnectionTarget target;
          target.driver = QStringLiteral("QPSQL");
          target.databaseName = url.database;
          target.hostName = url.host;
          target.port = url.port;
          target.userName = url.user;
          target.connectOptions = url.ConnectOptions();
          target.connectionName = connectionName;
          return target;
      }()),
      url_(url), runner_(url, [this] { return Db(); }, [this](QString& error) { return Connect(error); }),
      rounds_(runner_, [this] { return Db(); })
{
    runner_.onChangedElsewhere = [this] {
        if (onChangedElsewhere)
            onChangedElsewhere();
    };
    runner_.onAvailability = [this](bool available, const QString& message) {
        if (onAvailability)
            onAvailability(available, message);
    };
}

PostgresBackend::~PostgresBackend()
{
    runner_.Stop();
    PostgresBackend::Close();
}

QString PostgresBackend::Description() const
{
    return url_.Display();
}

void PostgresBackend::Close()
{
    QSqlDatabase db = Db();
    if (db.isValid() && db.isOpen() && db.driver())
        db.driver()->unsubscribeFromNotification(PgStatementRunner::Channel());
    db = QSqlDatabase();
    QtSqlBackend::Close();
}

void PostgresBackend::Tune(QSqlDatabase& db)
{
    opened_ = true;
    QSqlQuery q(db);
    q.exec(QStringLiteral("SET client_encoding TO 'UTF8'"));
    q.exec(QStringLiteral("SET client_min_messages TO warning")); // no notices on the terminal
    // A commit returns once it is on the server's disk, whatever the server's default: a
    // call acknowledged to a seat must survive the server's power cut.
    q.exec(QStringLiteral("SET synchronous_commit TO on"));
}

QString PostgresBackend::CreateTable(QSqlDatabase& db)
{
    pg::SchemaState state;
    const QString error = pg::EnsureSchema(db, state);
    hasTrigrams_ = state.hasTrigrams;
    return error;
}

void PostgresBackend::CreateIndexes(QSqlDatabase&)
{
    // CreateTable made them with the rest of the schema.
}

void PostgresBackend::AfterOpen(QSqlDatabase& db)
{
    // Deadlines of this session, set once the schema is in place (setting it up may take
    // long on a large table): the server ends a statement that runs away before the
    // client's own deadline (PgCall.h) cuts the connection, and ends a transaction left
    // open by a client that stopped answering, so no lock it holds (the numbering lock
    // above all) stalls the other servers for long. A long whole-table read lifts the
    // first for its own duration (ForEachRow).
    {
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT set_config('statement_timeout', '%1ms', false), "
                              "set_config('idle_in_transaction_session_timeout', '10s', false)")
                   .arg(pg::kReadDeadlineMs - 2000));
        // A statement whose client is gone is ended within seconds, not when it next
        // writes to the connection (PostgreSQL 14 and later).
        q.exec(QStringLiteral("SET client_connection_check_interval = '2s'"));
    }
    if (db.driver())
        db.driver()->subscribeToNotification(PgStatementRunner::Channel());
    QObject::disconnect(db.driver(), nullptr, &context_, nullptr);
    QObject::connect(db.driver(), &QSqlDriver::notification, &context_,
                     [this](const QString& name, QSqlDriver::NotificationSource source, const QVariant& payload) {
                         if (name != PgStatementRunner::Channel() || source == QSqlDriver::SelfSource)
                             return;
                         runner_.ChangedElsewhere(payload.toString());
                     });
}

void PostgresBackend::BeginWrite(QSqlDatabase& db)
{
    runner_.Settle(); // the driver's own statements follow
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    QtSqlBackend::BeginWrite(db);
    // Numbers are handed out one writer at a time, by every server of the store.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kNumberingLock))) {
        const QString error = q.lastError().text();
        db.rollback();
        runner_.CheckConnection();
        throw KorvelError(error);
    }
}

bool PostgresBackend::Connect(QString& error)
{
    opened_ = false;
    try {
        QtSqlBackend::Open();
        return true;
    } catch (const KorvelError& e) {
        error = e.message();
        if (opened_)
            throw; // connected, but the schema could not be set up
        return false;
    }
}

void PostgresBackend::Open()
{
    runner_.Start();
}

QString PostgresBackend::SearchTable() const
{
    return QString::fromLatin1(pg::kWordsTable);
}

QString PostgresBackend::WordsSql(const QStringList& words) const
{
    return pg::WordsCondition(words);
}

void PostgresBackend::BindWords(QSqlQuery& q, const QStringList& words) const
{
    for (const QVariant& v : pg::WordValues(words))
        q.addBindValue(v);
}

void PostgresBackend::SelectAll(size_t tail, Selection& out, int64_t& count)
{
    out = Selection{};
    count = 0;
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement, so one state of the table, and one round trip: the kept count
    // and total (a million rows are not counted at every load) and the numbers of the
    // last tail rows as one text.
    const QString limit = tail > 0 ? QStringLiteral(" LIMIT %1").arg(tail) : QString();
    const pg::CallResult r = runner_.Run(QStringLiteral("SELECT t.n, t.total, (SELECT string_agg(rID::text, ',') FROM (SELECT "
                                                "rID FROM records ORDER BY rID DESC%1) s) FROM records_totals t")
                                     .arg(limit),
                                 {}, pg::kReadDeadlineMs);
    if (!r.ok && !runner_.Available())
        throw KorvelError(r.error);
    bool ok = r.ok && r.rows == 1;
    if (ok) {
        count = r.Int(0, 0);
        out.total = r.Int(0, 1);
        AppendKeys(r.Text(0, 2), out.keys);
        // When every key was read, they must agree with the kept count.
        ok = !((tail == 0 || out.keys.size() < tail) && count != int64_t(out.keys.size()));
    }
    if (!ok) {
        // The totals disagree or cannot be read: count and sum the table itself.
        SelectAllCounting(tail, out, count);
        return;
    }
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    out.tableRows = count;
    out.tableLastId = out.lastId;
}

void PostgresBackend::BeginSnapshot()
{
    // Repeatable read: every statement of the transaction sees the state of its first
    // (taken by the first read, sent in the same round trip).
    pg::CallResult r = runner_.Run(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), {}, pg::kShortDeadlineMs);
    if (r.ok)
        r = runner_.Run(QStringLiteral("SELECT rID FROM records LIMIT 1"), {}, pg::kShortDeadlineMs);
    if (!r.ok) {
        EndSnapshot();
        throw KorvelError(r.error);
    }
}

void PostgresBackend::EndSnapshot()
{
    runner_.Run(QStringLiteral("COMMIT"), {}, pg::kShortDeadlineMs);
}

void PostgresBackend::SelectAllCounting(size_t tail, Selection& out, int64_t& count)
{
    out = Selection{};
    count = 0;
    // Count, total and keys of one state of the table, in one statement.
    QString keys = QStringLiteral("SELECT rID FROM records ORDER BY rID DESC");
    if (tail > 0)
        keys += QStringLiteral(" LIMIT %1").arg(tail);
    const pg::CallResult r =
        runner_.Run(QStringLiteral("SELECT count(*), coalesce(sum(rLength), 0), (SELECT string_agg(rID::text, ',') FROM (%1) s) "
                           "FROM records")
                .arg(keys),
            {}, pg::kReadDeadlineMs);
    if (!r.ok || r.rows != 1)
        throw KorvelError(r.ok ? QStringLiteral("The rows could not be counted.") : r.error);
    count = r.Int(0, 0);
    out.total = r.Int(0, 1);
    AppendKeys(r.Text(0, 2), out.keys);
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    if (tail == 0)
        count = int64_t(out.keys.size());
    // Counted, not kept: when the kept count disagrees, the next SelectAdded shows it
    // and the list selects again.
    out.tableRows = count;
    out.tableLastId = out.lastId;
}

void PostgresBackend::SelectWords(const QStringList& words, Selection& out)
{
    out = Selection{};
    if (words.isEmpty()) {
        int64_t count = 0;
        SelectAll(0, out, count);
        return;
    }
    // The numbers as one text and the total, in one row: tens of thousands of rows
    // would each cost the server and the driver more than the search itself. They
    // are put in order here: sorting them inside the aggregate costs the server more
    // than the scan. One round trip: the statement travels with its values. The
    // table's kept count and highest number come with them, of the same state, so that
    // a later SelectAdded can tell whether only rows were added since.
    const pg::CallResult r =
        runner_.Run(pg::Numbered(QStringLiteral("SELECT string_agg(rID::text, ','), coalesce(sum(rLength), 0), "
                                                "(SELECT n FROM records_totals), (SELECT max(rID) FROM records) "
                                                "FROM %1 WHERE ")
                                     .arg(SearchTable())
                                 + WordsSql(words)),
                    pg::WordValues(words), pg::kReadDeadlineMs);
    if (!r.ok || r.rows != 1)
        throw KorvelError(r.ok ? QStringLiteral("The search gave no answer.") : r.error);
    AppendKeys(r.Text(0, 0), out.keys); // NULL when nothing matches
    out.total = r.Int(0, 1);
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    out.tableRows = r.IsNull(0, 2) ? -1 : r.Int(0, 2);
    out.tableLastId = r.IsNull(0, 3) ? 0 : r.Int(0, 3);
}

void PostgresBackend::SelectAdded(const QStringList& words, int64_t afterId, Selection& out, int64_t& added)
{
    out = Selection{};
    added = 0;
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement, one state of the table, one round trip: the rows above afterId
    // that the list shows (found through the rID index: a handful, however many rows
    // the table or the search holds), and the table's kept count, highest number and
    // number of rows above afterId, so that the caller can tell nothing else changed.
    const QString source = words.isEmpty() ? QStringLiteral("records WHERE rID > $1")
                                           : SearchTable() + QStringLiteral(" WHERE rID > $1 AND (")
                                                 + pg::Numbered(WordsSql(words), 2) + u')';
    QVariantList values{qlonglong(afterId)};
    values += pg::WordValues(words);
    const pg::CallResult r =
        runner_.Run(QStringLiteral("SELECT s.ids, s.total, (SELECT n FROM records_totals), (SELECT max(rID) FROM "
                                   "records), (SELECT count(*) FROM records WHERE rID > $1) FROM (SELECT "
                                   "string_agg(rID::text, ','), coalesce(sum(rLength), 0) FROM %1) s (ids, total)")
                        .arg(source),
                    values, pg::kShortDeadlineMs);
    if (!r.ok || r.rows != 1 || r.IsNull(0, 2))
        throw KorvelError(r.ok ? QStringLiteral("The added rows could not be read.") : r.error);
    AppendKeys(r.IsNull(0, 0) ? QString() : r.Text(0, 0), out.keys);
    out.total = r.Int(0, 1);
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    out.tableRows = r.Int(0, 2);
    out.tableLastId = r.IsNull(0, 3) ? 0 : r.Int(0, 3);
    added = r.Int(0, 4);
}

void PostgresBackend::ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows)
{
    rows.assign(n, Row{});
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement for the whole block, wherever its rows lie: every statement is a
    // round trip to the server. The keys are numbers of this store's own selection.
    if (n == 0)
        return;
    QString in;
    in.reserve(int(n) * 9);
    for (size_t i = 0; i < n; ++i)
        in += (i ? QStringLiteral(",") : QString()) + QString::number(keys[i]);
    const pg::CallResult r = runner_.Run(SelectColumnsSql() + QStringLiteral("WHERE rID IN (") + in + u')', {},
                                 pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    std::unordered_map<int64_t, size_t> at;
    at.reserve(n);
    for (size_t i = 0; i < n; ++i)
        at.emplace(keys[i], i);
    for (int row = 0; row < r.rows; ++row) {
        const auto it = at.find(r.Int(row, 0));
        if (it != at.end())
            FillRow(r, row, rows[it->second]);
    }
}

int64_t PostgresBackend::SumLength(const QStringList& words)
{
    if (!runner_.Available())
        return 0; // nothing is listed while the store cannot be reached
    const QString where = words.isEmpty() ? QString() : QStringLiteral(" WHERE ") + WordsSql(words);
    const pg::CallResult r =
        runner_.Run(pg::Numbered(QStringLiteral("SELECT coalesce(sum(rLength), 0) FROM ") + SearchTable() + where),
            pg::WordValues(words), pg::kReadDeadlineMs);
    if (r.ok && r.rows == 1)
        return r.Int(0, 0);
    if (!runner_.Available())
        return 0;
    throw KorvelError(r.error);
}

RowMatch PostgresBackend::RowMatches(int64_t key, const QStringList& words)
{
    QString sql = QStringLiteral("SELECT rLength FROM %1 WHERE rID = $1").arg(SearchTable());
    if (!words.isEmpty())
        sql += QStringLiteral(" AND (") + pg::Numbered(WordsSql(words), 2) + u')';
    QVariantList values{qlonglong(key)};
    values += pg::WordValues(words);
    const pg::CallResult r = runner_.Run(sql, values, pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    RowMatch m;
    m.matches = r.rows > 0;
    m.length = m.matches ? r.Int(0, 0) : 0;
    return m;
}

namespace {

// The values of one call in the order of korvel_insert_call's parameters.
QVariantList CallValues(const TCall& call)
{
    return {call.Date, call.Time, call.Direction, call.Caller, call.Called, call.Name, call.Length,
            call.Path, call.Remark, call.MyNumber};
}

} // namespace

QVariantList PostgresBackend::CallArrays(const std::vector<TCall>& calls)
{
    QVariantList arrays;
    for (int column = 0; column < 10; ++column) {
        QStringList items;
        std::vector<bool> nulls;
        items.reserve(qsizetype(calls.size()));
        nulls.reserve(calls.size());
        for (const TCall& call : calls) {
            const QVariant v = CallValues(call)[column];
            nulls.push_back(pg::IsNullValue(v));
            items << v.toString();
        }
        arrays << pg::ArrayLiteral(items, nulls);
    }
    return arrays;
}

int64_t PostgresBackend::Insert(int64_t /*id*/, const TCall& call)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement (its own transaction): the database function takes the numbering
    // lock, numbers the row and inserts it.
    const pg::CallResult r = runner_.Run(QStringLiteral("SELECT korvel_insert_call($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"),
                                 CallValues(call), pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    if (r.rows != 1 || r.IsNull(0, 0))
        throw KorvelError(QStringLiteral("The call was not inserted."));
    return r.Int(0, 0);
}

std::vector<int64_t> PostgresBackend::EnterMany(const std::vector<TCall>& calls, std::vector<bool>& added)
{
    added.clear();
    if (calls.empty())
        return {};
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement, one round trip, one transaction: every call is entered or none.
    const pg::CallResult r =
        runner_.Run(QString::fromLatin1(pg::kEnterCallsSql), CallArrays(calls), pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    std::vector<int64_t> ids;
    pg::ReadEntered(r, calls.size(), ids, added);
    return ids;
}

uint64_t PostgresBackend::SendEnter(const std::vector<TCall>& calls)
{
    return rounds_.Send(CallArrays(calls), calls.size());
}

int64_t PostgresBackend::InsertMany(const std::vector<TCall>& calls)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    const pg::CallResult r =
        runner_.Run(QStringLiteral("SELECT korvel_insert_calls($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"), CallArrays(calls),
            pg::kReadDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    if (r.rows != 1 || r.IsNull(0, 0))
        throw KorvelError(QStringLiteral("The calls were not inserted."));
    return r.Int(0, 0);
}

void PostgresBackend::RemoveMany(const std::vector<int64_t>& ids)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement: its own transaction, no lock held across a round trip. Removing
    // rows needs no numbering lock (a number is only ever taken above the highest).
    const pg::CallResult r = runner_.Run(QStringLiteral("DELETE FROM records WHERE rID = ANY($1::integer[])"),
                                 {pg::ArrayLiteral(ids)}, pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
}

int64_t PostgresBackend::RowOfPath(const QString& path)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    const pg::CallResult r =
        runner_.Run(QStringLiteral("SELECT min(rID) FROM records WHERE rPath = $1"), {path}, pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    return r.rows == 1 && !r.IsNull(0, 0) ? r.Int(0, 0) : 0;
}

void PostgresBackend::Write(const Change& change)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    // One statement each, in one round trip: an edit holds nothing across the network.
    const pg::CallResult r =
        change.remove ? runner_.Run(QStringLiteral("DELETE FROM records WHERE rID = $1"), {qlonglong(change.rid)},
                            pg::kShortDeadlineMs)
                      : runner_.Run(QStringLiteral("UPDATE records SET rRemark = $1 WHERE rID = $2"),
                            {change.remark.isNull() ? QStringLiteral("") : change.remark, qlonglong(change.rid)},
                            pg::kShortDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
}

QList<AgentTotal> PostgresBackend::CallTotals(const QString& direction, const QString& start, int minimum,
                                              const QString& end)
{
    if (!runner_.Available())
        throw KorvelError(kUnreachable);
    QString sql = QStringLiteral("SELECT rMyNumber, sum(rLength), count(*) FROM records WHERE rLength >= $1 "
                                 "AND rDate >= $2 AND rDate <= $3");
    QVariantList values{minimum, start, end};
    if (!direction.isEmpty()) {
        sql += QStringLiteral(" AND rDirection = $4");
        values << direction;
    }
    sql += QStringLiteral(" GROUP BY rMyNumber");
    const pg::CallResult r = runner_.Run(sql, values, pg::kReadDeadlineMs);
    if (!r.ok)
        throw KorvelError(r.error);
    QList<AgentTotal> out;
    for (int row = 0; row < r.rows; ++row)
        out.append({r.IsNull(row, 0) ? QString() : r.Text(row, 0), r.Int(row, 1), r.Int(row, 2)});
    return out;
}

void PostgresBackend::ForEachRow(const std::function<void(const CallRow&)>& f)
{
    // A read of the whole table may take longer than any statement of the list: the
    // session's deadline is lifted for it (the connection's keepalives still notice a
    // server that is gone).
    runner_.Settle();
    QSqlQuery q(Db());
    q.exec(QStringLiteral("SET statement_timeout = 0"));
    const auto restore = [&] { q.exec(QStringLiteral("SET statement_timeout = '%1ms'").arg(pg::kReadDeadlineMs - 2000)); };
    try {
        QtSqlBackend::ForEachRow(f);
    } catch (const KorvelError&) {
        restore();
        runner_.CheckConnection();
        throw;
    }
    restore();
}

} // namespace store_detail
