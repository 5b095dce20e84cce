#pragma once
// The filing of uploads: where a recording lands (its day folder, made by its first
// upload), the temporary file it is received under, the call entered for it and undone
// again, and what is kept when its transfer ends; an SMS upload's scratch file and its
// record, appended to the SMS log and queued for the SMS list. Each upload gets a sink
// from here; its end (or its sink dropped without one) decides what stays.
//
// An upload is kept only when it ends with 226: every check that can refuse it runs
// before its call is entered; a recording is received under a temporary name in its day
// folder and renamed onto its name when its transfer succeeded, else the temporary file
// is deleted and the call's row removed again; an SMS record is appended to sms.txt,
// logged and queued only after all its bytes arrived, and before the 226. An insert or
// an append that fails refuses the upload with 451 (try again later), as do a stop
// (421), a recordings folder that is missing or not writable, and a name still arriving;
// 550 is kept for what can never be stored.
//
// Threads: everything runs on the engine's connection threads; Recording and Sms under
// the intake's lock (one upload's bookkeeping at a time), AwaitCall after it.

#include "ftp/FtpServer.h"
#include "intake/ArrivingUploads.h"
#include "intake/CallEntry.h"
#include "intake/FolderSync.h"
#include "intake/RecordingFolders.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

class IntakeHandOff;

class UploadFiling {
public:
    struct Options {
        // The scratch file of SMS uploads and the SMS log (see IntakeService::Options).
        QString smsScratchPath;
        QString smsLogPath;
    };
    // stopping is the intake's: an upload whose call's row arrives after the stop began
    // is refused (421). handOff takes the log entries and the SMS records.
    UploadFiling(Options options, const std::atomic<bool>& stopping, IntakeHandOff& handOff);
    UploadFiling(const UploadFiling&) = delete;
    UploadFiling& operator=(const UploadFiling&) = delete;

    // How calls are entered and taken out (set before the intake starts).
    void SetCallEntry(CallEntry entry) { calls_ = std::move(entry); }
    // Whether the call record store can take a call now (set before the intake starts).
    void SetStoreAvailable(std::function<bool()> available) { storeAvailable_ = std::move(available); }
    const CallEntry& Calls() const { return calls_; }
    const ArrivingUploads& Arriving() const { return arriving_; }

    // Under the intake lock: the sink of a recording upload, or nullptr with refusal set
    // (refusal left as it is: the engine's own refusal for a name that can never be
    // stored). wait is set when the call was only queued and must be waited for by
    // AwaitCall once the lock is let go.
    std::unique_ptr<ftp::Sink> Recording(const QString& uploadName, ftp::Refusal& refusal, CallEntry::Wait& wait);
    // Outside the intake lock: waits for the row of the upload's queued call; the sink
    // when it was entered, else nullptr with the refusal set (dropping the sink undoes
    // the rest).
    std::unique_ptr<ftp::Sink> AwaitCall(std::unique_ptr<ftp::Sink> sink, const CallEntry::Wait& wait,
                                         ftp::Refusal& refusal);
    // Under the intake lock: the sink of an SMS upload, or nullptr with refusal set.
    std::unique_ptr<ftp::Sink> Sms(const QString& uploadName, ftp::Refusal& refusal);

private:
    class RecordingSink;
    class SmsSink;
    // Sets a 451 refusal (and logs it) when ec says the process ran out of descriptors.
    bool RefuseWhenOutOfHandles(const std::error_code& ec, ftp::Refusal& refusal);
    // The end of a recording's upload: the file renamed onto its name, or everything
    // undone. Returns the error that refuses the 226.
    std::error_code EndRecording(RecordingSink& upload, bool completed, std::error_code ec);
    // The end of an SMS upload: its record appended to the SMS log, logged and queued, or
    // its scratch file removed. Returns the error that refuses the 226.
    std::error_code EndSms(SmsSink& upload, bool completed, std::error_code ec);
    void Log(const QString& text);

    const Options options_;
    const std::atomic<bool>& stopping_;
    IntakeHandOff& handOff_;
    CallEntry calls_;                       // set before the intake starts, then only read
    std::function<bool()> storeAvailable_;  // likewise
    ArrivingUploads arriving_;
    RecordingFolders folders_;  // where recordings may be created, checked per upload
    FolderSync folderSync_;     // the renames of concurrent uploads flushed together
    std::mutex smsOrderLock_;   // one SMS record at a time into sms.txt, the log and the queue
};
