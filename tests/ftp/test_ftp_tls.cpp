// Explicit TLS on the FTP engine, driven by real clients (curl, lftp, Python's ftplib
// FTP_TLS) on loopback, with certificates made for each test.
#include "FtpTestSupport.h"
#include "TlsTestSupport.h"

#include "ftp/Certificate.h"

#include <QElapsedTimer>

#include <thread>

using namespace ftptest;

namespace {

// Counts the engine's notices of refusals for not using TLS.
class TlsHandler : public TestHandler {
public:
    using TestHandler::TestHandler;
    void insecureRefused(const ftp::SessionInfo&, ftp::InsecureUse what) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(what);
    }
    size_t noticeCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return notices.size();
    }
    std::vector<ftp::InsecureUse> notices;
};

QString TlsPythonClient()
{
    return QStringLiteral(KORVEL_SOURCE_DIR "/tests/ftp/ftps_client.py");
}

} // namespace

class TestFtpTls : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<TlsHandler> handler_;
    std::unique_ptr<ftp::Server> server_;
    CertFiles cert_;

    QString port() const { return QString::number(server_->port()); }
    QString ca() const { return QString::fromStdString(cert_.certificate); }
    QString writeLocal(const QString& name, const QByteArray& data) const
    {
        QFile f(tmp_->filePath(QStringLiteral("local-") + name));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return {};
        return f.fileName();
    }
    ftp::Options tlsOptions(bool requireTls) const
    {
        ftp::Options o;
        o.tlsCertificateFile = cert_.certificate;
        o.tlsKeyFile = cert_.key;
        o.requireTls = requireTls;
        o.dataConnectTimeoutSeconds = 3;
        o.loginFailureDelayMs = 10;
        return o;
    }
    void startServer(const ftp::Options& o)
    {
        server_.reset();
        server_ = std::make_unique<ftp::Server>(*handler_, o);
        server_->start(0);
    }
    // The one upload of a test: arrived whole and finished as completed.
    void verifyOneUpload(const QByteArray& data, const std::string& path)
    {
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].path, path);
        QVERIFY(uploads[0].completed);
        QCOMPARE(uploads[0].finishCalls, 1);
        QCOMPARE(ReadFile(uploads[0].file), data);
    }

