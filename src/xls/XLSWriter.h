#pragma once
// Writes a one-sheet spreadsheet file of text cells as a plain sequence of BIFF
// records (beginning of file, code page, dimensions, labels, end of file). The writer appends
// exactly the records it is asked for, in that order; it keeps no cell table and does
// not sort, check or count what it writes.

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <array>
#include <cstdint>

// Cell attribute flags, combined into one mask for WriteLabel.
enum TCellAttribute : uint32_t {
    acLocked = 0x0001,
    acHidden = 0x0002,
    acShaded = 0x0004,
    acBorderBottom = 0x0008,
    acBorderTop = 0x0010,
    acUnused = 0x0020,
    acBorderRight = 0x0040,
    acBorderLeft = 0x0080,
    acAlignLeft = 0x0100,
    acAlignCenter = 0x0200,
    acAlignRight = 0x0400,
    acAlignFill = 0x0800,
};

// The three attribute bytes of a cell record for the flag mask: the first byte holds
// locked/hidden, the middle byte (number format and font) stays 0, the third holds
// shading, borders and the first alignment flag present (left, centre, right, fill).
void CellAttributes(uint32_t attributes, std::array<uint8_t, 3>& out);

class TXLSWriter {
public:
    // Opens fileName for writing: an existing file is rewritten from its first byte and
    // cut to what this writer writes (bytes of a longer old file beyond the new end
    // would otherwise trail the end-of-file record); a missing file is created. Writes
    // nothing. Throws KorvelError naming the file when it cannot be opened or created.
    explicit TXLSWriter(const QString& fileName);
    // Closes the file; writes nothing, in particular no end-of-file record.
    ~TXLSWriter();
    TXLSWriter(const TXLSWriter&) = delete;
    TXLSWriter& operator=(const TXLSWriter&) = delete;

    void WriteBOF();
    // The code page of the cell texts (a CODEPAGE record, written after the beginning of
    // file): readers then show non-Latin text right without being told its encoding.
    void WriteCodePage(uint16_t codePage);
    void WriteDimension();
    // One text cell. Texts are written as given, without conversion (callers pass the
    // system code page); more than 255 bytes are cut to the first 255.
    void WriteLabel(uint16_t col, uint16_t row, QByteArrayView text, uint32_t attributes = 0);
    void WriteEOF();
    // Two bytes, low byte first.
    void WriteWord(uint16_t value);

    uint16_t ColLimit = 100;
    uint16_t RowLimit = 65535;

private:
    void WriteBytes(const void* data, qint64 size);

    // The stream buffers writes and flushes them when it is closed; a failed or short
    // write is not reported (the file is then incomplete).
    QFile Stream;
};
