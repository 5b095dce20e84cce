#pragma once
// The intake window: the FTP server's running log, and the intake service it owns.

#include "common/TCall.h"
#include "intake/IntakeService.h"

#include <QString>
#include <QWidget>
#include <functional>

class IntakeService;
class QPlainTextEdit;

class TFormFTP : public QWidget {
    Q_OBJECT
public:
    explicit TFormFTP(QWidget* parent = nullptr); // FormCreate: the intake (and its lock) exists from here
    ~TFormFTP() override; // FormDestroy: stops the server before removing the intake lock

    // Listens on port (16 bits, all local addresses). Throws KorvelError when it cannot bind.
    void StartIntakeServer(int port);
    // Appends one entry "yyyy-mm-dd  hh:mm:ss    text" and an empty line. UI thread.
    void AddLog(const QString& text);

    // Runs on the UI thread for each parsed recording upload; the connection thread
    // waits for it. Set by the start-up sequence (the browser's AddCall).
    void SetAddCall(std::function<AddCallOutcome(const TCall&)> addCall);
    void SetRemoveCall(std::function<void(int64_t rowId)> removeCall);
    // The receiver of SMS notices: its slot WMSMSAdd() is invoked (queued) once per
    // queued SMS record. Set before the server starts.
    void SetSmsReceiver(QObject* receiver);
    // Takes the oldest pending SMS record; false when there is none.
    bool TakePendingSms(QString& record);

    IntakeService* Intake() const { return intake_; }

    QPlainTextEdit* Memo1 = nullptr;

private:
    void AppendEntry(const QString& entry);

    IntakeService* intake_ = nullptr;
};

extern TFormFTP* FormFTP;
