#pragma once
// The intake service: the FTP server's owner and its handler. It decides logins, refuses
// uploads by their name or while it stops, logs what the engine reports, and hands every
// other upload to the filing (UploadFiling: the day folder, the temporary file, the call,
// what is kept); log entries and SMS notices reach the thread the service lives on
// through its hand-off (IntakeHandOff), in order, never waited for.
//
// Threads: login() and store() run on the engine's connection threads. The intake lock
// keeps one upload's bookkeeping at a time: a recording's call is queued under it, so
// calls are numbered in the order their uploads arrived, and the row is waited for after
// it (see CallEntry); the file is received only once the row is there. Stop() refuses
// the uploads still waiting (421), so stopping never waits for the store.

#include "ftp/FtpServer.h"
#include "intake/CallEntry.h"
#include "intake/DiskWatch.h"
#include "intake/IntakeHandOff.h"
#include "intake/LeftoverSweep.h"
#include "intake/UploadFiling.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
    // Stops the server first, so no connection thread is inside the intake when it goes.
    ~IntakeService() override;

    // Listens on port on all local addresses (0 picks a free one). Any earlier listener
    // is stopped first. TLS follows the settings record (TlsCertificate, TlsKey,
    // RequireTls). Throws KorvelError with the bind error and the port, or naming the
    // certificate or key file that cannot serve. Logs the after-bind entry. Then, in the
    // background, removes the temporary files that a killed program left in the
    // recordings folder and its day folders.
    void Start(uint16_t port);
    // Refuses the uploads still waiting for their call's row, stops listening, closes
    // every connection and joins their threads. Safe to call more than once, from any
    // thread but a connection's.
    void Stop();
    uint16_t Port() const;
    bool Running() const;

    // How uploads' calls are entered and taken out (see CallEntry). Set before Start.
    // Without it, recordings are filed with no call.
    void SetCallEntry(CallEntry entry);
    // Whether the call record store can take a call now (any thread; set before Start).
    // While it cannot, recording uploads are refused before any byte is written, so
    // the seat sends them again later.
    void SetStoreAvailable(std::function<bool()> available);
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
    // Ends the leftover sweep of the last Start and waits for its thread.
    void EndSweep();

    Options options_;
    IntakeHandOff* handOff_;             // child of this object: lives on its thread
    std::atomic<bool> stopping_{false};
    UploadFiling filing_;
    std::unique_ptr<ftp::Server> server_;
    mutable std::mutex serverLock_;      // Start/Stop against each other
    std::mutex intakeLock_;              // the bookkeeping of one upload at a time
    std::unique_ptr<LeftoverSweep> sweep_;
    std::thread sweeper_;                // runs sweep_ after Start
    bool limitsLogged_ = false;          // the open-files and connection limits, logged at the first Start
    DiskWatch diskWatch_;
};
