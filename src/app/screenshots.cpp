// korvel-screenshots: runs the program's windows on sample data and saves a picture of
// each of the five tabs into a folder, for reviewing the look. The sample calls and SMS
// records arrive the real way, uploaded by curl to the program's own FTP server.
//
//   korvel-screenshots <output folder>
#include "common/Settings.h"
#include "ui/Seams.h"
#include "server/ServerCore.h"
#include "ui/ProgramWindows.h"
#include "ui/UnitMain.h"
#include "ui/unitftp.h"
#include "ui/unithistory.h"
#include "ui/StatsPage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTabWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

void Wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Uploads one file with curl while this thread keeps handling events (the intake hands
// each call to this thread and waits for it).
bool Upload(int port, const QString& name, const QByteArray& data, const QString& scratch)
{
    QFile f(scratch);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(data);
    f.close();
    QProcess curl;
    QEventLoop loop;
    QObject::connect(&curl, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&curl, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    curl.start("curl", {"-s", "-S", "--max-time", "60", "-T", scratch, "--user", "agent:sample",
                        QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(name)});
    loop.exec();
    return curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
}

QString SmsName(const QString& record)
{
    return QString::fromLatin1(record.toUtf8().toHex().toUpper()) + ".dat";
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-server"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: korvel-screenshots <output folder>\n");
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    SetHeadless(true); // any notice is printed, nothing waits for a click

    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("recordings"));
    int port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    {
        QFile config(folder.filePath(QStringLiteral("config.ini")));
        if (!config.open(QIODevice::WriteOnly))
            return 1;
        config.write(("UserName=agent\r\npassword=" + MakePasswordVerifier(QStringLiteral("sample"), 1000)
                      + "\r\nServerPort=" + QString::number(port) + "\r\nRecordsPath=" + folder.path()
                      + "/recordings/\r\nExportRemark=True\r\n")
                         .toUtf8());
        QFile sms(folder.filePath(QStringLiteral("sms.txt")));
        if (!sms.open(QIODevice::WriteOnly))
            return 1;
        sms.write(QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t13800138000\t您好，您预约的体验课在周六上午十点。\r\n"
                                 "-5\t0\t2026-03-05\t14:12:31\t802\t13900139000\t新品到店，欢迎光临。\r\n"
                                 "-101\t87.9\t2026-03-05\t14:13:02\t805\t13700137000\t回复TD退订\r\n")
                      .toUtf8());
    }

    ServerCore core(folder.path());
    CreateProgramWindows(core);
    Form1->show(); // headless windows are not shown by themselves; pictures need it
    Form1->TimerStartupTimer();

    const QString day = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    const QStringList calls = {
        day + "&09_02_11&O&801&13800138000&张伟&95&回访",
        day + "&09_15_40&I&13912345678&802&李娜&312",
        day + "&10_03_05&O&803&13600136000&王芳&48",
        day + "&10_47_59&O&801&13500135000&刘洋&605&已成交",
        day + "&11_20_16&I&13612345678&803&陈静&187",
        day + "&13_05_33&O&802&13300133000&杨磊&74",
        day + "&14_31_08&O&803&13200132000&赵敏&421&需再联系",
    };
    const QString scratch = folder.filePath(QStringLiteral("upload.tmp"));
    QByteArray wav("RIFF\x24\x08\x00\x00WAVEfmt ", 16);
    wav += QByteArray(2048, '\0');
    for (const QString& c : calls)
        if (!Upload(port, QString::fromLatin1(QUrl::toPercentEncoding(c + ".wav", "&")), wav, scratch))
            std::fprintf(stderr, "upload failed: %s\n", qPrintable(c));
    Upload(port, SmsName(QStringLiteral("0\t86.2\t") + day + QStringLiteral("\t15:00:12\t801\t13800138000\t明天见")),
           "x", scratch);
    Wait(800);

    // The statistics of all calls of this month, run from the statistics tab as the
    // operator would.
    Form1->PageControl1->setCurrentIndex(2);
    Wait(200);
    if (auto* all = Form1->TabSheet2->findChild<QAbstractButton*>(QStringLiteral("RadioButton3")))
        all->click();
    if (auto* run = Form1->TabSheet2->findChild<QAbstractButton*>(QStringLiteral("SpeedButton2")))
        run->click();

    const QStringList names = {"1-recordings", "2-sms", "3-statistics", "4-server", "5-settings"};
    for (int i = 0; i < Form1->PageControl1->count(); ++i) {
        Form1->PageControl1->setCurrentIndex(i);
        Wait(300);
        const QString file = out + "/" + names.value(i, QString::number(i + 1)) + ".png";
        if (!Form1->grab().save(file))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        else
            std::printf("%s\n", qPrintable(file));
    }
    DestroyProgramWindows();
    return 0;
}
