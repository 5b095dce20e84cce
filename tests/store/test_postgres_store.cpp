// The call record store on a real PostgreSQL server (a throwaway cluster, see
// tests/support/ScratchPostgres.h), each test in a fresh database: numbering by the
// database, literal word search compared with SQLite on the same random rows, notes,
// deletes and totals, the kept count and search table under changes made by any
// client, two stores on one database (and the reloads another's inserts cause), and a
// server that goes away.

#include "common/Error.h"
#include "store/RecordStore.h"
#include "store/postgres/StoreUrl.h"
#include "support/PostgresTestCase.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

namespace {

QList<qint64> Ids(RecordStore& s)
{
    QList<qint64> ids;
    for (int i = 0; i < s.RowCount(); ++i) {
        const std::optional<CallRow> r = s.Row(i);
        ids << (r ? r->Int(CallRow::rID) : -1);
    }
    return ids;
}

TCall Call(const QString& caller, const QString& name, int length, const QString& remark = {},
           const QString& date = QStringLiteral("2026-04-01"), const QString& direction = QStringLiteral("O"))
{
    return TCall{direction, date, QStringLiteral("08:30:00"), caller, QStringLiteral("13000000000"), name,
                 QStringLiteral("/rec/") + date + QStringLiteral("/x.wav"), remark, length, caller};
}

} // namespace

class TestPostgresStore : public QObject {
    Q_OBJECT

    PostgresTestCase pg_;
    QString url_; // the fresh database of the running test

    // Enters calls through a store, then runs statements on the database as an outside
    // client would, each of which returns no rows.
    void SeedThenRun(const std::vector<TCall>& calls, const QStringList& statements)
    {
        {
            RecordStore s(PostgresTestCase::Options(url_));
            s.OpenStore();
            for (const TCall& call : calls)
                s.InsertCall(call);
        }
        for (const QString& statement : statements)
            QCOMPARE(ScratchPostgres::Exec(url_, statement), QVariantList{});
    }

private slots:
    void initTestCase() { QVERIFY2(pg_.Start(), qPrintable(pg_.Error())); }
    void cleanupTestCase() { pg_.Stop(); }
    void init() { url_ = pg_.FreshDatabase(); }

