#include "ui/HistoryExport.h"

#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "export/CallSheet.h"
#include "export/ListExport.h"
#include "store/RecordStore.h"
#include "ui/ExportTargets.h"
#include "ui/FileDialogs.h"
#include "ui/Seams.h"
#include "ui/unitProgress.h"
#include "ui/unithistory.h"
#include "xls/ExportNames.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <array>
#include <memory>

namespace {

// The list export running now (one at a time: it has the progress dialog).
QPointer<ListExportJob> runningListExport;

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
    if (ListExportRunning()) {
        ShowMessage(QStringLiteral("正在导出录音列表，请等它完成或取消后再导出。"), &history);
        return;
    }
    const QString chosen = Seams().ExistingDirectory(&history);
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

namespace {

// The notice that closes a list export.
QString ListExportNotice(const ListExportResult& r, const QString& fileName)
{
    QString text = QStringLiteral("已导出 %1 条通话到“%2”。").arg(r.rows).arg(QDir::toNativeSeparators(fileName));
    if (r.cutCells > 0)
        text += QStringLiteral("\r\n有 %1 个单元格的文字超过“.xls”单元格的 255 字节上限，已被截断；"
                               "把文件名改为以“.xlsx”结尾可完整保存。")
                    .arg(r.cutCells);
    if (r.replacedChars > 0)
        text += QStringLiteral("\r\n有 %1 个字符无法保存在“.xls”表格中，已写成“?”；"
                               "把文件名改为以“.xlsx”结尾可完整保存。")
                    .arg(r.replacedChars);
    return text;
}

} // namespace

bool ListExportRunning()
{
    return !runningListExport.isNull();
}

void ExportRecordingList(TFormHistory& history)
{
    if (!history.Store.StoreOpen() || history.Selection.isEmpty())
        return;
    if (ListExportRunning()) {
        ShowMessage(QStringLiteral("正在导出录音列表，请等它完成或取消后再导出。"), &history);
        return;
    }
    const QString fileName = Seams().SaveFileName(&history);
    if (fileName.isEmpty())
        return;
    // Refusals are notices, not errors: nothing has been written.
    if (const QString refusal = ListTargetRefusal(fileName); !refusal.isEmpty()) {
        ShowMessage(refusal, &history);
        return;
    }
    const qsizetype rows = history.Selection.size();
    const bool workbook = CallSheet::IsWorkbook(fileName);
    if (!workbook && rows > CallSheet::MaxCalls(false)) {
        ShowMessage(QStringLiteral("“.xls”表格最多保存 %1 条通话，当前选择了 %2 条。请把文件名改为以“.xlsx”结尾，"
                                   "“.xlsx”表格可保存 %3 条。")
                        .arg(CallSheet::MaxCalls(false))
                        .arg(rows)
                        .arg(CallSheet::MaxCalls(true)),
                    &history);
        return;
    }
    if (workbook && rows > CallSheet::MaxCalls(true)) {
        ShowMessage(QStringLiteral("一个表格最多保存 %1 条通话，当前选择了 %2 条。请分几次导出。")
                        .arg(CallSheet::MaxCalls(true))
                        .arg(rows),
                    &history);
        return;
    }
    if (QFileInfo::exists(fileName)) {
        const auto answer = Seams().MessageBox(
            &history, QMessageBox::Question, AppTitle(),
            QStringLiteral("文件“%1”已存在。要替换它吗？").arg(QDir::toNativeSeparators(fileName)),
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
    }
    RememberDialogFolder(QFileInfo(fileName).absolutePath());

    // The calls as they are listed now; the export reads them on a connection of its
    // own while the window goes on working (searches, uploads, edits).
    ListExportRequest request;
    request.store = history.Store.CurrentOptions();
    request.keys = history.Store.RowKeys(history.Selection);
    request.fileName = fileName;
    request.workbook = workbook;
    auto* job = new ListExportJob(std::move(request), &history);
    runningListExport = job;

    TFormProgress& dialog = Progress();
    dialog.setWindowTitle(QStringLiteral("正在导出录音列表"));
    dialog.setWindowModality(Qt::NonModal);
    dialog.Label1->setText(QStringLiteral("%1 条通话 → %2").arg(rows).arg(QFileInfo(fileName).fileName()));
    dialog.ProgressBar1->reset();
    dialog.Button1->setVisible(true);
    dialog.Button1->setEnabled(true);
    dialog.show();
    const QMetaObject::Connection cancel = QObject::connect(dialog.Button1, &QPushButton::clicked, job, [job, &dialog] {
        dialog.Label1->setText(QStringLiteral("正在取消……"));
        dialog.Button1->setEnabled(false);
        job->Cancel();
    });
    QObject::connect(job, &ListExportJob::Progress, &dialog, [&dialog](int percent) { dialog.ProgressBar1->setValue(percent); });
    // Finishing a large workbook (compressing it) takes a while and cannot be stopped.
    QObject::connect(job, &ListExportJob::Closing, &dialog, [&dialog] {
        dialog.Label1->setText(QStringLiteral("正在生成文件，请稍候……"));
        dialog.Button1->setEnabled(false);
    });
    QObject::connect(job, &ListExportJob::Finished, &history, [job, &dialog, &history, fileName, cancel] {
        QObject::disconnect(cancel);
        dialog.Button1->hide();
        dialog.close();
        const ListExportResult result = job->Result();
        job->deleteLater();
        switch (result.status) {
        case ListExportResult::Done:
            ShowMessage(ListExportNotice(result, fileName), &history);
            break;
        case ListExportResult::Cancelled:
            ShowMessage(QStringLiteral("导出已取消，没有生成文件。"), &history);
            break;
        case ListExportResult::Failed:
            ReportError(result.error);
            break;
        }
    });
    job->Start();
}
