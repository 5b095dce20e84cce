// The list's held edits (HeldEdits), written to a real records.db through the SQLite
// backend: the held note is what the list shows until written, the edits are written
// in the order they were made, and a failing write keeps it and the edits after it
// held, with the store's message, while those before it stay written.

#include "common/TCall.h"
#include "store/HeldEdits.h"
#include "support/RecordsFile.h"

#include <QtTest>

#include <memory>

using namespace store_detail;

namespace {

TCall Call(int i)
{
    return TCall{QStringLiteral("I"), QStringLiteral("2026-04-01"), QStringLiteral("09:00:00"),
                 QStringLiteral("13800138000"), QStringLiteral("802"), QStringLiteral("客户%1").arg(i),
                 QStringLiteral("/rec/2026-04-01/%1.wav").arg(i), QStringLiteral("原备注%1").arg(i), 30,
                 QStringLiteral("802")};
}

} // namespace

class TestHeldEdits : public QObject {
    Q_OBJECT
    std::unique_ptr<RecordsFile<>> file_;
    SqliteBackend* backend_ = nullptr;
    std::vector<int64_t> ids_;

    // What another connection reads: each row's note, or "<gone>".
    QStringList Notes()
    {
        QStringList notes;
        for (const int64_t id : ids_) {
            const QVariantList v = file_->Exec(QStringLiteral("SELECT rRemark FROM records WHERE rID = %1").arg(id));
            notes << (v.isEmpty() ? QStringLiteral("<gone>") : v[0].toString());
        }
        return notes;
    }
    void Outside(const QString& sql) { QCOMPARE(file_->Exec(sql), QVariantList{}); }

private slots:
    void init()
    {
        file_ = std::make_unique<RecordsFile<>>(std::vector<TCall>{Call(0), Call(1), Call(2), Call(3)});
        backend_ = &file_->Store();
        ids_ = file_->Ids();
    }
    void cleanup() { file_.reset(); }

    // Until written, the list shows the latest held note; written in order, the last
    // note of a row wins and a removal takes the row out.
    void heldThenWrittenInOrder()
    {
        HeldEdits edits;
        QVERIFY(edits.Empty());
        QVERIFY(!edits.Remark(ids_[0]));
        edits.SetRemark(ids_[0], ids_[0], QStringLiteral("先"));
        edits.SetRemark(ids_[0], ids_[0], QStringLiteral("后"));
        edits.Remove(ids_[2], ids_[2]);
        edits.SetRemark(ids_[3], ids_[3], QString(""));
        QVERIFY(!edits.Empty());
        QCOMPARE(*edits.Remark(ids_[0]), QStringLiteral("后"));
        QCOMPARE(*edits.Remark(ids_[3]), QString());
        QVERIFY(!edits.Remark(ids_[1]));
        QVERIFY(edits.Bytes() > 0);
        // Nothing is written before Apply.
        QCOMPARE(Notes(), QStringList({"原备注0", "原备注1", "原备注2", "原备注3"}));

        QString error;
        QVERIFY(edits.Apply(*backend_, error));
        QVERIFY(error.isEmpty());
        QVERIFY(edits.Empty());
        QVERIFY(!edits.Remark(ids_[0]));
        QCOMPARE(Notes(), QStringList({"后", "原备注1", "<gone>", ""}));
        QVERIFY(edits.Apply(*backend_, error)); // nothing left: nothing written
    }

    // The store refuses one write: the edits before it are written, it and those after
    // it stay held (their notes still shown), with the store's message; once the store
    // takes writes again, the rest goes.
    void failingWriteKeepsTheRestHeld()
    {
        Outside(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON records WHEN NEW.rID = %1 "
                               "BEGIN SELECT RAISE(ABORT, 'note refused'); END").arg(ids_[1]));
        HeldEdits edits;
        edits.SetRemark(ids_[0], ids_[0], QStringLiteral("一"));
        edits.SetRemark(ids_[1], ids_[1], QStringLiteral("二"));
        edits.Remove(ids_[2], ids_[2]);
        edits.SetRemark(ids_[3], ids_[3], QStringLiteral("四"));
        QString error;
        QVERIFY(!edits.Apply(*backend_, error));
        QVERIFY2(error.contains(QStringLiteral("note refused")), qPrintable(error));
        QCOMPARE(Notes(), QStringList({"一", "原备注1", "原备注2", "原备注3"}));
        QVERIFY(!edits.Empty());
        QVERIFY(!edits.Remark(ids_[0])); // written: the row itself has it now
        QCOMPARE(*edits.Remark(ids_[1]), QStringLiteral("二"));
        QCOMPARE(*edits.Remark(ids_[3]), QStringLiteral("四"));

        Outside(QStringLiteral("DROP TRIGGER refuse"));
        error.clear();
        QVERIFY2(edits.Apply(*backend_, error), qPrintable(error));
        QVERIFY(edits.Empty());
        QCOMPARE(Notes(), QStringList({"一", "二", "<gone>", "四"}));
    }

    void clearForgetsEverything()
    {
        HeldEdits edits;
        edits.SetRemark(ids_[0], ids_[0], QStringLiteral("x"));
        edits.Remove(ids_[1], ids_[1]);
        edits.Clear();
        QVERIFY(edits.Empty());
        QVERIFY(!edits.Remark(ids_[0]));
        QString error;
        QVERIFY(edits.Apply(*backend_, error));
        QCOMPARE(Notes(), QStringList({"原备注0", "原备注1", "原备注2", "原备注3"}));
    }
};

QTEST_GUILESS_MAIN(TestHeldEdits)
#include "test_heldedits.moc"
