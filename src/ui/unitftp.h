#pragma once
// The intake window: the FTP server's running log, and the intake service it owns.

#include "common/TCall.h"
#include "intake/IntakeService.h"

#include <QString>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>

class DailyLog;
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
    // The entry goes to the day's log file at once; the text box lays out every entry
    // that arrived during one pass of the event loop together, in arrival order.
    void AddLog(const QString& text);
    // Lays out the entries that arrived since the last pass now (while the text box is
    // hidden and entries are held, only keeps the most recent of them).
    void FlushLog();
    // From now on, while the text box is not on screen, entries are not laid out but
    // held (the most recent kShownEntries of them) until it is shown: a server whose
    // log nobody looks at, or that runs without a display, spends nothing on it.
    void HoldLogWhileHidden() { holdWhileHidden_ = true; }
    // The text box keeps the most recent entries only; the day files keep all of them.
    static constexpr int kShownEntries = 3000;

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

protected:
    void showEvent(QShowEvent* event) override;

private:
    void AppendEntry(const QString& entry);
    void ScrollToEnd();
    void LayOutPending(); // puts the pending entries into the text box

    IntakeService* intake_ = nullptr;
    std::unique_ptr<DailyLog> file_;
    bool fileFailed_ = false;      // the last write to the day file failed (reported once)
    std::deque<QString> pending_;  // entries not laid out yet, as the text box shows them
    std::deque<int> entryBlocks_;  // lines each shown entry takes in the text box
    bool flushPosted_ = false;
    bool holdWhileHidden_ = false;
};

extern TFormFTP* FormFTP;
