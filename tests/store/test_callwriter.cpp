// The intake's writer connection on a real store, SQLite and a throwaway PostgreSQL:
// numbering decided at each insert (first row 2, highest + 1, going back down after the
// highest rows are taken out) and unique when many threads insert at once beside the
// window's own connection; removal; refused writes; what the window's list then shows.

#include "common/Error.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"
#include "support/ScratchPostgres.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

TCall Call(int n, const QString& remark = {})
{
    return TCall{QStringLiteral("I"), QStringLiteral("2026-04-01"), QStringLiteral("08:30:%1").arg(n % 60, 2, 10, QLatin1Char('0')),
                 QStringLiteral("138%1").arg(n, 8, 10, QLatin1Char('0')), QStringLiteral("0755866001"), QStringLiteral("王五"),
                 QStringLiteral("/rec/2026-04-01/%1.wav").arg(n), remark, 10 + n, QStringLiteral("0755866001")};
}

// The list after the window is told that the writer changed rows.
QList<qint64> ShownIds(RecordStore& s)
{
    s.MarkChanged();
    s.LoadMainResult(QString());
    QList<qint64> ids;
    for (int i = 0; i < s.RowCount(); ++i)
        ids << (s.Row(i) ? s.Row(i)->Int(CallRow::rID) : -1);
    return ids;
}

} // namespace

class TestCallWriter : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<ScratchPostgres> pg_;

    RecordStore::Options Options(const QString& backend)
    {
        RecordStore::Options o;
        if (backend == QLatin1String("postgresql")) {
            if (!pg_)
                pg_ = std::make_unique<ScratchPostgres>();
            o.storeUrl = pg_->Ok() ? pg_->FreshDatabase() : QString();
        } else {
            static int n = 0;
            o.databasePath = dir_.filePath(QStringLiteral("records-%1.db").arg(++n));
        }
        return o;
    }

