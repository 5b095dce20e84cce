// Names of exported recording copies.

#include "xls/ExportNames.h"

#include <QtTest>

namespace {
// Checks how the exported copy of a recording gets its file name and its path in the target
// folder. Call58 supplies one complete set of fields, and the name tests change some of them
// before calling ExportFileName, so an expected name differs from the base only where the changed
// input matters. SafeFileName and ExportTargetPath are tested directly. The base name of the
// stored path takes no part in the result; only its extension is carried over.
ExportFields Call58()
{
    ExportFields f;
    f.id = "58";
    f.date = "2026-03-05";
    f.time = "14:07:09";
    f.direction = "I";
    f.caller = "801";
    f.called = "802";
    f.name = "Li";
    f.remark = "";
    f.path = "/rec/2026-03-05/2026-03-05&14_07_09&I&801&802&Li&95.wav";
    return f;
}
} // namespace

class TestExportNames : public QObject {
    Q_OBJECT
private slots:
    void safeFileNameReplacesExactlyTheTenCharacters()
    {
        QByteArray all;
        // The counter is an int because a one-byte counter could not reach 256 and the loop would
        // not end. NUL is left out of the range.
        for (int c = 1; c < 256; ++c)
            all += char(c);
        const QByteArray safe = SafeFileName(all);
        // Replacement is byte for byte, so equal sizes also keep the index loop below valid for
        // both arrays.
        QCOMPARE(safe.size(), all.size());
        const QByteArray unsafe = "\"&*/:<>?\\|";
        for (int i = 0; i < all.size(); ++i) {
            const bool replaced = unsafe.contains(all[i]);
            QCOMPARE(safe[i], replaced ? '_' : all[i]);
        }
        // Bytes of multi-byte characters stay, also when they follow a replaced byte.
        QCOMPARE(SafeFileName(QByteArray("?回电|")), QByteArray("_回电_"));
    }

    // Qt Test pairs this with names() by the _data suffix and runs names() once for each row.
    void names_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("remark");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("withRemark");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray wav = Call58().path;
        QTest::newRow("example") << QByteArray("Li") << QByteArray() << wav << false
                                 << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li.wav");
        QTest::newRow("remark on") << QByteArray("Li") << QByteArray("回电") << wav << true
                                   << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li_回电.wav");
        QTest::newRow("remark off") << QByteArray("Li") << QByteArray("回电") << wav << false
                                    << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li.wav");
        // A field that is blank after trimming is dropped along with its separator: 802 is
        // followed by _x, not by two underscores.
        QTest::newRow("blank name, remark on") << QByteArray("   ") << QByteArray("x") << wav << true
                                               << QByteArray("58_2026-03-05_14_07_09_I_801_802_x.wav");
        QTest::newRow("blank remark") << QByteArray("Li") << QByteArray(" \t ") << wav << true
                                      << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li.wav");
        QTest::newRow("fields trimmed") << QByteArray("  Li ") << QByteArray(" ok\r\n") << wav << true
                                        << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li_ok.wav");
        QTest::newRow("unsafe remark") << QByteArray("Li") << QByteArray("a/b:c?") << wav << true
                                       << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li_a_b_c_.wav");
        QTest::newRow("unsafe name") << QByteArray("A&B") << QByteArray() << wav << true
                                     << QByteArray("58_2026-03-05_14_07_09_I_801_802_A_B.wav");
        QTest::newRow("no extension") << QByteArray("Li") << QByteArray() << QByteArray("/rec/d/noext") << false
                                      << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li");
        // The last dot of the whole path lies in v1.2. Taking the text after it would add .2/noext
        // to the name, so a dot in a folder must not count.
        QTest::newRow("dot only in the folder") << QByteArray("Li") << QByteArray()
                                                << QByteArray("/rec/v1.2/noext") << false
                                                << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li");
        QTest::newRow("last dot wins") << QByteArray("Li") << QByteArray() << QByteArray("/r/a.b.mp3") << false
                                       << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li.mp3");
        QTest::newRow("stored with backslashes") << QByteArray("Li") << QByteArray()
                                                 << QByteArray("D:\\rec.x\\f.wav") << false
                                                 << QByteArray("58_2026-03-05_14_07_09_I_801_802_Li.wav");
    }
    void names()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, remark);
        QFETCH(QByteArray, path);
        QFETCH(bool, withRemark);
        QFETCH(QByteArray, expected);
        ExportFields f = Call58();
        f.name = name;
        f.remark = remark;
        f.path = path;
        QCOMPARE(ExportFileName(f, withRemark), expected);
    }

    void unsafeFixedFieldsAreReplacedToo()
    {
        // <80|1> becomes _80_1_, and the joining underscores on both sides give I__80_1__802; runs
        // of underscores are not merged. The spaces around the time are trimmed, not replaced.
        ExportFields f = Call58();
        f.caller = "<80|1>";
        f.time = " 14:07:09 ";
        QCOMPARE(ExportFileName(f, false), QByteArray("58_2026-03-05_14_07_09_I__80_1__802_Li.wav"));
    }

    void targetPath_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("folder") << QByteArray("/home/op/out") << QByteArray("/home/op/out/n.wav");
        QTest::newRow("ends with separator") << QByteArray("/home/op/out/") << QByteArray("/home/op/out/n.wav");
        // The root is itself a separator, so a second one must not be added: /n.wav, not //n.wav.
        QTest::newRow("root") << QByteArray("/") << QByteArray("/n.wav");
    }
    void targetPath()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, expected);
        QCOMPARE(ExportTargetPath(folder, "n.wav"), expected);
    }
    void targetPathWithBackslash()
    {
        // The separator is passed explicitly here, so the Windows forms are checked whatever the
        // default is.
        QCOMPARE(ExportTargetPath("D:\\", "n.wav", '\\'), QByteArray("D:\\n.wav"));
        QCOMPARE(ExportTargetPath("D:\\out", "n.wav", '\\'), QByteArray("D:\\out\\n.wav"));
    }
};

QTEST_APPLESS_MAIN(TestExportNames)
#include "test_exportnames.moc"
