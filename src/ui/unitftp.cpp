#include "ui/unitftp.h"

#include "server/ServerCore.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

TFormFTP* FormFTP = nullptr;

TFormFTP::TFormFTP(ServerCore& core, QWidget* parent) : QWidget(parent), core_(core)
{
    setObjectName(QStringLiteral("FormFTP"));
    setWindowTitle(QStringLiteral("FTP server"));
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setAccessibleName(QStringLiteral("FTP server log"));
    // A log is never edited: no undo history to grow with every entry.
    Memo1->setUndoRedoEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Memo1);

    // Entries arrive here in the order the core wrote them.
    connect(&core_, &ServerCore::logEntry, this, &TFormFTP::ShowEntry);
}

TFormFTP::~TFormFTP() = default;

void TFormFTP::AddLog(const QString& text)
{
    core_.AddLog(text);
}

void TFormFTP::ShowEntry(const QString& entry)
{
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
