// Real korvel-server processes on one shared PostgreSQL database (a throwaway cluster,
// see tests/support/ScratchPostgres.h), with seats uploading through Python's ftplib:
// two servers side by side, and a database restarted in the middle of uploads.

#include "store/RecordStore.h"
#include "support/DelayRelay.h"
#include "support/ScratchPostgres.h"
#include "support/ServerProcess.h"

#include <QMap>
#include <QtTest>

#include <memory>
#include <set>

namespace {

const QString kSeats = QStringLiteral(KORVEL_SOURCE_DIR "/tests/app/seats.py");

// One run of seats.py against a server; its lines as they come.
class Seats {
public:
    Seats(int port, const QString& tag, int seats, int uploads, int seconds, double pause = 0, double patience = 60)
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {kSeats, QStringLiteral("127.0.0.1"), QString::number(port), QStringLiteral("agent"),
                        QStringLiteral("secret"), tag, QString::number(seats), QString::number(uploads),
                        QString::number(seconds), QString::number(pause), QString::number(patience)});
    }
    ~Seats()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    bool Done() { return Lines().contains(QByteArray("DONE")) || process_.state() == QProcess::NotRunning; }
    QList<QByteArray> Lines()
    {
        out_ += process_.readAll();
        return out_.split('\n');
    }
    // The notes of the lines that start with what.
    QStringList Notes(const QByteArray& what)
    {
        QStringList notes;
        for (const QByteArray& line : Lines())
            if (line.startsWith(what + ' '))
                notes << QString::fromUtf8(line.split(' ').last());
        return notes;
    }
    QByteArray Failures()
    {
        QByteArray out;
        for (const QByteArray& line : Lines())
            if (line.startsWith("FAIL "))
                out += line + '\n';
        return out;
    }

private:
    QProcess process_;
    QByteArray out_;
};

// Waits until the server takes a login (its window is up and serving).
bool Ready(const ServerProcess& server)
{
    Seats probe(server.Port(), QStringLiteral("probe"), 1, 0, 120);
    QElapsedTimer t;
    t.start();
    while (!probe.Done() && t.elapsed() < 150000)
        QTest::qWait(100);
    return probe.Lines().contains(QByteArray("LOGIN"));
}

struct StoredRow {
    qint64 id = 0;
    QString path;
};

// The rows of the shared table by note (rRemark): every row of a note, as read by a
// connection of the test's own.
QMap<QString, QList<StoredRow>> RowsByNote(const QString& url)
{
    QMap<QString, QList<StoredRow>> rows;
    for (const QVariant& v :
         ScratchPostgres::Exec(url, QStringLiteral("SELECT rID || '|' || rRemark || '|' || rPath FROM records"))) {
        const QStringList parts = v.toString().split(u'|');
        if (parts.size() == 3)
            rows[parts[1]] << StoredRow{parts[0].toLongLong(), parts[2]};
        else
            rows[QStringLiteral("?")] << StoredRow{0, v.toString()};
    }
    return rows;
}

} // namespace

