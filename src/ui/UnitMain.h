#pragma once
// The main window: banner, the five tabs, the status bar, the one-shot start-up
// sequence, the settings tab (its form in SettingsTab.ui) and autostart switch, and the
// SMS tab. It observes the
// server core (ServerCore), which it is given and neither owns nor wires: the start-up
// sequence runs the core's steps with the window's own steps in between, and what the
// core signals is shown here or handed to the list and log windows.

#include <QStringList>
#include <QWidget>
#include <memory>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTimer;
class QToolButton;
class ConditionNotice;
class SmsListView;
class StatsPage;
namespace Ui {
class SettingsTab;
}

class ServerCore;
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // The core has made the program file's folder the working directory (FormCreate).
    explicit TForm1(ServerCore& core, QWidget* parent = nullptr);
    ~TForm1() override;

    ServerCore& Core() const { return core_; }

    // ---- start-up and layout ----------------------------------------------
    void TimerStartupTimer();
    void FormResize();

    // ---- settings tab ------------------------------------------------------
    void LoadSettings();
    void SpeedButton1Click();
    void Button1Click();
    void Edit2Change();
    void CheckBox2Click();
    // Shows the FTP server's TLS state from the settings record on the settings tab.
    void ShowTlsState();

    // ---- SMS list ----------------------------------------------------------
    QString SmsResultText(int32_t code) const;
    void LoadSmsList();

    QWidget* Panel1 = nullptr;
    QLabel* Image1 = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr; // recordings (browser window)
    QWidget* TabSheet5 = nullptr; // SMS list
    QWidget* TabSheet2 = nullptr; // statistics
    QWidget* TabSheet3 = nullptr; // server log (intake window)
    QWidget* TabSheet4 = nullptr; // settings
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusBar1FirstPanel = nullptr;
    QLabel* StatusBar1SecondPanel = nullptr;
    QLabel* DiskSpacePanel = nullptr; // shown while uploads are refused for want of disk space
    QTimer* TimerStartup = nullptr;
    StatsPage* StatsTab = nullptr; // the statistics tab's page
    // Conditions of background work (failed writes, a damaged store, SMS records not
    // kept): one notice, never modal, that counts repeats.
    ConditionNotice* Notice = nullptr;

    // settings tab
    QFrame* Shape1 = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* Edit2 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* Edit3 = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* Edit4 = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* LabelStore = nullptr; // which call record store is in use
    QCheckBox* CheckBox1 = nullptr;
    QLabel* TlsStateLabel = nullptr; // FTP encryption: on/off, required, certificate expiry
    QLabel* TlsFingerprintLabel = nullptr; // the certificate's SHA-256 fingerprint
    QFrame* Bevel1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;

    // SMS tab
    SmsListView* ListViewSMS = nullptr;

    // Whether the start-up sequence has run (its timer is disabled in its first step).
    bool StartupDone() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildSettingsTab();
    void BuildSmsTab();
    // What the core signals, shown here or handed to the list and log windows.
    void ObserveCore();
    void SmsAdded(const QStringList& fields);

    ServerCore& core_;
    std::unique_ptr<Ui::SettingsTab> settingsUi_;
    QString passwordValue_;                  // verifier (or older plain value) last loaded or saved
    int startedPort_ = 0;                    // the port loaded at start, where the intake listens
    bool startupRan_ = false;
};

extern TForm1* Form1;
