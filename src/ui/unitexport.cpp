#include "ui/unitexport.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "store/RecordStore.h"
#include "ui/ExportTargets.h"
#include "ui/FileDialogs.h"
#include "ui/Seams.h"
#include "ui/unitProgress.h"
#include "ui/unithistory.h"
#include "xls/BiffText.h"
#include "xls/ExportNames.h"
#include "xls/XLSWriter.h"
#include "xls/XlsxWriter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <array>
#include <memory>

namespace {

constexpr qsizetype kCellLimit = 255;     // bytes of one text cell
constexpr qsizetype kBiffMaxCalls = 65535; // data rows of a BIFF sheet

TFormProgress& Progress()
{
    if (!FormProgress)
        FormProgress = new TFormProgress(); // lives to the end of the program, like the other windows
    return *FormProgress;
}

// Shows the progress dialog for one export and closes it however the export ends.
class ProgressSession {
public:
    ProgressSession(const QString& caption, bool cancellable) : dialog_(Progress())
    {
        oldModality_ = dialog_.windowModality();
        dialog_.setWindowTitle(caption);
        dialog_.Button1->setVisible(cancellable);
        dialog_.Label1->clear();
        // While the export runs, input reaches only this dialog (its cancel button).
        dialog_.setWindowModality(Qt::ApplicationModal);
        dialog_.ProgressBar1->reset();
        dialog_.show();
    }
    ~ProgressSession()
    {
        dialog_.ProgressBar1->setValue(100);
        dialog_.Button1->hide();
        dialog_.close();
        dialog_.setWindowModality(oldModality_);
    }
    ProgressSession(const ProgressSession&) = delete;
    ProgressSession& operator=(const ProgressSession&) = delete;

    void Step(int done, int total, const QString* text = nullptr)
    {
        const int value = static_cast<int>(int64_t{done} * 100 / total);
        // A long export repaints only when the bar moves.
        if (value == dialog_.ProgressBar1->value() && !text)
            return;
        dialog_.ProgressBar1->setValue(value);
        if (text)
            dialog_.Label1->setText(*text);
        dialog_.repaint();
    }
    void SetText(const QString& text)
    {
        dialog_.Label1->setText(text);
        dialog_.repaint();
    }
    bool Cancelled() const { return dialog_.Cancelled(); }

private:
    TFormProgress& dialog_;
    Qt::WindowModality oldModality_ = Qt::NonModal;
};

// Copies source to target: an existing target is replaced, all bytes are copied and the
// target gets the source's last-modified time. Throws KorvelError naming the file.
void CopyRecording(const QString& source, const QString& target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw KorvelError(QStringLiteral("Cannot open file \"%1\": %2").arg(source, in.errorString()));
    const QFileInfo targetInfo(target);
    if (targetInfo.exists() && targetInfo.canonicalFilePath() == QFileInfo(source).canonicalFilePath())
        return; // already there; opening it for writing would destroy it
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw KorvelError(QStringLiteral("Unable to create file \"%1\": %2").arg(target, out.errorString()));
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0)
            throw KorvelError(QStringLiteral("Read error on file \"%1\": %2").arg(source, in.errorString()));
        if (got == 0)
            break;
        if (out.write(buffer.constData(), got) != got)
            throw KorvelError(QStringLiteral("Write error on file \"%1\": %2").arg(target, out.errorString()));
    }
    if (!out.flush())
        throw KorvelError(QStringLiteral("Write error on file \"%1\": %2").arg(target, out.errorString()));
    out.setFileTime(in.fileTime(QFileDevice::FileModificationTime), QFileDevice::FileModificationTime);
    out.close();
    if (out.error() != QFileDevice::NoError)
        throw KorvelError(QStringLiteral("Write error on file \"%1\": %2").arg(target, out.errorString()));
}

// The fields of one selected call, read before any file is touched: the export lets the
// progress dialog handle its cancel button between files, and what it copies must not
// change if the list is reloaded meanwhile.
struct SelectedCall {
    ExportFields fields;
    QString path;
};

QList<SelectedCall> ReadSelection(TFormHistory& history)
{
    RecordStore& store = history.Store;
    QList<SelectedCall> calls;
    calls.reserve(history.Selection.size());
    for (int row : history.Selection) {
        store.GoToRow(row);
        SelectedCall c;
        c.path = store.FieldText(RecordStore::rPath);
        c.fields.id = ToAnsi(store.FieldText(RecordStore::rID));
        c.fields.date = ToAnsi(store.FieldText(RecordStore::rDate));
        c.fields.time = ToAnsi(store.FieldText(RecordStore::rTime));
        c.fields.direction = ToAnsi(store.FieldText(RecordStore::rDirection));
        c.fields.caller = ToAnsi(store.FieldText(RecordStore::rCaller));
        c.fields.called = ToAnsi(store.FieldText(RecordStore::rCalled));
        c.fields.name = ToAnsi(store.FieldText(RecordStore::rName));
        c.fields.remark = ToAnsi(store.FieldText(RecordStore::rRemark));
        c.fields.path = ToAnsi(c.path);
        calls.append(std::move(c));
    }
    return calls;
}

