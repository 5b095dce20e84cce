// The text index of records.db, kept up to a mark and caught up after the inserts, on
// real SQLite files: searches give what a plain filter over the table gives while rows
// lie on either side of the mark, whoever wrote them (the store, the intake's writer,
// another connection with plain SQL, updates and deletes moving rows across the mark);
// the index holds exactly the rows up to the mark with their current text (compared
// with an index built afresh); a file indexed by the former triggers gets its mark
// without the index being rebuilt; the writer catches up by itself.

#include "common/Error.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"
#include "store/sqlite/SqliteTextIndex.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {

// Rows entered before the store is first opened: indexed when it builds its index.
// Each word below is chosen to hit rows on one side of the mark, both, or none.
struct Seed {
    qint64 id;
    const char* caller;
    const char* name;
    const char* remark;
};
const Seed kIndexedRows[] = {
    {2, "13910000001", "甲一", "both sides"},
    {3, "13910000002", "甲二", ""},
    {4, "13910000003", "丁", "Both"},
    {5, "13910000004", "甲四", ""},
    {6, "13910000005", "戊", ""},
};

TCall TailCall(int n)
{
    TCall c;
    c.Direction = QStringLiteral("I");
    c.Date = QStringLiteral("2026-04-01");
    c.Time = QStringLiteral("08:30:00");
    c.Caller = QStringLiteral("1392000000%1").arg(n);
    c.Called = QStringLiteral("0755866001");
    c.Name = QStringLiteral("乙%1").arg(n);
    c.Path = QStringLiteral("/rec/2026-04-01/%1.wav").arg(n);
    c.Remark = n % 2 ? QStringLiteral("BOTH") : QString();
    c.Length = 10 + n;
    c.MyNumber = c.Called;
    return c;
}

bool AsciiContains(QString text, QString word)
{
    for (QString* s : {&text, &word})
        for (QChar& c : *s)
            if (c.unicode() < 128)
                c = c.toLower();
    return text.contains(word);
}

// A connection of its own, as a shell or another program would write the file.
class Outside {
public:
    explicit Outside(const QString& path) : name_(QStringLiteral("outside-%1").arg(++serial_))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("cannot open %s", qPrintable(path));
    }
    ~Outside()
    {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    // Runs sql; the first column of its rows as text.
    QStringList Exec(const QString& sql)
    {
        QSqlQuery q(QSqlDatabase::database(name_));
        QStringList out;
        if (!q.exec(sql)) {
            out << QStringLiteral("error: ") + q.lastError().text();
            return out;
        }
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    qint64 Number(const QString& sql) { return Exec(sql).value(0).toLongLong(); }

private:
    QString name_;
    static inline int serial_ = 0;
};

} // namespace

