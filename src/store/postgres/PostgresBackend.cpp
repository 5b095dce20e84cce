#include "store/postgres/PostgresBackend.h"

#include "common/Error.h"
#include "store/SearchText.h"
#include "store/postgres/PostgresSchema.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <unordered_map>

namespace store_detail {

namespace {

using pg::kNumberingLock;
// The searchable text of a row in the narrow search table, the same with ASCII letters
// lowered, and its characters (the trigram and characters indexes are on the first and
// the last, as written here).
const char* const kRowWords = "rWords";
const char* const kRowText = "korvel_fold(rWords)";
const char* const kRowChars = "string_to_array(rWords, NULL)";

int CodePoints(const QString& s)
{
    int n = 0;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!s[i].isLowSurrogate())
            ++n;
    return n;
}

// A word this short has no whole trigram: it is found through the characters index.
bool IsShort(const QString& word)
{
    return CodePoints(word) < 3;
}

bool HasAsciiLetter(const QString& word)
{
    for (const QChar c : word)
        if (c.unicode() < 128 && c.isLetter())
            return true;
    return false;
}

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

bool Exec(QSqlQuery& q, const QString& sql, QString& error)
{
    if (q.exec(sql))
        return true;
    error = q.lastError().text();
    return false;
}

} // namespace

const QString& PostgresBackend::Channel()
{
    static const QString channel = QStringLiteral("korvel_records");
    return channel;
}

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
      url_(url)
{
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { Tick(); });
}

PostgresBackend::~PostgresBackend()
{
    timer_.stop();
    PostgresBackend::Close();
}

QString PostgresBackend::Description() const
{
    return url_.Display();
}

