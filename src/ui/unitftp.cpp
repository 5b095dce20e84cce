#include "ui/unitftp.h"

#include "common/Error.h"
#include "intake/DailyLog.h"
#include "intake/IntakeService.h"
#include "ui/Seams.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

TFormFTP* FormFTP = nullptr;

TFormFTP::TFormFTP(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FormFTP"));
    setWindowTitle(QStringLiteral("FTP server"));
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setAccessibleName(QStringLiteral("FTP server log"));
    // A log is never edited: no undo history to grow with every entry.
    Memo1->setUndoRedoEnabled(false);
    file_ = std::make_unique<DailyLog>();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);

    intake_ = new IntakeService(this);
    // Entries handed over by connection threads arrive here, on the UI thread, in the
    // order they were handed over.
    connect(intake_, &IntakeService::logEntry, this, &TFormFTP::AppendEntry);
}

TFormFTP::~TFormFTP()
{
    // No connection thread may be inside the intake, or waiting for this window, once
    // the window and its intake go away.
    intake_->Stop();
}

void TFormFTP::StartIntakeServer(int port)
{
    if (port < 0 || port > 65535)
        throw KorvelError(QStringLiteral("FTP port %1: not a port number (1-65535)").arg(port));
    intake_->Start(static_cast<uint16_t>(port));
}

void TFormFTP::AddLog(const QString& text)
{
    AppendEntry(FormatLogEntry(QDateTime::currentDateTime(), text));
}

void TFormFTP::AppendEntry(const QString& entry)
{
    MirrorToStdout(QStringLiteral("log"), entry.trimmed());
    // The entry's own time stamp names its day file.
    const QDate day = QDate::fromString(entry.left(10), QStringLiteral("yyyy-MM-dd"));
    QString error;
    if (file_->Append(day, entry, &error)) {
        fileFailed_ = false;
    } else if (!fileFailed_) {
        // Said once on screen (and to standard output when headless) until writing works again.
        fileFailed_ = true;
        AppendEntry(FormatLogEntry(QDateTime::currentDateTime(), QStringLiteral("错误：无法写入日志文件 ") + error));
    }
    // The text box starts a new line at LF; a CR LF pair is one line break.
    QString shown = entry;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    pending_.push_back(std::move(shown));
    if (!flushPosted_) {
        flushPosted_ = true;
        QMetaObject::invokeMethod(this, &TFormFTP::FlushLog, Qt::QueuedConnection);
    }
}

void TFormFTP::FlushLog()
{
    flushPosted_ = false;
    if (holdWhileHidden_ && !Memo1->isVisible()) {
        while (pending_.size() > size_t(kShownEntries))
            pending_.pop_front();
        return;
    }
    LayOutPending();
}

void TFormFTP::LayOutPending()
{
    if (pending_.empty())
        return;
    // Entries that would leave again at once are not laid out at all.
    while (pending_.size() > size_t(kShownEntries))
        pending_.pop_front();
    QString text;
    for (const QString& entry : pending_) {
        text += entry;
        entryBlocks_.push_back(int(entry.count(u'\n')));
    }
    pending_.clear();
    QTextDocument* doc = Memo1->document();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    // The oldest entries leave the text box whole, in one edit.
    int drop = 0;
    while (entryBlocks_.size() > size_t(kShownEntries)) {
        drop += entryBlocks_.front();
        entryBlocks_.pop_front();
    }
    if (drop > 0) {
        cursor.movePosition(QTextCursor::Start);
        cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, drop);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
    if (Memo1->isVisible())
        ScrollToEnd();
}

void TFormFTP::ScrollToEnd()
{
    Memo1->moveCursor(QTextCursor::End);
    Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

void TFormFTP::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    LayOutPending();
    ScrollToEnd();
}

void TFormFTP::SetAddCall(std::function<AddCallOutcome(const TCall&)> addCall)
{
    intake_->SetAddCall(std::move(addCall));
}

void TFormFTP::SetRemoveCall(std::function<void(int64_t rowId)> removeCall)
{
    intake_->SetRemoveCall(std::move(removeCall));
}

void TFormFTP::SetSmsReceiver(QObject* receiver)
{
    intake_->SetSmsReceiver(receiver);
}

bool TFormFTP::TakePendingSms(QString& record)
{
    return intake_->TakePendingSms(record);
}
