#pragma once
// The one notice through which the window shows conditions that background work raises
// (a call that could not be entered, a damaged store, an SMS record that could not be
// kept): never modal, never stacked. It opens at the first occurrence of an episode,
// shows each condition's latest message and how often it occurred, and is updated in
// place while occurrences go on; a condition whose episode ended is marked as over. The
// operator closes it; the next episode opens it again. Without a display each
// occurrence is printed instead (a damaged store as an error report).

#include "server/ServerCore.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>

class QWidget;

class ConditionNotice : public QObject {
    Q_OBJECT
public:
    explicit ConditionNotice(QWidget* parent);
    ~ConditionNotice() override;

    void Raise(ServerCore::Condition what, const QString& message, int repeats);
    void Clear(ServerCore::Condition what);

    // The notice while it is open, else null (tests).
    QMessageBox* Box() const;
    // Its text as shown.
    QString Text() const;

private:
    struct Entry {
        QString message;
        int repeats = 0;
        bool over = false;
    };
    void Show();

    QWidget* parent_;
    QPointer<QMessageBox> box_;
    std::map<ServerCore::Condition, Entry> entries_;
};
