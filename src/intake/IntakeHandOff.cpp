#include "intake/IntakeHandOff.h"

#include <QMetaObject>

QString FormatLogEntry(const QDateTime& when, const QString& text)
{
    return when.toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss    ")) + text + QStringLiteral("\r\n\r\n");
}

IntakeHandOff::IntakeHandOff(QObject* parent) : QObject(parent) {}

void IntakeHandOff::Log(const QString& text)
{
    // Timestamped when produced; delivered on this object's thread in posting order
    // (the thread's event queue is first in, first out).
    Post(Item{false, FormatLogEntry(QDateTime::currentDateTime(), text)});
}

void IntakeHandOff::QueueSms(const QString& record)
{
    {
        std::lock_guard lock(smsLock_);
        smsQueue_.enqueue(record);
    }
    Post(Item{true, QString()});
}

bool IntakeHandOff::TakePendingSms(QString& record)
{
    std::lock_guard lock(smsLock_);
    if (smsQueue_.isEmpty())
        return false;
    record = smsQueue_.dequeue();
    return true;
}

void IntakeHandOff::Post(Item item)
{
    bool wake = false;
    {
        std::lock_guard lock(lock_);
        queue_.push_back(std::move(item));
        wake = !drainPosted_;
        drainPosted_ = true;
    }
    // One wake-up serves everything queued until the queue is next found empty.
    if (wake)
        QMetaObject::invokeMethod(this, &IntakeHandOff::Drain, Qt::QueuedConnection);
}

void IntakeHandOff::Drain()
{
    {
        std::lock_guard lock(lock_);
        drainPosted_ = false;
    }
    for (;;) {
        Item item;
        bool wake = false;
        {
            std::lock_guard lock(lock_);
            if (queue_.empty())
                return;
            item = std::move(queue_.front());
            queue_.pop_front();
            // Should an observer of this item run an event loop of its own (a message
            // box), the items behind it are served from there, in order, as queued
            // events would be.
            if (!queue_.empty() && !drainPosted_)
                wake = drainPosted_ = true;
        }
        if (wake)
            QMetaObject::invokeMethod(this, &IntakeHandOff::Drain, Qt::QueuedConnection);
        if (item.smsNotice)
            emit smsQueued();
        else
            emit logEntry(item.entry);
    }
}