// A cell's text for the workbook: the longest run of whole characters whose bytes in
// the system code page stay within the cell limit, so no character is cut in half.
QString CellText(const QString& text)
{
    if (ToAnsi(text).size() <= kCellLimit)
        return text;
    QString s = text.left(kCellLimit);
    while (!s.isEmpty() && ToAnsi(s).size() > kCellLimit)
        s.chop(s.size() >= 2 && s.back().isLowSurrogate() ? 2 : 1);
    return s;
}

// One sheet of text cells, written either as BIFF records or as a workbook. The file is
// opened (or its creation refused) at once. A workbook's cells go to it as they come;
// a BIFF sheet's cells are kept (at most 65,536 rows) and written at the end, or when
// the export stops early, without the end record.
class SheetOut {
public:
    explicit SheetOut(const QString& fileName)
    {
        if (fileName.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive))
            xlsx_ = std::make_unique<TXlsxWriter>(fileName);
        else
            biff_ = std::make_unique<TXLSWriter>(fileName);
    }
    // An export that stops early leaves the cells so far in the file, without its end.
    ~SheetOut()
    {
        if (biff_)
            WriteBiffCells();
    }
    SheetOut(const SheetOut&) = delete;
    SheetOut& operator=(const SheetOut&) = delete;

    // Rows past the limit of the file's kind are refused before the export starts.
    void Cell(uint16_t col, uint32_t row, const QString& text)
    {
        if (xlsx_)
            xlsx_->WriteLabel(col, row, CellText(text));
        else
            cells_.append({col, static_cast<uint16_t>(row), text});
    }
    // The end of the sheet; the file is closed when the object goes (on every way out).
    void Finish()
    {
        if (xlsx_) {
            xlsx_->Close();
        } else {
            WriteBiffCells();
            biff_->WriteEOF();
            biff_.reset();
        }
    }

private:
    struct BiffCell {
        uint16_t col, row;
        QString text;
    };
    void WriteBiffCells()
    {
        if (written_)
            return;
        written_ = true;
        biff_->WriteBOF();
        biff_->WriteCodePage(BiffCodePage());
        biff_->WriteDimension();
        for (const BiffCell& c : cells_)
            biff_->WriteLabel(c.col, c.row, BiffCellBytes(c.text, &replaced_), 0);
    }

    std::unique_ptr<TXLSWriter> biff_;
    std::unique_ptr<TXlsxWriter> xlsx_;
    QList<BiffCell> cells_;
    bool written_ = false;
    qsizetype replaced_ = 0;

public:
    // Characters the sheet's code page could not hold, written as "?".
    qsizetype Replaced() const { return replaced_; }
};

} // namespace

namespace {

struct CopyCounts {
    int total = 0, handled = 0, copied = 0, missing = 0;
    QStringList missingPaths; // the first few, for the summary
};

// How many missing recordings the summary names, so the notice stays readable.
constexpr int kNamedMissing = 5;

CopyCounts CopySelection(TFormHistory& history, const QByteArray& folder, bool withRemark)
{
    ProgressSession progress(QStringLiteral("正在导出录音文件"), true);
    const QList<SelectedCall> calls = ReadSelection(history);
    CopyCounts counts;
    counts.total = int(calls.size());
    for (const SelectedCall& call : calls) {
        progress.Step(counts.handled, counts.total);
        if (!QFileInfo(call.path).isFile()) {
            progress.SetText(QStringLiteral("录音文件不存在！"));
            ++counts.missing;
            if (counts.missingPaths.size() < kNamedMissing)
                counts.missingPaths << call.path;
        } else {
            const QString target = FromAnsi(ExportTargetPath(folder, ExportFileName(call.fields, withRemark)));
            progress.SetText(QStringLiteral("正在复制：") + target);
            CopyRecording(call.path, target);
            ++counts.copied;
        }
        ++counts.handled;
        // The cancel button is heard between files; a click stops after the current one.
        QCoreApplication::processEvents();
        if (progress.Cancelled())
            break;
    }
    if (counts.handled == counts.total)
        progress.Step(counts.total, counts.total);
    return counts;
}

} // namespace