class TestSharedStore : public QObject {
    Q_OBJECT
    std::unique_ptr<ScratchPostgres> pg_;
    QString verifier_;

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(ServerProcess::Binary()));
        verifier_ = ServerProcess::Verifier(QStringLiteral("secret"));
        QVERIFY(verifier_.startsWith(QLatin1String("$pbkdf2-sha256$")));
        pg_ = std::make_unique<ScratchPostgres>();
        QVERIFY2(pg_->Ok(), qPrintable(pg_->Error()));
    }
    void cleanupTestCase() { pg_.reset(); }

    // Two servers, 20 seats uploading to each at the same time: every acknowledged
    // upload has exactly one row, numbered once, naming the recording on the server
    // that took it; a list on the same store (as each server's window keeps it) shows
    // every call of both.
    void twoServersShareOneDatabase()
    {
        const QString url = pg_->FreshDatabase();
        ServerProcess a(verifier_, QStringLiteral("StoreUrl=%1\r\n").arg(url));
        ServerProcess b(verifier_, QStringLiteral("StoreUrl=%1\r\n").arg(url));
        a.Start();
        b.Start();
        QVERIFY2(a.WaitFor("[log]"), a.Output().constData());
        QVERIFY2(b.WaitFor("[log]"), b.Output().constData());
        QVERIFY2(Ready(a), a.Output().constData());
        QVERIFY2(Ready(b), b.Output().constData());
        QVERIFY2(a.Output().contains(url.toUtf8()), a.Output().constData()); // the store in use is logged

        RecordStore::Options o;
        o.storeUrl = url;
        RecordStore list(o);
        list.ChangedElsewhere = [&] { list.LoadMainResult(QString()); };
        list.OpenStore();

        constexpr int kSeatsEach = 20, kUploadsEach = 5;
        Seats toA(a.Port(), QStringLiteral("a"), kSeatsEach, kUploadsEach, 90);
        Seats toB(b.Port(), QStringLiteral("b"), kSeatsEach, kUploadsEach, 90);
        QTRY_VERIFY_WITH_TIMEOUT(toA.Done() && toB.Done(), 150000);
        const QByteArray failures = toA.Failures() + toB.Failures();
        QVERIFY2(failures.isEmpty(), (failures.left(600) + "\n--- a:\n" + a.Output().right(1500) + "\n--- b:\n"
                                      + b.Output().right(1500))
                                         .constData());
        const QStringList acked = toA.Notes("ACK") + toB.Notes("ACK");
        QCOMPARE(acked.size(), 2 * kSeatsEach * kUploadsEach);

        const QMap<QString, QList<StoredRow>> rows = RowsByNote(url);
        std::set<qint64> ids;
        for (const QString& note : acked) {
            const QList<StoredRow> found = rows.value(note);
            QVERIFY2(found.size() == 1, qPrintable(note + QStringLiteral(": %1 rows").arg(found.size())));
            const ServerProcess& took = note.startsWith(u'a') ? a : b;
            QVERIFY2(found[0].path.startsWith(took.RecordingsFolder() + u'/'), qPrintable(found[0].path));
            QVERIFY2(QFile::exists(found[0].path), qPrintable(found[0].path));
            ids.insert(found[0].id);
        }
        QCOMPARE(rows.size(), acked.size()); // no row that was not acknowledged
        QCOMPARE(int(ids.size()), acked.size());
        QCOMPARE(*ids.begin(), 2);
        QCOMPARE(*ids.rbegin(), qint64(acked.size()) + 1);

        QTRY_COMPARE_WITH_TIMEOUT(list.RowCount(), int(acked.size()), 3000);
        QVERIFY(a.Stop());
        QVERIFY(b.Stop());
    }

    // The database stops while seats are uploading and starts again: uploads are
    // refused with 451 meanwhile (nothing written for them), the server says so once each
    // way, and without a restart of the server every seat's uploads go through in the end.
    void databaseRestartsDuringUploads()
    {
        if (!pg_->CanRestart())
            QSKIP("the PostgreSQL server of this run cannot be restarted by the test");
        const QString url = pg_->FreshDatabase();
        ServerProcess server(verifier_, QStringLiteral("StoreUrl=%1\r\n").arg(url));
        server.Start();
        QVERIFY2(server.WaitFor("[log]"), server.Output().constData());
        QVERIFY2(Ready(server), server.Output().constData());

        constexpr int kSeatCount = 8, kUploadsEach = 25;
        Seats seats(server.Port(), QStringLiteral("r"), kSeatCount, kUploadsEach, 100, 0.05);
        QTRY_VERIFY_WITH_TIMEOUT(seats.Notes("ACK").size() >= 20, 30000);
        QVERIFY(pg_->SetRunning(false));
        QTRY_VERIFY_WITH_TIMEOUT(seats.Notes("REFUSED").size() >= 5, 20000);
        const int ackedBeforeRestart = int(seats.Notes("ACK").size());
        QVERIFY(pg_->SetRunning(true));
        QTRY_VERIFY_WITH_TIMEOUT(seats.Done(), 120000);

        QCOMPARE(seats.Failures(), QByteArray());
        for (const QByteArray& line : seats.Lines())
            if (line.startsWith("REFUSED "))
                QVERIFY2(line.startsWith("REFUSED 451 "), line.constData());
        const QStringList acked = seats.Notes("ACK");
        QCOMPARE(acked.size(), kSeatCount * kUploadsEach);
        QVERIFY(acked.size() > ackedBeforeRestart);
        const QMap<QString, QList<StoredRow>> rows = RowsByNote(url);
        for (const QString& note : acked)
            QVERIFY2(rows.value(note).size() == 1, qPrintable(note + QStringLiteral(": %1 rows").arg(rows.value(note).size())));
        QCOMPARE(rows.size(), acked.size());
        // A refused upload left no file: the day folder holds the acknowledged ones.
        QCOMPARE(int(QDir(server.RecordingsFolder() + QStringLiteral("/2026-03-05")).entryList(QDir::Files).size()),
                 acked.size());

        QCOMPARE(server.Process().state(), QProcess::Running);
        QVERIFY(server.Stop());
        const QByteArray out = server.Output();
        QCOMPARE(out.count(QByteArray("错误：通话记录库无法连接，暂停接收录音：")), 1);
        QCOMPARE(out.count(QByteArray("通话记录库已重新连接。")), 1);
    }

    // The server reaches the database over a link that goes silent for 20 s while seats
    // upload (packets lost, nothing refused): every upload is still answered within a
    // seat's patience of 15 s (451 while the store does not answer, never a hang), the
    // server says once that the store is gone and once that it is back, and once the link
    // returns every seat's uploads go through. Each acknowledged upload has one row and
    // one file, nothing refused left either.
    void silentDatabaseLinkAnswersInTime()
    {
        const QString url = pg_->FreshDatabase();
        DelayRelay relay(DelayRelay::SocketOf(url), 5);
        QVERIFY2(relay.Ok(), qPrintable(relay.Error()));
        ServerProcess server(verifier_, QStringLiteral("StoreUrl=%1\r\n").arg(relay.Url(url)));
        server.Start();
        QVERIFY2(server.WaitFor("[log]"), server.Output().constData());
        QVERIFY2(Ready(server), server.Output().constData());

        constexpr int kSeatCount = 8, kUploadsEach = 15;
        Seats seats(server.Port(), QStringLiteral("q"), kSeatCount, kUploadsEach, 150, 0.1, 15);
        QTRY_VERIFY_WITH_TIMEOUT(seats.Notes("ACK").size() >= 16, 30000);
        QVERIFY(relay.Silent());
        QElapsedTimer silence;
        silence.start();
        QTRY_VERIFY_WITH_TIMEOUT(seats.Notes("REFUSED").size() >= kSeatCount, 30000);
        QTest::qWait(int(std::max<qint64>(0, 20000 - silence.elapsed())));
        QVERIFY(relay.Resume());
        QTRY_VERIFY_WITH_TIMEOUT(seats.Done(), 150000);

        QVERIFY2(seats.Failures().isEmpty(), (seats.Failures().left(800) + "\n---\n" + server.Output().right(2000)).constData());
        for (const QByteArray& line : seats.Lines())
            if (line.startsWith("REFUSED "))
                QVERIFY2(line.startsWith("REFUSED 451 "), line.constData());
        const QStringList acked = seats.Notes("ACK");
        QCOMPARE(acked.size(), kSeatCount * kUploadsEach);
        const QMap<QString, QList<StoredRow>> rows = RowsByNote(url);
        for (const QString& note : acked)
            QVERIFY2(rows.value(note).size() == 1, qPrintable(note + QStringLiteral(": %1 rows").arg(rows.value(note).size())));
        QCOMPARE(rows.size(), acked.size());
        QCOMPARE(int(QDir(server.RecordingsFolder() + QStringLiteral("/2026-03-05")).entryList(QDir::Files).size()),
                 acked.size());

        QVERIFY(server.Stop());
        const QByteArray out = server.Output();
        QCOMPARE(out.count(QByteArray("错误：通话记录库无法连接，暂停接收录音：")), 1);
        QCOMPARE(out.count(QByteArray("通话记录库已重新连接。")), 1);
    }
};

QTEST_GUILESS_MAIN(TestSharedStore)
#include "test_shared_store.moc"
