#include "ui/unitftp.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

TFormFTP* FormFTP = nullptr;

TFormFTP::TFormFTP(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FormFTP"));
    setWindowTitle(QStringLiteral("FTP server"));
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);
}

TFormFTP::~TFormFTP() = default;
void TFormFTP::StartIntakeServer(int) {}
void TFormFTP::AddLog(const QString& text) { Memo1->appendPlainText(text); }
void TFormFTP::SetAddCall(std::function<void(const TCall&)>) {}
void TFormFTP::SetSmsReceiver(QObject*) {}
bool TFormFTP::TakePendingSms(QString&) { return false; }
