#include "ui/UnitMain.h"
#include "common/Autostart.h"
#include "common/Error.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "ftp/Certificate.h"
#include "server/ServerCore.h"
#include "sms/SmsLog.h"
#include "store/RecordStore.h"
#include "ui/ConditionNotice.h"
#include "ui/PortValidator.h"
#include "ui/RoundedFrame.h"
#include "ui/Seams.h"
#include "ui/SmsListView.h"
#include "ui/StatsPage.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"
#include "ui_SettingsTab.h"

#include <QApplication>
#include <QDateTime>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

TForm1* Form1 = nullptr;

// Resources of a static library are registered explicitly.
static void InitKorvelResources()
{
    Q_INIT_RESOURCE(korvel);
}

namespace {

const QString kConfigFile = QStringLiteral("config.ini");

} // namespace

TForm1::TForm1(ServerCore& core, QWidget* parent)
    : QWidget(parent), core_(core), settingsUi_(std::make_unique<Ui::SettingsTab>())
{
    InitKorvelResources();

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(AppTitle());
    move(420, 108);
    resize(1235, 750);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(80);
    auto* panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(QPixmap(QStringLiteral(":/banner.png")));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The banner is wider than the window: it is cut at the right, and must not make
    // the window's minimum width 2048 pixels.
    Image1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    Image1->setMinimumSize(1, 1);
    Image1->setAttribute(Qt::WA_TranslucentBackground);
    panelLayout->addWidget(Image1);
    layout->addWidget(Panel1);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    auto addTab = [this](const char* name, const QString& caption) {
        auto* sheet = new QWidget;
        sheet->setObjectName(QLatin1String(name));
        PageControl1->addTab(sheet, caption);
        return sheet;
    };
    TabSheet1 = addTab("TabSheet1", QStringLiteral("    录音列表    "));
    TabSheet5 = addTab("TabSheet5", QStringLiteral("  短信列表  "));
    TabSheet2 = addTab("TabSheet2", QStringLiteral("    话务量统计    "));
    TabSheet3 = addTab("TabSheet3", QStringLiteral("    服务器观察    "));
    TabSheet4 = addTab("TabSheet4", QStringLiteral("    系统设置    "));
    PageControl1->setCurrentIndex(0);
    layout->addWidget(PageControl1, 1);
    TabSheet1->installEventFilter(this);

    StatsTab = new StatsPage(TabSheet2);
    auto* statsLayout = new QVBoxLayout(TabSheet2);
    statsLayout->setContentsMargins(0, 0, 0, 0);
    statsLayout->addWidget(StatsTab);

    auto* serverLayout = new QVBoxLayout(TabSheet3);
    serverLayout->setContentsMargins(0, 0, 0, 0);

    BuildSmsTab();
    BuildSettingsTab();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(22);
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1FirstPanel = new QLabel(StatusBar1);
    StatusBar1FirstPanel->setFixedWidth(64);
    StatusBar1SecondPanel = new QLabel(StatusBar1);
    StatusBar1SecondPanel->setFixedWidth(50);
    StatusBar1->addWidget(StatusBar1FirstPanel);
    StatusBar1->addWidget(StatusBar1SecondPanel);
    DiskSpacePanel = new QLabel(StatusBar1);
    DiskSpacePanel->setObjectName(QStringLiteral("DiskSpacePanel"));
    DiskSpacePanel->setStyleSheet(QStringLiteral("color: #c00000;"));
    DiskSpacePanel->hide();
    StatusBar1->addWidget(DiskSpacePanel, 1);
    layout->addWidget(StatusBar1);

    TimerStartup = new QTimer(this);
    TimerStartup->setObjectName(QStringLiteral("TimerStartup"));
    TimerStartup->setInterval(1000);
    TimerStartup->setSingleShot(true);
    connect(TimerStartup, &QTimer::timeout, this, &TForm1::TimerStartupTimer);
    TimerStartup->start();

    Notice = new ConditionNotice(this);
    ObserveCore();
}

TForm1::~TForm1() = default;