    void storeUrlParsing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown"); // empty: refused
        QTest::newRow("tcp") << "postgresql://korvel@127.0.0.1:5432/calls" << "postgresql://korvel@127.0.0.1:5432/calls";
        QTest::newRow("socket") << "postgresql://korvel@/calls?host=/run/postgresql&port=5432"
                                << "postgresql://korvel@/calls?host=/run/postgresql&port=5432";
        QTest::newRow("ipv6 and option") << "postgres://k@[::1]:6000/c?sslmode=require"
                                         << "postgresql://k@[::1]:6000/c?sslmode=require";
        QTest::newRow("password in user part") << "postgresql://korvel:secret@host/calls" << "";
        QTest::newRow("password parameter") << "postgresql://korvel@host/calls?password=secret" << "";
        QTest::newRow("bad port") << "postgresql://korvel@host:99999/calls" << "";
        QTest::newRow("two servers") << "postgresql://korvel@a,b/calls" << "";
        QTest::newRow("not postgres") << "mysql://x@y/z" << "";
    }
    void storeUrlParsing()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        try {
            const StoreUrl u = StoreUrl::Parse(text);
            QCOMPARE(u.Display(), shown);
            QVERIFY(!u.ConnectOptions().contains(QLatin1String("password")));
        } catch (const KorvelError& e) {
            QVERIFY2(shown.isEmpty(), qPrintable(e.message()));
            QVERIFY(!e.message().contains(QLatin1String("secret")));
        }
    }

    void schemaAndNumbering()
    {
        RecordStore s(PostgresTestCase::Options(url_));
        s.OpenStore();
        QVERIFY(s.StoreOpen());
        QVERIFY(s.Available());
        QVERIFY(s.HasTextIndex());
        QVERIFY(!s.Description().contains(QLatin1String("password")));
        QCOMPARE(s.RowCount(), 0);
        QCOMPARE(s.TotalDuration(), 0);
        QCOMPARE(s.InsertCall(Call("801", "Li", 95)), 2);
        QCOMPARE(s.InsertCall(Call("802", "王", 5, "回访 O'Brien")), 3);
        QCOMPARE(s.InsertCall(Call("803", "x", 1)), 4);
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{2, 3, 4}));
        QCOMPARE(s.TotalDuration(), 101);
        const std::optional<CallRow> r = s.Row(1);
        QVERIFY(r);
        const QStringList expected = {"3", "2026-04-01", "08:30:00", "O", "802", "13000000000", "王", "5",
                                      "/rec/2026-04-01/x.wav", "回访 O'Brien", "802"};
        for (int c = 0; c < CallRow::ColumnCount; ++c)
            QCOMPARE(r->Text(CallRow::Column(c)), expected[c]);
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT column_name FROM information_schema.columns WHERE "
                                                            "table_name = 'records' ORDER BY ordinal_position")),
                 (QVariantList{"rid", "rdate", "rtime", "rdirection", "rcaller", "rcalled", "rname", "rlength",
                               "rpath", "rremark", "rmynumber"}));
        // The highest rows deleted: their numbers are handed out again.
        s.RemoveRow(2);
        s.RemoveRow(1);
        s.Apply();
        QCOMPARE(s.InsertCall(Call("804", "y", 1)), 3);
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{2, 3}));
    }

    // The same random rows in records.db and in PostgreSQL: every search selects the
    // same rows with the same total on both.
    void searchesAgreeWithSqlite()
    {
        QTemporaryDir dir;
        RecordStore::Options lite;
        lite.databasePath = dir.filePath(QStringLiteral("records.db"));
        RecordStore a(lite);
        RecordStore b(PostgresTestCase::Options(url_));
        a.OpenStore();
        b.OpenStore();
        const QString alphabet = QStringLiteral("0123456789张王李伟芳AbBa%_'\\\"");
        QRandomGenerator rng(11);
        auto randomText = [&](int maxLen) {
            QString t;
            const int n = int(rng.bounded(maxLen + 1));
            for (int i = 0; i < n; ++i)
                t += alphabet[int(rng.bounded(alphabet.size()))];
            return t;
        };
        for (int i = 0; i < 600; ++i) {
            const TCall c{rng.bounded(2) ? "I" : "O", "2026-03-01", "09:00:00", randomText(6), randomText(6),
                          randomText(3), QStringLiteral("/p"), randomText(8), int(rng.bounded(500)), "8001"};
            QCOMPARE(a.InsertCall(c), b.InsertCall(c));
        }
        for (int round = 0; round < 120; ++round) {
            QString text;
            const int words = 1 + int(rng.bounded(3));
            for (int w = 0; w < words; ++w)
                text += randomText(round % 2 ? 2 : 4) + u' ';
            a.LoadMainResult(text);
            b.LoadMainResult(text);
            QCOMPARE(Ids(b), Ids(a));
            QCOMPARE(b.TotalDuration(), a.TotalDuration());
        }
    }

    void notesDeletesAndTotals()
    {
        RecordStore s(PostgresTestCase::Options(url_));
        s.OpenStore();
        s.InsertCall(Call("8001", "a", 40, {}, "2026-03-01", "I"));
        s.InsertCall(Call("8001", "b", 60, {}, "2026-03-02", "O"));
        s.InsertCall(Call("8002", "c", 30, {}, "2026-03-03", "O"));
        s.InsertCall(Call("8002", "d", 7, {}, "2026-03-04", ""));
        s.LoadMainResult(QString());
        s.SetRemark(0, QStringLiteral("新备注 'x' 100%"));
        QCOMPARE(s.Row(0)->Text(CallRow::rRemark), QStringLiteral("新备注 'x' 100%"));
        s.RemoveRow(3);
        s.Apply();
        s.LoadMainResult(QStringLiteral("100%"));
        QCOMPARE(Ids(s), QList<qint64>{2});
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{2, 3, 4}));
        QCOMPARE(s.TotalDuration(), 130);
        auto totals = s.QueryCallTotals(QString(), QStringLiteral("2026-03-01"), 35, QStringLiteral("2026-03-31"));
        std::sort(totals.begin(), totals.end());
        QCOMPARE(totals, (QList<QPair<QString, int64_t>>{{"8001", 100}}));
        QCOMPARE(s.QueryCallTotals(QStringLiteral("O"), QStringLiteral("2026-03-02"), 0, QStringLiteral("2026-03-03"))
                     .size(),
                 2);
    }

    // Two servers on one database: inserting at the same moment never gives a number
    // twice, and each sees the other's rows within a second, one reload per burst.
    void twoStoresShareOneDatabase()
    {
        RecordStore mine(PostgresTestCase::Options(url_));
        int reloads = 0;
        mine.ChangedElsewhere = [&] { ++reloads; };
        mine.OpenStore();
        constexpr int kPerThread = 60;
        std::atomic<int> failures{0};
        std::vector<int32_t> numbers[2];
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back(QThread::create([&, t] {
                RecordStore other(PostgresTestCase::Options(url_));
                try {
                    other.OpenStore();
                    for (int i = 0; i < kPerThread; ++i)
                        numbers[t].push_back(other.InsertCall(Call(QStringLiteral("9%1%2").arg(t).arg(i), "x", 1)));
                } catch (const std::exception&) {
                    ++failures;
                }
            }));
            threads.back()->start();
        }
        for (auto& t : threads)
            QVERIFY(t->wait(120000));
        QCOMPARE(failures.load(), 0);
        std::set<int32_t> all(numbers[0].begin(), numbers[0].end());
        all.insert(numbers[1].begin(), numbers[1].end());
        QCOMPARE(int(all.size()), 2 * kPerThread);
        QCOMPARE(*all.begin(), 2);
        QCOMPARE(*all.rbegin(), 2 * kPerThread + 1);
        QTRY_VERIFY_WITH_TIMEOUT(reloads > 0, 1500);
        QTest::qWait(400);
        QVERIFY2(reloads < 2 * kPerThread / 4, qPrintable(QString::number(reloads)));
        mine.LoadMainResult(QString());
        QCOMPARE(mine.RowCount(), 2 * kPerThread);
        // This store's own insert is numbered after the others' and needs no reload
        // of everything.
        QCOMPARE(mine.InsertCall(Call("1", "own", 1)), 2 * kPerThread + 2);
        mine.LoadMainResult(QString());
        QVERIFY(mine.LastLoadWasIncremental());
        QCOMPARE(mine.RowCount(), 2 * kPerThread + 1);
    }

    // Another server adds calls: this store's next load reads only the rows added (not
    // the list's tail of keys again), in one statement, whether it lists all rows or a
    // search; anything else done elsewhere (a note, a removal, a row put in below the
    // list's end) makes it select again. Either way it shows what a fresh load shows.
    void reloadAfterChangesElsewhere_data()
    {
        QTest::addColumn<QString>("text");      // the list's search text
        QTest::addColumn<QString>("elsewhere"); // what the other store does
        QTest::addColumn<int>("keysRead");      // by the reload; -1: a full load
        QTest::addColumn<bool>("earlierSetUp"); // notifications without a payload
        QTest::newRow("calls added, all rows") << QString() << "add" << 3 << false;
        QTest::newRow("calls added, a search") << QStringLiteral("回访") << "add" << 1 << false;
        QTest::newRow("calls added twice, a search") << QStringLiteral("回访") << "add twice" << 1 << false;
        // A store set up by an earlier version, whose notifications did not say what
        // changed: the first server that connects sets them up anew.
        QTest::newRow("calls added, earlier set-up") << QString() << "add" << 3 << true;
        QTest::newRow("a note written") << QString() << "note" << -1 << false;
        QTest::newRow("a note written, a search") << QStringLiteral("回访") << "note" << -1 << false;
        QTest::newRow("a row removed") << QString() << "remove" << -1 << false;
        QTest::newRow("a row put in below") << QString() << "below" << -1 << false;
        QTest::newRow("a row put in below, a search") << QStringLiteral("回访") << "below" << -1 << false;
    }
    void reloadAfterChangesElsewhere()
    {
        QFETCH(QString, text);
        QFETCH(QString, elsewhere);
        QFETCH(int, keysRead);
        QFETCH(bool, earlierSetUp);
        // More rows than a full load of all rows reads the keys of (4,096).
        constexpr int kSeeded = 5000;
        {
            RecordStore seed(PostgresTestCase::Options(url_));
            seed.OpenStore();
            std::vector<TCall> calls;
            for (int i = 0; i < kSeeded; ++i)
                calls.push_back(Call(QStringLiteral("80%1").arg(i), QStringLiteral("客户%1").arg(i), 1 + i % 50,
                                     i % 10 == 0 ? QStringLiteral("回访") : QString()));
            seed.InsertCalls(calls);
        }
        if (earlierSetUp)
            QCOMPARE(ScratchPostgres::Exec(url_, "CREATE OR REPLACE FUNCTION korvel_records_changed() RETURNS trigger "
                                                 "LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_notify('korvel_records', ''); "
                                                 "RETURN NULL; END $$"),
                     QVariantList{});
        RecordStore mine(PostgresTestCase::Options(url_));
        int told = 0;
        mine.ChangedElsewhere = [&] { ++told; };
        mine.AfterConnect = [&] { mine.SetStoreOpen(true); }; // loaded below
        mine.OpenStore();
        mine.LoadMainResult(text);
        const int before = mine.RowCount();
        QCOMPARE(before, text.isEmpty() ? kSeeded : kSeeded / 10);
        QCOMPARE(int(mine.LastLoadKeysRead()), text.isEmpty() ? 4096 : kSeeded / 10);
        QVERIFY(mine.Row(before - 1).has_value());
        // A load with nothing written since reads nothing.
        mine.LoadMainResult(text);
        QVERIFY(mine.LastLoadWasIncremental());
        QCOMPARE(int(mine.LastLoadKeysRead()), 0);

        RecordStore other(PostgresTestCase::Options(url_));
        other.OpenStore();
        const auto addThree = [&] {
            other.InsertCall(Call("901", "新客户", 7));
            other.InsertCall(Call("902", "新客户", 8, QStringLiteral("回访")));
            other.InsertCall(Call("903", "新客户", 9));
        };
        if (elsewhere == u"add") {
            addThree();
        } else if (elsewhere == u"add twice") {
            addThree();
            QTRY_VERIFY_WITH_TIMEOUT(told > 0, 5000);
            mine.LoadMainResult(text);
            QVERIFY(mine.LastLoadWasIncremental());
            QCOMPARE(int(mine.LastLoadKeysRead()), keysRead);
            told = 0;
            addThree();
        } else if (elsewhere == u"note") {
            other.LoadMainResult(QString());
            other.SetRemark(other.RowCount() - 2, QStringLiteral("回访 外部"));
            other.Apply();
        } else if (elsewhere == u"remove") {
            other.LoadMainResult(QString());
            other.RemoveRow(other.RowCount() - 1);
            other.Apply();
        } else if (elsewhere == u"below") {
            // Not numbered by the store: below every row the list holds.
            QCOMPARE(ScratchPostgres::Exec(url_, "INSERT INTO records (rID, rName, rRemark, rLength) VALUES "
                                                 "(1, '早', '回访', 3)"),
                     QVariantList{});
        }
        QTRY_VERIFY_WITH_TIMEOUT(told > 0, 5000);
        mine.LoadMainResult(text);
        QCOMPARE(mine.LastLoadWasIncremental(), keysRead >= 0);
        if (keysRead >= 0)
            QCOMPARE(int(mine.LastLoadKeysRead()), keysRead);

        // What a fresh load of the same text shows: rows, total and the last rows.
        RecordStore fresh(PostgresTestCase::Options(url_));
        fresh.OpenStore();
        fresh.LoadMainResult(text);
        QCOMPARE(mine.RowCount(), fresh.RowCount());
        QCOMPARE(mine.TotalDuration(), fresh.TotalDuration());
        for (int back = 1; back <= 8; ++back) {
            const std::optional<CallRow> a = mine.Row(mine.RowCount() - back), b = fresh.Row(fresh.RowCount() - back);
            QVERIFY(a && b);
            QCOMPARE(a->Int(CallRow::rID), b->Int(CallRow::rID));
            QCOMPARE(a->Text(CallRow::rRemark), b->Text(CallRow::rRemark));
        }
        QCOMPARE(mine.Row(0)->Int(CallRow::rID), fresh.Row(0)->Int(CallRow::rID));
        if (text.isEmpty())
            QCOMPARE(mine.LastID(), fresh.LastID());
    }

    // Changes made by any client, in any form, keep the kept count and total and the
    // search table in step with the table: the list, its total and searches agree
    // with what the table holds.
    void keptTotalsAndSearchFollowEveryChange_data()
    {
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QList<qint64>>("found");
        QTest::newRow("several rows in one insert")
            << QStringList{"INSERT INTO records (rID, rName, rLength) VALUES (10, '丁', 5), (11, '戊', NULL)"}
            << QStringLiteral("戊") << QList<qint64>{11};
        QTest::newRow("a length changed") << QStringList{"UPDATE records SET rLength = 100 WHERE rID = 2"}
                                          << QStringLiteral("甲") << QList<qint64>{2};
        QTest::newRow("a note written") << QStringList{"UPDATE records SET rRemark = 'Callback' WHERE rID = 3"}
                                        << QStringLiteral("cALLb") << QList<qint64>{3};
        QTest::newRow("a number changed") << QStringList{"UPDATE records SET rID = 20 WHERE rID = 4"}
                                          << QStringLiteral("丙") << QList<qint64>{20};
        QTest::newRow("rows deleted") << QStringList{"DELETE FROM records WHERE rID IN (2, 3)"} << QStringLiteral("甲")
                                      << QList<qint64>{};
        QTest::newRow("emptied, then one row")
            << QStringList{"TRUNCATE records", "INSERT INTO records (rID, rName, rLength) VALUES (7, '甲乙', 9)"}
            << QStringLiteral("甲") << QList<qint64>{7};
    }
    void keptTotalsAndSearchFollowEveryChange()
    {
        QFETCH(QStringList, sql);
        QFETCH(QString, word);
        QFETCH(QList<qint64>, found);
        SeedThenRun({Call("801", "甲", 10), Call("802", "乙", 20), Call("803", "丙", 30)}, sql);
        if (QTest::currentTestFailed())
            return;
        const QVariantList table = ScratchPostgres::Exec(
            url_, QStringLiteral("SELECT count(*) || ' ' || coalesce(sum(rLength), 0) FROM records"));
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT n || ' ' || total FROM records_totals")), table);
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT count(*) FROM records_words w JOIN records r USING "
                                                            "(rID) WHERE w.rLength IS NOT DISTINCT FROM r.rLength")),
                 QVariantList{table.value(0).toString().section(u' ', 0, 0).toLongLong()});
        RecordStore s(PostgresTestCase::Options(url_));
        s.OpenStore();
        QCOMPARE(QStringLiteral("%1 %2").arg(s.RowCount()).arg(s.TotalDuration()), table.value(0).toString());
        s.LoadMainResult(word);
        QCOMPARE(Ids(s), found);
    }

    // A store whose search table or totals are missing, switched off or of an earlier
    // layout is set up again from the table when a server connects.
    void keepersRebuiltWhenNotInStep_data()
    {
        QTest::addColumn<QStringList>("damage");
        QTest::addColumn<QString>("totals");
        QTest::addColumn<QString>("word");
        QTest::addColumn<QList<qint64>>("found");
        const QString insert = QStringLiteral("INSERT INTO records (rID, rName, rLength) VALUES (5, '乙', 7)");
        QTest::newRow("trigger switched off")
            << QStringList{"ALTER TABLE records DISABLE TRIGGER records_added", insert} << QStringLiteral("2 17")
            << QStringLiteral("乙") << QList<qint64>{5};
        QTest::newRow("search table dropped") << QStringList{"DROP TABLE records_words"} << QStringLiteral("1 10")
                                              << QStringLiteral("甲") << QList<qint64>{2};
        QTest::newRow("totals row gone") << QStringList{"DELETE FROM records_totals", insert} << QStringLiteral("2 17")
                                         << QStringLiteral("乙") << QList<qint64>{5};
        QTest::newRow("earlier layout")
            << QStringList{"DROP TRIGGER records_added ON records", "DROP TRIGGER records_removed ON records",
                           "DROP TRIGGER records_updated ON records", "DROP TRIGGER records_emptied ON records",
                           "DROP TABLE records_words, records_totals", insert,
                           "CREATE INDEX records_words_trgm ON records USING gin (korvel_words(rCaller, rCalled, "
                           "rName, rRemark) gin_trgm_ops)"}
            << QStringLiteral("2 17") << QStringLiteral("乙") << QList<qint64>{5};
    }
    void keepersRebuiltWhenNotInStep()
    {
        QFETCH(QStringList, damage);
        QFETCH(QString, totals);
        QFETCH(QString, word);
        QFETCH(QList<qint64>, found);
        SeedThenRun({Call("801", "甲", 10)}, damage);
        if (QTest::currentTestFailed())
            return;
        RecordStore s(PostgresTestCase::Options(url_));
        s.OpenStore();
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT n || ' ' || total FROM records_totals")),
                 QVariantList{totals});
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT to_regclass('records_words_trgm') IS NULL")),
                 QVariantList{true});
        QCOMPARE(QStringLiteral("%1 %2").arg(s.RowCount()).arg(s.TotalDuration()), totals);
        s.LoadMainResult(word);
        QCOMPARE(Ids(s), found);
        // From now on kept again.
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("DELETE FROM records WHERE rID = 2")), QVariantList{});
        s.MarkChanged();
        s.LoadMainResult(QString());
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT n || ' ' || total FROM records_totals")),
                 QVariantList{QStringLiteral("%1 %2").arg(s.RowCount()).arg(s.TotalDuration())});
    }

    // Kept totals that disagree with the rows the load read (changed by hand) are not
    // shown: the load counts the table itself.
    void wrongKeptTotalsAreNotShown()
    {
        RecordStore s(PostgresTestCase::Options(url_));
        s.OpenStore();
        s.InsertCall(Call("801", "甲", 10));
        s.InsertCall(Call("802", "乙", 20));
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("UPDATE records_totals SET n = 5, total = 1")),
                 QVariantList{});
        s.MarkChanged();
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), 2);
        QCOMPARE(s.TotalDuration(), 30);
    }

    // The server goes away and comes back: the store says so once each way, refuses
    // inserts meanwhile and loads again by itself afterwards.
    void serverGoesAwayAndComesBack()
    {
        if (!pg_.Server().CanRestart())
            QSKIP("the PostgreSQL server of this run cannot be restarted by the test");
        RecordStore s(PostgresTestCase::Options(url_));
        QList<bool> states;
        int changed = 0;
        s.AvailabilityChanged = [&](bool up, const QString&) { states << up; };
        s.ChangedElsewhere = [&] { ++changed; };
        s.OpenStore();
        s.InsertCall(Call("1", "before", 1));
        QVERIFY(pg_.Server().SetRunning(false));
        QTRY_VERIFY_WITH_TIMEOUT(!s.Available(), 5000);
        QVERIFY(!s.AvailableFlag()->load());
        QVERIFY_THROWS_EXCEPTION(KorvelError, s.InsertCall(Call("2", "during", 1)));
        s.LoadMainResult(QString());
        QCOMPARE(s.RowCount(), 0);
        QCOMPARE(s.TotalDuration(), 0);
        QVERIFY(pg_.Server().SetRunning(true));
        QTRY_VERIFY_WITH_TIMEOUT(s.Available(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed > 0, 2000);
        QCOMPARE(states, (QList<bool>{false, true}));
        QCOMPARE(s.InsertCall(Call("3", "after", 1)), 3);
        s.LoadMainResult(QString());
        QCOMPARE(Ids(s), (QList<qint64>{2, 3}));
    }
};

QTEST_GUILESS_MAIN(TestPostgresStore)
#include "test_postgres_store.moc"
