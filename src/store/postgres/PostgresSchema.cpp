#include "store/postgres/PostgresSchema.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace store_detail::pg {

namespace {

// Servers starting together set the schema up one after the other.
constexpr qint64 kSchemaLock = 0x6B6F7276656C02; // "korvel" 2

// The searchable text of a row: the four columns one per line (a search word never
// holds a line break, so no word matches across two columns).
const char* const kWordsFunction =
    "CREATE OR REPLACE FUNCTION korvel_words(text, text, text, text) RETURNS text LANGUAGE sql IMMUTABLE "
    "PARALLEL SAFE AS $$ SELECT coalesce($1, '') || E'\\n' || coalesce($2, '') || E'\\n' || coalesce($3, '') "
    "|| E'\\n' || coalesce($4, '') $$";
// ASCII letters lowered, as SQLite's LIKE compares them.
const char* const kFoldFunction =
    "CREATE OR REPLACE FUNCTION korvel_fold(text) RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE AS "
    "$$ SELECT translate($1, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') $$";
// The payload says what kind of statement it was (INSERT, UPDATE, DELETE, TRUNCATE): a
// list that only rows were added to reads just those.
const char* const kNotifyFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_changed() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN PERFORM pg_notify('korvel_records', TG_OP); RETURN NULL; END $$";
const char* const kNotifyTrigger =
    "CREATE OR REPLACE TRIGGER records_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON records "
    "FOR EACH STATEMENT EXECUTE FUNCTION korvel_records_changed()";

// One statement-level trigger per kind of change: a batch of a thousand rows costs
// one update of the totals, not a thousand.
const char* const kAddedFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "INSERT INTO records_words (rID, rLength, rWords) "
    "SELECT rID, rLength, korvel_words(rCaller, rCalled, rName, rRemark) FROM korvel_added; "
    "UPDATE records_totals SET n = n + (SELECT count(*) FROM korvel_added), "
    "total = total + (SELECT coalesce(sum(rLength), 0) FROM korvel_added); "
    "RETURN NULL; END $$";
const char* const kRemovedFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "DELETE FROM records_words WHERE rID IN (SELECT rID FROM korvel_removed); "
    "UPDATE records_totals SET n = n - (SELECT count(*) FROM korvel_removed), "
    "total = total - (SELECT coalesce(sum(rLength), 0) FROM korvel_removed); "
    "RETURN NULL; END $$";
// A note changes the text only; the totals row is touched when a length changed.
const char* const kUpdatedFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_updated() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "DECLARE delta bigint; BEGIN "
    "DELETE FROM records_words WHERE rID IN (SELECT rID FROM korvel_before EXCEPT SELECT rID FROM korvel_after); "
    "INSERT INTO records_words (rID, rLength, rWords) "
    "SELECT rID, rLength, korvel_words(rCaller, rCalled, rName, rRemark) FROM korvel_after "
    "ON CONFLICT (rID) DO UPDATE SET rLength = excluded.rLength, rWords = excluded.rWords; "
    "delta := (SELECT coalesce(sum(rLength), 0) FROM korvel_after) "
    "- (SELECT coalesce(sum(rLength), 0) FROM korvel_before); "
    "IF delta <> 0 THEN UPDATE records_totals SET total = total + delta; END IF; "
    "RETURN NULL; END $$";
const char* const kEmptiedFunction =
    "CREATE OR REPLACE FUNCTION korvel_records_emptied() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "TRUNCATE records_words; UPDATE records_totals SET n = 0, total = 0; RETURN NULL; END $$";
const char* const kKeeperTriggers[] = {
    "CREATE TRIGGER records_added AFTER INSERT ON records REFERENCING NEW TABLE AS korvel_added "
    "FOR EACH STATEMENT EXECUTE FUNCTION korvel_records_added()",
    "CREATE TRIGGER records_removed AFTER DELETE ON records REFERENCING OLD TABLE AS korvel_removed "
    "FOR EACH STATEMENT EXECUTE FUNCTION korvel_records_removed()",
    "CREATE TRIGGER records_updated AFTER UPDATE ON records REFERENCING OLD TABLE AS korvel_before "
    "NEW TABLE AS korvel_after FOR EACH STATEMENT EXECUTE FUNCTION korvel_records_updated()",
    "CREATE TRIGGER records_emptied AFTER TRUNCATE ON records FOR EACH STATEMENT "
    "EXECUTE FUNCTION korvel_records_emptied()",
};

// One new call, numbered highest + 1 (2 in an empty table) under the numbering lock,
// in one statement: an upload waits for a single round trip to the database.
const char* const kInsertFunction =
    "CREATE OR REPLACE FUNCTION korvel_insert_call(text, text, text, text, text, text, integer, text, text, text) "
    "RETURNS integer LANGUAGE plpgsql AS $$ DECLARE used integer; BEGIN "
    "PERFORM pg_advisory_xact_lock(%1); "
    "INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber) "
    "VALUES ((SELECT coalesce(max(rID), 1) + 1 FROM records), $1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
    "RETURNING rID INTO used; RETURN used; END $$";

// Calls given as one array per column, entered in one statement: an upload's round of
// calls costs one round trip, whatever their number. Under the numbering lock (waited for
// at most a few seconds, so a stalled writer elsewhere turns into a refusal the seat
// retries, not a hung upload), each call whose recording (rPath) already has a row keeps
// that row, and the others are numbered highest + 1 onward in their order. Looked up
// under the lock, so two servers receiving the same recording at once enter it once.
// Returns, per call in order, its row number and whether the row is new.
const char* const kEnterFunction =
    "CREATE OR REPLACE FUNCTION korvel_enter_calls(text[], text[], text[], text[], text[], text[], integer[], "
    "text[], text[], text[]) RETURNS TABLE (id integer, added boolean) LANGUAGE plpgsql AS $$ "
    "DECLARE next_id integer; existing integer; BEGIN "
    "PERFORM set_config('lock_timeout', '%2ms', true); "
    "PERFORM pg_advisory_xact_lock(%1); "
    "SELECT coalesce(max(r.rID), 1) + 1 INTO next_id FROM records r; "
    "FOR i IN 1 .. coalesce(array_length($8, 1), 0) LOOP "
    "existing := (SELECT min(r.rID) FROM records r WHERE r.rPath = $8[i]); "
    "IF existing IS NOT NULL THEN id := existing; added := false; "
    "ELSE "
    "INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber) "
    "VALUES (next_id, $1[i], $2[i], $3[i], $4[i], $5[i], $6[i], $7[i], $8[i], $9[i], $10[i]); "
    "id := next_id; added := true; next_id := next_id + 1; "
    "END IF; RETURN NEXT; END LOOP; END $$";

// Calls of a bulk copy in one statement, numbered highest + 1 onward in their order;
// returns the first number.
const char* const kInsertManyFunction =
    "CREATE OR REPLACE FUNCTION korvel_insert_calls(text[], text[], text[], text[], text[], text[], integer[], "
    "text[], text[], text[]) RETURNS integer LANGUAGE plpgsql AS $$ DECLARE first_id integer; BEGIN "
    "PERFORM pg_advisory_xact_lock(%1); "
    "SELECT coalesce(max(r.rID), 1) + 1 INTO first_id FROM records r; "
    "INSERT INTO records (rID, rDate, rTime, rDirection, rCaller, rCalled, rName, rLength, rPath, rRemark, rMyNumber) "
    "SELECT first_id + (t.n - 1)::integer, t.d, t.tm, t.dir, t.a, t.b, t.nm, t.len, t.p, t.rem, t.mine "
    "FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) WITH ORDINALITY "
    "AS t(d, tm, dir, a, b, nm, len, p, rem, mine, n) ORDER BY t.n; "
    "RETURN first_id; END $$";

// True when the search table, the totals and every trigger keeping them are in place
// and switched on: only then do they agree with `records`.
const char* const kKeepersComplete =
    "SELECT to_regclass('records_words') IS NOT NULL AND to_regclass('records_totals') IS NOT NULL "
    "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass('records') AND tgenabled <> 'D' "
    "AND tgname IN ('records_added', 'records_removed', 'records_updated', 'records_emptied')) = 4";

// Everything, checked in one round trip at every connection.
const char* const kSchemaComplete =
    "SELECT to_regclass('records') IS NOT NULL "
    "AND to_regprocedure('korvel_words(text,text,text,text)') IS NOT NULL "
    "AND to_regprocedure('korvel_fold(text)') IS NOT NULL "
    "AND to_regprocedure('korvel_insert_call(text,text,text,text,text,text,integer,text,text,text)') IS NOT NULL "
    "AND to_regprocedure('korvel_enter_calls(text[],text[],text[],text[],text[],text[],integer[],text[],text[],text[])') "
    "IS NOT NULL "
    "AND to_regprocedure('korvel_insert_calls(text[],text[],text[],text[],text[],text[],integer[],text[],text[],text[])') "
    "IS NOT NULL "
    "AND to_regclass('records_rid_rlength') IS NOT NULL AND to_regclass('records_rdate') IS NOT NULL "
    "AND to_regclass('records_words_characters') IS NOT NULL "
    "AND to_regclass('records_words_trgm') IS NULL AND to_regclass('records_words_chars') IS NULL "
    "AND EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = to_regclass('records') AND tgname = 'records_changed' "
    "AND tgenabled <> 'D') "
    "AND position('TG_OP' IN (SELECT prosrc FROM pg_proc WHERE oid = to_regprocedure('korvel_records_changed()'))) > 0 "
    "AND to_regclass('records_words') IS NOT NULL AND to_regclass('records_totals') IS NOT NULL "
    "AND (SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass('records') AND tgenabled <> 'D' "
    "AND tgname IN ('records_added', 'records_removed', 'records_updated', 'records_emptied')) = 4 "
    "AND (SELECT count(*) FROM records_totals) = 1, "
    "to_regclass('records_words_trigrams') IS NOT NULL";

bool Exec(QSqlQuery& q, const QString& sql, QString& error)
{
    if (q.exec(sql))
        return true;
    error = q.lastError().text();
    return false;
}

bool Exec(QSqlQuery& q, const char* sql, QString& error)
{
    return Exec(q, QString::fromUtf8(sql), error);
}

// Makes the search table and the totals again from `records`, with the triggers that
// keep them, in one transaction that holds off every writer meanwhile.
QString RebuildKeepers(QSqlDatabase& db)
{
    QSqlQuery q(db);
    QString error;
    if (!db.transaction())
        return db.lastError().text();
    const bool ok =
        Exec(q, "LOCK TABLE records IN SHARE ROW EXCLUSIVE MODE", error)
        && Exec(q, "DROP TRIGGER IF EXISTS records_added ON records", error)
        && Exec(q, "DROP TRIGGER IF EXISTS records_removed ON records", error)
        && Exec(q, "DROP TRIGGER IF EXISTS records_updated ON records", error)
        && Exec(q, "DROP TRIGGER IF EXISTS records_emptied ON records", error)
        && Exec(q, "DROP TABLE IF EXISTS records_words, records_totals", error)
        && Exec(q, "CREATE TABLE records_words (rID INTEGER PRIMARY KEY, rLength INTEGER, rWords TEXT NOT NULL)",
                error)
        && Exec(q, "CREATE TABLE records_totals (n BIGINT NOT NULL, total BIGINT NOT NULL)", error)
        && Exec(q,
                "INSERT INTO records_words (rID, rLength, rWords) "
                "SELECT rID, rLength, korvel_words(rCaller, rCalled, rName, rRemark) FROM records",
                error)
        && Exec(q, "INSERT INTO records_totals SELECT count(*), coalesce(sum(rLength), 0) FROM records", error)
        && Exec(q, kAddedFunction, error) && Exec(q, kRemovedFunction, error) && Exec(q, kUpdatedFunction, error)
        && Exec(q, kEmptiedFunction, error) && Exec(q, kKeeperTriggers[0], error)
        && Exec(q, kKeeperTriggers[1], error) && Exec(q, kKeeperTriggers[2], error)
        && Exec(q, kKeeperTriggers[3], error);
    q.finish();
    if (!ok) {
        db.rollback();
        return error;
    }
    if (!db.commit()) {
        error = db.lastError().text();
        db.rollback();
    }
    return error;
}

// The full set-up, each step only when missing. Runs under the schema lock.
QString Setup(QSqlDatabase& db, SchemaState& state)
{
    QSqlQuery q(db);
    QString error;
    // Text columns without a width, as SQLite keeps them: any value one backend
    // accepts the other does too.
    if (!Exec(q,
              "CREATE TABLE IF NOT EXISTS records (rID INTEGER PRIMARY KEY, rDate TEXT, rTime TEXT, rDirection TEXT, "
              "rCaller TEXT, rCalled TEXT, rName TEXT, rLength INTEGER, rPath TEXT, rRemark TEXT, rMyNumber TEXT)",
              error)
        || !Exec(q, kWordsFunction, error) || !Exec(q, kFoldFunction, error) || !Exec(q, kNotifyFunction, error)
        || !Exec(q, kNotifyTrigger, error)
        || !Exec(q, QString::fromLatin1(kInsertFunction).arg(kNumberingLock), error)
        || !Exec(q, QString::fromLatin1(kEnterFunction).arg(kNumberingLock).arg(kNumberingLockWaitMs), error)
        || !Exec(q, QString::fromLatin1(kInsertManyFunction).arg(kNumberingLock), error))
        return error;
    if (!Exec(q, kKeepersComplete, error))
        return error;
    const bool complete = q.next() && q.value(0).toBool();
    const bool oneTotalsRow = complete && Exec(q, "SELECT count(*) = 1 FROM records_totals", error) && q.next()
                              && q.value(0).toBool();
    q.finish();
    if (!complete || !oneTotalsRow) {
        error = RebuildKeepers(db);
        if (!error.isEmpty())
            return error;
    }
    // Indexes: one that cannot be made only costs speed.
    QString ignored;
    Exec(q, "CREATE INDEX IF NOT EXISTS records_rID_rLength ON records (rID, rLength)", ignored);
    Exec(q, "CREATE INDEX IF NOT EXISTS records_rDate ON records (rDate, rLength, rDirection, rMyNumber)", ignored);
    Exec(q, "CREATE INDEX IF NOT EXISTS records_rPath ON records (rPath)", ignored);
    // Trigrams for words of three characters or more (pg_trgm ships with PostgreSQL; a
    // database where it cannot be created searches the narrow table by scanning), the
    // characters of every row for words of one or two.
    Exec(q, "CREATE EXTENSION IF NOT EXISTS pg_trgm", ignored);
    // Without a pending list: each insert updates the index itself (well under a
    // millisecond), so no upload ever pays for merging a long list, and no search for
    // reading one.
    Exec(q,
         "CREATE INDEX IF NOT EXISTS records_words_trigrams ON records_words USING gin (rWords gin_trgm_ops) "
         "WITH (fastupdate = off)",
         ignored);
    if (!Exec(q,
              "CREATE INDEX IF NOT EXISTS records_words_characters ON records_words USING gin "
              "(string_to_array(rWords, NULL)) WITH (fastupdate = off)",
              error))
        return error;
    // Indexes of earlier layouts on `records` itself: every insert kept them up to date.
    for (const char* old : {"records_text_trgm", "records_text_chars", "records_words_trgm", "records_words_chars"})
        Exec(q, QStringLiteral("DROP INDEX IF EXISTS %1").arg(QLatin1String(old)), ignored);
    if (!Exec(q, "SELECT to_regclass('records_words_trigrams') IS NOT NULL", error) || !q.next())
        return error;
    state.hasTrigrams = q.value(0).toBool();
    return {};
}

} // namespace

QString EnsureSchema(QSqlDatabase& db, SchemaState& state)
{
    QSqlQuery q(db);
    QString error;
    // A store set up already (the usual case) costs one statement.
    if (Exec(q, kSchemaComplete, error) && q.next() && q.value(0).toBool()) {
        state.hasTrigrams = q.value(1).toBool();
        return {};
    }
    error.clear();
    q.finish();
    if (!Exec(q, QStringLiteral("SELECT pg_advisory_lock(%1)").arg(kSchemaLock), error))
        return error;
    error = Setup(db, state);
    QString ignored;
    Exec(q, QStringLiteral("SELECT pg_advisory_unlock(%1)").arg(kSchemaLock), ignored);
    return error;
}

} // namespace store_detail::pg