void TForm1::ObserveCore()
{
    // The core signals on this thread: each handler runs at once, guarded like any
    // other event handler. The list and log windows are created after this one.
    connect(&core_, &ServerCore::notice, this, [this](const QString& text) {
        Guarded([&] { ShowMessage(text, this); });
    });
    connect(&core_, &ServerCore::storeOpened, this, [] {
        Guarded([] {
            if (!FormHistory)
                return;
            FormHistory->ODBCConnection1AfterConnect(); // the columns, then the whole list
            if (!FormHistory->isVisible())
                FormHistory->show();
        });
    });
    connect(&core_, &ServerCore::storeAvailabilityChanged, this, [](bool available, const QString&) {
        Guarded([&] {
            if (FormHistory)
                FormHistory->ShowStoreAvailability(available);
        });
    });
    connect(&core_, &ServerCore::callsChanged, this, [](qint64 addedRowId) {
        Guarded([&] {
            if (FormHistory)
                FormHistory->CallsChanged(addedRowId);
        });
    });
    connect(&core_, &ServerCore::callsChangedElsewhere, this, [] {
        Guarded([] {
            if (FormHistory)
                FormHistory->LoadRecords(FormHistory->Edit1->text());
        });
    });
    connect(&core_, &ServerCore::diskSpaceChanged, this, [this](bool low, const QString&) {
        DiskSpacePanel->setText(low ? QStringLiteral("磁盘空间不足，暂停接收录音") : QString());
        DiskSpacePanel->setVisible(low);
    });
    connect(&core_, &ServerCore::smsAdded, this, [this](const QStringList& fields) { Guarded([&] { SmsAdded(fields); }); });
    // What background work raises is no answer to anything the operator did: it is
    // shown without waiting for anyone, once per episode, its repeats counted.
    connect(&core_, &ServerCore::conditionRaised, this,
            [this](ServerCore::Condition what, const QString& message, int repeats) {
                Guarded([&] { Notice->Raise(what, message, repeats); });
            });
    connect(&core_, &ServerCore::conditionCleared, this,
            [this](ServerCore::Condition what) { Guarded([&] { Notice->Clear(what); }); });
}

void TForm1::BuildSmsTab()
{
    ListViewSMS = new SmsListView(TabSheet5);
    ListViewSMS->setObjectName(QStringLiteral("ListViewSMS"));
    auto* l = new QVBoxLayout(TabSheet5);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(ListViewSMS);
}

void TForm1::BuildSettingsTab()
{
    // The fields, their places, texts and keyboard order come from the form file.
    settingsUi_->setupUi(TabSheet4);
    Shape1 = settingsUi_->Shape1;
    CheckBox2 = settingsUi_->CheckBox2;
    Label1 = settingsUi_->Label1;
    Edit1 = settingsUi_->Edit1;
    Button1 = settingsUi_->Button1;
    Label2 = settingsUi_->Label2;
    Edit2 = settingsUi_->Edit2;
    Label3 = settingsUi_->Label3;
    Edit3 = settingsUi_->Edit3;
    Label4 = settingsUi_->Label4;
    Edit4 = settingsUi_->Edit4;
    Label12 = settingsUi_->Label12;
    CheckBox1 = settingsUi_->CheckBox1;
    LabelStore = settingsUi_->LabelStore;
    Bevel1 = settingsUi_->Bevel1;
    TlsStateLabel = settingsUi_->TlsStateLabel;
    TlsFingerprintLabel = settingsUi_->TlsFingerprintLabel;
    SpeedButton1 = settingsUi_->SpeedButton1;
    // Only a port number can be typed (1 to 65535, plain digits); a typo never reaches
    // the save's error report.
    Edit4->setValidator(new PortValidator(Edit4));
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));

    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
    connect(SpeedButton1, &QToolButton::clicked, this, [this] { Guarded([this] { SpeedButton1Click(); }); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit2Change(); }); });
    connect(Edit3, &QLineEdit::textChanged, this, [this] { Guarded([this] { Edit2Change(); }); });
    connect(CheckBox1, &QCheckBox::toggled, this, [this] { Guarded([this] { Edit2Change(); }); });
    // Any change of the box's state is a click, also when the program sets it.
    connect(CheckBox2, &QCheckBox::toggled, this, [this] { Guarded([this] { CheckBox2Click(); }); });
}

bool TForm1::StartupDone() const
{
    return startupRan_;
}

// ---- start-up and layout ------------------------------------------------------

