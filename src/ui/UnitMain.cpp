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
#include "ui/ListFont.h"
#include "ui/Seams.h"
#include "ui/unitEdit.h"
#include "ui/unitProgress.h"
#include "ui/unitTwice.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"
#include "ui/StatsPage.h"
#include "ui/WindowPlacement.h"

#include <QApplication>
#include <QDateTime>
#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QValidator>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

TForm1* Form1 = nullptr;

namespace {
ServerCore* g_core = nullptr; // the core the program's windows observe
}

// Resources of a static library are registered explicitly.
static void InitKorvelResources()
{
    Q_INIT_RESOURCE(korvel);
}

namespace {

const QString kConfigFile = QStringLiteral("config.ini");

// A rounded rectangle frame drawn with a silver pen.
class TShape : public QFrame {
public:
    using QFrame::QFrame;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(192, 192, 192), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// What the port field lets through: whole numbers from 1 to 65535 in plain digits. An
// empty field is allowed while typing (the save refuses it).
class PortValidator final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Intermediate;
        if (input.size() > 5 || input.front() == u'0'
            || !std::all_of(input.cbegin(), input.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return Invalid;
        return input.toInt() <= 65535 ? Acceptable : Invalid;
    }
};

template <class W>
W* Place(W* w, const char* name, int x, int y, int width, int height)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(x, y, width, height);
    return w;
}

} // namespace

TForm1::TForm1(ServerCore& core, QWidget* parent) : QWidget(parent), core_(core)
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
    ListViewSMS = new QTableWidget(0, 8, TabSheet5);
    ListViewSMS->setObjectName(QStringLiteral("ListViewSMS"));
    ListViewSMS->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("发送结果"),
                                            QStringLiteral("帐户余额"), QStringLiteral("发送日期"),
                                            QStringLiteral("发送时间"), QStringLiteral("发件人"),
                                            QStringLiteral("收件人"), QStringLiteral("短信内容")});
    UseListFont(*ListViewSMS, 13);
    // Each column at least as wide as its usual content: phone numbers of 14 digits,
    // dates, times and balances whole.
    const int widths[8] = {50, 80, 80, 80, 80, 80, 80, 200};
    const char* const samples[8] = {"99999", "发送成功", "99999.99", "2026-03-05", "14:10:00",
                                    "13912345678901", "13912345678901", ""};
    const QFontMetrics metrics(ListViewSMS->font());
    for (int c = 0; c < 8; ++c)
        ListViewSMS->setColumnWidth(c, std::max(widths[c], metrics.horizontalAdvance(QString::fromUtf8(samples[c])) + 16));
    ListViewSMS->horizontalHeader()->setStretchLastSection(true);
    ListViewSMS->horizontalHeader()->setSectionsClickable(false);
    ListViewSMS->verticalHeader()->hide();
    ListViewSMS->setShowGrid(true);
    ListViewSMS->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewSMS->setSelectionMode(QAbstractItemView::SingleSelection);
    ListViewSMS->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewSMS->setWordWrap(false);
    // The newest record stays in view as records arrive, unless the operator has
    // scrolled away from the end; scrolling back to the end follows again.
    QScrollBar* bar = ListViewSMS->verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (smsFollowEnd_)
            bar->setValue(maximum);
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { smsFollowEnd_ = value >= bar->maximum(); });
    auto* l = new QVBoxLayout(TabSheet5);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(ListViewSMS);
}

