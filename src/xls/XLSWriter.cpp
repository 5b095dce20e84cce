/*
 * Writes a worksheet as a stream of binary records, each a type word, a word with the length of
 * the data, and the data. The constructor opens the file and each Write method appends at the
 * current end, so the caller's order is the file's order: BOF first, then the code page,
 * dimensions and labels, and EOF last. WriteLabel takes text already encoded in the code page the
 * sheet names.
 */
#include "xls/XLSWriter.h"

#include "common/Error.h"

void CellAttributes(uint32_t a, std::array<uint8_t, 3>& out)
{
    // The second byte stays zero. Alignment is a number in the low bits of the third byte, not a
    // flag, so one is chosen and left wins over center, right and fill. A top border with centered
    // text gives 0x20 + 2 = 0x22.
    out = {0, 0, 0};
    if (a & acLocked)
        out[0] += 0x80;
    if (a & acHidden)
        out[0] += 0x40;
    if (a & acShaded)
        out[2] += 0x80;
    if (a & acBorderBottom)
        out[2] += 0x40;
    if (a & acBorderTop)
        out[2] += 0x20;
    if (a & acBorderRight)
        out[2] += 0x10;
    if (a & acBorderLeft)
        out[2] += 0x08;
    if (a & acAlignLeft)
        out[2] += 1;
    else if (a & acAlignCenter)
        out[2] += 2;
    else if (a & acAlignRight)
        out[2] += 3;
    else if (a & acAlignFill)
        out[2] += 4;
}

TXLSWriter::TXLSWriter(const QString& fileName)
    : Stream(fileName)
{
    // Asked before opening, since opening creates the file and the message could no longer tell
    // the two cases apart.
    const bool exists = Stream.exists();
    // WriteOnly without Append truncates an existing file.
    if (!Stream.open(QIODevice::WriteOnly))
        throw KorvelError(QStringLiteral("Unable to %1 file \"%2\": %3")
                              .arg(exists ? QStringLiteral("open") : QStringLiteral("create"), fileName,
                                   Stream.errorString()));
}

TXLSWriter::~TXLSWriter()
{
    Stream.close();
}

void TXLSWriter::WriteBytes(const void* data, qint64 size)
{
    Stream.write(static_cast<const char*>(data), size);
}

void TXLSWriter::WriteWord(uint16_t value)
{
    // Low byte first whatever the machine's own order: 0x0809 is written as 09 08.
    const unsigned char b[2] = {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)};
    WriteBytes(b, 2);
}

void TXLSWriter::WriteBOF()
{
    WriteWord(0x0809);
    WriteWord(6);
    WriteWord(0x0000);
    WriteWord(0x0010); // worksheet
    WriteWord(0x0000);
}

void TXLSWriter::WriteCodePage(uint16_t codePage)
{
    WriteWord(0x0042);
    WriteWord(2);
    WriteWord(codePage);
}

void TXLSWriter::WriteDimension()
{
    WriteWord(0x0000);
    WriteWord(8);
    WriteWord(0);        // first row
    WriteWord(RowLimit); // row bound
    WriteWord(0);        // first column
    WriteWord(ColLimit); // column bound
}

void TXLSWriter::WriteLabel(uint16_t col, uint16_t row, QByteArrayView text, uint32_t attributes)
{
    // The text's length is stored in one byte, so longer text is cut at 255 bytes, possibly inside
    // a two-byte character; BiffCellBytes cuts at whole characters beforehand.
    const auto n = static_cast<uint8_t>(std::min<qsizetype>(text.size(), 255));
    WriteWord(0x0004);
    // The 8 bytes before the text are row (2), column (2), attributes (3) and text length (1), so
    // a 5-byte text gives 13. The row goes first in the record although the parameters begin with
    // the column.
    WriteWord(static_cast<uint16_t>(8 + n));
    WriteWord(row);
    WriteWord(col);
    std::array<uint8_t, 3> attr;
    CellAttributes(attributes, attr);
    WriteBytes(attr.data(), 3);
    WriteBytes(&n, 1);
    WriteBytes(text.data(), n);
}

void TXLSWriter::WriteEOF()
{
    WriteWord(0x000A);
    WriteWord(0);
}
