#pragma once
// The intake service: the FTP server's owner. It decides logins, files every upload
// (recording into its day folder with a call handed to the store, SMS record into the
// scratch file and the pending queue), and hands its log entries, SMS notices and
// AddCall requests to the thread the service lives on (the UI thread).
//
// Threads: login() and store() run on the engine's connection threads. They never touch
// the store or a widget: log entries, SMS notices and the removal of a row are posted
// (never waited for); AddCall is posted and waited for under the intake lock, and that
// wait ends early when the service stops, refusing the upload, so stopping can never
// hang.
//
// An upload is kept only when it ends with 226: every check that can refuse it runs
// before its call is entered; a recording is received under a temporary name in its day
// folder and renamed onto its name when its transfer succeeded, else the temporary file
// is deleted and the call's row removed again; an SMS record is appended to sms.txt,
// logged and queued only after all its bytes arrived, and before the 226. An insert or
// an append that fails refuses the upload with 451 (try again later), as do a stop
// (421), a recordings folder that is missing or not writable, and a name still arriving;
// 550 is kept for what can never be stored.
#include "common/TCall.h"
#include "ftp/FtpServer.h"
#include "intake/DiskWatch.h"
#include "intake/FolderSync.h"
#include "intake/RecordingFolders.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// "yyyy-mm-dd  hh:mm:ss    " + text + CR LF CR LF.
QString FormatLogEntry(const QDateTime& when, const QString& text);

// Opens path for writing an upload into: created when missing, emptied, and held
// exclusively (a second opener of the same file, in this or another process, is
// refused) and never through a symbolic link. Returns nullptr with ec set on failure.
// onWriteFailure (may be empty) is called once, on the connection's thread, with the
// text of the first failed write or close. A durable sink flushes the file's data to the
// disk when a completed transfer finishes it.
std::unique_ptr<ftp::Sink> OpenUploadSink(const QString& path, std::error_code& ec,
                                          std::function<void(const QString&)> onWriteFailure = {},
                                          bool durable = false);

// What the store made of a call handed to AddCall.
struct AddCallOutcome {
    int64_t rowId = 0; // the call's row; 0 when there is none (the store is closed)
    QString error;     // a failure after the row was inserted (reloading the list): logged, the upload goes on
    // False when the row was already there (the recording's earlier upload): an upload
    // that fails then leaves it, since it belongs to the file already stored.
    bool added = true;
};

class IntakeService : public QObject, public ftp::Handler {
    Q_OBJECT
public:
    struct Options {
        // The scratch file of SMS uploads; relative paths are taken against the working
        // directory at the time of the upload.
        QString smsScratchPath = QStringLiteral("TMPSMS.dat");
        // The SMS log every received record is appended to before its upload is
        // acknowledged; relative like the scratch file.
        QString smsLogPath = QStringLiteral("sms.txt");
        ftp::Options ftp;
        // A temporary upload file that no process holds is removed by the start-up sweep
        // only once it is this old: a file of another server sharing the folder (whose
        // lock this one might not see, over a network file system) is never taken.
        int leftoverAgeSeconds = 300;
    };

    explicit IntakeService(QObject* parent = nullptr);
    IntakeService(Options options, QObject* parent);
    // Stops the server first, so no connection thread is inside the intake lock or
    // waiting for this object when it goes away.
    ~IntakeService() override;

    // Listens on port on all local addresses (0 picks a free one). Any earlier listener
    // is stopped first. TLS follows the settings record (TlsCertificate, TlsKey,
    // RequireTls). Throws KorvelError with the bind error and the port, or naming the
    // certificate or key file that cannot serve. Logs the after-bind entry. Then, in the
    // background, removes the temporary files that a killed program left in the
    // recordings folder and its day folders.
    void Start(uint16_t port);
    // Refuses every pending AddCall hand-off, stops listening, closes every connection
    // and joins their threads. Safe to call more than once, from any thread.
    void Stop();
    uint16_t Port() const;
    bool Running() const;

