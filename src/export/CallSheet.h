#pragma once
// One sheet of text cells in the file a list export writes: an Office Open XML workbook
// when the name ends in .xlsx (texts kept whole up to a cell's 32,767 characters), the
// BIFF file of 8-bit text cells otherwise (texts cut to a cell's 255 bytes). Cells go
// to the file as they come, row by row, so a sheet of any size needs little memory.

#include <QString>
#include <cstdint>
#include <memory>

class TXLSWriter;
class XlsxWriter;

class CallSheet {
public:
    // Whether fileName names a workbook (.xlsx) rather than a BIFF sheet.
    static bool IsWorkbook(const QString& fileName);
    // Data rows a sheet of that kind holds below its header row.
    static int64_t MaxCalls(bool workbook);

    // Creates the file (throws KorvelError naming it when it cannot be created).
    // workbook chooses the kind, whatever the name.
    CallSheet(const QString& fileName, bool workbook);
    // A sheet not finished keeps the cells written so far: a BIFF file without its end
    // record, a workbook closed with them. Never throws.
    ~CallSheet();
    CallSheet(const CallSheet&) = delete;
    CallSheet& operator=(const CallSheet&) = delete;

    // One text cell; rows in ascending order, within MaxCalls (the header is row 0).
    void Cell(uint16_t col, uint32_t row, const QString& text);
    // Writes the end of the sheet and closes the file. Throws KorvelError.
    void Finish();

    // Cells whose text was cut to the cell limit.
    int64_t CutCells() const { return cut_; }
    // Characters the BIFF sheet's code page cannot hold, written as "?".
    int64_t ReplacedCharacters() const { return replaced_; }

private:
    std::unique_ptr<TXLSWriter> biff_;
    std::unique_ptr<XlsxWriter> xlsx_;
    int64_t cut_ = 0;
    qsizetype replaced_ = 0;
};
