// The web page of the real korvel-server, started as a process without a display: on
// when config.ini has WebPort and a certificate, off (and said so in the log) without a
// certificate, silent without WebPort; and the page in headless chromium while a seat
// uploads a call over FTP, which appears on the page without a reload.
#include "ftp/TlsTestSupport.h"
#include "support/ServerProcess.h"

#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

namespace {

// Builds a complete PCM file in memory: a 44-byte header, then 8000 samples a second, mono, two
// bytes each. Wav(5) holds 80000 data bytes, 80044 in all.
QByteArray Wav(int seconds)
{
    const int data = seconds * 16000;
    // The zero fill matters: the 16-bit header fields below get only their low byte written, and
    // their high byte stays 0.
    QByteArray w(44 + data, '\0');
    // Writes v least significant byte first, as RIFF requires, whatever the byte order of the
    // host.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            w[at + i] = char((v >> (8 * i)) & 0xff);
    };
    memcpy(w.data(), "RIFF", 4);
    // The RIFF size leaves out the first eight bytes, so it is 36 + data: 80036 for five seconds.
    put32(4, quint32(36 + data));
    memcpy(w.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    w[20] = 1;
    w[22] = 1;
    put32(24, 8000);
    put32(28, 16000);
    w[32] = 2;
    w[34] = 16;
    memcpy(w.data() + 36, "data", 4);
    put32(40, quint32(data));
    // Gives the samples a non-silent pattern; the cast keeps the low byte, so it repeats every 256
    // bytes.
    for (int i = 44; i < w.size(); ++i)
        w[i] = char(i * 13);
    return w;
}

// True when something accepts a TCP connection on the port within two seconds. Nothing is sent,
// and the socket closes on return, so it can be polled.
bool Listens(int port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    return s.waitForConnected(2000);
}

} // namespace

class TestWebProgram : public QObject {
    Q_OBJECT

    QString verifier;

    // curl uploads data as a seat would, under name (percent-encoded in the URL).
    static bool Upload(int port, const QString& name, const QString& file)
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-T"), file, QStringLiteral("--user"),
                    QStringLiteral("agent:secret"),
                    QStringLiteral("ftp://127.0.0.1:%1/").arg(port) + QString::fromLatin1(QUrl::toPercentEncoding(name))});
        // A curl that cannot start, runs past a minute or exits non-zero all count as a failed
        // upload.
        return curl.waitForFinished(60000) && curl.exitCode() == 0;
    }