void TForm1::TimerStartupTimer()
{
    Guarded([this] {
        // 1. The sequence runs once, whatever happens below.
        TimerStartup->stop();
        if (startupRan_)
            return;
        startupRan_ = true;
        // 2.
        PageControl1->setCurrentIndex(0);
        // 3.
        LoadSettings();
        // 4.
        core_.CheckRecordsFolder();
        // 5. Statistics dates: this month so far.
        StatsTab->Label10Click(StatsTab->Label10);
        // 6. The browser window fills the first tab; opening the store shows it.
        FormHistory->setParent(TabSheet1); // also resets the window flags: no border
        FormHistory->move(0, 0);
        FormHistory->resize(std::max(0, TabSheet1->width() - 1), std::max(0, TabSheet1->height() - 1));
        core_.OpenStore();
        const QString store = core_.StoreText();
        LabelStore->setText(store);
        LabelStore->setToolTip(store);
        // 7.-8. The intake window fills the server tab; the server starts.
        FormFTP->HoldLogWhileHidden();
        FormFTP->setParent(TabSheet3);
        FormFTP->move(0, 0);
        TabSheet3->layout()->addWidget(FormFTP);
        FormFTP->show();
        core_.StartIntake();
        // 9.
        core_.StartSmsLog();
        LoadSmsList();
        core_.StartWebPage();
    });
}

void TForm1::FormResize()
{
    if (!startupRan_ || !FormHistory)
        return;
    Guarded([this] {
        FormHistory->resize(std::max(0, TabSheet1->width() - 1), std::max(0, TabSheet1->height() - 1));
        FormHistory->FitLastColumn();
    });
}

void TForm1::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    FormResize();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    // The tab sheet gets its final size from the tab widget's layout, after the main
    // window's own resize: follow it there too.
    if (watched == TabSheet1 && event->type() == QEvent::Resize)
        FormResize();
    return QWidget::eventFilter(watched, event);
}

// ---- settings -----------------------------------------------------------------

void TForm1::LoadSettings()
{
    // 1. The core reads config.ini and publishes the settings record; the fields show
    //    what the file holds even when a value is refused.
    std::exception_ptr refused;
    try {
        core_.LoadSettings();
    } catch (...) {
        refused = std::current_exception();
    }
    const QStringList& lines = core_.ConfigLines();
    if (!core_.ConfigRead())
        std::rethrow_exception(refused); // config.ini could not be read
    // 2. Setting the box counts as a click: an existing entry is rewritten with the
    //    current program path.
    CheckBox2->setChecked(IsAutostartRegistered());
    // 3.
    Edit1->setText(ConfigValue(lines, QStringLiteral("RecordsPath")));
    Edit2->setText(ConfigValue(lines, QStringLiteral("UserName")));
    Edit4->setText(ConfigValue(lines, QStringLiteral("ServerPort")));
    Edit3->clear();
    passwordValue_ = ConfigValue(lines, QStringLiteral("password"));
    // 4.
    Label12->setText(QStringLiteral("服务器IP地址：") + ServerCore::LocalIpAddress());
    // 5.
    CheckBox1->setChecked(ConfigBool(ConfigValue(lines, QStringLiteral("ExportRemark"))));
    // 6. User name and password are taken over even when the port is not a number.
    if (refused)
        std::rethrow_exception(refused);
    startedPort_ = core_.Settings()->ServerPort; // the start-up sequence starts the intake on it
    ShowTlsState();
    // 7.
    SpeedButton1->setEnabled(false);
}

