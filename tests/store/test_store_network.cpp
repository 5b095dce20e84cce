// The shared store's writer on a real PostgreSQL server (a throwaway cluster, see
// tests/support/ScratchPostgres.h), also reached through a relay that can go silent
// (tests/support/delay_relay.py): calls queued together entered in one write, numbered in
// the order queued, also with several rounds on their way at once; the same recording at
// two servers at once entered once; a write on a
// link gone silent answered with an error within its deadline and the store taken up
// again when the link returns; a numbering lock held elsewhere waited for only briefly.

#include "common/Error.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"
#include "support/DelayRelay.h"
#include "support/PostgresTestCase.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace {

TCall Call(const QString& path, const QString& remark = QStringLiteral("note"))
{
    return TCall{QStringLiteral("O"), QStringLiteral("2026-04-01"), QStringLiteral("08:30:00"),
                 QStringLiteral("13800000000"), QStringLiteral("13900000000"), QStringLiteral("Name"),
                 QStringLiteral("/rec/2026-04-01/") + path, remark, 42, QStringLiteral("8001")};
}

qint64 Scalar(const QString& url, const QString& sql)
{
    const QVariantList v = ScratchPostgres::Exec(url, sql);
    return v.size() == 1 ? v[0].toLongLong() : -1;
}

// Whether the writer takes a call again (after the link came back).
bool TakesCalls(CallWriter& writer)
{
    try {
        writer.Insert(Call(QStringLiteral("after.wav")));
        return true;
    } catch (const KorvelError&) {
        return false;
    }
}

} // namespace

class TestStoreNetwork : public QObject {
    Q_OBJECT
    PostgresTestCase pg_;
    QString url_;

private slots:
    void initTestCase() { QVERIFY2(pg_.Start(), qPrintable(pg_.Error())); }
    void cleanupTestCase() { pg_.Stop(); }
    void init() { url_ = pg_.FreshDatabase(); }

