/*
 * Checks the BIFF spreadsheet writer at two levels: the exact bytes of its records, and the cells
 * that other programs read back from a finished file. Tests write through a TXLSWriter inside a
 * nested block, so its destructor has closed the file before ReadAll or an external reader opens
 * it. The writer emits records in the order of the calls, and a complete sheet needs WriteBOF
 * first and WriteEOF last, with the dimension and labels between. All files lie in one temporary
 * folder shared by the tests. The read-back tests start Python with xlrd, and one also starts
 * LibreOffice.
 */
#include "common/Error.h"
#include "common/Text.h"
#include "xls/BiffText.h"
#include "xls/XLSWriter.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {
// Returns a marker text when the file cannot be opened, so a missing file shows up in a failed
// comparison and is not mistaken for an empty one.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<cannot open>";
    return f.readAll();
}

// Whole records as they stand in the file, 10, 12 and 4 bytes long. Together they make the 26
// bytes of an empty sheet.
const QByteArray kBof = QByteArray::fromHex("09080600000010000000");
const QByteArray kDim = QByteArray::fromHex("000008000000FFFF00006400");
const QByteArray kEof = QByteArray::fromHex("0A000000");
}

class TestXlsWriter : public QObject {
    Q_OBJECT
    QTemporaryDir dir_;
    // The folder lives as long as the test object and is removed with it. Names are fixed, so a
    // test that uses a name again overwrites the earlier file.
    QString file(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

private slots:
    void emptySheetIs26Bytes()
    {
        const QString path = file("empty.xls");
        {
            TXLSWriter w(path);
            w.WriteBOF();
            w.WriteDimension();
            w.WriteEOF();
        }
        QCOMPARE(ReadAll(path).toHex(' ').toUpper(),
                 QByteArray("09 08 06 00 00 00 10 00 00 00 00 00 08 00 00 00 FF FF 00 00 64 00 0A 00 00 00"));
    }

    // A label record is the type, the body length, row, column, three attribute bytes, a text
    // length byte and the text, with two-byte numbers low byte first. The body length is 8 plus
    // the text: 10 (0A00) for "ID", and 8 + 255 = 263 = 0x0107 (0701) for a full cell.
    void label_data()
    {
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("row");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<uint>("attrs");
        QTest::addColumn<QByteArray>("record");
        QTest::newRow("ID") << 2 << 1 << QByteArray("ID") << 0u << QByteArray::fromHex("04000A000100020000000002") + "ID";
        QTest::newRow("empty text") << 0 << 0 << QByteArray() << 0u << QByteArray::fromHex("040008000000000000000000");
        // The text length has one byte, so 255 is the most it can state. The body length must
        // count the cut text, not the 300 bytes passed in.
        QTest::newRow("300 bytes cut to 255")
            << 1 << 2 << QByteArray(300, 'x') << 0u << QByteArray::fromHex("0400070102000100000000FF") + QByteArray(255, 'x');
        QTest::newRow("255 bytes kept")
            << 0 << 0 << QByteArray(255, 'y') << 0u << QByteArray::fromHex("0400070100000000000000FF") + QByteArray(255, 'y');
        QTest::newRow("largest column, little-endian row")
            << 0xFFFF << 0x1234 << QByteArray("a") << 0u << QByteArray::fromHex("040009003412FFFF00000001") + "a";
        // The explicit size keeps the embedded NUL and the byte after it; without it QByteArray
        // would stop at the NUL.
        QTest::newRow("bytes written unconverted")
            << 0 << 0 << QByteArray("\xE6\x9D\x8E\0\xFF", 5) << 0u
            << QByteArray::fromHex("04000D000000000000000005") + QByteArray("\xE6\x9D\x8E\0\xFF", 5);
        // In the third attribute byte the left border (08) and centring (02) combine to 0A.
        QTest::newRow("attributes reach the record")
            << 3 << 0 << QByteArray("z") << uint(acLocked | acBorderLeft | acAlignCenter)
            << QByteArray::fromHex("040009000000030080000A01") + "z";
    }
    void label()
    {
        QFETCH(int, col);
        QFETCH(int, row);
        QFETCH(QByteArray, text);
        QFETCH(uint, attrs);
        QFETCH(QByteArray, record);
        const QString path = file("label.xls");
        {
            TXLSWriter w(path);
            // WriteLabel takes the column first, while the record holds the row first. The rows
            // with different values for the two would reveal a swap.
            w.WriteLabel(uint16_t(col), uint16_t(row), text, attrs);
        }
        QCOMPARE(ReadAll(path).toHex(' '), record.toHex(' '));
    }

    void cellAttributes_data()
    {
        QTest::addColumn<uint>("attrs");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("none") << 0u << QByteArray::fromHex("000000");
        QTest::newRow("locked") << uint(acLocked) << QByteArray::fromHex("800000");
        QTest::newRow("hidden") << uint(acHidden) << QByteArray::fromHex("400000");
        QTest::newRow("locked hidden") << uint(acLocked | acHidden) << QByteArray::fromHex("C00000");
        QTest::newRow("shaded") << uint(acShaded) << QByteArray::fromHex("000080");
        QTest::newRow("bottom") << uint(acBorderBottom) << QByteArray::fromHex("000040");
        QTest::newRow("top") << uint(acBorderTop) << QByteArray::fromHex("000020");
        QTest::newRow("0x20 has no effect") << 0x20u << QByteArray::fromHex("000000");
        QTest::newRow("right") << uint(acBorderRight) << QByteArray::fromHex("000010");
        QTest::newRow("left border") << uint(acBorderLeft) << QByteArray::fromHex("000008");
        // 0xDC leaves out bit 0x20, which has no effect, and sets the four borders and the shade.
        // Their output bits 80, 40, 20, 10 and 08 add up to F8.
        QTest::newRow("all borders and shade") << 0xDCu << QByteArray::fromHex("0000F8");
        QTest::newRow("align left") << uint(acAlignLeft) << QByteArray::fromHex("000001");
        QTest::newRow("align centre") << uint(acAlignCenter) << QByteArray::fromHex("000002");
        QTest::newRow("align right") << uint(acAlignRight) << QByteArray::fromHex("000003");
        QTest::newRow("fill") << uint(acAlignFill) << QByteArray::fromHex("000004");
        // Alignment is a number in the low bits, not a set of flags. Combining left (1) and centre
        // (2) would give 3, which means right, so one choice has to win: left, then centre, then
        // right, then fill.
        QTest::newRow("left wins over all") << 0xF00u << QByteArray::fromHex("000001");
        QTest::newRow("centre wins over right, fill") << 0xE00u << QByteArray::fromHex("000002");
        QTest::newRow("right wins over fill") << 0xC00u << QByteArray::fromHex("000003");
        QTest::newRow("every flag") << 0xFFFFFFFFu << QByteArray::fromHex("C000F9");
    }
    void cellAttributes()
    {
        QFETCH(uint, attrs);
        QFETCH(QByteArray, bytes);
        // The filler shows that CellAttributes sets all three bytes itself. If it only added bits
        // to the array, AA would remain in the result.
        std::array<uint8_t, 3> out{0xAA, 0xAA, 0xAA};
        CellAttributes(attrs, out);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(out.data()), 3).toHex(), bytes.toHex());
    }

    // An existing file is rewritten from its first byte and nothing of it remains.
    void existingFileIsReplaced()
    {
        const QString path = file("old.xls");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Far longer than the two records written next, so a file that was opened without
            // truncation would keep a tail of # characters.
            f.write(QByteArray(1000, '#'));
        }
        {
            TXLSWriter w(path);
            w.WriteBOF();
            w.WriteEOF();
        }
        QCOMPARE(ReadAll(path), kBof + kEof);
    }

    // The destructor closes the file and adds nothing, not even an end-of-file record.
    void destructorWritesNothing()
    {
        const QString path = file("noeof.xls");
        {
            TXLSWriter w(path);
            w.WriteBOF();
            w.WriteDimension();
        }
        QCOMPARE(ReadAll(path), kBof + kDim);
        {
            // Creating the writer is enough to empty the file: the records from the block above
            // are gone although nothing is written here.
            TXLSWriter w(path);
        }
        QCOMPARE(ReadAll(path), QByteArray());
    }

    void openFailureNamesTheFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("verb");
        // The expected verb depends on the path: "create" where nothing exists yet, "open" where
        // something is already there but cannot be written as a file.
        QTest::newRow("missing folder") << dir_.filePath("no/such/dir/x.xls") << "create";
        QTest::newRow("a folder") << dir_.path() << "open";
    }
    void openFailureNamesTheFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, verb);
        try {
            // The failure must come from the constructor, since no write follows. Reaching the
            // next line means that no exception was thrown.
            TXLSWriter w(path);
            QFAIL("no error");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(u'"' + path + u'"'), qPrintable(e.message()));
            QVERIFY2(e.message().startsWith("Unable to " + verb), qPrintable(e.message()));
        }
    }

    // A spreadsheet reader nobody here wrote opens the file and reads back every cell.
    void readBackByIndependentReader()
    {
        // Only a missing interpreter skips the test. If xlrd is not installed, the script exits
        // with an error and the test fails.
        if (!QFile::exists("/usr/bin/python3"))
            QSKIP("/usr/bin/python3 missing");
        // The empty remark is written as a label too, so it must come back as a text cell and not
        // as an absent one.
        const QList<QStringList> rows = {
            {"序号", "日期", "方向", "姓名", "备注"},
            {"1", "2026-03-05", "呼入", "李四", "回访客户，明天再打"},
            {"2", "2026-03-06", "呼出", "Wang", ""},
            {"3", "2026-03-07", "呼出", "张三", "ab&cd"},
        };
        const QString path = file("read.xls");
        {
            TXLSWriter w(path);
            w.WriteBOF();
            w.WriteDimension();
            for (int r = 0; r < rows.size(); ++r)
                for (int c = 0; c < rows[r].size(); ++c)
                    w.WriteLabel(uint16_t(c), uint16_t(r), ToAnsi(rows[r][c]), 0);
            w.WriteEOF();
        }
        // Under the tests' UTF-8 locale the system code page is UTF-8.
        const char* script = R"(
import json, sys, xlrd
book = xlrd.open_workbook(sys.argv[1], encoding_override='utf-8')
sheet = book.sheet_by_index(0)
print(json.dumps({'sheets': book.nsheets, 'biff': book.biff_version,
                  'types': sorted({sheet.cell_type(r, c) for r in range(sheet.nrows) for c in range(sheet.ncols)}),
                  'cells': [sheet.row_values(r) for r in range(sheet.nrows)]}))
)";
        QProcess py;
        py.start("/usr/bin/python3", {"-c", QString::fromUtf8(script), path});
        QVERIFY(py.waitForFinished(60000));
        const QByteArray err = py.readAllStandardError();
        // The exit code means something only after a normal exit, so a crash is checked for as
        // well. The script's error output becomes the failure message.
        QVERIFY2(py.exitStatus() == QProcess::NormalExit && py.exitCode() == 0, err.constData());
        // Output that is not valid JSON gives an empty object, which then fails on the sheet count
        // (0 instead of 1).
        const QJsonObject out = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        QCOMPARE(out.value("sheets").toInt(), 1);
        // xlrd gives the format version times ten, so 20 stands for BIFF 2.
        QCOMPARE(out.value("biff").toInt(), 20);
        QCOMPARE(out.value("types").toArray(), QJsonArray({int(1)})); // every cell is text
        const QJsonArray cells = out.value("cells").toArray();
        // Sizes are compared before contents, so surplus rows or columns fail too and not just
        // wrong text.
        QCOMPARE(cells.size(), rows.size());
        for (int r = 0; r < rows.size(); ++r) {
            const QJsonArray line = cells[r].toArray();
            QCOMPARE(line.size(), 5);
            for (int c = 0; c < rows[r].size(); ++c)
                QCOMPARE(line[c].toString(), rows[r][c]);
        }
    }

    // With the code page declared, Chinese cells read right in readers that are not
    // told the encoding: xlrd without an override, and LibreOffice converting to CSV.
    // A character the code page cannot hold is written as "?" and counted.
    void codePageLetsReadersDecodeChinese()
    {
        // The last remark ends with a character outside code page 936. It takes two UTF-16 units
        // in the QString but counts as one replacement and yields one question mark.
        const QList<QStringList> rows = {{"ID", "日期", "姓名", "备注"},
                                         {"58", "2026-03-05", "张三", "回电，明天"},
                                         {"59", "2026-03-05", "李四", QString::fromUtf8("好评\xF0\x9F\x98\x80")}};
        QCOMPARE(BiffCodePage(), uint16_t(936)); // the tests run under a UTF-8 locale
        const QString path = file("cn.xls");
        qsizetype replaced = 0;
        {
            TXLSWriter w(path);
            w.WriteBOF();
            // Declares the code page that BiffCellBytes encodes to, ahead of the labels. If the
            // two differed, readers would decode the cells wrongly.
            w.WriteCodePage(BiffCodePage());
            w.WriteDimension();
            for (int r = 0; r < rows.size(); ++r)
                for (int c = 0; c < rows[r].size(); ++c)
                    w.WriteLabel(uint16_t(c), uint16_t(r), BiffCellBytes(rows[r][c], &replaced), 0);
            w.WriteEOF();
        }
        QCOMPARE(replaced, qsizetype(1));
        // The record follows the 10-byte BOF directly. Its last two bytes, A8 03, are 0x03A8 = 936
        // with the low byte first.
        QCOMPARE(ReadAll(path).mid(kBof.size(), 6), QByteArray::fromHex("42000200A803"));
        // The full-width comma in the remark is not a field separator, so the CSV needs no quotes
        // and one expected text serves both readers.
        const QString expected = "ID,日期,姓名,备注\n58,2026-03-05,张三,回电，明天\n59,2026-03-05,李四,好评?";

        QProcess py;
        py.start("/usr/bin/python3",
                 {"-c",
                  "import sys, xlrd\n"
                  "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                  "sys.stdout.buffer.write('\\n'.join(','.join(s.row_values(r)) for r in range(s.nrows)).encode())\n",
                  path});
        QVERIFY(py.waitForFinished(60000));
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());
        QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()), expected);

        // LibreOffice with a profile of its own, writing UTF-8 CSV (filter options 44,34,76).
        QTemporaryDir profile;
        QProcess office;
        // A separate profile keeps the user's settings and a running LibreOffice out of the
        // conversion. The output takes the base name of the input, so cn.xls becomes cn.csv in the
        // shared folder.
        office.start("soffice", {"-env:UserInstallation=" + QUrl::fromLocalFile(profile.path()).toString(), "--headless",
                                 "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", dir_.path(), path});
        QVERIFY(office.waitForFinished(180000));
        QVERIFY2(office.exitCode() == 0, office.readAllStandardError().constData());
        // Trimming removes the line end after the last CSV row, which the expected text does not
        // have.
        QCOMPARE(QString::fromUtf8(ReadAll(file("cn.csv"))).trimmed(), expected);
    }

    // A cell keeps at most 255 bytes and never half a character.
    void cellBytesCutWholeCharacters()
    {
        QCOMPARE(BiffCellBytes(QString(300, u'x')), QByteArray(255, 'x'));
        // A 128th character would need bytes 255 and 256. It is dropped whole, leaving 254 bytes
        // instead of a full 255.
        QCOMPARE(BiffCellBytes(QString(200, u'中')).size(), 254); // 127 two-byte characters
        QCOMPARE(BiffCellBytes(QString(3, u'中')), QByteArray::fromHex("D6D0D6D0D6D0"));
    }
};

// Provides a core application object for the QProcess calls without needing a display.
QTEST_GUILESS_MAIN(TestXlsWriter)
#include "test_xlswriter.moc"