    // Runs on this object's thread for every parsed recording; set before Start. Throws
    // when the call's row could not be inserted: the upload is then refused with 451.
    void SetAddCall(std::function<AddCallOutcome(const TCall&)> addCall);
    // Whether the call record store can take a call now (any thread; set before Start).
    // While it cannot, recording uploads are refused before any byte is written, so
    // the seat sends them again later.
    void SetStoreAvailable(std::function<bool()> available);
    // Runs on this object's thread to take out the row of a recording whose upload did
    // not succeed; throws when it could not. Set before Start.
    void SetRemoveCall(std::function<void(int64_t rowId)> removeCall);
    // Enters and takes out calls on the connection's own thread instead of handing them to
    // this object's thread: the upload then never waits for the window. The functions
    // must be safe to call from any thread; add throws when the row could not be
    // inserted (the upload is then refused with 451), remove when it could not be taken
    // out (logged). removeOfPath (may be empty) takes out the rows of a recording path
    // (TCall::Path) and returns the lowest of their numbers (0: none); the start-up sweep
    // uses it to undo the calls of uploads a killed program left unfinished. Set before
    // Start; they replace SetAddCall and SetRemoveCall.
    void SetCallWriter(std::function<AddCallOutcome(const TCall&)> add, std::function<void(int64_t rowId)> remove,
                       std::function<int64_t(const QString& path)> removeOfPath = {});
    // Enters calls in two steps instead: enter runs under the intake lock and only queues
    // the call (numbered in the order queued); the function it returns waits for the
    // call's row after the lock is let go, so uploads do not wait for each other's round
    // trips to the store and their calls are entered together. The waiting function
    // returns as SetCallWriter's add does, or throws (the upload is refused with 451).
    // Any thread; set before Start, with SetCallWriter for the removals.
    using QueuedCall = std::function<AddCallOutcome()>;
    void SetCallQueue(std::function<QueuedCall(const TCall&)> enter);
    // Takes the oldest pending SMS record; false when there is none. smsQueued tells
    // when there is one more.
    bool TakePendingSms(QString& record);

    // Hands one log entry (formatted now) over to this object's thread. Any thread.
    void Log(const QString& text);

    // Free space of the recordings folder, asked before every recording upload.
    DiskWatch& Disk() { return diskWatch_; }

    // ftp::Handler (connection threads)
    bool login(const ftp::SessionInfo& session, const std::string& user, const std::string& password) override;
    std::unique_ptr<ftp::Sink> store(const ftp::SessionInfo& session, const std::string& path, bool append,
                                     ftp::Refusal& refusal) override;
    void afterBind(uint16_t port) override;
    void insecureRefused(const ftp::SessionInfo& session, ftp::InsecureUse what) override;
    void warn(const ftp::WarningInfo& info) override;

signals:
    // One formatted entry ("yyyy-mm-dd  hh:mm:ss    text\r\n\r\n"), emitted on this
    // object's thread in the order the entries were handed over.
    void logEntry(const QString& entry);
    // One more SMS record is queued (emitted on this object's thread, once per record,
    // in order with the log entries).
    void smsQueued();

private:
    struct AddCallRequest;
    // Hands call to this object's thread and waits until AddCall has run there. Returns
    // false when the service stopped first (the upload is then refused). Throws what
    // AddCall threw.
    bool HandOffAddCall(const TCall& call, AddCallOutcome& outcome);
    // Under the intake lock; queued is set when the call was only queued (SetCallQueue)
    // and must be waited for by AwaitCall once the lock is let go.
    std::unique_ptr<ftp::Sink> StoreRecording(const QString& uploadName, ftp::Refusal& refusal, QueuedCall& queued);
    // Outside the intake lock: waits for the row of the upload's queued call; the sink
    // when it was entered, else nullptr with the refusal set (the sink's end undoes the rest).
    std::unique_ptr<ftp::Sink> AwaitCall(std::unique_ptr<ftp::Sink> sink, const QueuedCall& queued,
                                         ftp::Refusal& refusal);
    std::unique_ptr<ftp::Sink> StoreSms(const QString& uploadName, ftp::Refusal& refusal);
    // Sets a 451 refusal (and logs it) when ec says the process ran out of descriptors.
    bool RefuseWhenOutOfHandles(const std::error_code& ec, ftp::Refusal& refusal);
    void NotifySms();
    // The end of a recording's upload (connection thread): the file renamed onto its
    // name, or everything undone. Returns the error that refuses the 226.
    class RecordingSink;
    class SmsSink;
    std::error_code EndRecording(RecordingSink& upload, bool completed, std::error_code ec);
    // The end of an SMS upload (connection thread): its record appended to the SMS log,
    // logged and queued, or its scratch file removed. Returns the error that refuses the 226.
    std::error_code EndSms(SmsSink& upload, bool completed, std::error_code ec);
    void QueueSms(const QString& record);
    void ForgetArriving(const QString& finalPath);
    // Removes the temporary files of uploads that no process is receiving any more, with
    // the calls entered for them (LeftoverSweep.cpp).
    void RemoveLeftovers(const QString& recordsPath);
    // One leftover: removed (1), left alone because a process is writing it or it is
    // gone (0), or too young to be judged yet (-1).
    int RemoveLeftover(const QString& folder, const QString& name, const QString& recordsPath);