    // Calls queued before the writer's round are entered in one write, numbered in the
    // order they were queued, with no gap; a recording queued twice (or already stored)
    // keeps one row, whose number both get.
    void queuedCallsEnteredTogether_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QList<qint64>>("ids");
        QTest::addColumn<QList<bool>>("added");
        QTest::newRow("distinct") << QStringList{"a", "b", "c", "d"} << QList<qint64>{2, 3, 4, 5}
                                  << QList<bool>{true, true, true, true};
        QTest::newRow("twice in one round") << QStringList{"a", "b", "a", "c"} << QList<qint64>{2, 3, 2, 4}
                                            << QList<bool>{true, true, false, true};
        QTest::newRow("stored before") << QStringList{"x", "a", "x"} << QList<qint64>{3, 2, 3}
                                       << QList<bool>{true, false, false};
    }
    void queuedCallsEnteredTogether()
    {
        QFETCH(QStringList, paths);
        QFETCH(QList<qint64>, ids);
        QFETCH(QList<bool>, added);
        CallWriter writer(PostgresTestCase::Options(url_));
        if (QByteArray(QTest::currentDataTag()) == "stored before")
            QCOMPARE(writer.Insert(Call(QStringLiteral("a"))), 2);
        std::vector<std::function<int64_t(bool*)>> waits;
        for (const QString& p : paths)
            waits.push_back(writer.Enqueue(Call(p)));
        for (size_t i = 0; i < waits.size(); ++i) {
            bool isNew = false;
            QCOMPARE(qint64(waits[i](&isNew)), ids[qsizetype(i)]);
            QCOMPARE(isNew, added[qsizetype(i)]);
        }
        QStringList all = paths;
        all << QStringLiteral("a"); // "stored before" stored it; the others hold it already
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")),
                 qint64(std::set<QString>(all.begin(), all.end()).size()));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(DISTINCT rPath) FROM records")),
                 Scalar(url_, QStringLiteral("SELECT count(*) FROM records")));
        // The search table and the kept totals follow the rows entered together.
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT n FROM records_totals")),
                 Scalar(url_, QStringLiteral("SELECT count(*) FROM records")));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records_words")),
                 Scalar(url_, QStringLiteral("SELECT count(*) FROM records")));
    }

    // Far from the database, calls arriving while earlier rounds are on their way go out
    // at once, several rounds in flight on the one connection: every call still gets its
    // own row, numbered in the order the calls were queued and without a gap, and the
    // search table and kept totals follow. A recording queued again while its first round
    // is on its way keeps the row that round made.
    void roundsInFlightTogether()
    {
        DelayRelay relay(DelayRelay::SocketOf(url_), 60);
        QVERIFY2(relay.Ok(), qPrintable(relay.Error()));
        CallWriter writer(PostgresTestCase::Options(relay.Url(url_)));
        QCOMPARE(writer.Insert(Call(QStringLiteral("first.wav"))), 2);
        constexpr int kCalls = 12;
        std::vector<std::function<int64_t(bool*)>> waits;
        for (int i = 0; i < kCalls; ++i) {
            // Queued one by one, as seats' uploads end: each a round of its own.
            waits.push_back(writer.Enqueue(Call(QStringLiteral("call-%1.wav").arg(i == 7 ? 3 : i))));
            QThread::msleep(10);
        }
        QList<qint64> ids, expected;
        QList<bool> added, expectedAdded;
        for (int i = 0; i < kCalls; ++i) {
            bool isNew = false;
            ids << waits[size_t(i)](&isNew);
            added << isNew;
            expected << (i < 7 ? 3 + i : i == 7 ? 6 : 2 + i);
            expectedAdded << (i != 7);
        }
        QCOMPARE(ids, expected);
        QCOMPARE(added, expectedAdded);
        QVERIFY2(writer.MostRoundsInFlight() >= 2, qPrintable(QString::number(writer.MostRoundsInFlight())));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")), qint64(kCalls));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(DISTINCT rPath) FROM records")), qint64(kCalls));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT max(rID) FROM records")), qint64(kCalls) + 1);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT n FROM records_totals")), qint64(kCalls));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records_words")), qint64(kCalls));
        // The connection serves single statements again once nothing is in flight.
        writer.Remove(ids.last());
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")), qint64(kCalls) - 1);
        QCOMPARE(writer.Insert(Call(QStringLiteral("last.wav"))), qint64(kCalls) + 1);
    }

    // The link goes silent while rounds are on their way: each of their calls is refused
    // by the deadline of the oldest (none waits for the operating system to give up),
    // later calls at once, and once the link is back every call sent again ends with one
    // row; a call acknowledged before the silence keeps its own.
    void silentLinkWithRoundsInFlight()
    {
        DelayRelay relay(DelayRelay::SocketOf(url_), 30);
        QVERIFY2(relay.Ok(), qPrintable(relay.Error()));
        CallWriter writer(PostgresTestCase::Options(relay.Url(url_)));
        QCOMPARE(writer.Insert(Call(QStringLiteral("before.wav"))), 2);
        QVERIFY(relay.Silent());
        constexpr int kCalls = 6;
        std::vector<std::function<int64_t(bool*)>> waits;
        for (int i = 0; i < kCalls; ++i) {
            waits.push_back(writer.Enqueue(Call(QStringLiteral("during-%1.wav").arg(i))));
            QThread::msleep(20);
        }
        QElapsedTimer clock;
        clock.start();
        QStringList errors;
        for (auto& wait : waits) {
            try {
                wait(nullptr);
                errors << QString();
            } catch (const KorvelError& e) {
                errors << e.message();
            }
        }
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(writer.MostRoundsInFlight() >= 2, qPrintable(QString::number(writer.MostRoundsInFlight())));
        for (const QString& e : errors)
            QVERIFY2(!e.isEmpty(), "a call was acknowledged on a silent link");
        QVERIFY2(errors.first().contains(QLatin1String("did not answer")), qPrintable(errors.first()));

        QVERIFY(relay.Resume());
        QTRY_VERIFY_WITH_TIMEOUT(TakesCalls(writer), 20000);
        for (int i = 0; i < kCalls; ++i)
            writer.Insert(Call(QStringLiteral("during-%1.wav").arg(i))); // the seats send them again
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")), qint64(kCalls) + 2);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(DISTINCT rPath) FROM records")), qint64(kCalls) + 2);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT rID FROM records WHERE rPath LIKE '%before.wav'")), 2);
    }

    // Two servers receive the same recordings at the same moment (a seat resending to
    // the other site): each recording is entered once, both are given its number, and
    // the numbers of all recordings are consecutive.
    void sameRecordingAtTwoServersEnteredOnce()
    {
        constexpr int kRecordings = 60;
        CallWriter first(PostgresTestCase::Options(url_)), second(PostgresTestCase::Options(url_));
        std::map<int, std::pair<int64_t, bool>> byFirst, bySecond;
        std::atomic<int> failures{0};
        const auto enter = [&](CallWriter& writer, std::map<int, std::pair<int64_t, bool>>& out) {
            for (int i = 0; i < kRecordings; ++i) {
                try {
                    bool added = false;
                    const int64_t id = writer.Insert(Call(QStringLiteral("same-%1.wav").arg(i)), &added);
                    out[i] = {id, added};
                } catch (const KorvelError&) {
                    ++failures;
                }
            }
        };
        std::thread a([&] { enter(first, byFirst); });
        std::thread b([&] { enter(second, bySecond); });
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        std::set<int64_t> ids;
        for (int i = 0; i < kRecordings; ++i) {
            QCOMPARE(byFirst[i].first, bySecond[i].first);
            QVERIFY2(byFirst[i].second != bySecond[i].second, qPrintable(QString::number(i))); // one of them added it
            ids.insert(byFirst[i].first);
        }
        QCOMPARE(int(ids.size()), kRecordings);
        QCOMPARE(*ids.begin(), 2);
        QCOMPARE(*ids.rbegin(), int64_t(kRecordings) + 1);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")), qint64(kRecordings));
    }

    // The link to the database goes silent: a write is answered with an error at its
    // deadline (not when the operating system gives up on the connection), later ones
    // at once while the store is known to be gone, and once the link is back the writer
    // reconnects by itself. The write cut off may still reach the database when the link
    // returns (what was sent is delivered late, as retransmissions do); the seat's resend
    // of that recording then finds its row, so in the end every recording has one row.
    void silentLinkRefusesThenRecovers()
    {
        DelayRelay relay(DelayRelay::SocketOf(url_), 5);
        QVERIFY2(relay.Ok(), qPrintable(relay.Error()));
        CallWriter writer(PostgresTestCase::Options(relay.Url(url_)));
        QCOMPARE(writer.Insert(Call(QStringLiteral("before.wav"))), 2);

        QVERIFY(relay.Silent());
        QString error;
        try {
            writer.Insert(Call(QStringLiteral("during.wav")));
        } catch (const KorvelError& e) {
            error = e.message();
        }
        QVERIFY2(error.contains(QLatin1String("did not answer")), qPrintable(error));
        // Known to be gone now: refused without another wait, and never sent.
        QVERIFY_THROWS_EXCEPTION(KorvelError, writer.Insert(Call(QStringLiteral("refused.wav"))));

        QVERIFY(relay.Resume());
        QTRY_VERIFY_WITH_TIMEOUT(TakesCalls(writer), 20000);
        const int64_t resent = writer.Insert(Call(QStringLiteral("during.wav"))); // the seat sends it again
        QCOMPARE(ScratchPostgres::Exec(url_, QStringLiteral("SELECT rPath FROM records ORDER BY rPath")),
                 (QVariantList{QStringLiteral("/rec/2026-04-01/after.wav"), QStringLiteral("/rec/2026-04-01/before.wav"),
                               QStringLiteral("/rec/2026-04-01/during.wav")}));
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT rID FROM records WHERE rPath LIKE '%during.wav'")), resent);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT max(rID) FROM records")), 4); // numbered without a gap
    }

    // Another session holds the numbering lock and does not let go (a server whose
    // transaction hangs): a round of calls is refused after a short wait for the lock
    // instead of hanging with its uploads, and goes through once the lock is free.
    void numberingLockHeldElsewhereWaitedForBriefly()
    {
        CallWriter writer(PostgresTestCase::Options(url_));
        QCOMPARE(writer.Insert(Call(QStringLiteral("first.wav"))), 2);

        const StoreUrl u = StoreUrl::Parse(url_);
        {
            QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("lock-holder"));
            holder.setHostName(u.host);
            holder.setPort(u.port);
            holder.setUserName(u.user);
            holder.setDatabaseName(u.database);
            QVERIFY(holder.open());
            QVERIFY(holder.transaction());
            QSqlQuery q(holder);
            QVERIFY(q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(0x6B6F7276656C01LL)));

            QString error;
            try {
                writer.Insert(Call(QStringLiteral("blocked.wav")));
            } catch (const KorvelError& e) {
                error = e.message();
            }
            QVERIFY2(error.contains(QLatin1String("lock")), qPrintable(error));
            QVERIFY(holder.rollback());
            holder.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("lock-holder"));
        QCOMPARE(writer.Insert(Call(QStringLiteral("blocked.wav"))), 3);
        QCOMPARE(Scalar(url_, QStringLiteral("SELECT count(*) FROM records")), 2);
    }
};

QTEST_GUILESS_MAIN(TestStoreNetwork)
#include "test_store_network.moc"
