#include "ui/unitftp.h"

#include "common/Error.h"
#include "intake/IntakeService.h"
#include "ui/Seams.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QTextCursor>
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
    // The text box starts a new line at LF; a CR LF pair is one line break.
    QString shown = entry;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(u'\r', u'\n');
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
    Memo1->moveCursor(QTextCursor::End);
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
