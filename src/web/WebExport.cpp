// The call list of a search as an .xlsx workbook, for supervisors.
#include "web/WebServer.h"

#include "common/Text.h"
#include "web/WebCall.h"
#include "web/WebReply.h"
#include "xls/XlsxWriter.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <array>

namespace web {

// Runs after route has authorized a Supervisor, so c.user is set. The workbook is built in a
// temporary folder, read back whole and sent as one body; dir deletes the folder on return.
void WebServer::exportList(Call& c)
{
    const QString text = c.request.query().queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded);
    if (text.size() > 1000)
        return ReplyError(c.r(), 400, QStringLiteral("查询参数无效"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("calls.xlsx"));
    // One row of the sheet is kept for the headings: data starts at row 1, so kMaxRows - 1 calls
    // end at row index kMaxRows - 1. When more calls match, the newest are the ones exported.
    const int limit = int(XlsxWriter::kMaxRows - 1);
    const WebCalls::Page page = calls_.search(text, 0, limit);
    {
        // The writer has its own block so that it is closed and destroyed before the file is
        // opened for reading.
        XlsxWriter book(file);
        static const std::array<const char16_t*, 10> headers{u"ID",       u"日期", u"时间", u"方向", u"主叫号码",
                                                              u"被叫号码", u"姓名", u"长度", u"备注", u"坐席"};
        for (uint16_t col = 0; col < headers.size(); ++col)
            book.WriteLabel(col, 0, QString::fromUtf16(headers[col]));
        uint32_t row = 1;
        for (const CallRow& r : page.rows) {
            // The cells stand in the order of the headings; a change to one list needs the same
            // change in the other. A direction other than "I" is shown as outgoing.
            const std::array<QString, 10> cells{
                r.Text(CallRow::rID),     r.Text(CallRow::rDate),   r.Text(CallRow::rTime),
                r.Text(CallRow::rDirection) == u"I" ? QStringLiteral("呼入") : QStringLiteral("呼出"),
                r.Text(CallRow::rCaller), r.Text(CallRow::rCalled), r.Text(CallRow::rName),
                DurationText(r.Int(CallRow::rLength)), r.Text(CallRow::rRemark), r.Text(CallRow::rMyNumber)};
            for (uint16_t col = 0; col < cells.size(); ++col)
                book.WriteLabel(col, row, TrimBlanks(cells[col]));
            ++row;
        }
        book.Close();
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return ReplyError(c.r(), 500, QStringLiteral("无法生成Excel文件"));
    // Logged before the answer is written: an exception here ends in handleRequest's 500 and no
    // workbook leaves.
    audit_.append(c.user->name, c.address, QStringLiteral("export"), 0);
    Reply(c.r(), 200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", f.readAll(),
          {{"Content-Disposition", "attachment; filename=\"calls.xlsx\""}});
}

} // namespace web
