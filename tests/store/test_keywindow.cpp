// The list's keys and the rows read for drawing it (KeyWindow), over a real records.db
// through the SQLite backend: a load that hands over only the keys at the end, the keys
// before them read when first wanted, rows read in blocks and kept, finding a row by its
// number, rows added at the end and taken out, and a table changed before the keys
// were read.

#include "common/Error.h"
#include "common/TCall.h"
#include "store/KeyWindow.h"
#include "store/sqlite/SqliteBackend.h"
#include "support/RecordsFile.h"

#include <QtTest>

#include <memory>

using namespace store_detail;

namespace {

TCall Call(int i)
{
    return TCall{QStringLiteral("O"), QStringLiteral("2026-04-01"), QStringLiteral("08:30:00"), QStringLiteral("801"),
                 QStringLiteral("1380013%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("客户%1").arg(i),
                 QStringLiteral("/rec/2026-04-01/%1.wav").arg(i), QStringLiteral(""), i, QStringLiteral("801")};
}

// The real backend, counting the statements that read rows.
class CountingBackend : public SqliteBackend {
public:
    using SqliteBackend::SqliteBackend;
    void ReadRows(const int64_t* keys, size_t n, std::vector<Row>& rows) override
    {
        ++reads;
        SqliteBackend::ReadRows(keys, n, rows);
    }
    int reads = 0;
};

} // namespace

class TestKeyWindow : public QObject {
    Q_OBJECT
    std::unique_ptr<RecordsFile<CountingBackend>> file_;
    CountingBackend* backend_ = nullptr;
    std::vector<int64_t> ids_; // the rows' numbers, ascending

    // The window as a load of all rows leaves it: only the last tail keys read.
    KeyWindow LoadTail(size_t tail)
    {
        Selection sel;
        int64_t count = 0;
        try {
            backend_->SelectAll(tail, sel, count);
        } catch (const KorvelError& e) {
            qFatal("select: %s", qPrintable(e.message()));
        }
        KeyWindow w;
        w.SetBlockRows(backend_->ReadBlockRows());
        const size_t held = sel.keys.size();
        w.Assign(std::move(sel.keys), size_t(count) - held);
        return w;
    }
    // Runs a statement on records.db through a connection of its own (another program).
    void Outside(const QString& sql) { QCOMPARE(file_->Exec(sql), QVariantList{}); }

private slots:
    void init()
    {
        std::vector<TCall> calls;
        for (int i = 0; i < 100; ++i)
            calls.push_back(Call(i));
        file_ = std::make_unique<RecordsFile<CountingBackend>>(calls);
        backend_ = &file_->Store();
        ids_ = file_->Ids();
    }
    void cleanup() { file_.reset(); }

    // Every key in order, whether it came with the load or was read later; the keys
    // before the tail are read once, at the first position there.
    void keysBeforeTheTailAreReadWhenWanted()
    {
        KeyWindow w = LoadTail(10);
        QCOMPARE(w.Count(), size_t(100));
        QCOMPARE(w.LastKey(), ids_.back());
        const size_t held = w.Bytes();
        bool changed = false;
        QCOMPARE(w.KeyAt(*backend_, 95, changed), ids_[95]); // in the tail: nothing read
        QCOMPARE(w.Bytes(), held);
        for (size_t i = 0; i < 100; ++i)
            QCOMPARE(w.KeyAt(*backend_, i, changed), ids_[i]);
        QVERIFY(!changed);
        QVERIFY(w.Bytes() > held);
        QCOMPARE(w.KeyAt(*backend_, 100, changed), INT64_MIN); // past the end
    }