private slots:
    void cleanupTestCase() { pg_.reset(); }

    void numberingAndRemoval_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void numberingAndRemoval()
    {
        QFETCH(QString, backend);
        const RecordStore::Options o = Options(backend);
        if (backend == QLatin1String("postgresql") && o.storeUrl.isEmpty())
            QSKIP(qPrintable(pg_->Error()));
        RecordStore window(o);
        window.OpenStore();
        CallWriter writer(window.CurrentOptions());

        QCOMPARE(writer.Insert(Call(1)), 2);
        QCOMPARE(writer.Insert(Call(2, QStringLiteral("回访"))), 3);
        // The window's own insert and the writer's never take the same number.
        window.LoadMainResult(QString());
        QCOMPARE(window.InsertCall(Call(3)), 4);
        QCOMPARE(writer.Insert(Call(4)), 5);
        QCOMPARE(ShownIds(window), (QList<qint64>{2, 3, 4, 5}));
        QCOMPARE(window.Row(1)->Text(CallRow::rRemark), QStringLiteral("回访"));

        // Taking out the highest rows lets the numbers go back down.
        writer.Remove(5);
        writer.Remove(4);
        QCOMPARE(writer.Insert(Call(5)), 4);
        QCOMPARE(ShownIds(window), (QList<qint64>{2, 3, 4}));

        // Many connection threads at once: every number once, consecutive.
        std::mutex lock;
        std::set<int64_t> numbers;
        std::vector<std::thread> seats;
        for (int t = 0; t < 8; ++t)
            seats.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    const int64_t id = writer.Insert(Call(100 + t * 10 + i));
                    std::lock_guard guard(lock);
                    numbers.insert(id);
                }
            });
        for (std::thread& s : seats)
            s.join();
        QCOMPARE(int(numbers.size()), 80);
        QCOMPARE(*numbers.begin(), 5);
        QCOMPARE(*numbers.rbegin(), 84);
        QCOMPARE(window.RowCount(), 3); // the window's list changes only at its next load
        QCOMPARE(ShownIds(window).size(), 83);

        // A store known to be damaged takes no more writes, not even removals.
        writer.RefuseWrites(QStringLiteral("damaged"));
        QVERIFY_THROWS_EXCEPTION(KorvelError, writer.Insert(Call(9)));
        QVERIFY_THROWS_EXCEPTION(KorvelError, writer.Remove(2));
        QCOMPARE(ShownIds(window).size(), 83);
    }

    // One row per recording: a call whose recording already has a row gets that row
    // (added false), also when many seats send it at once; the row keeps its note.
    void oneRowPerRecording_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void oneRowPerRecording()
    {
        QFETCH(QString, backend);
        const RecordStore::Options o = Options(backend);
        if (backend == QLatin1String("postgresql") && o.storeUrl.isEmpty())
            QSKIP(qPrintable(pg_->Error()));
        RecordStore window(o);
        window.OpenStore();
        CallWriter writer(window.CurrentOptions());
        bool added = false;
        QCOMPARE(writer.Insert(Call(1), &added), 2);
        QVERIFY(added);
        QCOMPARE(writer.Insert(Call(2), &added), 3);
        QVERIFY(added);
        QCOMPARE(writer.Insert(Call(1, QStringLiteral("resent")), &added), 2);
        QVERIFY(!added);
        QCOMPARE(ShownIds(window), (QList<qint64>{2, 3}));
        QCOMPARE(window.Row(0)->Text(CallRow::rRemark), QString());

        std::mutex lock;
        std::set<int64_t> numbers;
        int fresh = 0;
        std::vector<std::thread> seats;
        for (int t = 0; t < 8; ++t)
            seats.emplace_back([&] {
                bool mine = false;
                const int64_t id = writer.Insert(Call(7), &mine);
                std::lock_guard guard(lock);
                numbers.insert(id);
                fresh += mine ? 1 : 0;
            });
        for (std::thread& seat : seats)
            seat.join();
        QCOMPARE(numbers, (std::set<int64_t>{4}));
        QCOMPARE(fresh, 1);
        QCOMPARE(ShownIds(window), (QList<qint64>{2, 3, 4}));

        QCOMPARE(writer.RemoveOfPath(Call(7).Path), 4);
        QCOMPARE(writer.RemoveOfPath(Call(7).Path), 0);
        QCOMPARE(ShownIds(window), (QList<qint64>{2, 3}));
    }

    // The window told of the writer's rows appends them without selecting again, in
    // number order whatever order it hears of them, with or without a search text; a
    // commit by any other connection makes its next load select everything again.
    void witnessedLoads_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qint64>>("shownAfterInserts");
        QTest::newRow("all rows") << QString() << QList<qint64>{2, 3, 4, 5};
        QTest::newRow("a search") << QStringLiteral("回访") << QList<qint64>{3, 5};
    }
    void witnessedLoads()
    {
        QFETCH(QString, text);
        QFETCH(QList<qint64>, shownAfterInserts);
        RecordStore window(Options(QStringLiteral("sqlite")));
        window.OpenStore();
        CallWriter writer(window.CurrentOptions());
        window.SetChangeWitness([&writer] { return writer.CommitsSeenElsewhere(); });
        const auto shown = [&] {
            QList<qint64> ids;
            for (int i = 0; i < window.RowCount(); ++i)
                ids << (window.Row(i) ? window.Row(i)->Int(CallRow::rID) : -1);
            return ids;
        };
        window.LoadMainResult(text);
        QVERIFY(!window.LastLoadWasIncremental());

        std::vector<int64_t> ids;
        for (int n = 1; n <= 4; ++n)
            ids.push_back(writer.Insert(Call(n, n % 2 == 0 ? QStringLiteral("回访") : QString())));
        for (int64_t id : {ids[2], ids[0], ids[3], ids[1]})
            window.NoteInserted(id);
        window.LoadMainResult(text);
        QVERIFY(window.LastLoadWasIncremental());
        QCOMPARE(shown(), shownAfterInserts);
        int64_t total = 0;
        for (qint64 id : shownAfterInserts)
            total += 10 + (id - 1); // Call(n) lasts 10 + n seconds and is numbered n + 1
        QCOMPARE(window.TotalDuration(), total);

        // Someone else writes a note beside the writer's next row.
        {
            QSqlDatabase outside = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
            outside.setDatabaseName(window.CurrentOptions().databasePath);
            QVERIFY(outside.open());
            QSqlQuery q(outside);
            QVERIFY(q.exec(QStringLiteral("UPDATE records SET rRemark = '外部回访' WHERE rID = 2")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("outside"));
        window.NoteInserted(writer.Insert(Call(5)));
        window.LoadMainResult(text);
        QVERIFY(!window.LastLoadWasIncremental());
        const QList<qint64> afterOutside = text.isEmpty() ? QList<qint64>{2, 3, 4, 5, 6} : QList<qint64>{2, 3, 5};
        QCOMPARE(shown(), afterOutside);
        QCOMPARE(window.Row(0)->Text(CallRow::rRemark), QStringLiteral("外部回访"));

        // And then the writer's rows are appended again.
        window.NoteInserted(writer.Insert(Call(6, QStringLiteral("回访"))));
        window.LoadMainResult(text);
        QVERIFY(window.LastLoadWasIncremental());
        QCOMPARE(shown().last(), 7);
    }

    // A store that cannot be opened: every call says why; nothing is written.
    void unopenableStore()
    {
        RecordStore::Options o;
        o.databasePath = dir_.filePath(QStringLiteral("no-such-folder/records.db"));
        CallWriter writer(o);
        try {
            writer.Insert(Call(1));
            QFAIL("an insert into a store that cannot be opened succeeded");
        } catch (const KorvelError& e) {
            QVERIFY(!e.message().isEmpty());
        }
        QVERIFY(!QFileInfo::exists(o.databasePath));
    }
};

QTEST_GUILESS_MAIN(TestCallWriter)
#include "test_callwriter.moc"