void PostgresBackend::Close()
{
    insertCall_.reset();
    QSqlDatabase db = Db();
    if (db.isValid() && db.isOpen() && db.driver())
        db.driver()->unsubscribeFromNotification(Channel());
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
    insertCall_.emplace(db);
    insertCall_->prepare(QStringLiteral("SELECT korvel_insert_call(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    if (db.driver())
        db.driver()->subscribeToNotification(Channel());
    QObject::disconnect(db.driver(), nullptr, &context_, nullptr);
    QObject::connect(db.driver(), &QSqlDriver::notification, &context_,
                     [this](const QString& name, QSqlDriver::NotificationSource source, const QVariant&) {
                         if (name != Channel() || source == QSqlDriver::SelfSource)
                             return;
                         ++dataVersion_;
                         if (onChangedElsewhere)
                             onChangedElsewhere();
                     });
}

void PostgresBackend::BeginWrite(QSqlDatabase& db)
{
    if (!available_)
        throw KorvelError(QStringLiteral("The call record store cannot be reached."));
    QtSqlBackend::BeginWrite(db);
    // Numbers are handed out one writer at a time, by every server of the store.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kNumberingLock))) {
        const QString error = q.lastError().text();
        db.rollback();
        CheckConnection();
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
    timer_.stop();
    QString error;
    const bool ok = Connect(error);
    SetAvailable(ok, error);
    timer_.start();
}

void PostgresBackend::SetAvailable(bool available, const QString& message)
{
    const bool changed = available != available_ || !everReported_;
    available_ = available;
    if (available)
        ++dataVersion_;
    if (changed) {
        // The first state is reported only when it is bad: a store that opens fine
        // says so through the start-up itself.
        const bool report = everReported_ || !available;
        everReported_ = true;
        if (report && onAvailability)
            onAvailability(available, message);
    }
}

void PostgresBackend::CheckConnection()
{
    if (!available_)
        return;
    QSqlQuery q(Db());
    if (q.exec(QStringLiteral("SELECT 1")))
        return;
    const QString message = q.lastError().text();
    q = QSqlQuery();
    SetAvailable(false, message);
}

void PostgresBackend::Tick()
{
    if (available_) {
        CheckConnection();
        return;
    }
    QString error;
    bool ok = false;
    try {
        ok = Connect(error);
    } catch (const KorvelError& e) {
        error = e.message();
    }
    if (!ok)
        return;
    SetAvailable(true, QString());
    if (onChangedElsewhere)
        onChangedElsewhere(); // whatever happened meanwhile: load again
}

QString PostgresBackend::SearchTable() const
{
    return QString::fromLatin1(pg::kWordsTable);
}

// Each word is found through an index on the search table, then tested exactly:
//  - three characters or more: the trigram index. Without ASCII letters the LIKE on
//    the row's text is itself exact; with letters, ILIKE narrows down (it folds at
//    least the letters SQLite folds) and the folded text decides.
//  - one or two characters: the characters index (each ASCII letter in either case),
//    then for two the same exact test (one character the index finds exactly).
QString PostgresBackend::WordsSql(const QStringList& words) const
{
    const QString text = QLatin1String(kRowText), rowWords = QLatin1String(kRowWords),
                  chars = QLatin1String(kRowChars);
    QStringList parts;
    for (const QString& w : words) {
        const bool letters = HasAsciiLetter(w);
        const QString exact = letters ? text + QStringLiteral(" LIKE ?") : rowWords + QStringLiteral(" LIKE ?");
        if (!IsShort(w)) {
            parts << (letters ? QStringLiteral("(%1 ILIKE ? AND %2)").arg(rowWords, exact) : u'(' + exact + u')');
            continue;
        }
        QStringList found;
        if (!letters) {
            found << chars + QStringLiteral(" @> string_to_array(?, NULL)");
        } else {
            for (qsizetype i = 0; i < w.size(); ++i)
                if (!w[i].isLowSurrogate())
                    found << chars + QStringLiteral(" && string_to_array(?, NULL)");
        }
        // The characters index answers a word of one character exactly.
        if (CodePoints(w) > 1)
            found << exact;
        parts << u'(' + found.join(QStringLiteral(" AND ")) + u')';
    }
    return parts.join(QStringLiteral(" OR "));
}

void PostgresBackend::BindWords(QSqlQuery& q, const QStringList& words) const
{
    // The default escape character of LIKE is the backslash, as ContainsPattern uses.
    for (const QString& w : words) {
        const bool letters = HasAsciiLetter(w);
        if (!IsShort(w)) {
            if (letters)
                q.addBindValue(ContainsPattern(w));
        } else if (!letters) {
            q.addBindValue(w);
        } else {
            // One value per character: the character, and for an ASCII letter its other case.
            for (qsizetype i = 0; i < w.size(); ++i) {
                if (w[i].isLowSurrogate())
                    continue;
                QString alternatives = w[i].isHighSurrogate() ? w.mid(i, 2) : QString(w[i]);
                if (w[i].unicode() < 128 && w[i].isLetter())
                    alternatives = QString(w[i].toLower()) + w[i].toUpper();
                q.addBindValue(alternatives);
            }
        }
        if (!IsShort(w) || CodePoints(w) > 1)
            q.addBindValue(ContainsPattern(letters ? FoldAscii(w) : w));
    }
}

bool PostgresBackend::SelectAll(size_t tail, Selection& out, int64_t& count, QString& error)
{
    out = Selection{};
    count = 0;
    if (!available_) {
        error = QStringLiteral("The call record store cannot be reached.");
        return false;
    }
    // One statement, so one state of the table, and one round trip: the kept count
    // and total (a million rows are not counted at every load) and the numbers of the
    // last tail rows as one text.
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    const QString limit = tail > 0 ? QStringLiteral(" LIMIT %1").arg(tail) : QString();
    bool ok = Exec(q,
                   QStringLiteral("SELECT t.n, t.total, (SELECT string_agg(rID::text, ',') FROM (SELECT rID FROM "
                                  "records ORDER BY rID DESC%1) s) FROM records_totals t")
                       .arg(limit),
                   error)
              && q.next();
    if (ok) {
        count = q.value(0).toLongLong();
        out.total = q.value(1).toLongLong();
        AppendKeys(q.value(2).toString(), out.keys);
        // When every key was read, they must agree with the kept count.
        ok = !((tail == 0 || out.keys.size() < tail) && count != int64_t(out.keys.size()));
    }
    q.finish();
    if (!ok) {
        // The totals disagree or cannot be read: count and sum the table itself.
        error.clear();
        return SelectAllCounting(tail, out, count, error);
    }
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    return true;
}

bool PostgresBackend::BeginSnapshot(QString& error)
{
    // Repeatable read: every statement of the transaction sees the state of its first.
    QSqlQuery q(Db());
    if (!Exec(q, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), error)) {
        CheckConnection();
        return false;
    }
    if (!Exec(q, QStringLiteral("SELECT rID FROM records LIMIT 1"), error)) {
        QString ignored;
        Exec(q, QStringLiteral("ROLLBACK"), ignored);
        CheckConnection();
        return false;
    }
    return true;
}

void PostgresBackend::EndSnapshot()
{
    QSqlQuery q(Db());
    QString ignored;
    Exec(q, QStringLiteral("COMMIT"), ignored);
}

bool PostgresBackend::SelectAllCounting(size_t tail, Selection& out, int64_t& count, QString& error)
{
    out = Selection{};
    count = 0;
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    // Count, total and keys of one state of the table.
    if (!Exec(q, QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"), error)) {
        CheckConnection();
        return false;
    }
    bool ok = Exec(q, QStringLiteral("SELECT count(*), coalesce(sum(rLength), 0) FROM records"), error) && q.next();
    if (ok) {
        count = q.value(0).toLongLong();
        out.total = q.value(1).toLongLong();
        QString sql = QStringLiteral("SELECT rID FROM records ORDER BY rID DESC");
        if (tail > 0)
            sql += QStringLiteral(" LIMIT %1").arg(tail);
        ok = Exec(q, sql, error);
        while (ok && q.next())
            out.keys.push_back(q.value(0).toLongLong());
        ok = ok && !q.lastError().isValid();
    }
    QString ignored;
    Exec(q, ok ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"), ignored);
    if (!ok) {
        out = Selection{};
        count = 0;
        CheckConnection();
        return false;
    }
    std::reverse(out.keys.begin(), out.keys.end());
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    if (tail == 0)
        count = int64_t(out.keys.size());
    return true;
}

bool PostgresBackend::SelectWords(const QStringList& words, Selection& out, QString& error)
{
    out = Selection{};
    if (words.isEmpty()) {
        int64_t count = 0;
        return SelectAll(0, out, count, error);
    }
    // The numbers as one text and the total, in one row: tens of thousands of rows
    // would each cost the server and the driver more than the search itself. They
    // are put in order here: sorting them inside the aggregate costs the server more
    // than the scan.
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT string_agg(rID::text, ','), coalesce(sum(rLength), 0) FROM %1 "
                                  "WHERE ")
                       .arg(SearchTable())
                   + WordsSql(words))) {
        error = q.lastError().text();
        CheckConnection();
        return false;
    }
    BindWords(q, words);
    if (!q.exec() || !q.next()) {
        error = q.lastError().text();
        CheckConnection();
        return false;
    }
    AppendKeys(q.value(0).toString(), out.keys); // NULL when nothing matches
    out.total = q.value(1).toLongLong();
    out.haveLastId = !out.keys.empty();
    out.lastId = out.haveLastId ? out.keys.back() : 0;
    return true;
}