private slots:
    void init()
    {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        QVERIFY(QDir(tmp_->path()).mkdir("srv"));
        QVERIFY(MakeCertificate(tmp_->path().toStdString(), "server", -60, 86400, cert_));
        handler_ = std::make_unique<TlsHandler>(tmp_->filePath("srv"));
        startServer(tlsOptions(true));
    }
    void cleanup()
    {
        server_.reset();
        handler_.reset();
        tmp_.reset();
    }

    // A certificate or key that cannot serve stops the start with a message naming the
    // file (the key file when the two do not belong together) and the reason.
    void startRefusesBadFiles_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("requireTls");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing certificate") << "nothing.crt" << "server.key" << false << "nothing.crt"
                                             << "No such file";
        QTest::newRow("missing key") << "server.crt" << "nothing.key" << false << "nothing.key" << "No such file";
        QTest::newRow("not a certificate") << "junk.pem" << "server.key" << false << "junk.pem" << "no PEM certificate";
        QTest::newRow("not a key") << "server.crt" << "junk.pem" << false << "junk.pem" << "no PEM private key";
        QTest::newRow("key of another certificate") << "server.crt" << "other.key" << false << "other.key"
                                                    << "does not match";
        QTest::newRow("expired") << "expired.crt" << "expired.key" << false << "expired.crt" << "expired";
        QTest::newRow("required without certificate") << "" << "" << true << "" << "no TLS certificate";
    }
    void startRefusesBadFiles()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, key);
        QFETCH(bool, requireTls);
        QFETCH(QString, named);
        QFETCH(QString, reason);
        server_.reset();
        handler_->boundPort = 0;
        const std::string dir = tmp_->path().toStdString();
        CertFiles other, expired;
        QVERIFY(MakeCertificate(dir, "other", -60, 86400, other));
        QVERIFY(MakeCertificate(dir, "expired", -7200, -3600, expired));
        QFile junk(tmp_->filePath("junk.pem"));
        QVERIFY(junk.open(QIODevice::WriteOnly) && junk.write("not PEM at all\n") > 0);
        junk.close();

        auto path = [&](const QString& name) { return name.isEmpty() ? std::string() : dir + "/" + name.toStdString(); };
        ftp::Options o;
        o.tlsCertificateFile = path(certificate);
        o.tlsKeyFile = path(key);
        o.requireTls = requireTls;
        ftp::Server server(*handler_, o);
        QString message;
        try {
            server.start(0);
        } catch (const ftp::TlsError& e) {
            message = QString::fromUtf8(e.what());
        }
        QVERIFY2(message.contains(reason), qPrintable(message));
        if (!named.isEmpty())
            QVERIFY2(message.startsWith(QString::fromStdString(path(named)) + ":"), qPrintable(message));
        QVERIFY(!server.running());
        QCOMPARE(handler_->boundPort.load(), uint16_t(0));
    }

    // The fingerprint shown to the operator is the one openssl prints.
    void describeCertificate()
    {
        const ftp::CertificateInfo info = ftp::DescribeCertificate(cert_.certificate);
        const ProcessResult r =
            Run("openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", ca()});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QCOMPARE(QString::fromUtf8(r.out.trimmed()).section('=', 1), QString::fromStdString(info.sha256));
        QVERIFY(qAbs(info.notAfter - (QDateTime::currentSecsSinceEpoch() + 86400)) < 600);
    }

    // curl --ssl-reqd over EPSV and PASV: a protected upload (TLS is required, so clear
    // data would have been refused) arrives whole.
    void curlUploads_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("EPSV") << QStringList{};
        QTest::newRow("PASV") << QStringList{"--disable-epsv"};
    }
    void curlUploads()
    {
        QFETCH(QStringList, options);
        const QByteArray data = Pattern(3 * 1024 * 1024 + 17);
        const QString file = writeLocal("a.wav", data);
        const ProcessResult r = Run("curl", options + QStringList{"-sS", "--ssl-reqd", "--cacert", ca(), "--user",
                                                                  "rec:pw", "-T", file,
                                                                  "ftp://127.0.0.1:" + port() + "/day/a.wav"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        verifyOneUpload(data, "/day/a.wav");
        QCOMPARE(handler_->noticeCount(), size_t(0));
    }

    // lftp forcing TLS on control and data, passive and active.
    void lftpUploads_data()
    {
        QTest::addColumn<QString>("passive");
        QTest::newRow("passive") << "on";
        QTest::newRow("active") << "off";
    }
    void lftpUploads()
    {
        QFETCH(QString, passive);
        const QByteArray data = Pattern(2 * 1024 * 1024 + 5, 4);
        const QString file = writeLocal("b.wav", data);
        const QString script =
            QStringLiteral("set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:ca-file %1; "
                           "set ftp:passive-mode %2; set net:max-retries 1; set net:timeout 20; "
                           "put %3 -o b.wav; quit")
                .arg(ca(), passive, file);
        const ProcessResult r = Run("lftp", {"-u", "rec,pw", "-p", port(), "-e", script, "127.0.0.1"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        verifyOneUpload(data, "/b.wav");
    }

    // ftplib FTP_TLS with prot_p, passive and active: the stock class (a new TLS session
    // on the data connection) and a subclass that resumes the control connection's session.
    void pythonUploads_data()
    {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QByteArray>("reused");
        QTest::newRow("stock passive") << QStringList{} << QByteArray("reused False");
        QTest::newRow("stock active") << QStringList{"--active"} << QByteArray("reused False");
        QTest::newRow("resuming passive") << QStringList{"--resume"} << QByteArray("reused True");
        QTest::newRow("resuming active") << QStringList{"--resume", "--active"} << QByteArray("reused True");
    }
    void pythonUploads()
    {
        QFETCH(QStringList, flags);
        QFETCH(QByteArray, reused);
        const QByteArray data = Pattern(4 * 1024 * 1024 + 9, 5);
        const QString file = writeLocal("c.wav", data);
        const ProcessResult r = Run("/usr/bin/python3",
                                    QStringList{TlsPythonClient(), "stor", "127.0.0.1", port(), ca(), "c.wav", file} + flags);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.contains("\n226 "), r.out.constData());
        QVERIFY2(r.out.contains(reused), r.out.constData());
        verifyOneUpload(data, "/c.wav");
    }

    // TLS required: plain logins get 530 and clear data gets 521, and the owner hears of
    // it once per connection. TLS offered but not required: plain clients work as before.
    void plainClients()
    {
        const QString file = writeLocal("d.wav", Pattern(1000));
        ProcessResult r = Run("/usr/bin/python3", {TlsPythonClient(), "plain", "127.0.0.1", port()});
        QVERIFY2(r.out.startsWith("refused 530 TLS required"), r.out.constData() + r.err);
        r = Run("curl", {"-sS", "--user", "rec:pw", "-T", file, "ftp://127.0.0.1:" + port() + "/d.wav"});
        QVERIFY(r.exitCode != 0);
        r = Run("/usr/bin/python3", {TlsPythonClient(), "clear-data", "127.0.0.1", port(), ca(), "d.wav", file});
        QVERIFY2(r.out.contains("refused 521 "), r.out.constData() + r.err);
        QCOMPARE(handler_->noticeCount(), size_t(3));
        QCOMPARE(handler_->notices.back(), ftp::InsecureUse::Transfer);
        QVERIFY(handler_->snapshot().empty());

        // Repeated refusals of one connection: one notice.
        RawClient raw;
        QVERIFY(raw.connectTo(server_->port()));
        QVERIFY(raw.reply().rfind("220 ", 0) == 0);
        QVERIFY(raw.command("USER rec").rfind("530 ", 0) == 0);
        QVERIFY(raw.command("PASS pw").rfind("530 ", 0) == 0);
        QVERIFY(raw.command("USER rec").rfind("530 ", 0) == 0);
        QCOMPARE(handler_->noticeCount(), size_t(4));
        QVERIFY(raw.command("FEAT").find("\n AUTH TLS\n") != std::string::npos);

        startServer(tlsOptions(false));
        r = Run("curl", {"-sS", "--user", "rec:pw", "-T", file, "ftp://127.0.0.1:" + port() + "/d.wav"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QCOMPARE(handler_->snapshot().size(), size_t(1));
        QVERIFY(handler_->snapshot()[0].completed);
        QCOMPARE(handler_->noticeCount(), size_t(4));
    }

    // The TLS commands before and after AUTH TLS.
    void commandReplies()
    {
        const ProcessResult r = Run("/usr/bin/python3", {TlsPythonClient(), "commands", "127.0.0.1", port(), ca()});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        const QList<QByteArray> codes = [&] {
            QList<QByteArray> c;
            for (const QByteArray& line : r.out.split('\n'))
                if (!line.isEmpty())
                    c << line.left(3);
            return c;
        }();
        // PBSZ, PROT before AUTH; AUTH XYZ; AUTH TLS; AUTH again; PBSZ; PROT S; PROT Q; CCC;
        // PROT C; PROT P; login; QUIT.
        const QList<QByteArray> expected{"503", "503", "504", "234", "503", "200", "536",
                                         "504", "534", "200", "200", "230", "221"};
        QCOMPARE(codes, expected);
    }

    // Without a certificate nothing changes: the TLS commands are unknown, FEAT is as before.
    void noCertificateNoTls()
    {
        startServer(ftp::Options{});
        RawClient raw;
        QVERIFY(raw.connectTo(server_->port()));
        QVERIFY(raw.reply().rfind("220 ", 0) == 0);
        for (const char* line : {"AUTH TLS", "PBSZ 0", "PROT P", "CCC"})
            QCOMPARE(raw.command(line), std::string("500 Unknown Command"));
        QVERIFY(raw.command("FEAT").find("AUTH") == std::string::npos);
    }

    // A protected passive data connection from another local address is refused (425),
    // even though it comes over TLS.
    void foreignDataConnection()
    {
        const ProcessResult r =
            Run("/usr/bin/python3", {TlsPythonClient(), "foreign", "127.0.0.1", port(), ca(), "e.wav", "127.0.0.2"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith("refused 425 Data connection from another address refused."), r.out.constData());
        QVERIFY2(r.out.contains("\n221 "), r.out.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QVERIFY(uploads[0].finished && !uploads[0].completed);
    }

    // A protected upload ends successfully only with TLS's own close: a data connection
    // whose TCP connection is closed bare halfway through is an aborted transfer (426),
    // its sink finished as not completed.
    void cutShort_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("completed");
        QTest::newRow("bare TCP close") << "tcp" << QByteArray("refused 426 ") << false;
        QTest::newRow("TLS close") << "tls" << QByteArray("226 ") << true;
    }
    void cutShort()
    {
        QFETCH(QString, how);
        QFETCH(QByteArray, reply);
        QFETCH(bool, completed);
        const ProcessResult r =
            Run("/usr/bin/python3", {TlsPythonClient(), "cut", "127.0.0.1", port(), ca(), "c.wav", "100000", how});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith(reply), r.out.constData());
        QVERIFY(handler_->waitFinished(0));
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].completed, completed);
        if (completed)
            QCOMPARE(ReadFile(uploads[0].file), QByteArray(100000, 'c'));
    }

    // A data connection that sends no ClientHello, or plain text instead, ends with 425 or
    // 522 within the handshake deadline; the control connection goes on.
    void dataHandshakeFailures_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("silent") << "silent" << QByteArray("refused 425 ");
        QTest::newRow("plain text") << "plain" << QByteArray("refused 522 ");
    }
    void dataHandshakeFailures()
    {
        QFETCH(QString, mode);
        QFETCH(QByteArray, expected);
        QElapsedTimer timer;
        timer.start();
        const ProcessResult r =
            Run("/usr/bin/python3", {TlsPythonClient(), "data-handshake", "127.0.0.1", port(), ca(), "f.wav", mode});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.contains("150 "), r.out.constData());
        QVERIFY2(r.out.contains(expected), r.out.constData());
        QVERIFY2(r.out.contains("\n221 "), r.out.constData());
        QVERIFY(timer.elapsed() < 20000);
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QVERIFY(uploads[0].finished && !uploads[0].completed);
    }

    // A control connection whose handshake never completes, or that answers 234 with
    // garbage, is closed within the handshake deadline; meanwhile others upload freely.
    void controlHandshakeFailures_data()
    {
        QTest::addColumn<QByteArray>("garbage");
        QTest::newRow("silent") << QByteArray();
        QTest::newRow("garbage") << QByteArray("GET / HTTP/1.0\r\n\r\n");
    }
    void controlHandshakeFailures()
    {
        QFETCH(QByteArray, garbage);
        RawClient stalled;
        QVERIFY(stalled.connectTo(server_->port()));
        QVERIFY(stalled.reply().rfind("220 ", 0) == 0);
        QVERIFY(stalled.command("AUTH TLS").rfind("234 ", 0) == 0);
        if (!garbage.isEmpty())
            QVERIFY(stalled.sendRaw(garbage.toStdString()));
        QElapsedTimer timer;
        timer.start();

        const QByteArray data = Pattern(100000, 6);
        const QString file = writeLocal("g.wav", data);
        const ProcessResult r = Run("curl", {"-sS", "--ssl-reqd", "--cacert", ca(), "--user", "rec:pw", "-T", file,
                                             "ftp://127.0.0.1:" + port() + "/g.wav"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        verifyOneUpload(data, "/g.wav");

        QVERIFY(stalled.closedByPeer());
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestFtpTls)
#include "test_ftp_tls.moc"
