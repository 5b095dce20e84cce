#pragma once
// The intake window: the server's running log, as the server core (ServerCore) writes
// it. The core owns the FTP server and the day's log files; this window shows the
// entries.

#include <QString>
#include <QWidget>
#include <deque>

class QPlainTextEdit;
class ServerCore;

class TFormFTP : public QWidget {
    Q_OBJECT
public:
    explicit TFormFTP(ServerCore& core, QWidget* parent = nullptr);
    ~TFormFTP() override;

    // Appends one entry "yyyy-mm-dd  hh:mm:ss    text" and an empty line through the
    // core (which writes it to the day's log file at once). UI thread. The text box lays
    // out every entry that arrived during one pass of the event loop together, in
    // arrival order.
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

    QPlainTextEdit* Memo1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowEntry(const QString& entry);
    void ScrollToEnd();
    void LayOutPending(); // puts the pending entries into the text box

    ServerCore& core_;
    std::deque<QString> pending_;  // entries not laid out yet, as the text box shows them
    std::deque<int> entryBlocks_;  // lines each shown entry takes in the text box
    bool flushPosted_ = false;
    bool holdWhileHidden_ = false;
};

extern TFormFTP* FormFTP;