void ExportRecordingFiles(TFormHistory& history)
{
    if (!history.Store.StoreOpen() || history.Selection.isEmpty())
        return;
    const QString chosen = Seams().existingDirectory(&history);
    if (chosen.isEmpty())
        return;
    if (const QString refusal = FolderTargetRefusal(chosen); !refusal.isEmpty()) {
        ShowMessage(refusal, &history);
        return;
    }
    RememberDialogFolder(chosen);
    const QByteArray folder = ToAnsi(chosen);
    const bool withRemark = GeneralSettings().get()->ExportRemark;

    // The progress dialog has closed when this returns, so the notice below is not
    // hidden behind it.
    const CopyCounts c = CopySelection(history, folder, withRemark);
    const bool cancelled = c.handled < c.total;
    QString summary = cancelled ? QStringLiteral("导出已取消。") : QString();
    summary += QStringLiteral("已导出 %1 个录音文件").arg(c.copied);
    if (c.missing > 0)
        summary += QStringLiteral("，%1 个录音文件不存在").arg(c.missing);
    if (cancelled)
        summary += QStringLiteral("，%1 条通话未处理").arg(c.total - c.handled);
    summary += QStringLiteral("。");
    // A call taken by another server sharing the store names a file on that server;
    // the operator sees which files this machine cannot reach.
    if (c.missing > 0) {
        summary += QStringLiteral("\r\n本机无法访问的录音文件：\r\n") + c.missingPaths.join(QStringLiteral("\r\n"));
        if (c.missing > c.missingPaths.size())
            summary += QStringLiteral("\r\n……等 %1 个").arg(c.missing);
    }
    ShowMessage(summary, &history);
}

void ExportRecordingList(TFormHistory& history)
{
    if (!history.Store.StoreOpen() || history.Selection.isEmpty())
        return;
    const QString fileName = Seams().saveFileName(&history);
    if (fileName.isEmpty())
        return;
    // Refusals are notices, not errors: nothing has been written.
    if (const QString refusal = ListTargetRefusal(fileName); !refusal.isEmpty()) {
        ShowMessage(refusal, &history);
        return;
    }
    const qsizetype rows = history.Selection.size();
    const bool workbook = fileName.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive);
    // Row numbers of a BIFF sheet are 16 bits wide and a workbook sheet has 1,048,576
    // rows; row 0 is the header.
    if (!workbook && rows > kBiffMaxCalls) {
        ShowMessage(QStringLiteral("“.xls”表格最多保存 %1 条通话，当前选择了 %2 条。请把文件名改为以“.xlsx”结尾，"
                                   "“.xlsx”表格可保存 %3 条。")
                        .arg(kBiffMaxCalls)
                        .arg(rows)
                        .arg(TXlsxWriter::kMaxRows - 1),
                    &history);
        return;
    }
    if (workbook && rows > qsizetype(TXlsxWriter::kMaxRows - 1)) {
        ShowMessage(QStringLiteral("一个表格最多保存 %1 条通话，当前选择了 %2 条。请分几次导出。")
                        .arg(TXlsxWriter::kMaxRows - 1)
                        .arg(rows),
                    &history);
        return;
    }
    if (QFileInfo::exists(fileName)) {
        const auto answer = Seams().messageBox(
            &history, QMessageBox::Question, AppTitle(),
            QStringLiteral("文件“%1”已存在。要替换它吗？").arg(QDir::toNativeSeparators(fileName)),
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    RememberDialogFolder(QFileInfo(fileName).absolutePath());

    ProgressSession progress(QStringLiteral("正在导出录音列表"), false);
    SheetOut sheet(fileName);
    static const std::array<const char16_t*, 9> headers{u"ID",       u"日期",     u"时间", u"方向", u"主叫号码",
                                                        u"被叫号码", u"姓名", u"长度", u"备注"};
    for (uint16_t col = 0; col < headers.size(); ++col)
        sheet.Cell(col, 0, QString::fromUtf16(headers[col]));

    RecordStore& store = history.Store;
    static const std::array<RecordStore::Column, 9> columns{
        RecordStore::rID,     RecordStore::rDate, RecordStore::rTime,   RecordStore::rDirection, RecordStore::rCaller,
        RecordStore::rCalled, RecordStore::rName, RecordStore::rLength, RecordStore::rRemark};
    const int n = int(history.Selection.size());
    for (int i = 0; i < n; ++i) {
        store.GoToRow(history.Selection[i]);
        progress.Step(i, n);
        for (uint16_t col = 0; col < columns.size(); ++col) {
            const QString value = store.FieldText(columns[col]);
            const QString text = columns[col] == RecordStore::rLength ? DurationText(value) : value;
            sheet.Cell(col, static_cast<uint32_t>(i + 1), text);
        }
    }
    sheet.Finish();
    progress.Step(n, n);
    if (sheet.Replaced() > 0)
        ShowMessage(QStringLiteral("已导出。有 %1 个字符无法保存在“.xls”表格中，已写成“?”；"
                                   "把文件名改为以“.xlsx”结尾可完整保存。")
                        .arg(sheet.Replaced()),
                    &history);
}