    // Log entries, SMS notices and AddCall requests reach this object's thread through
    // one queue, run there in the order they were queued.
    struct UiItem {
        enum class Kind { LogEntry, SmsNotice, AddCall, RemoveCall };
        Kind kind = Kind::LogEntry;
        QString entry;
        std::shared_ptr<AddCallRequest> request;
        int64_t rowId = 0; // RemoveCall
    };
    void Post(UiItem item);
    void DrainUiQueue();
    void RunAddCall(AddCallRequest& request);

    Options options_;
    std::unique_ptr<ftp::Server> server_;
    mutable std::mutex serverLock_;      // Start/Stop against each other
    std::mutex intakeLock_;              // the bookkeeping of one upload at a time
    std::atomic<bool> stopping_{false};

    std::mutex handOffLock_;             // guards the state of every hand-off and stopping_ changes
    std::condition_variable handOffDone_;

    std::mutex uiLock_;                  // guards uiQueue_ and drainPosted_
    std::deque<UiItem> uiQueue_;
    bool drainPosted_ = false;           // a DrainUiQueue call is queued and not yet started

    std::mutex smsOrderLock_;            // one SMS record at a time into sms.txt, the log and the queue
    std::mutex smsLock_;                 // held only while one record goes in or out
    QQueue<QString> smsQueue_;

    std::mutex arrivingLock_;            // guards arriving_
    // Per recording being received: its final path and its temporary file. A second
    // upload onto a path still arriving is refused; the leftover sweep spares these.
    std::vector<std::pair<QString, QString>> arriving_;
    std::thread sweeper_;                // the leftover sweep after Start
    std::condition_variable sweepWake_;  // wakes the sweep's waits when stopping (with handOffLock_)
    bool limitsLogged_ = false;          // the open-files and connection limits, logged at the first Start

    std::function<AddCallOutcome(const TCall&)> addCall_; // used on this object's thread only
    std::function<void(int64_t)> removeCall_;             // used on this object's thread only
    std::function<AddCallOutcome(const TCall&)> writeCall_; // set: used on connection threads
    std::function<QueuedCall(const TCall&)> queueCall_;     // set: used on connection threads
    std::function<void(int64_t)> unwriteCall_;              // set: used on connection threads
    std::function<int64_t(const QString&)> unwritePath_;    // set: used by the leftover sweep
    std::function<bool()> storeAvailable_;                // set before Start, then only read
    DiskWatch diskWatch_;
    RecordingFolders folders_; // where recordings may be created, checked per upload
    FolderSync folderSync_;    // the renames of concurrent uploads flushed together
};