class TestTextIndex : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;
    QString Path() const { return dir_->filePath(QStringLiteral("records.db")); }
    RecordStore::Options Opts() const
    {
        RecordStore::Options o;
        o.databasePath = Path();
        return o;
    }

    void MakeTable(bool oldTriggers)
    {
        Outside db(Path());
        QCOMPARE(db.Exec(QStringLiteral(
                     "CREATE TABLE records (rID INTEGER PRIMARY KEY, rDate TEXT, rTime TEXT, rDirection TEXT, "
                     "rCaller TEXT, rCalled TEXT, rName TEXT, rLength INTEGER, rPath TEXT, rRemark TEXT, "
                     "rMyNumber TEXT)")),
                 QStringList{});
        if (oldTriggers) {
            // The layout the store made before the mark: every row indexed inside its own
            // write.
            const QString ins = QStringLiteral("INSERT INTO records_text(rowid, t) VALUES (new.rowid, %1);")
                                    .arg(QString::fromUtf8(store_detail::SqliteTextIndex::IndexedText("new.")));
            const QString del =
                QStringLiteral("INSERT INTO records_text(records_text, rowid, t) VALUES ('delete', old.rowid, %1);")
                    .arg(QString::fromUtf8(store_detail::SqliteTextIndex::IndexedText("old.")));
            for (const QString& sql :
                 {QStringLiteral("CREATE VIRTUAL TABLE records_text USING fts5(t, content='', tokenize='trigram')"),
                  QStringLiteral("CREATE TRIGGER records_text_ai AFTER INSERT ON records BEGIN %1 END").arg(ins),
                  QStringLiteral("CREATE TRIGGER records_text_ad AFTER DELETE ON records BEGIN %1 END").arg(del),
                  QStringLiteral("CREATE TRIGGER records_text_au AFTER UPDATE OF rID, rCaller, rCalled, rName, "
                                 "rRemark ON records BEGIN %1 %2 END")
                      .arg(del, ins)})
                QCOMPARE(db.Exec(sql), QStringList{});
        }
        for (const Seed& s : kIndexedRows)
            QCOMPARE(db.Exec(QStringLiteral("INSERT INTO records VALUES (%1, '2026-03-01', '09:00:00', 'O', '%2', "
                                            "'0755866001', '%3', 60, '/rec/x.wav', '%4', '0755866001')")
                                 .arg(s.id)
                                 .arg(QLatin1String(s.caller), QString::fromUtf8(s.name), QString::fromUtf8(s.remark))),
                     QStringList{});
    }

    // The rows of the table and their searchable text, read without the store.
    static QList<QPair<qint64, QString>> Table(Outside& db)
    {
        QList<QPair<qint64, QString>> rows;
        for (const QString& line :
             db.Exec(QStringLiteral("SELECT rID || char(9) || coalesce(rCaller,'') || char(1) || coalesce(rCalled,'') "
                                    "|| char(1) || coalesce(rName,'') || char(1) || coalesce(rRemark,'') FROM records "
                                    "ORDER BY rID")))
            rows << qMakePair(line.section(u'\t', 0, 0).toLongLong(), line.section(u'\t', 1));
        return rows;
    }

    // The store's search of text beside the plain filter, for every word list.
    void CompareSearches(RecordStore& store, Outside& db, const char* when)
    {
        const auto rows = Table(db);
        const qint64 upto = db.Number(QStringLiteral("SELECT upto FROM records_text_mark"));
        for (const QString& text : {QStringLiteral("甲"), QStringLiteral("13910"), QStringLiteral("乙"),
                                    QStringLiteral("13920"), QStringLiteral("both"), QStringLiteral("th"),
                                    QStringLiteral("甲 乙"), QStringLiteral("丙"), QStringLiteral("zzz")}) {
            QList<qint64> expected;
            bool below = false, above = false;
            for (const auto& [id, columns] : rows) {
                bool hit = false;
                for (const QString& w : SearchWords(text))
                    for (const QString& col : columns.split(QChar(1)))
                        hit = hit || AsciiContains(col, w);
                if (hit) {
                    expected << id;
                    (id <= upto ? below : above) = true;
                }
            }
            store.LoadMainResult(text);
            QList<qint64> got;
            for (int i = 0; i < store.RowCount(); ++i)
                got << (store.Row(i) ? store.Row(i)->Int(CallRow::rID) : -1);
            const QString where = QStringLiteral("%1, \"%2\" (indexed rows %3, unindexed rows %4)")
                                      .arg(QLatin1String(when), text, below ? u"hit" : u"not hit",
                                           above ? u"hit" : u"not hit");
            QVERIFY2(got == expected, qPrintable(where));
        }
    }

    // The index holds exactly the rows up to the mark, with their current text: the
    // same terms at the same places as an index built afresh from them. And both of
    // SQLite's own checks pass.
    void CheckIndex(Outside& db, const char* when)
    {
        const QString text = QString::fromUtf8(store_detail::SqliteTextIndex::IndexedText(""));
        for (const QString& sql :
             {QStringLiteral("DROP TABLE IF EXISTS temp.fresh"),
              QStringLiteral("CREATE VIRTUAL TABLE temp.fresh USING fts5(t, content='', tokenize='trigram')"),
              QStringLiteral("INSERT INTO temp.fresh(rowid, t) SELECT rowid, %1 FROM records WHERE rowid <= "
                             "(SELECT upto FROM records_text_mark)")
                  .arg(text),
              QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS temp.kept_terms USING fts5vocab(main, records_text, "
                             "'instance')"),
              QStringLiteral("DROP TABLE IF EXISTS temp.fresh_terms"),
              QStringLiteral("CREATE VIRTUAL TABLE temp.fresh_terms USING fts5vocab(temp, fresh, 'instance')")})
            QVERIFY2(db.Exec(sql).isEmpty(), qPrintable(sql));
        const QString kept = QStringLiteral("SELECT term, doc, col, offset FROM temp.kept_terms");
        const QString fresh = QStringLiteral("SELECT term, doc, col, offset FROM temp.fresh_terms");
        const qint64 terms = db.Number(QStringLiteral("SELECT count(*) FROM temp.fresh_terms"));
        QVERIFY2(terms > 0, when);
        QCOMPARE(db.Number(QStringLiteral("SELECT count(*) FROM temp.kept_terms")), terms); // nothing twice
        QCOMPARE(db.Exec(QStringLiteral("SELECT doc || ' ' || term FROM (%1 EXCEPT %2) LIMIT 3").arg(kept, fresh)),
                 QStringList{});
        QCOMPARE(db.Exec(QStringLiteral("SELECT doc || ' ' || term FROM (%1 EXCEPT %2) LIMIT 3").arg(fresh, kept)),
                 QStringList{});
        QCOMPARE(db.Exec(QStringLiteral("PRAGMA integrity_check")), QStringList{QStringLiteral("ok")});
        QCOMPARE(db.Exec(QStringLiteral("INSERT INTO records_text(records_text, rank) VALUES ('integrity-check', 0)")),
                 QStringList{});
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    void cleanup() { dir_.reset(); }

    // Rows on both sides of the mark, made each way; after the catch-up the index alone
    // answers the same.
    void searchesAcrossTheMark_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::newRow("the store's own inserts") << "store";
        QTest::newRow("the intake's writer") << "writer";
        QTest::newRow("plain SQL from another connection") << "outside";
        QTest::newRow("another connection moves and deletes rows across the mark") << "moves";
    }
    void searchesAcrossTheMark()
    {
        QFETCH(QString, writer);
        MakeTable(false);
        RecordStore store(Opts());
        store.OpenStore();
        QVERIFY(store.HasTextIndex());
        Outside db(Path());
        QCOMPARE(db.Number(QStringLiteral("SELECT upto FROM records_text_mark")), 6); // built from every row
        QCOMPARE(store.TextIndexBacklog(), 0);

        if (writer == QLatin1String("store")) {
            for (int n = 1; n <= 4; ++n)
                store.AppendCall(TailCall(n));
        } else if (writer == QLatin1String("writer")) {
            CallWriter w(store.CurrentOptions());
            for (int n = 1; n <= 4; ++n)
                w.Insert(TailCall(n));
        } else {
            for (int n = 1; n <= 4; ++n)
                db.Exec(QStringLiteral("INSERT INTO records (rID, rCaller, rName, rRemark, rLength) VALUES (%1, "
                                       "'1392000000%2', '乙%2', '%3', 1)")
                            .arg(6 + n)
                            .arg(n)
                            .arg(n % 2 ? QStringLiteral("BOTH") : QString()));
        }
        QCOMPARE(db.Number(QStringLiteral("SELECT upto FROM records_text_mark")), 6);
        QCOMPARE(store.TextIndexBacklog(), 4);
        if (writer == QLatin1String("moves")) {
            for (const char* sql : {
                     "UPDATE records SET rID = 20 WHERE rID = 3",         // indexed row moves above the mark
                     "UPDATE records SET rID = 1 WHERE rID = 8",          // a tail row moves below it
                     "UPDATE records SET rName = '丙' WHERE rID = 5",     // an indexed row's text changes
                     "UPDATE records SET rName = '乙丙' WHERE rID = 9",   // a tail row's text changes
                     "DELETE FROM records WHERE rID = 4",                 // an indexed row goes
                     "DELETE FROM records WHERE rID = 10",                // a tail row goes
                 })
                QCOMPARE(db.Exec(QString::fromUtf8(sql)), QStringList{});
        }
        CompareSearches(store, db, "before the catch-up");
        CheckIndex(db, "before the catch-up");

        // One batch of two rows, then the rest.
        QCOMPARE(store.CatchUpTextIndex(2) > 0, true);
        CompareSearches(store, db, "halfway");
        CheckIndex(db, "halfway");
        QCOMPARE(store.CatchUpTextIndex(1000), 0);
        QCOMPARE(store.TextIndexBacklog(), 0);
        QCOMPARE(db.Number(QStringLiteral("SELECT upto FROM records_text_mark")),
                 db.Number(QStringLiteral("SELECT max(rowid) FROM records")));
        CompareSearches(store, db, "after the catch-up");
        CheckIndex(db, "after the catch-up");

        // With the highest rows gone, the mark comes down to the highest row left, and
        // a row numbered below it is indexed inside its own insert.
        QCOMPARE(db.Exec(QStringLiteral("DELETE FROM records WHERE rID >= (SELECT max(rID) - 1 FROM records)")),
                 QStringList{});
        QCOMPARE(store.CatchUpTextIndex(1000), 0);
        const qint64 highest = db.Number(QStringLiteral("SELECT max(rowid) FROM records"));
        QCOMPARE(db.Number(QStringLiteral("SELECT upto FROM records_text_mark")), highest);
        QCOMPARE(db.Exec(QStringLiteral("INSERT INTO records (rID, rName) VALUES (%1, '乙乙')").arg(highest - 100)),
                 QStringList{});
        CompareSearches(store, db, "after the top rows went");
        CheckIndex(db, "after the top rows went");
    }

    // A catch-up that cannot write changes nothing: the rows stay in the tail and are
    // still found; the next one indexes them.
    void catchUpFailureLosesNothing()
    {
        MakeTable(false);
        RecordStore store(Opts());
        store.OpenStore();
        for (int n = 1; n <= 3; ++n)
            store.AppendCall(TailCall(n));
        Outside db(Path());
        QCOMPARE(db.Exec(QStringLiteral("BEGIN IMMEDIATE")), QStringList{});
        QVERIFY_THROWS_EXCEPTION(KorvelError, store.CatchUpTextIndex(100, false));
        QCOMPARE(db.Exec(QStringLiteral("COMMIT")), QStringList{});
        QCOMPARE(store.TextIndexBacklog(), 3);
        CompareSearches(store, db, "after a failed catch-up");
        QCOMPARE(store.CatchUpTextIndex(100, false), 0);
        CompareSearches(store, db, "after the catch-up");
        CheckIndex(db, "after the catch-up");
    }

    // A file whose index the former triggers kept whole: the mark goes to the highest
    // row, the triggers are replaced, and the index's own pages stay as they were.
    void formerLayoutGetsItsMark()
    {
        MakeTable(true);
        Outside db(Path());
        const QStringList pages = db.Exec(QStringLiteral("SELECT id || hex(block) FROM records_text_data ORDER BY id"));
        QVERIFY(!pages.isEmpty());
        {
            RecordStore store(Opts());
            store.OpenStore();
            QVERIFY(store.HasTextIndex());
            QCOMPARE(db.Number(QStringLiteral("SELECT upto FROM records_text_mark")), 6);
            QCOMPARE(db.Exec(QStringLiteral("SELECT id || hex(block) FROM records_text_data ORDER BY id")), pages);
            QCOMPARE(db.Number(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name "
                                              "LIKE 'records_text_a_' AND sql LIKE '%records_text_mark%'")),
                     3);
            CompareSearches(store, db, "migrated");
            store.AppendCall(TailCall(1));
            QCOMPARE(store.TextIndexBacklog(), 1);
            CompareSearches(store, db, "migrated, one row added");
        }
        // Opened again: the tail is indexed at once.
        RecordStore store(Opts());
        store.OpenStore();
        QCOMPARE(store.TextIndexBacklog(), 0);
        CompareSearches(store, db, "opened again");
        CheckIndex(db, "opened again");
    }

    // The writer indexes what it entered by itself: at once when many rows wait, after
    // a short wait when few do; the window's list told of its rows keeps appending them.
    void writerCatchesUp()
    {
        MakeTable(false);
        RecordStore store(Opts());
        store.OpenStore();
        CallWriter writer(store.CurrentOptions());
        store.SetChangeWitness([&writer] { return writer.CommitsSeenElsewhere(); });
        store.LoadMainResult(QStringLiteral("乙"));
        for (int n = 1; n <= 300; ++n)
            store.NoteInserted(writer.Insert(TailCall(n)));
        // Past the threshold a batch is indexed without waiting; the rest follows.
        QTRY_VERIFY_WITH_TIMEOUT(store.TextIndexBacklog() < 256, 1000);
        QTRY_COMPARE_WITH_TIMEOUT(store.TextIndexBacklog(), 0, 6000);
        // The writer's catch-ups are its own commits: the list still appends its rows.
        store.LoadMainResult(QStringLiteral("乙"));
        QVERIFY(store.LastLoadWasIncremental());
        QCOMPARE(store.RowCount(), 300);
        QElapsedTimer waited;
        waited.start();
        // Three new recordings (a resend of a recording already entered keeps its row).
        for (int n = 301; n <= 303; ++n)
            writer.Insert(TailCall(n));
        QCOMPARE(store.TextIndexBacklog(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(store.TextIndexBacklog(), 0, 6000);
        QVERIFY2(waited.elapsed() >= 1000, "a few rows are not indexed one round at a time");
        Outside db(Path());
        CompareSearches(store, db, "after the writer caught up");
        CheckIndex(db, "after the writer caught up");
    }
};

QTEST_GUILESS_MAIN(TestTextIndex)
#include "test_textindex.moc"
