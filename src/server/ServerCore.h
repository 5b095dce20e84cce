#pragma once
// The running server as one object: it owns the settings (config.ini and the
// program-wide settings record), the call record store and the intake's writer to it,
// the intake service (the FTP server), the disk watch, the store's structure check, the
// day log files and the SMS log with its queue. It runs the start-up sequence's steps
// that need no window, in their order, and tells observers what happens through
// signals. It lives on the thread of the event loop (the UI thread when there are
// windows, the only thread of a QCoreApplication without them) and never touches a
// widget.
//
// Who observes it:
// - headless, ConsoleReport prints what it signals ([log], [notice], [error]);
// - with a display, the windows (the main window forwards to the list and the log);
// - later, other observers (a web page, a service manager's readiness) the same way.
//
// The start-up sequence: Start() runs every step below in order; the main window runs
// them one by one instead, with its own steps in between. A step that fails throws
// KorvelError and the steps after it do not run.
//   LoadSettings()        config.ini -> the settings record
//   CheckRecordsFolder()  a notice when the recordings folder does not exist
//   OpenStore()           records.db, or the shared database StoreUrl names
//   StartIntake()         the writer, the disk watch, the FTP server listening, then the
//                         store's structure check in the background
//   StartSmsLog()         sms.txt created when missing, the result texts, the records read
//   StartWebPage()        the web page, when config.ini has a WebPort line
// Stop() stops the FTP server (no upload reaches the store afterwards), then the web
// page; the store closes when the object goes.

#include "common/Settings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

class CallWriter;
class DailyLog;
namespace web {
class WebServer;
}
class IntakeService;
class RecordStore;

class ServerCore : public QObject {
    Q_OBJECT
public:
    // Conditions raised by background work rather than by the operator. Each is raised
    // once per occurrence (conditionRaised); an episode is the run of occurrences until
    // the condition is cleared (conditionCleared), and is logged once, at its start.
    enum class Condition {
        StoreWrite,   // a call could not be entered: the upload was refused (451)
        StoreDamaged, // the store's structure check found damage: no more writes (never cleared)
        SmsRecord,    // a received SMS record could not be shown (its code is no number)
    };
    Q_ENUM(Condition)

    // Makes programFolder (empty: the data folder, see common/DataFolder.h) the
    // working directory, so config.ini, records.db, sms.txt, TMPSMS.dat and logs/ are
    // found there. Opens nothing yet.
    explicit ServerCore(const QString& programFolder = QString(), QObject* parent = nullptr);
    // Stops the FTP server first, then closes the store.
    ~ServerCore() override;
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // ---- the start-up sequence (see above) --------------------------------------------
    void Start();
    void LoadSettings();
    void CheckRecordsFolder();
    void OpenStore();
    void StartIntake();
    void StartSmsLog();
    // The web page when config.ini has a WebPort line (said in the log, or why not);
    // StopWebPage closes it and its open connections.
    void StartWebPage();
    void StopWebPage();
    // Listens on port (1-65535, 0 picks a free one). Throws KorvelError naming the port
    // when it is no port number or cannot be bound. Part of StartIntake.
    void StartListening(int port);
    // Stops the FTP server and hands out what it posted before (SMS records, log
    // entries). Safe to call more than once.
    void Stop();

    // ---- what it owns -------------------------------------------------------------
    // The settings record as published now (any thread).
    std::shared_ptr<const TGeneralSettings> Settings() const;
    // The lines of config.ini as LoadSettings last read them, and whether it could read
    // the file at all (a value in it may still have been refused).
    const QStringList& ConfigLines() const { return configLines_; }
    bool ConfigRead() const { return configRead_; }
    // The call record store (this thread only). The windows' list reads its main result.
    RecordStore& Store() { return *store_; }
    IntakeService& Intake() { return *intake_; }
    // The port the FTP server listens on; 0 when it does not.
    uint16_t Port() const;
    // Which store is in use, for the operator: "通话记录库：" + its description.
    QString StoreText() const;
    // The SMS records of sms.txt as read at StartSmsLog, and those received since, each
    // as its seven fields; a record's first field is its code as written.
    const QList<QStringList>& SmsRecords() const { return smsRecords_; }
    // The text shown for an SMS result code (its decimal text before StartSmsLog).
    QString SmsResultText(int32_t code) const;
    // Whether recording uploads are refused now for want of disk space.
    bool DiskLow() const { return diskLow_; }
    // This machine's address as the settings tab shows it (first IPv4 address of an
    // interface that is up, else a global IPv6 one, else 127.0.0.1).
    static QString LocalIpAddress();

    // Appends one entry "yyyy-mm-dd  hh:mm:ss    text" to the day's log file and tells
    // the observers (logEntry). This thread only; connection threads use Intake().Log().
    void AddLog(const QString& text);

signals:
    // One formatted log entry ("yyyy-mm-dd  hh:mm:ss    text\r\n\r\n"), already in the
    // day's file, in the order the entries were produced.
    void logEntry(const QString& entry);
    // A notice for the operator that the start-up sequence gives (e.g. the recordings
    // folder does not exist); the sequence goes on.
    void notice(const QString& text);
    // The store is open (OpenStore succeeded); its main result is empty until a list loads it.
    void storeOpened();
    // The FTP server listens on port (StartListening succeeded).
    void listening(quint16 port);
    // The start-up sequence has run to its end.
    void started();
    // Calls were entered or taken out through the intake's writer: addedRowId is the
    // number of a row added, 0 for any other change. One signal per change, in order.
    void callsChanged(qint64 addedRowId);
    // Rows were changed by someone else (another server on the shared store, or anything
    // while it was unreachable): lists load again.
    void callsChangedElsewhere();
    // The shared store became unreachable (false, with the reason) or reachable again.
    void storeAvailabilityChanged(bool available, const QString& message);
    // Recording uploads are refused for want of disk space (low), or taken again.
    void diskSpaceChanged(bool low, const QString& text);
    // One SMS record was received (the intake has put it in sms.txt before its 226):
    // fields are its seven fields as shown, the first the result text; empty when the
    // record could not be shown (its code is no number).
    void smsAdded(const QStringList& fields);
    // A condition of background work occurred (see Condition); repeats counts the
    // occurrences of this episode so far (1 at its start).
    void conditionRaised(ServerCore::Condition what, const QString& message, int repeats);
    // The condition's episode is over (the next write, append or check succeeded).
    void conditionCleared(ServerCore::Condition what);

private:
    void AppendLogEntry(const QString& entry);
    void WatchDiskSpace();
    void StartStoreCheck();
    void TakeQueuedSms();
    void Raise(Condition what, const QString& message);
    void Clear(Condition what);
    void ConnectIntakeToStore();

    std::unique_ptr<RecordStore> store_;
    IntakeService* intake_ = nullptr; // child of this object
    std::unique_ptr<DailyLog> dayLog_;
    bool dayLogFailed_ = false; // the last write to the day file failed (said once)
    std::shared_ptr<CallWriter> writer_;
    QStringList configLines_;
    bool configRead_ = false;
    QString storeUrl_;
    std::optional<QStringList> smsResultTexts_;
    QList<QStringList> smsRecords_;
    bool diskLow_ = false;
    std::thread storeCheck_;
    int repeats_[3] = {0, 0, 0}; // occurrences of each condition's current episode
    // Set by a connection thread whose insert failed; the next successful insert ends
    // the episode.
    std::shared_ptr<std::atomic<bool>> storeWriteFailing_ = std::make_shared<std::atomic<bool>>(false);
    web::WebServer* web_ = nullptr; // child of this object, while the page is on
};