void TForm1::ShowTlsState()
{
    const auto settings = GeneralSettings().get();
    if (settings->TlsCertificate.isEmpty()) {
        TlsStateLabel->setText(QStringLiteral("FTP加密（TLS）：未启用"));
        TlsFingerprintLabel->clear();
        return;
    }
    try {
        const QString file = QFileInfo(settings->TlsCertificate).absoluteFilePath();
        const ftp::CertificateInfo info = ftp::DescribeCertificate(QFile::encodeName(file).toStdString());
        TlsStateLabel->setText(QStringLiteral("FTP加密（TLS）：已启用，%1；证书有效期至 %2")
                             .arg(settings->RequireTls ? QStringLiteral("必须加密") : QStringLiteral("允许不加密"),
                                  QDateTime::fromSecsSinceEpoch(info.notAfter, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd"))));
        // 32 bytes "AB:CD:...": two lines of 16 under the caption.
        const QString fingerprint = QString::fromStdString(info.sha256);
        TlsFingerprintLabel->setText(QStringLiteral("证书指纹（SHA-256）：\n") + fingerprint.left(47) + u'\n' + fingerprint.mid(48));
    } catch (const ftp::TlsError& e) {
        TlsStateLabel->setText(QStringLiteral("FTP加密（TLS）：证书无法使用"));
        TlsFingerprintLabel->setText(QString::fromLocal8Bit(e.what()));
    }
}

void TForm1::SpeedButton1Click()
{
    // Fields that would lock every seat out, or that the validator lets through only
    // while they are typed, are refused before anything is taken over.
    if (Edit2->text().trimmed().isEmpty()) {
        ShowMessage(QStringLiteral("服务器用户名不能为空：坐席用它登录FTP服务器。请填写用户名后再保存。"), this);
        Edit2->setFocus();
        return;
    }
    QString portText = Edit4->text();
    int cursor = 0;
    if (Edit4->validator()->validate(portText, cursor) == QValidator::Intermediate) {
        ShowMessage(QStringLiteral("服务器端口必须是 1～65535 之间的数字。请填写端口后再保存。"), this);
        Edit4->setFocus();
        return;
    }
    // 1. Folder, user name and password are taken over before the port is checked;
    //    a port that is not a number (only a value read from config.ini can be one)
    //    stops the save there.
    TGeneralSettings s = *GeneralSettings().get();
    s.RecordsPath = Edit1->text();
    s.UserName = Edit2->text();
    if (!Edit3->text().isEmpty())
        s.password = MakePasswordVerifier(Edit3->text());
    else if (!s.password.isEmpty() && !IsPasswordVerifier(s.password))
        s.password = MakePasswordVerifier(s.password); // an older plain value is never written back
    passwordValue_ = s.password;
    GeneralSettings().set(s);
    s.ServerPort = ConfigPort(Edit4->text());
    s.ExportRemark = CheckBox1->isChecked();
    GeneralSettings().set(s);
    Edit3->clear();
    // 2.
    const QStringList lines = ComposeConfigLines(s.UserName, s.password, Edit4->text(), Edit1->text(),
                                                 s.ExportRemark);
    // 3.
    SpeedButton1->setEnabled(false);
    // 4. Lines this save does not write (the TLS settings, other optional lines) stay.
    const QStringList existing = QFile::exists(kConfigFile) ? ReadConfigLines(kConfigFile) : QStringList();
    WriteConfigLines(kConfigFile, KeepOtherConfigLines(lines, existing));
    // The intake goes on listening where it started until the program starts again.
    if (startedPort_ > 0 && s.ServerPort != startedPort_)
        ShowMessage(QStringLiteral("服务器端口已保存为 %1，重新启动本程序后生效；在此之前，服务器仍在端口 %2 上接收上传。")
                        .arg(s.ServerPort)
                        .arg(startedPort_),
                    this);
}

void TForm1::Button1Click()
{
    const QString chosen = Seams().ExistingDirectory(this);
    if (!chosen.isEmpty()) {
        QString folder = QDir::toNativeSeparators(chosen);
        if (!folder.endsWith(QDir::separator()))
            folder += QDir::separator();
        Edit1->setText(folder);
    }
    SpeedButton1->setEnabled(true);
}

void TForm1::Edit2Change()
{
    SpeedButton1->setEnabled(true);
}

void TForm1::CheckBox2Click()
{
    SetAutostart(CheckBox2->isChecked(), QCoreApplication::applicationFilePath());
}

// ---- SMS list -----------------------------------------------------------------

QString TForm1::SmsResultText(int32_t code) const
{
    return core_.SmsResultText(code);
}

void TForm1::LoadSmsList()
{
    ListViewSMS->setRowCount(0);
    for (const QStringList& fields : core_.SmsRecords()) {
        // A line whose code is not a whole number shows the code as written; it does
        // not hide the records after it.
        int32_t code = 0;
        const bool isNumber = TryStrToInt(fields[0], code);
        ListViewSMS->FillRow(ListViewSMS->AddRow(), fields, isNumber ? SmsResultText(StrToInt(fields[0])) : fields[0]);
    }
}

void TForm1::SmsAdded(const QStringList& fields)
{
    // A record that could not be shown still takes a number; a record received shows
    // its result code as written.
    const int row = ListViewSMS->AddRow();
    if (fields.size() == kSmsFieldCount)
        ListViewSMS->FillRow(row, fields, fields[0]);
}