    // Rows come with their fields; a screenful costs a statement or two per block, and
    // drawing it again costs none.
    void rowsAreReadInBlocksAndKept()
    {
        KeyWindow w = LoadTail(4096);
        bool changed = false;
        backend_->reads = 0;
        for (int i = 40; i < 80; ++i) {
            const Row* r = w.RowAt(*backend_, i, changed);
            QVERIFY(r && r->present);
            QCOMPARE(r->Int(CallRow::rID), ids_[size_t(i)]);
            QCOMPARE(r->Text(CallRow::rName), QStringLiteral("客户%1").arg(i));
            QCOMPARE(r->Int(CallRow::rLength), int64_t(i));
        }
        const int firstPass = backend_->reads;
        const int blocks = (40 + backend_->ReadBlockRows() - 1) / backend_->ReadBlockRows() + 1;
        QVERIFY2(firstPass > 0 && firstPass <= 2 * blocks, qPrintable(QString::number(firstPass)));
        for (int i = 79; i >= 40; --i)
            QVERIFY(w.RowAt(*backend_, i, changed));
        QCOMPARE(backend_->reads, firstPass);
        QVERIFY(!w.RowAt(*backend_, -1, changed));
        QVERIFY(!w.RowAt(*backend_, 100, changed));
        QVERIFY(!changed);

        // A row gone since the load is there, but not present; after the cache is
        // cleared it is read again.
        Outside(QStringLiteral("DELETE FROM records WHERE rID = %1").arg(ids_[10]));
        w.ClearCache();
        const Row* gone = w.RowAt(*backend_, 10, changed);
        QVERIFY(gone && !gone->present);
        QVERIFY(w.RowAt(*backend_, 11, changed)->present);
    }

    void findsRowsByNumber_data()
    {
        QTest::addColumn<size_t>("tail");
        QTest::newRow("all keys loaded") << size_t(4096);
        QTest::newRow("only the tail loaded") << size_t(5);
    }
    void findsRowsByNumber()
    {
        QFETCH(size_t, tail);
        KeyWindow w = LoadTail(tail);
        bool changed = false;
        for (size_t i = 0; i < ids_.size(); i += 7)
            QCOMPARE(w.FindOrdered(*backend_, ids_[i], changed), int(i));
        QCOMPARE(w.FindOrdered(*backend_, ids_.back(), changed), 99);
        QCOMPARE(w.FindOrdered(*backend_, ids_.front() - 1, changed), -1);
        QCOMPARE(w.FindOrdered(*backend_, ids_.back() + 1, changed), -1);
        QVERIFY(!changed);
    }

    // Rows added at the end are appended without reading anything again; a row taken
    // out shifts the positions after it.
    void appendAndErase()
    {
        KeyWindow w = LoadTail(6);
        bool changed = false;
        const Row* last = w.RowAt(*backend_, 99, changed);
        QVERIFY(last && last->present);
        const int64_t added = backend_->InsertMany({Call(100)});
        w.Append({added});
        QCOMPARE(w.Count(), size_t(101));
        QCOMPARE(w.LastKey(), added);
        const Row* r = w.RowAt(*backend_, 100, changed);
        QVERIFY(r && r->present);
        QCOMPARE(r->Text(CallRow::rName), QStringLiteral("客户100"));

        w.Erase(*backend_, 3, changed); // reads the keys before the tail first
        QVERIFY(!changed);
        QCOMPARE(w.Count(), size_t(100));
        QCOMPARE(w.KeyAt(*backend_, 2, changed), ids_[2]);
        QCOMPARE(w.KeyAt(*backend_, 3, changed), ids_[4]);
        QCOMPARE(w.RowAt(*backend_, 3, changed)->Int(CallRow::rID), ids_[4]);
        QCOMPARE(w.FindOrdered(*backend_, ids_[3], changed), -1);
        w.Erase(*backend_, 500, changed); // outside: nothing
        QCOMPARE(w.Count(), size_t(100));
    }

    // Rows taken out by someone else after the load and before the keys before the
    // tail were read: the reader is told, and the keys are those of the table now.
    void tableChangedBeforeThePrefixWasRead()
    {
        KeyWindow w = LoadTail(10);
        Outside(QStringLiteral("DELETE FROM records WHERE rID IN (%1, %2)").arg(ids_[0]).arg(ids_[1]));
        bool changed = false;
        QCOMPARE(w.KeyAt(*backend_, 0, changed), ids_[2]);
        QVERIFY(changed);
        QCOMPARE(w.Count(), size_t(98));
    }
};

QTEST_GUILESS_MAIN(TestKeyWindow)
#include "test_keywindow.moc"