private slots:
    // The verifier is derived once and shared by the servers of all tests here; its password must
    // stay the one curl logs in with.
    void initTestCase() { verifier = ServerProcess::Verifier(QStringLiteral("secret")); }

    // An empty said means the log must not mention the web page at all, rather than that nothing
    // is checked.
    void pageOnlyWithPortAndCertificate_data()
    {
        QTest::addColumn<bool>("webPort");
        QTest::addColumn<bool>("certificate");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("port and certificate") << true << true << QByteArray("网页已开启");
        QTest::newRow("no certificate") << true << false << QByteArray("网页未开启：没有TLS证书");
        QTest::newRow("no port") << false << true << QByteArray();
    }
    void pageOnlyWithPortAndCertificate()
    {
        QFETCH(bool, webPort);
        QFETCH(bool, certificate);
        QFETCH(QByteArray, said);
        QTemporaryDir certs;
        ftptest::CertFiles cert;
        QVERIFY(ftptest::MakeCertificate(certs.path().toStdString(), "web", -60, 86400, cert));
        // Picked even when the row leaves WebPort out of the configuration, so the test can still
        // check that nobody listens there.
        const int webPortNumber = ServerProcess::FreePort();
        QString extra;
        if (certificate)
            extra += QStringLiteral("TlsCertificate=%1\r\nTlsKey=%2\r\n")
                         .arg(QString::fromStdString(cert.certificate), QString::fromStdString(cert.key));
        if (webPort)
            extra += QStringLiteral("WebPort=%1\r\n").arg(webPortNumber);
        ServerProcess server(verifier, extra);
        server.Start();
        QVERIFY(server.WaitFor("[log]"));
        QTRY_VERIFY_WITH_TIMEOUT(Listens(server.Port()), 60000); // the seats are served either way
        if (!said.isEmpty())
            QVERIFY2(server.WaitFor(said, 30000), server.Output().constData());
        // Without a port there is no log line to wait for, so this pause gives a wrongly opened
        // page time to show up before the checks for absence.
        QTest::qWait(300);
        // Only the first row expects a listener; either setting missing must leave the port
        // closed.
        QCOMPARE(Listens(webPortNumber), webPort && certificate);
        // These two characters begin both messages in the table, so their absence rules out either
        // one.
        if (said.isEmpty())
            QVERIFY(!server.Output().contains("网页"));
        QVERIFY(server.Stop());
    }

    // The order matters: the web user is added before the server starts, two calls are stored
    // before the browser opens, and the third upload is left to the driver so that it arrives
    // while the page is in use.
    void browserWhileASeatUploads()
    {
        QTemporaryDir certs;
        ftptest::CertFiles cert;
        QVERIFY(ftptest::MakeCertificate(certs.path().toStdString(), "web", -60, 86400, cert));
        const int webPortNumber = ServerProcess::FreePort();
        ServerProcess server(verifier, QStringLiteral("TlsCertificate=%1\r\nTlsKey=%2\r\nWebPort=%3\r\n")
                                           .arg(QString::fromStdString(cert.certificate),
                                                QString::fromStdString(cert.key))
                                           .arg(webPortNumber));
        // The parent of the recordings folder, which also holds the program run below and the logs
        // read at the end.
        const QString folder = QFileInfo(server.RecordingsFolder()).path();
        QProcess add;
        add.start(folder + QStringLiteral("/korvel-server"),
                  {QStringLiteral("--web-user"), QStringLiteral("add"), QStringLiteral("ann"), QStringLiteral("listener")});
        add.write("page-password\n");
        // Closing the channel sends end of input after the password line, so the program cannot
        // wait for more.
        add.closeWriteChannel();
        QVERIFY(add.waitForFinished(60000));
        QCOMPARE(add.exitCode(), 0);
        server.Start();
        QVERIFY2(server.WaitFor("网页已开启", 60000), server.Output().constData());
        QTRY_VERIFY_WITH_TIMEOUT(Listens(server.Port()), 60000);

        const QString wav = certs.filePath(QStringLiteral("call.wav"));
        QFile f(wav);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Wav(5));
        // Closing flushes the buffered samples to disk; curl reads the file by name from another
        // process and could otherwise send a short one.
        f.close();
        QVERIFY(Upload(server.Port(), QStringLiteral("2026-03-05&14_07_09&I&13812345678&802&张伟&5.wav"), wav));
        QVERIFY(Upload(server.Port(), QStringLiteral("2026-03-05&14_08_00&O&801&13900001111&李娜&5.wav"), wav));

        // The driver's "upload" is a real one: curl as a seat, through the FTP server.
        const QString url = QStringLiteral("ftp://127.0.0.1:%1/").arg(server.Port())
                            + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("2026-03-05&15_00_00&I&13700000000&803&新客户&5.wav")));
        QProcess driver;
        driver.setProcessChannelMode(QProcess::MergedChannels);
        // The arguments after the screenshot folder form one complete curl command line, with the
        // new call's URL last.
        driver.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(KORVEL_SOURCE_DIR "/tests/web/page_driver.py"),
                      QStringLiteral("https://127.0.0.1:%1/").arg(webPortNumber), QStringLiteral("ann"),
                      QStringLiteral("page-password"), certs.filePath(QStringLiteral("shots")), QStringLiteral("curl"),
                      QStringLiteral("-sS"), QStringLiteral("-T"), wav, QStringLiteral("--user"),
                      QStringLiteral("agent:secret"), url});
        QVERIFY(driver.waitForFinished(180000));
        const QString out = QString::fromUtf8(driver.readAll());
        // Printed before the exit code is compared, so a failed run still shows how far the driver
        // got.
        qInfo().noquote() << out;
        QCOMPARE(driver.exitCode(), 0);
        // Each step must be reported by name, so a driver that exits 0 after skipping one still
        // fails; the missing step is the failure message.
        for (const char* step : {"login: ok", "search: ok", "play: ok", "live: ok", "logout: ok"})
            QVERIFY2(out.contains(QLatin1String(step)), step);
        // The listen is in the audit trail.
        QFile audit(folder + QStringLiteral("/logs/audit.log"));
        QVERIFY(audit.open(QIODevice::ReadOnly));
        // The tabs on both sides match whole fields: user, address and action must be adjacent in
        // one entry. The server is still running, so the entry must reach the file without waiting
        // for shutdown.
        QVERIFY(audit.readAll().contains("\tann\t127.0.0.1\tlisten\t"));
        QVERIFY(server.Stop());
    }
};

QTEST_GUILESS_MAIN(TestWebProgram)
#include "test_web_program.moc"
