// The FTP engine driven by real clients (curl, lftp, Python's ftplib) on loopback.
#include "FtpTestSupport.h"

using namespace ftptest;

// Starts an FTP server in this process for a test, runs a client program against it with files of
// known bytes, then reads back what the handler recorded. Qt calls init and cleanup around each
// test and each data row, so no row sees another's uploads or port. The client's exit code and
// output show how it took the replies, while the handler's snapshot shows the path, append flag,
// completion and stored bytes on the server's side. Both sides are checked, because a client can
// report success for a file that was stored wrongly.
class TestFtpClients : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependence: the handler stores below the folder and the server holds a
    // reference to the handler. Destruction in reverse order therefore suits them even without
    // cleanup.
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<TestHandler> handler_;
    std::unique_ptr<ftp::Server> server_;

    QString local(const QString& name) const { return tmp_->filePath(QStringLiteral("local-") + name); }
    // Returns the path of the written file, or an empty string if it could not be opened or fully
    // written. The QFile closes as it leaves scope, so the data is on disk before a client is
    // started.
    QString writeLocal(const QString& name, const QByteArray& data) const
    {
        QFile f(local(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return {};
        return f.fileName();
    }
    // The path must start with a slash, since the pattern puts none after the port. An IPv6 host
    // must come in brackets, or its colons would run into the one before the port.
    QString url(const QString& host, const QString& path) const
    {
        return QStringLiteral("ftp://%1:%2%3").arg(host).arg(server_->port()).arg(path);
    }

private slots:
    void init()
    {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        // Stored files go into a subfolder of their own, so an upload cannot overwrite the source
        // file it is later compared with.
        QVERIFY(QDir(tmp_->path()).mkdir("srv"));
        handler_ = std::make_unique<TestHandler>(tmp_->filePath("srv"));
        server_ = std::make_unique<ftp::Server>(*handler_);
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // real number is known only after start, which is why clients ask server_->port().
        server_->start(0);
        QVERIFY(server_->port() != 0);
        QCOMPARE(handler_->boundPort.load(), server_->port());
    }
    // The server goes first because it refers to the handler, and the folder last because the
    // handler's files lie in it.
    void cleanup()
    {
        server_.reset();
        handler_.reset();
        tmp_.reset();
    }

    // curl in each data-connection mode, over IPv4 and IPv6: the bytes arrive intact, the
    // path the owner sees is the client's path, and the sink is finished as completed.
    void curlUploads_data()
    {
        // The options decide which command curl sends to set up the data connection. It prefers
        // EPSV and EPRT, so the older PASV and PORT are reached only by disabling those.
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("EPSV") << "127.0.0.1" << QStringList{};
        QTest::newRow("PASV") << "127.0.0.1" << QStringList{"--disable-epsv"};
        QTest::newRow("active PORT") << "127.0.0.1" << QStringList{"--ftp-port", "127.0.0.1", "--disable-eprt"};
        QTest::newRow("active EPRT") << "127.0.0.1" << QStringList{"--ftp-port", "127.0.0.1"};
        QTest::newRow("IPv6 EPSV") << "[::1]" << QStringList{};
        QTest::newRow("IPv6 active EPRT") << "[::1]" << QStringList{"--ftp-port", "::1"};
    }
    void curlUploads()
    {
        QFETCH(QString, host);
        QFETCH(QStringList, options);
        // The IPv6 rows are skipped rather than failed where the system offers no ::1.
        if (host == "[::1]" && !HasIpv6Loopback())
            QSKIP("this machine has no IPv6 loopback");
        // 3145745 bytes: large enough to need many reads, and the odd 17 leaves a partial block at
        // the end, where a lost tail would show.
        const QByteArray data = Pattern(3 * 1024 * 1024 + 17);
        const QString file = writeLocal("a.wav", data);
        QStringList args = options;
        // By default curl changes into each directory in turn and then stores the bare name, so
        // the full path expected below also proves that the server joined them.
        args << "-sS" << "--user" << "rec:pw" << "-T" << file << url(host, "/day/2026-03-05/a.wav");
        const ProcessResult r = Run("curl", args);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());

        const auto uploads = handler_->snapshot();
        // The count is compared first because QCOMPARE leaves the test on a mismatch, so
        // uploads[0] is never read from an empty list.
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].path, std::string("/day/2026-03-05/a.wav"));
        QVERIFY(!uploads[0].append);
        QVERIFY(uploads[0].completed);
        QCOMPARE(uploads[0].finishCalls, 1);
        QCOMPARE(ReadFile(uploads[0].file), data);
        // The brackets belong to the URL only; the handler records the bare address, so "[::1]" is
        // expected as "::1".
        QCOMPARE(QString::fromStdString(handler_->peers.at(0)), host == "[::1]" ? QString("::1") : host);
    }

    // curl --append sends APPE: the owner is told it is an append.
    void curlAppend()
    {
        const QString file = writeLocal("b.wav", Pattern(1000));
        const ProcessResult r = Run("curl", {"-sS", "--user", "rec:pw", "--append", "-T", file, url("127.0.0.1", "/b.wav")});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QVERIFY(uploads[0].append);
        QCOMPARE(uploads[0].path, std::string("/b.wav"));
    }

    // A wrong password and a refused store both fail the client (curl exit 67 and 25).
    void curlRefusals()
    {
        const QString file = writeLocal("c.wav", Pattern(100));
        ProcessResult r = Run("curl", {"-sS", "--user", "rec:wrong", "-T", file, url("127.0.0.1", "/c.wav")});
        QCOMPARE(r.exitCode, 67);
        // A failed login must not get as far as opening an upload.
        QVERIFY(handler_->snapshot().empty());

        // The second run uses the right password, so its failure can come only from the refused
        // store.
        handler_->refuse = true;
        r = Run("curl", {"-sS", "--user", "rec:pw", "-T", file, url("127.0.0.1", "/c.wav")});
        QCOMPARE(r.exitCode, 25);
        // -S keeps curl's error text despite -s, so the server's reply code can be found in it.
        QVERIFY2(r.err.contains("550"), r.err.constData());
    }

    // lftp: FEAT, OPTS UTF8, passive upload into a subdirectory (CWD), its SITE UTIME is
    // refused without failing the upload.
    void lftpPut()
    {
        const QByteArray data = Pattern(2 * 1024 * 1024 + 3, 7);
        const QString file = writeLocal("d.wav", data);
        // Plain FTP is forced so that lftp does not try TLS, and the retry and timeout limits make
        // a broken transfer end the run instead of being repeated.
        const QString script = QStringLiteral("set ftp:passive-mode on; set net:max-retries 1; set ftp:ssl-allow no; "
                                              "set net:timeout 20; cd /calls/today; put %1 -o d.wav; quit")
                                   .arg(file);
        const ProcessResult r =
            Run("lftp", {"-u", "rec,pw", "-p", QString::number(server_->port()), "-e", script, "127.0.0.1"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].path, std::string("/calls/today/d.wav"));
        QVERIFY(uploads[0].completed);
        QCOMPARE(ReadFile(uploads[0].file), data);
    }

    // ftplib STOR passive and active, and APPE.
    void pythonStor_data()
    {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<bool>("append");
        QTest::newRow("passive STOR") << QStringList{} << false;
        QTest::newRow("active STOR") << QStringList{"--active"} << false;
        QTest::newRow("APPE") << QStringList{"--appe"} << true;
    }
    void pythonStor()
    {
        QFETCH(QStringList, flags);
        QFETCH(bool, append);
        const QByteArray data = Pattern(5 * 1024 * 1024 + 1, 3);
        const QString file = writeLocal("e.wav", data);
        // The arguments go as a list, so the space in the name stays inside one argument. The name
        // tests two things at once: the climb with ".." and a space within the STOR argument.
        const ProcessResult r =
            Run("/usr/bin/python3", QStringList{PythonClient(), "stor", "127.0.0.1", QString::number(server_->port()),
                                                "../../x y.wav", file} + flags);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith("226 "), r.out.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].path, std::string("/x y.wav")); // never above the root
        QCOMPARE(uploads[0].append, append);
        QCOMPARE(ReadFile(uploads[0].file), data);
    }

    // REST 0 is accepted; a non-zero offset is refused before any sink is asked for.
    void pythonRest_data()
    {
        QTest::addColumn<QString>("offset");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("stores");
        // Each row gives the start of the script's output and the number of uploads the handler
        // should have seen: one for offset 0, none for offset 100.
        QTest::newRow("zero") << "0" << QByteArray("226 ") << 1;
        QTest::newRow("non-zero") << "100" << QByteArray("refused 504 ") << 0;
    }
    void pythonRest()
    {
        QFETCH(QString, offset);
        QFETCH(QByteArray, expected);
        QFETCH(int, stores);
        const QString file = writeLocal("f.wav", Pattern(4000));
        const ProcessResult r = Run("/usr/bin/python3", {PythonClient(), "rest", "127.0.0.1",
                                                         QString::number(server_->port()), "f.wav", file, offset});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        QVERIFY2(r.out.startsWith(expected), r.out.constData());
        QVERIFY2(r.out.contains("\n200 "), r.out.constData()); // the connection goes on
        QCOMPARE(handler_->snapshot().size(), size_t(stores));
    }

    // ABOR in the middle of an upload (sent as urgent data by ftplib): 426 then 226, the
    // sink is finished as not completed, and the next upload on the connection works.
    void pythonAbort()
    {
        const QByteArray data = Pattern(300000, 9);
        const QString file = writeLocal("g.wav", data);
        // The script makes two uploads on one connection: the first, with ".aborted" added to the
        // name, is cut off, and the second runs to its end.
        const ProcessResult r = Run("/usr/bin/python3", {PythonClient(), "abort", "127.0.0.1",
                                                         QString::number(server_->port()), "g.wav", file});
        // The script's own output is added to the message, since it holds the replies that explain
        // a failure.
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData() + QByteArray("\n") + r.out);
        QVERIFY2(r.out.contains("abort: 426 "), r.out.constData());
        QVERIFY2(r.out.contains("after: 226 "), r.out.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(2));
        QCOMPARE(uploads[0].path, std::string("/g.wav.aborted"));
        QVERIFY(uploads[0].finished);
        QVERIFY(!uploads[0].completed);
        // An abort ends both the command and the data connection, yet the sink must be finished
        // just once.
        QCOMPARE(uploads[0].finishCalls, 1);
        QVERIFY(uploads[1].completed);
        QCOMPARE(ReadFile(uploads[1].file), data);
    }

    // Many seats at once, each on its own connection thread: every file arrives whole.
    void concurrentSeats()
    {
        const int seats = 16;
        std::vector<QByteArray> contents;
        for (int i = 0; i < seats; ++i) {
            // Length and pattern seed both differ by seat, from 700000 bytes for seat 0 to 715015
            // for seat 15, so data mixed up between connections cannot pass as right.
            contents.push_back(Pattern(700000 + i * 1001, 100 + i));
            // The script receives only the folder and the count, so these names are an agreement
            // with it.
            QFile f(tmp_->filePath(QString("seat%1.bin").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents.back());
        }
        const ProcessResult r = Run("/usr/bin/python3", {PythonClient(), "many", "127.0.0.1",
                                                         QString::number(server_->port()), QString::number(seats),
                                                         tmp_->path()});
        QVERIFY2(r.finished && r.exitCode == 0, r.out.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(seats));
        for (const Upload& u : uploads) {
            // Uploads may be recorded in any order, so the seat number is taken from the path: for
            // "/seat12.bin", mid(5) leaves "12.bin" and section leaves "12".
            const int i = QString::fromStdString(u.path).mid(5).section('.', 0, 0).toInt();
            QVERIFY(u.completed);
            QCOMPARE(ReadFile(u.file), contents[size_t(i)]);
        }
    }
};

// Runs on QCoreApplication, so no display is needed. The .moc include must follow because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestFtpClients)
#include "test_ftp_clients.moc"