void TForm1::BuildSettingsTab()
{
    QWidget* t = TabSheet4;
    Shape1 = Place(new TShape(t), "Shape1", 22, 21, 496, 353);
    CheckBox2 = Place(new QCheckBox(QStringLiteral("启动WINDOWS时，自动运行。"), t), "CheckBox2", 45, 56, 398, 17);
    Label1 = Place(new QLabel(QStringLiteral("录音保存路径："), t), "Label1", 45, 96, 92, 14);
    Edit1 = Place(new QLineEdit(t), "Edit1", 136, 92, 304, 21);
    Edit1->setEnabled(false);
    Button1 = Place(new QPushButton(QStringLiteral("浏览..."), t), "Button1", 450, 89, 54, 25);
    Button1->setAutoDefault(false);
    Label2 = Place(new QLabel(QStringLiteral("服务器用户名："), t), "Label2", 44, 136, 92, 14);
    // The user name and password fields show a name like agent_zhang_01 whole.
    Edit2 = Place(new QLineEdit(t), "Edit2", 136, 134, 200, 21);
    Label3 = Place(new QLabel(QStringLiteral("密码："), t), "Label3", 88, 176, 32, 14);
    Edit3 = Place(new QLineEdit(t), "Edit3", 136, 173, 200, 21);
    Edit3->setEchoMode(QLineEdit::Password);
    Label4 = Place(new QLabel(QStringLiteral("服务器端口："), t), "Label4", 44, 216, 73, 14);
    Edit4 = Place(new QLineEdit(t), "Edit4", 136, 214, 56, 21);
    // Only a port number can be typed (1 to 65535, plain digits); a typo never reaches
    // the save's error report.
    Edit4->setValidator(new PortValidator(Edit4));
    Label12 = Place(new QLabel(QStringLiteral("服务器IP地址："), t), "Label12", 219, 216, 209, 14);
    CheckBox1 = Place(new QCheckBox(QStringLiteral("导出录音文件时，备注文字也放入文件名"), t), "CheckBox1", 44, 256,
                      351, 17);
    LabelStore = Place(new QLabel(QStringLiteral("通话记录库："), t), "LabelStore", 44, 280, 458, 14);
    Bevel1 = Place(new QFrame(t), "Bevel1", 137, 298, 365, 2);
    // As wide as the box: the state and the certificate's expiry on one line.
    TlsStateLabel = Place(new QLabel(t), "TlsStateLabel", 44, 306, 458, 14);
    TlsFingerprintLabel = Place(new QLabel(t), "TlsFingerprintLabel", 44, 322, 356, 50);
    TlsFingerprintLabel->setTextInteractionFlags(Qt::TextSelectableByMouse); // the fingerprint can be copied
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    SpeedButton1 = Place(new QToolButton(t), "SpeedButton1", 410, 324, 70, 28);
    SpeedButton1->setText(QStringLiteral("保存"));
    SpeedButton1->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    SpeedButton1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    SpeedButton1->setFocusPolicy(Qt::NoFocus);
    SpeedButton1->setEnabled(false);

    // Labels name the field they describe (accessibility, and the keyboard's buddy).
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Label3->setBuddy(Edit3);
    Label4->setBuddy(Edit4);

    for (QLabel* label : {Label1, Label2, Label3, Label4, Label12, TlsStateLabel, TlsFingerprintLabel, LabelStore})
        label->setFocusPolicy(Qt::NoFocus);
    // Keyboard order.
    setTabOrder(Edit1, Button1);
    setTabOrder(Button1, Edit2);
    setTabOrder(Edit2, Edit3);
    setTabOrder(Edit3, CheckBox1);
    setTabOrder(CheckBox1, Edit4);
    setTabOrder(Edit4, CheckBox2);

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
    const QString chosen = Seams().existingDirectory(this);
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

int TForm1::AddSmsRow()
{
    const int row = ListViewSMS->rowCount();
    ListViewSMS->insertRow(row);
    ListViewSMS->setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
    return row;
}

void TForm1::FillSmsRow(int row, const QStringList& fields, bool codeAsWritten)
{
    ListViewSMS->setItem(row, 1, new QTableWidgetItem(codeAsWritten ? fields[0] : SmsResultText(StrToInt(fields[0]))));
    for (int c = 1; c < kSmsFieldCount; ++c)
        ListViewSMS->setItem(row, c + 1, new QTableWidgetItem(fields[c]));
    // A text cut at its column's edge can be read whole as a tooltip.
    for (int c = 1; c <= kSmsFieldCount; ++c) {
        if (QTableWidgetItem* item = ListViewSMS->item(row, c))
            item->setToolTip(item->text());
    }
}

void TForm1::LoadSmsList()
{
    ListViewSMS->setRowCount(0);
    for (const QStringList& fields : core_.SmsRecords()) {
        // A line whose code is not a whole number shows the code as written; it does
        // not hide the records after it.
        int32_t code = 0;
        const bool isNumber = TryStrToInt(fields[0], code);
        FillSmsRow(AddSmsRow(), fields, !isNumber);
    }
}

void TForm1::SmsAdded(const QStringList& fields)
{
    // A record that could not be shown still takes a number.
    const int row = AddSmsRow();
    if (fields.size() == kSmsFieldCount)
        FillSmsRow(row, fields, true);
}

// ---- the program's windows ----------------------------------------------------

void CreateProgramWindows(ServerCore& core)
{
    g_core = &core;
    Form1 = new TForm1(core);
    FormFTP = new TFormFTP(core);
    FormHistory = new TFormHistory(core.Store());
    FormEdit = new TFormEdit;
    FormProgress = new TFormProgress;
    FormTwice = new TFormTwice;
    FormTwice->setWindowTitle(QStringLiteral("dialvo server"));
    // Without a display the windows exist and work, but nothing is ever shown, so
    // nothing is laid out or painted for nobody to see.
    if (!Headless())
        ShowPlaced(*Form1);
}

void DestroyProgramWindows()
{
    // The FTP server stops first, so no upload reaches a store that is closing; what it
    // posted before it stopped is handed out to the windows still there.
    if (g_core)
        g_core->Stop();
    g_core = nullptr;
    delete FormFTP;
    FormFTP = nullptr;
    delete FormHistory;
    FormHistory = nullptr;
    delete FormEdit;
    FormEdit = nullptr;
    delete FormProgress;
    FormProgress = nullptr;
    delete FormTwice;
    FormTwice = nullptr;
    if (Form1)
        RememberPlacement(*Form1);
    delete Form1;
    Form1 = nullptr;
}
