// The Office Open XML workbook, read back by openpyxl.

#include "common/Error.h"
#include "xls/XlsxWriter.h"

#include <QtTest>

namespace {
// The sheet's cells as "row,col=text" lines, read by openpyxl.
QStringList ReadBack(const QString& file)
{
    // openpyxl counts rows and columns from 1, so the script subtracts 1 to match the writer.
    // Lines give the row first, while WriteLabel takes the column first: WriteLabel(8, 0, ...)
    // comes back as "0,8=...".
    const QString script = QStringLiteral(
        "import sys, openpyxl\n"
        "wb = openpyxl.load_workbook(sys.argv[1])\n"
        "ws = wb.worksheets[0]\n"
        "out = []\n"
        "for row in ws.iter_rows():\n"
        "    for c in row:\n"
        "        if c.value is not None:\n"
        "            out.append('%d,%d=%s' % (c.row - 1, c.column - 1, c.value))\n"
        "sys.stdout.buffer.write(('%d sheets\\n' % len(wb.worksheets) + '\\n'.join(out)).encode('utf-8'))\n");
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, file});
    // A missing interpreter or openpyxl is a failure here, not a skip: the returned line matches
    // no expected list.
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        qWarning() << p.readAllStandardError();
        return {QStringLiteral("python failed")};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
}
} // namespace

class TestXlsxWriter : public QObject {
    Q_OBJECT
private slots:
    void cellsReadBackWithChineseText()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("列表.xlsx"));
        {
            XlsxWriter w(file);
            w.WriteLabel(0, 0, QStringLiteral("ID"));
            w.WriteLabel(8, 0, QStringLiteral("备注"));
            // This and 1:35 look like a date and a time. Stored as such, they would come back as
            // date or time values and print differently, so the comparison also proves that they
            // stayed text.
            w.WriteLabel(1, 1, QStringLiteral("2026-03-05"));
            w.WriteLabel(7, 1, QStringLiteral("1:35"));
            w.WriteLabel(0, 2, QStringLiteral("007")); // stays text, leading zeros kept
            w.Close();
        }
        QCOMPARE(ReadBack(file), QStringList({"1 sheets", "0,0=ID", "0,8=备注", "1,1=2026-03-05",
                                              "1,7=1:35", "2,0=007"}));
    }

    void destructorClosesAnUnfinishedWorkbook()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("part.xlsx"));
        {
            XlsxWriter w(file);
            // There is no Close() call, so the destructor at the end of the block has to complete
            // the workbook.
            w.WriteLabel(2, 3, QStringLiteral("呼入"));
        }
        QCOMPARE(ReadBack(file), QStringList({"1 sheets", "3,2=呼入"}));
    }

    void replacesAnExistingLongerFile()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("old.xlsx"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // An xlsx file is a zip archive, whose directory is looked up from the end of the
            // file. Leftover filler there would make the workbook unreadable.
            f.write(QByteArray(200000, 'x'));
        }
        XlsxWriter w(file);
        w.WriteLabel(0, 0, QStringLiteral("a"));
        w.Close();
        // The writer still exists at this point, so Close() alone must have finished the file.
        QCOMPARE(ReadBack(file), QStringList({"1 sheets", "0,0=a"}));
    }

    void uncreatableFileFailsAtOnceNamingIt()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("missing/list.xlsx"));
        try {
            // No label is written, so the error has to come from the constructor and not from a
            // later write or Close().
            XlsxWriter w(file);
            QFAIL("no error for an uncreatable file");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(file), qPrintable(e.message()));
        }
    }
};

QTEST_APPLESS_MAIN(TestXlsxWriter)
#include "test_xlsxwriter.moc"
