#pragma once
// The main window: banner, the five tabs, the status bar, the one-shot start-up
// sequence, the settings tab and autostart switch, and the SMS list.

#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>
#include <thread>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolButton;
class TStatsPage;

class CallWriter;
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // FormCreate: makes programFolder (empty: the program file's folder) the current
    // directory, so config.ini, records.db, sms.txt and TMPSMS.dat are found there.
    explicit TForm1(const QString& programFolder = QString(), QWidget* parent = nullptr);
    ~TForm1() override;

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
    QLabel* StatusPanel1 = nullptr;
    QLabel* StatusPanel2 = nullptr;
    QLabel* DiskSpacePanel = nullptr; // shown while uploads are refused for want of disk space
    QTimer* TimerStartup = nullptr;
    TStatsPage* StatsPage = nullptr;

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
    QLabel* Label13 = nullptr; // FTP encryption: on/off, required, certificate expiry
    QLabel* Label14 = nullptr; // the certificate's SHA-256 fingerprint
    QFrame* Bevel1 = nullptr;
    QToolButton* SpeedButton1 = nullptr;

    // SMS tab
    QTableWidget* ListViewSMS = nullptr;

    // Whether the start-up sequence has run (its timer is disabled in its first step).
    bool StartupDone() const;

public slots:
    // Notice from the intake: one more SMS record is queued. Takes the oldest one.
    void WMSMSAdd();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildSettingsTab();
    void BuildSmsTab();
    void SmsLogStartup();
    void WatchDiskSpace();
    int AddSmsRow();
    void FillSmsRow(int row, const QStringList& fields, bool codeAsWritten);
    static QString LocalIpAddress();
    // Checks the store's structure in the background; when it is damaged, the operator
    // is told, the log says so and the store refuses every write.
    void StartStoreCheck();

    QString passwordValue_;                  // verifier (or older plain value) last loaded or saved
    QString storeUrl_;                       // StoreUrl of config.ini (empty: records.db)
    int startedPort_ = 0;                    // the port loaded at start, where the intake listens
    bool smsFollowEnd_ = true;               // the SMS list keeps its newest record in view
    std::optional<QStringList> smsResultTexts_; // built during start-up
    bool startupRan_ = false;
    std::thread storeCheck_;
    std::shared_ptr<CallWriter> callWriter_; // the intake's connection to the store
};

extern TForm1* Form1;

// Creates the six windows in their fixed order (Form1, FormFTP, FormHistory, FormEdit,
// FormProgress, FormTwice) and shows the main window (not without a display: headless,
// no window is ever shown). programFolder as for TForm1.
void CreateProgramWindows(const QString& programFolder = QString());
// Destroys them: the intake window first (its server stops before anything else goes),
// then the browser window (the store closes), then the rest.
void DestroyProgramWindows();
