#pragma once
// Hands what the intake's connection threads produce to the thread this object lives
// on (the event loop's): log entries, time-stamped when produced, and the notices of
// SMS records queued for the SMS list. Everything handed over comes out there, through
// the signals, in the order it was handed over; nothing is ever waited for.

#include <QDateTime>
#include <QObject>
#include <QQueue>
#include <QString>

#include <deque>
#include <mutex>

// "yyyy-mm-dd  hh:mm:ss    " + text + CR LF CR LF.
QString FormatLogEntry(const QDateTime& when, const QString& text);

class IntakeHandOff : public QObject {
    Q_OBJECT
public:
    explicit IntakeHandOff(QObject* parent = nullptr);

    // Hands one log entry (formatted now) over to this object's thread. Any thread.
    void Log(const QString& text);
    // Queues one SMS record and tells of it (smsQueued). Any thread.
    void QueueSms(const QString& record);
    // Takes the oldest queued SMS record; false when there is none. Any thread.
    bool TakePendingSms(QString& record);

signals:
    // One formatted entry ("yyyy-mm-dd  hh:mm:ss    text\r\n\r\n"), emitted on this
    // object's thread in the order the entries were handed over.
    void logEntry(const QString& entry);
    // One more SMS record is queued (emitted on this object's thread, once per record,
    // in order with the log entries).
    void smsQueued();

private:
    struct Item {
        bool smsNotice = false; // else a log entry
        QString entry;
    };
    void Post(Item item);
    void Drain();

    std::mutex lock_;            // guards queue_ and drainPosted_
    std::deque<Item> queue_;
    bool drainPosted_ = false;   // a Drain call is queued and not yet started
    std::mutex smsLock_;         // held only while one record goes in or out
    QQueue<QString> smsQueue_;
};