bool PostgresBackend::ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows, QString& error)
{
    if (!available_) {
        rows.assign(n, Row{});
        error = QStringLiteral("The call record store cannot be reached.");
        return false;
    }
    // One statement for the whole block, wherever its rows lie: every statement is a
    // round trip to the server. The keys are numbers of this store's own selection.
    rows.assign(n, Row{});
    if (n == 0)
        return true;
    QString in;
    in.reserve(int(n) * 9);
    for (size_t i = 0; i < n; ++i)
        in += (i ? QStringLiteral(",") : QString()) + QString::number(keys[i]);
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    if (!q.exec(SelectColumnsSql() + QStringLiteral("WHERE rID IN (") + in + u')')) {
        error = q.lastError().text();
        CheckConnection();
        return false;
    }
    std::unordered_map<int64_t, size_t> at;
    at.reserve(n);
    for (size_t i = 0; i < n; ++i)
        at.emplace(keys[i], i);
    while (q.next()) {
        const auto it = at.find(q.value(0).toLongLong());
        if (it != at.end())
            FillRow(q, rows[it->second]);
    }
    return true;
}

bool PostgresBackend::SumLength(const QStringList& words, int64_t& total, QString& error)
{
    if (!available_) {
        total = 0; // nothing is listed while the store cannot be reached
        return true;
    }
    if (QtSqlBackend::SumLength(words, total, error))
        return true;
    CheckConnection();
    return !available_ && (total = 0, true);
}

int64_t PostgresBackend::Insert(int64_t /*id*/, const TCall& call)
{
    if (!available_ || !insertCall_)
        throw KorvelError(QStringLiteral("The call record store cannot be reached."));
    // One statement (its own transaction): the database function takes the numbering
    // lock, numbers the row and inserts it.
    QSqlQuery& q = *insertCall_;
    int i = 0;
    for (const QVariant& v : {QVariant(call.Date), QVariant(call.Time), QVariant(call.Direction), QVariant(call.Caller),
                              QVariant(call.Called), QVariant(call.Name), QVariant(call.Length), QVariant(call.Path),
                              QVariant(call.Remark), QVariant(call.MyNumber)})
        q.bindValue(i++, v);
    QString error;
    int64_t used = 0;
    if (!q.exec() || !q.next())
        error = q.lastError().isValid() ? q.lastError().text() : QStringLiteral("The call was not inserted.");
    else
        used = q.value(0).toLongLong();
    q.finish();
    if (!error.isEmpty()) {
        CheckConnection();
        throw KorvelError(error);
    }
    return used;
}

int64_t PostgresBackend::RowOfPath(const QString& path)
{
    if (!available_)
        throw KorvelError(QStringLiteral("The call record store cannot be reached."));
    try {
        return QtSqlBackend::RowOfPath(path);
    } catch (const KorvelError&) {
        CheckConnection(); // a lost connection is reported and reconnected now, not at the next check
        throw;
    }
}

bool PostgresBackend::Write(const Change& change, QString& error)
{
    if (!available_) {
        error = QStringLiteral("The call record store cannot be reached.");
        return false;
    }
    if (QtSqlBackend::Write(change, error))
        return true;
    CheckConnection();
    return false;
}

bool PostgresBackend::CallTotals(const QString& direction, const QString& start, int minimum, const QString& end,
                                 QList<AgentTotal>& out, QString& error)
{
    if (!available_) {
        error = QStringLiteral("The call record store cannot be reached.");
        return false;
    }
    if (QtSqlBackend::CallTotals(direction, start, minimum, end, out, error))
        return true;
    CheckConnection();
    return false;
}

} // namespace store_detail
