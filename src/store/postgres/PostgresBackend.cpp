#include "store/postgres/PostgresBackend.h"

#include "common/Error.h"
#include "store/SearchText.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QVariant>

#include <unordered_map>

namespace store_detail {

namespace {

// The lock every server takes to number a new row (and to set up the schema): two
// inserts at the same moment are numbered one after the other, never alike.
constexpr qint64 kNumberingLock = 0x6B6F7276656C01; // "korvel" 1
constexpr qint64 kSchemaLock = 0x6B6F7276656C02;

// The searchable text of a row: the four columns one per line (a search word never
// holds a line break, so no word matches across two columns). Its trigram and
// character indexes serve every search.
const char* const kWordsFunction =
    "CREATE FUNCTION korvel_words(text, text, text, text) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE AS "
    "$$ SELECT coalesce($1, '') || E'\\n' || coalesce($2, '') || E'\\n' || coalesce($3, '') || E'\\n' "
    "|| coalesce($4, '') $$";
// The same with ASCII letters lowered (as SQLite's LIKE compares them), for the exact
// test of a word that holds letters; and one column lowered the same way.
const char* const kTextFunction =
    "CREATE FUNCTION korvel_text(text, text, text, text) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE AS "
    "$$ SELECT translate(coalesce($1, '') || E'\\n' || coalesce($2, '') || E'\\n' || coalesce($3, '') || E'\\n' "
    "|| coalesce($4, ''), 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') $$";
const char* const kFoldFunction =
    "CREATE FUNCTION korvel_fold(text) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE AS "
    "$$ SELECT translate($1, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') $$";
const char* const kNotifyFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_changed() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN PERFORM pg_notify('korvel_records', ''); RETURN NULL; END $$";
const char* const kRowText = "korvel_text(rCaller, rCalled, rName, rRemark)";
const char* const kRowWords = "korvel_words(rCaller, rCalled, rName, rRemark)";
const char* const kRowChars = "string_to_array(korvel_words(rCaller, rCalled, rName, rRemark), NULL)";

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
}

QString PostgresBackend::CreateTable(QSqlDatabase& db)
{
    // Servers starting together set the schema up one after the other.
    QSqlQuery q(db);
    QString error;
    if (!Exec(q, QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLock), error))
        return error;
    // Text columns without a width, as SQLite keeps them: any value one backend
    // accepts the other does too.
    Exec(q,
         QStringLiteral("CREATE TABLE IF NOT EXISTS records (rID INTEGER PRIMARY KEY, rDate TEXT, rTime TEXT, "
                        "rDirection TEXT, rCaller TEXT, rCalled TEXT, rName TEXT, rLength INTEGER, rPath TEXT, "
                        "rRemark TEXT, rMyNumber TEXT)"),
         error);
    for (const auto& [name, sql] : {std::pair{"korvel_text(text,text,text,text)", kTextFunction},
                                    std::pair{"korvel_words(text,text,text,text)", kWordsFunction},
                                    std::pair{"korvel_fold(text)", kFoldFunction}}) {
        if (!error.isEmpty())
            break;
        if (Exec(q, QStringLiteral("SELECT to_regprocedure('%1') IS NULL").arg(QLatin1String(name)), error) && q.next()
            && q.value(0).toBool())
            Exec(q, QString::fromLatin1(sql), error);
    }
    if (error.isEmpty() && Exec(q, QString::fromLatin1(kNotifyFunction), error))
        Exec(q,
             QStringLiteral("CREATE OR REPLACE TRIGGER records_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE "
                            "ON records FOR EACH STATEMENT EXECUTE FUNCTION korvel_records_changed()"),
             error);
    QString ignored;
    if (error.isEmpty())
        CreateIndexes(db);
    Exec(q, QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSchemaLock), ignored);
    return error;
}

