#include "xls/XlsxWriter.h"

#include "common/Error.h"

#include <QFile>
#include <xlsxwriter.h>

namespace {
QString CannotCreate(const QString& fileName, const QString& why)
{
    return QStringLiteral("Unable to create file \"%1\": %2").arg(fileName, why);
}
} // namespace

XlsxWriter::XlsxWriter(const QString& fileName) : fileName_(fileName)
{
    // The library creates the file only when the workbook is closed; find out now
    // whether the name can be written, before any work is done.
    {
        QFile probe(fileName);
        if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw KorvelError(CannotCreate(fileName, probe.errorString()));
    }
    const QByteArray name = QFile::encodeName(fileName);
    // Rows go to the file as they are written instead of being held until the end, so
    // a sheet of a million calls needs little memory; cells come in row order.
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    book_ = workbook_new_opt(name.constData(), &options);
    if (book_)
        sheet_ = workbook_add_worksheet(book_, nullptr);
    if (!book_ || !sheet_) {
        if (book_)
            workbook_close(book_);
        book_ = nullptr;
        throw KorvelError(CannotCreate(fileName, QStringLiteral("out of memory")));
    }
}

XlsxWriter::~XlsxWriter()
{
    if (book_)
        workbook_close(book_);
}

bool XlsxWriter::WriteLabel(uint16_t col, uint32_t row, const QString& text)
{
    if (!sheet_)
        throw KorvelError(QStringLiteral("Workbook \"%1\" is closed").arg(fileName_));
    // The library counts a cell's characters as code points; UTF-16 units are never
    // fewer, so a text within the limit in units is within it for the library too.
    const bool whole = text.size() <= kMaxText;
    QStringView kept(text);
    if (!whole) {
        kept = kept.left(kMaxText);
        if (kept.back().isHighSurrogate())
            kept.chop(1);
    }
    const QByteArray utf8 = kept.toUtf8();
    const lxw_error e = worksheet_write_string(sheet_, row, col, utf8.constData(), nullptr);
    if (e != LXW_NO_ERROR)
        throw KorvelError(QStringLiteral("Cannot write cell %1,%2 of \"%3\": %4")
                              .arg(col).arg(row).arg(fileName_, QString::fromUtf8(lxw_strerror(e))));
    return whole;
}

void XlsxWriter::Close()
{
    if (!book_)
        return;
    lxw_workbook* book = book_;
    book_ = nullptr;
    sheet_ = nullptr;
    const lxw_error e = workbook_close(book);
    if (e != LXW_NO_ERROR)
        throw KorvelError(CannotCreate(fileName_, QString::fromUtf8(lxw_strerror(e))));
}
