/*
 * Keeps one entry per raised condition and rebuilds the whole message text from these entries at
 * each change. Raising or clearing a condition edits its entry, then the box is created if there
 * is none and gets the new text. Closing the box empties the entries, so they live only as long as
 * the notice that shows them.
 */
#include "ui/ConditionNotice.h"

#include "ui/Seams.h"

#include <QMessageBox>
#include <QWidget>

ConditionNotice::ConditionNotice(QWidget* parent) : QObject(parent), parent_(parent) {}

ConditionNotice::~ConditionNotice()
{
    // The pointer is null once the box has deleted itself on closing, and deleting null does
    // nothing.
    delete box_.data();
}

QMessageBox* ConditionNotice::Box() const
{
    return box_.data();
}

void ConditionNotice::Raise(ServerCore::Condition what, const QString& message, int repeats)
{
    if (Headless()) {
        if (what == ServerCore::Condition::StoreDamaged)
            MirrorToStdout(QStringLiteral("error"), ErrorReportText(message));
        else
            MirrorToStdout(QStringLiteral("notice"), message);
        return;
    }
    // Raising a condition again reuses its entry, which also takes back an earlier mark that it
    // was over.
    Entry& entry = entries_[what];
    entry.message = message;
    entry.repeats = repeats;
    entry.over = false;
    Show();
}

void ConditionNotice::Clear(ServerCore::Condition what)
{
    // Without an entry there is nothing to mark, and going on would open a notice just to report
    // an end.
    const auto it = entries_.find(what);
    if (it == entries_.end())
        return;
    it->second.over = true;
    Show();
}

QString ConditionNotice::Text() const
{
    QStringList parts;
    // The map is ordered by condition, so paragraphs keep their order whichever was raised last.
    for (const auto& [what, entry] : entries_) {
        QString part = entry.message;
        if (entry.repeats > 1)
            part += QStringLiteral("\n（共 %1 次）").arg(entry.repeats);
        if (entry.over)
            part += QStringLiteral("\n（已恢复正常）");
        parts << part;
    }
    QString text = parts.join(QStringLiteral("\n\n"));
    // Texts use CR or CR LF line breaks; the widget breaks lines at LF.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Pairs were replaced first; otherwise each CR LF would become two line breaks here.
    text.replace(u'\r', u'\n');
    return text;
}

void ConditionNotice::Show()
{
    QMessageBox* box = box_.data();
    if (!box) {
        // Closing the notice ends what it shows; the next occurrence opens a new one.
        box = new QMessageBox(QMessageBox::Warning, AppTitle(), QString(), QMessageBox::Ok, parent_);
        box->setObjectName(QStringLiteral("ConditionNotice"));
        box->setWindowModality(Qt::NonModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, [this] { entries_.clear(); });
        box_ = box;
    }
    box->setText(Text());
    if (!box->isVisible())
        box->show();
}
