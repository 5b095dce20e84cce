#pragma once
// The sweep after the intake starts: temporary upload files that a killed program left
// behind are removed, each with the call entered for it, and the log says which calls
// were undone. A file that a live process is still writing (it holds the file's lock:
// this server's own uploads and those of another server sharing the folder) is never
// touched, and one that is younger than the age given is looked at again once it is
// old enough. Runs on a thread of its own; Stop ends it early.

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class ArrivingUploads;

class LeftoverSweep {
public:
    struct Options {
        QString recordsPath;     // the recordings folder (RecordsPath), with its day folders
        QString smsScratchPath;  // the SMS uploads' scratch files lie beside it
        int ageSeconds = 300;    // a younger file may be another server's upload
    };
    // removeOfPath (may be empty) undoes the call of a leftover (see CallEntry); log
    // hands one log entry over (any thread).
    LeftoverSweep(Options options, const ArrivingUploads& arriving,
                  std::function<int64_t(const QString& path)> removeOfPath, std::function<void(const QString&)> log);

    // Sweeps the folders, then waits for the young files to become old enough.
    void Run();
    // Ends Run at its next look (any thread).
    void Stop();

private:
    // One leftover: removed (1), left alone because a process is writing it or it is
    // gone (0), or too young to be judged yet (-1).
    int RemoveLeftover(const QString& folder, const QString& name);
    bool Stopped();

    const Options options_;
    const ArrivingUploads& arriving_;
    const std::function<int64_t(const QString&)> removeOfPath_;
    const std::function<void(const QString&)> log_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopped_ = false;
};