void PostgresBackend::CreateIndexes(QSqlDatabase& db)
{
    // Called under the schema lock by CreateTable; the base class calls it again after
    // the table check, when everything exists already.
    QSqlQuery q(db);
    QString error;
    Exec(q, QStringLiteral("CREATE INDEX IF NOT EXISTS records_rID_rLength ON records (rID, rLength)"), error);
    Exec(q, QStringLiteral("CREATE INDEX IF NOT EXISTS records_rDate ON records (rDate, rLength, rDirection, rMyNumber)"),
         error);
    // Trigrams for words of three characters or more (pg_trgm ships with PostgreSQL; a
    // database where it cannot be created searches by scanning).
    Exec(q, QStringLiteral("CREATE EXTENSION IF NOT EXISTS pg_trgm"), error);
    // Both on the row's text as stored: folding letters in the index would cost every
    // row a function call when it is written and when a search rechecks it.
    Exec(q,
         QStringLiteral("CREATE INDEX IF NOT EXISTS records_words_trgm ON records USING gin (%1 gin_trgm_ops)")
             .arg(QLatin1String(kRowWords)),
         error);
    // The characters of every row, for words of one or two characters.
    Exec(q,
         QStringLiteral("CREATE INDEX IF NOT EXISTS records_words_chars ON records USING gin (%1)")
             .arg(QLatin1String(kRowChars)),
         error);
    // Indexes of an earlier layout, on the folded text: every insert kept them up to date.
    Exec(q, QStringLiteral("DROP INDEX IF EXISTS records_text_trgm"), error);
    Exec(q, QStringLiteral("DROP INDEX IF EXISTS records_text_chars"), error);
    hasTrigrams_ = Exec(q,
                        QStringLiteral("SELECT 1 FROM pg_indexes WHERE tablename = 'records' AND indexname = "
                                       "'records_words_trgm'"),
                        error)
                   && q.next();
}

void PostgresBackend::AfterOpen(QSqlDatabase& db)
{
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

// Each word is found through an index, then tested exactly:
//  - three characters or more: the trigram index. Without ASCII letters the LIKE on
//    the row's text is itself exact; with letters, ILIKE narrows down (it folds at
//    least the letters SQLite folds) and the folded text decides.
//  - one or two characters: the characters index (each ASCII letter in either case),
//    then the same exact test.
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
        parts << u'(' + found.join(QStringLiteral(" AND ")) + QStringLiteral(" AND ") + exact + u')';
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
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT rID, rLength FROM records WHERE ") + WordsSql(words)
                   + QStringLiteral(" ORDER BY rID"))) {
        error = q.lastError().text();
        CheckConnection();
        return false;
    }
    BindWords(q, words);
    if (!q.exec()) {
        error = q.lastError().text();
        CheckConnection();
        return false;
    }
    while (q.next()) {
        out.keys.push_back(q.value(0).toLongLong());
        if (__builtin_add_overflow(out.total, q.value(1).toLongLong(), &out.total))
            out.totalExact = false;
    }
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
    if (!available_)
        throw KorvelError(QStringLiteral("The call record store cannot be reached."));
    QSqlDatabase db = Db();
    QString error;
    int64_t used = 0;
    {
        QSqlQuery q(db);
        if (!db.transaction()) {
            error = db.lastError().text();
        } else if (!Exec(q, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kNumberingLock), error)) {
        } else if (!q.prepare(QStringLiteral(
                       "INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, "
                       "rRemark, rMyNumber) VALUES ((SELECT coalesce(max(rID), 1) + 1 FROM records), "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING rID"))) {
            error = q.lastError().text();
        } else {
            for (const QVariant& v : {QVariant(call.Date), QVariant(call.Time), QVariant(call.Direction),
                                      QVariant(call.Caller), QVariant(call.Called), QVariant(call.Name),
                                      QVariant(call.Length), QVariant(call.Path), QVariant(call.Remark),
                                      QVariant(call.MyNumber)})
                q.addBindValue(v);
            if (!q.exec() || !q.next())
                error = q.lastError().text();
            else
                used = q.value(0).toLongLong();
        }
        // A failed statement aborts the transaction: it ends before the statement is
        // freed, which the server refuses inside an aborted transaction.
        if (!error.isEmpty())
            db.rollback();
        q.finish();
        if (error.isEmpty() && !db.commit()) {
            error = db.lastError().text();
            db.rollback();
        }
    }
    if (!error.isEmpty()) {
        CheckConnection();
        throw KorvelError(error);
    }
    return used;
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
                                 QList<QPair<QString, int64_t>>& out, QString& error)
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
