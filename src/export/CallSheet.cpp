/*
 * Each text cell goes to one of two writers, chosen at construction. Cell and Finish try xlsx_
 * first and fall back to biff_, which Finish releases, so no cell may follow it.
 */
#include "export/CallSheet.h"

#include "xls/BiffText.h"
#include "xls/XLSWriter.h"
#include "xls/XlsxWriter.h"

bool CallSheet::IsWorkbook(const QString& fileName)
{
    return fileName.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive);
}

int64_t CallSheet::MaxCalls(bool workbook)
{
    // Row numbers of a BIFF sheet are 16 bits wide; a workbook's sheet has 1,048,576
    // rows. Row 0 is the header.
    return workbook ? int64_t(XlsxWriter::kMaxRows) - 1 : 65535;
}

CallSheet::CallSheet(const QString& fileName, bool workbook)
{
    if (workbook) {
        xlsx_ = std::make_unique<XlsxWriter>(fileName);
    } else {
        biff_ = std::make_unique<TXLSWriter>(fileName);
        biff_->WriteBOF();
        biff_->WriteCodePage(BiffCodePage());
        biff_->WriteDimension();
    }
}

CallSheet::~CallSheet() = default;

void CallSheet::Cell(uint16_t col, uint32_t row, const QString& text)
{
    if (xlsx_) {
        if (!xlsx_->WriteLabel(col, row, text))
            ++cut_;
        return;
    }
    bool cut = false;
    // The cast keeps the low 16 bits: row 65535 is the last that fits, and 65536 would come out as
    // the header's row 0.
    biff_->WriteLabel(col, static_cast<uint16_t>(row), BiffCellBytes(text, &replaced_, &cut), 0);
    if (cut)
        ++cut_;
}

void CallSheet::Finish()
{
    if (xlsx_) {
        xlsx_->Close();
    } else if (biff_) {
        biff_->WriteEOF();
        // With the writer gone, a second Finish does nothing for a BIFF sheet.
        biff_.reset();
    }
}
