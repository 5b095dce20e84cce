#pragma once
// A one-sheet Office Open XML workbook of text cells. The cells are UTF-8 inside the
// file, so Chinese text opens correctly whatever code page the reader's machine uses.

#include <QString>
#include <cstdint>

struct lxw_workbook;
struct lxw_worksheet;

class XlsxWriter {
public:
    // Checks that fileName can be created (throws KorvelError naming the file when it
    // cannot) and starts the workbook. Nothing is written until Close.
    explicit XlsxWriter(const QString& fileName);
    // Closes the workbook when Close was not called (writing the cells so far); never throws.
    ~XlsxWriter();
    XlsxWriter(const XlsxWriter&) = delete;
    XlsxWriter& operator=(const XlsxWriter&) = delete;

    // One text cell (row and column from 0; rows up to kMaxRows - 1). Cells are
    // written row by row: a cell of a row before the current one is not kept. The text
    // is kept whole up to kMaxText characters; returns false when it had to be cut there.
    bool WriteLabel(uint16_t col, uint32_t row, const QString& text);
    static constexpr uint32_t kMaxRows = 1048576; // rows of a sheet, header included
    static constexpr qsizetype kMaxText = 32767;  // characters of one cell
    // Writes the file and releases the workbook. Throws KorvelError naming the file.
    void Close();

private:
    QString fileName_;
    lxw_workbook* book_ = nullptr;
    lxw_worksheet* sheet_ = nullptr;
};
