// Reply texts, refusals and the protections of the FTP engine, checked over raw control and
// data sockets on loopback; stop() with transfers and callbacks in flight.
#include "FtpTestSupport.h"

#include <chrono>
#include <future>
#include <thread>

using namespace ftptest;
using namespace std::chrono_literals;

namespace {

// Logs in, opens a passive data connection and starts STOR name. Returns the data socket
// (or -1) once the server has answered 150.
int BeginUpload(RawClient& c, const std::string& name, std::string* storReply = nullptr)
{
    if (!c.login())
        return -1;
    const std::string pasv = c.command("PASV");
    if (pasv.rfind("227 ", 0) != 0)
        return -1;
    const int fd = ConnectData(PassivePort(pasv));
    const std::string r = c.command("STOR " + name);
    if (storReply)
        *storReply = r;
    if (r.rfind("150 ", 0) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const QByteArray& data)
{
    qsizetype off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += n;
    }
    return true;
}

} // namespace

class TestFtpSafety : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<TestHandler> handler_;
    std::unique_ptr<ftp::Server> server_;

    void startServer(ftp::Options options = {})
    {
        server_ = std::make_unique<ftp::Server>(*handler_, options);
        server_->start(0);
    }

private slots:
    void init()
    {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        handler_ = std::make_unique<TestHandler>(tmp_->path());
    }
    void cleanup()
    {
        server_.reset();
        handler_.reset();
        tmp_.reset();
    }

    void greeting()
    {
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QCOMPARE(c.reply(), std::string("220 Indy FTP Server ready."));
    }

    // One command on a fresh connection, before or after login, and the reply it gets.
    void replies_data()
    {
        QTest::addColumn<bool>("login");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("exact");
        auto row = [](const char* name, bool login, const QByteArray& cmd, const char* expected, bool exact) {
            QTest::newRow(name) << login << cmd << QByteArray(expected) << exact;
        };
        row("unknown before login", false, "XYZZY", "500 Unknown Command", true);
        row("unknown after login", true, "AUTH TLS", "500 Unknown Command", true);
        row("PWD before login", false, "PWD", "530 ", false);
        row("STOR before login", false, "STOR x.wav", "530 ", false);
        row("LIST before login", false, "LIST", "530 ", false);
        row("PASS before USER", false, "PASS pw", "503 ", false);
        row("USER without name", false, "USER", "501 ", false);
        row("NOOP before login", false, "NOOP", "200 ", false);
        row("SITE", true, "SITE UTIME 20260305 x.wav", "500 Invalid SITE command.", true);
        row("bare SITE", true, "SITE", "500 Invalid SITE command.", true);
        row("LIST refused", true, "LIST", "502 ", false);
        row("NLST refused", true, "NLST", "502 ", false);
        row("MLSD refused", true, "MLSD", "502 ", false);
        row("RETR refused", true, "RETR x.wav", "502 ", false);
        row("DELE refused", true, "DELE x.wav", "502 ", false);
        row("RNFR refused", true, "RNFR x.wav", "502 ", false);
        row("MKD refused", true, "MKD d", "502 ", false);
        row("SIZE refused", true, "SIZE x.wav", "502 ", false);
        row("MDTM refused", true, "MDTM x.wav", "502 ", false);
        row("STAT of a path refused", true, "STAT /", "502 ", false);
        row("SYST", true, "SYST", "215 ", false);
        row("OPTS UTF8 ON", true, "OPTS UTF8 ON", "200 ", false);
        row("OPTS other", true, "OPTS MLST type;", "501 ", false);
        row("TYPE I", true, "TYPE I", "200 ", false);
        row("TYPE A", true, "TYPE A", "200 ", false);
        row("TYPE A N", true, "TYPE A N", "200 ", false);
        row("TYPE E", true, "TYPE E", "504 ", false);
        row("TYPE nonsense", true, "TYPE Q", "501 ", false);
        row("MODE S", true, "MODE S", "200 ", false);
        row("MODE B", true, "MODE B", "504 ", false);
        row("STRU F", true, "STRU F", "200 ", false);
        row("STRU R", true, "STRU R", "504 ", false);
        row("PWD", true, "PWD", "257 \"/\"", false);
        row("REST not a number", true, "REST x", "501 ", false);
        row("REST offset", true, "REST 10", "504 ", false);
        row("REST zero", true, "REST 0", "350 ", false);
        row("ALLO", true, "ALLO 1000", "202 ", false);
        row("STOR without data connection", true, "STOR x.wav", "425 ", false);
        row("STOR without name", true, "STOR", "501 ", false);
        row("PORT to another address", true, "PORT 127,0,0,2,200,10", "500 ", false);
        row("PORT to a port below 1024", true, "PORT 127,0,0,1,0,21", "500 ", false);
        row("PORT malformed", true, "PORT 127,0,0,1", "501 ", false);
        row("EPRT to another address", true, "EPRT |1|127.0.0.2|5000|", "500 ", false);
        row("EPRT to a port below 1024", true, "EPRT |1|127.0.0.1|21|", "500 ", false);
        row("EPRT unknown protocol", true, "EPRT |3|x|5000|", "522 ", false);
        row("EPRT malformed", true, "EPRT 127.0.0.1", "501 ", false);
        row("EPSV wrong family", true, "EPSV 2", "522 ", false);
        row("PORT to own address", true, "PORT 127,0,0,1,200,10", "200 ", false);
        row("ABOR without transfer", true, "ABOR", "226 ", false);
        row("ABOR with Telnet prefix", true, "\xff\xf4\xff\xf2" "ABOR", "226 ", false);
        row("lower-case verb", true, "noop", "200 ", false);
    }
    void replies()
    {
        QFETCH(bool, login);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, expected);
        QFETCH(bool, exact);
        if (!server_)
            startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        if (login)
            QVERIFY(c.login());
        else
            QVERIFY(c.reply().rfind("220 ", 0) == 0);
        const std::string r = c.command(command.toStdString());
        const QByteArray got = QByteArray::fromStdString(r);
        if (exact)
            QCOMPARE(got, expected);
        else
            QVERIFY2(got.startsWith(expected), got.constData());
        QCOMPARE(c.command("NOOP").substr(0, 4), std::string("200 ")); // still in step
        QVERIFY(handler_->snapshot().empty());                           // nothing was stored
    }

    void featAdvertisesOnlyWhatIsHonoured()
    {
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.reply().rfind("220 ", 0) == 0);
        const QByteArray feat = QByteArray::fromStdString(c.command("FEAT"));
        QVERIFY2(feat.startsWith("211-Features:\n") && feat.endsWith("\n211 End"), feat.constData());
        for (const char* f : {" UTF8", " EPSV", " EPRT"})
            QVERIFY2(feat.contains(f), f);
        QVERIFY(!feat.contains("REST"));
        QVERIFY(!feat.contains("SIZE"));
    }

    // The virtual directory: any path is accepted, "." and ".." resolve, never above "/",
    // and STOR reports the file against it.
    void virtualDirectory()
    {
        startServer();
        handler_->refuse = true;
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        const std::pair<std::string, std::string> steps[] = {
            {"CWD a/b", "/a/b"},          {"CDUP", "/a"},           {"CWD ../../..", "/"},
            {"CWD /x/./y//z", "/x/y/z"},  {"CWD ../q\"t", "/x/y/q\"\"t"},
            {"CWD /\xe5\xbd\x95/d\xff\xff", "/\xe5\xbd\x95/d\xff"},
        };
        for (const auto& [cmd, pwd] : steps) {
            QVERIFY2(c.command(cmd).rfind("250 ", 0) == 0, cmd.c_str());
            QCOMPARE(c.command("PWD"), "257 \"" + pwd + "\" is the current directory.");
        }
        QVERIFY(c.command("CWD /sub").rfind("250 ", 0) == 0);
        QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
        QVERIFY(c.command("STOR ../../x.wav").rfind("550 ", 0) == 0);
        QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
        QVERIFY(c.command("STOR y.wav").rfind("550 ", 0) == 0);
        // Arguments that name a folder keep a trailing "/": no file name reaches the owner.
        for (const char* folder : {"STOR d/", "STOR .", "STOR ..", "STOR /"}) {
            QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
            QVERIFY2(c.command(folder).rfind("550 ", 0) == 0, folder);
        }
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(6));
        QCOMPARE(uploads[0].path, std::string("/x.wav"));
        QCOMPARE(uploads[1].path, std::string("/sub/y.wav"));
        QCOMPARE(uploads[2].path, std::string("/sub/d/"));
        QCOMPARE(uploads[3].path, std::string("/sub/"));
        QCOMPARE(uploads[4].path, std::string("/"));
        QCOMPARE(uploads[5].path, std::string("/"));
    }

    // An over-long command line is answered 500 as soon as the limit is passed, before its
    // end arrives; the rest is dropped and the next command is served.
    void longCommandLine()
    {
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.reply().rfind("220 ", 0) == 0);
        QVERIFY(c.sendRaw("STOR " + std::string(5000, 'A')));
        QCOMPARE(c.reply(), std::string("500 Command line too long."));
        // Keep sending the same line: it is discarded, not collected.
        for (int i = 0; i < 64; ++i)
            QVERIFY(c.sendRaw(std::string(16 * 1024, 'B')));
        QVERIFY(c.sendRaw("\r\nNOOP\r\n"));
        QCOMPARE(c.reply().substr(0, 4), std::string("200 "));
        // A line that ends just past the limit in one piece is refused too.
        QVERIFY(c.sendRaw(std::string(4200, 'C') + "\r\nNOOP\r\n"));
        QCOMPARE(c.reply(), std::string("500 Command line too long."));
        QCOMPARE(c.reply().substr(0, 4), std::string("200 "));
    }

    // Each failed login waits longer than the one before; after the last allowed failure
    // the connection is closed. A right password after a failure still gets in.
    void failedLoginsDelayThenClose()
    {
        ftp::Options o;
        o.loginFailureDelayMs = 200;
        o.maxLoginFailures = 3;
        startServer(o);
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.reply().rfind("220 ", 0) == 0);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            QVERIFY(c.command("USER rec").rfind("331 ", 0) == 0);
            const auto t0 = std::chrono::steady_clock::now();
            QCOMPARE(c.command("PASS wrong"), std::string("530 Login incorrect."));
            const auto waited = std::chrono::steady_clock::now() - t0;
            QVERIFY2(waited >= std::chrono::milliseconds(200 * attempt - 20), QByteArray::number(attempt));
        }
        QVERIFY(c.closedByPeer());

        RawClient d;
        QVERIFY(d.connectTo(server_->port()));
        QVERIFY(d.reply().rfind("220 ", 0) == 0);
        d.command("USER Rec");
        QVERIFY(d.command("PASS pw").rfind("530 ", 0) == 0); // user names are case-sensitive (owner's rule)
        d.command("USER rec");
        QVERIFY(d.command("PASS pw").rfind("230 ", 0) == 0);
        QCOMPARE(handler_->peers.back(), std::string("127.0.0.1"));
    }

    // Connections per client address are capped (421); another address is not affected,
    // and a closed connection frees its place.
    void connectionsPerAddressCap()
    {
        ftp::Options o;
        o.maxConnectionsPerAddress = 2;
        startServer(o);
        RawClient a, b, c, other;
        QVERIFY(a.connectTo(server_->port()));
        QVERIFY(a.reply().rfind("220 ", 0) == 0);
        QVERIFY(b.connectTo(server_->port()));
        QVERIFY(b.reply().rfind("220 ", 0) == 0);
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.reply().rfind("421 ", 0) == 0);
        QVERIFY(c.closedByPeer());
        QVERIFY(other.connectTo(server_->port(), "127.0.0.1", "127.0.0.2"));
        QVERIFY(other.reply().rfind("220 ", 0) == 0);

        a.command("QUIT");
        bool admitted = false;
        for (int i = 0; i < 100 && !admitted; ++i) { // the server notices the QUIT on its own thread
            RawClient d;
            QVERIFY(d.connectTo(server_->port()));
            admitted = d.reply().rfind("220 ", 0) == 0;
            if (!admitted)
                std::this_thread::sleep_for(50ms);
        }
        QVERIFY(admitted);
    }

    void idleControlConnectionClosed()
    {
        ftp::Options o;
        o.idleTimeoutSeconds = 1;
        startServer(o);
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        QVERIFY(c.reply().rfind("421 ", 0) == 0);
        QVERIFY(c.closedByPeer());
    }

    // A passive data connection from another address than the control connection's is
    // closed and the STOR refused with 425; the session goes on.
    void passiveConnectionFromElsewhere()
    {
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        const std::string pasv = c.command("PASV");
        QVERIFY(pasv.rfind("227 Entering Passive Mode (127,0,0,1,", 0) == 0);
        const int intruder = ConnectData(PassivePort(pasv), "127.0.0.2");
        QVERIFY(intruder >= 0);
        QCOMPARE(c.command("STOR x.wav"), std::string("425 Data connection from another address refused."));
        char byte;
        QCOMPARE(::recv(intruder, &byte, 1, 0), ssize_t(0)); // closed by the server
        ::close(intruder);
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QVERIFY(uploads[0].finished && !uploads[0].completed);
        QCOMPARE(c.command("NOOP").substr(0, 4), std::string("200 "));
    }

    // An active data connection that cannot be made: 425, the sink finished as not
    // completed, and the next upload on the connection works.
    void activeConnectionRefused()
    {
        startServer();
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        QCOMPARE(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(probe); // nobody listens there now
        const int port = ntohs(a.sin_port);

        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        QVERIFY(c.command(QString("PORT 127,0,0,1,%1,%2").arg(port / 256).arg(port % 256).toStdString())
                    .rfind("200 ", 0) == 0);
        QCOMPARE(c.command("STOR x.wav"), std::string("425 Can't open data connection."));
        QVERIFY(c.command("STOR y.wav").rfind("425 ", 0) == 0); // the PORT was used up
        const int fd = [&] {
            const std::string pasv = c.command("PASV");
            const int d = ConnectData(PassivePort(pasv));
            return c.command("STOR z.wav").rfind("150 ", 0) == 0 ? d : -1;
        }();
        QVERIFY(fd >= 0);
        QVERIFY(SendAll(fd, "after"));
        ::close(fd);
        QCOMPARE(c.reply().substr(0, 4), std::string("226 "));
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(2));
        QVERIFY(uploads[0].finished && !uploads[0].completed);
        QVERIFY(uploads[1].completed);
        QCOMPARE(ReadFile(uploads[1].file), QByteArray("after"));
    }

    // Write and finish failures of the sink become failure replies, never 226.
    void sinkFailures_data()
    {
        QTest::addColumn<int>("writeErrno");
        QTest::addColumn<int>("finishErrno");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("completed");
        QTest::newRow("disk full") << ENOSPC << 0 << QByteArray("452 ") << false;
        QTest::newRow("file too big") << EFBIG << 0 << QByteArray("552 ") << false;
        QTest::newRow("quota") << EDQUOT << 0 << QByteArray("552 ") << false;
        QTest::newRow("I/O error") << EIO << 0 << QByteArray("451 ") << false;
        QTest::newRow("disk full at close") << 0 << ENOSPC << QByteArray("452 ") << true;
        QTest::newRow("I/O error at close") << 0 << EIO << QByteArray("451 ") << true;
    }
    void sinkFailures()
    {
        QFETCH(int, writeErrno);
        QFETCH(int, finishErrno);
        QFETCH(QByteArray, expected);
        QFETCH(bool, completed);
        TestHandler& h = *handler_;
        handler_->storeHook = [&h, writeErrno, finishErrno](const ftp::SessionInfo&, const std::string& path, bool) {
            const size_t index = h.addUpload(path, false);
            const auto err = [](int e) { return e ? std::error_code(e, std::system_category()) : std::error_code(); };
            return std::make_unique<FailingSink>(h, index, 300000, err(writeErrno), err(finishErrno));
        };
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        const int fd = BeginUpload(c, "x.wav");
        QVERIFY(fd >= 0);
        SendAll(fd, Pattern(2 * 1024 * 1024)); // may fail once the server gives up
        ::close(fd);
        const QByteArray r = QByteArray::fromStdString(c.reply());
        QVERIFY2(r.startsWith(expected), r.constData());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].finishCalls, 1);
        QCOMPARE(uploads[0].completed, completed);
        QCOMPARE(c.command("NOOP").substr(0, 4), std::string("200 "));
    }

    // An exception escaping the owner's callback is answered "Unknown Internal Error" and
    // the connection goes on; a refused store echoes no control characters.
    void callbackFailures()
    {
        handler_->storeHook = [](const ftp::SessionInfo&, const std::string& path,
                                 bool) -> std::unique_ptr<ftp::Sink> {
            if (path == "/boom.wav")
                throw std::runtime_error("owner failed");
            return nullptr;
        };
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
        QCOMPARE(c.command("STOR boom.wav"), std::string("500 Unknown Internal Error"));
        QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
        QCOMPARE(c.command("STOR a\r226 fake.wav"), std::string("550 Cannot store /a?226 fake.wav."));
        QCOMPARE(c.command("NOOP").substr(0, 4), std::string("200 "));
    }

    // The owner chooses the refusal's reply (a busy store asks for a retry with 451, a full
    // disk answers 452); a code that is no refusal falls back to 550, and control
    // characters in the owner's text are not sent.
    void chosenRefusal_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("451") << 451 << QByteArray("Requested action aborted: local error in processing.")
                             << QByteArray("451 Requested action aborted: local error in processing.");
        QTest::newRow("452") << 452 << QByteArray("Insufficient storage space.")
                             << QByteArray("452 Insufficient storage space.");
        QTest::newRow("default text") << 451 << QByteArray() << QByteArray("451 Cannot store /r.wav.");
        QTest::newRow("226 is no refusal") << 226 << QByteArray("ok") << QByteArray("550 ok");
        QTest::newRow("code 0") << 0 << QByteArray() << QByteArray("550 Cannot store /r.wav.");
        QTest::newRow("line feed in text") << 451 << QByteArray("busy\r\n226 done")
                                           << QByteArray("451 busy??226 done");
    }
    void chosenRefusal()
    {
        QFETCH(int, code);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        handler_->refusingHook = [&](const std::string&, ftp::Refusal& refusal) -> std::unique_ptr<ftp::Sink> {
            refusal.code = code;
            refusal.text = text.toStdString();
            return nullptr;
        };
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        QVERIFY(c.command("PASV").rfind("227 ", 0) == 0);
        QCOMPARE(QByteArray::fromStdString(c.command("STOR r.wav")), expected);
        // The passive port was given up with the refusal; the session goes on.
        QCOMPARE(c.command("STOR r.wav").substr(0, 4), std::string("425 "));
        QCOMPARE(c.command("NOOP").substr(0, 4), std::string("200 "));
    }

    // The data connection's silence limit restarts with every arrival: a slow trickle is
    // received whole, a silent connection is given up (426). Meanwhile STAT is answered at
    // once and other commands wait for the transfer's reply. Bytes reach the sink in blocks
    // of at most blockSize.
    void dataConnectionPace_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::newRow("slow trickle") << true;
        QTest::newRow("silent") << false;
    }
    void dataConnectionPace()
    {
        QFETCH(bool, trickle);
        ftp::Options o;
        o.idleTimeoutSeconds = 1;
        o.blockSize = 4096;
        startServer(o);
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        const int fd = BeginUpload(c, "slow.wav");
        QVERIFY(fd >= 0);
        const QByteArray data = Pattern(20000, 5);
        QVERIFY(SendAll(fd, data.left(10000)));
        QCOMPARE(c.command("STAT").substr(0, 4), std::string("211 "));
        QVERIFY(c.sendLine("NOOP"));
        if (trickle) {
            for (qsizetype off = 10000; off < data.size(); off += 1000) {
                std::this_thread::sleep_for(250ms); // 2.5 s in all, more than the 1 s limit
                QVERIFY(SendAll(fd, data.mid(off, 1000)));
            }
            ::close(fd);
            QCOMPARE(c.reply().substr(0, 4), std::string("226 "));
        } else {
            const std::string r = c.reply();
            QVERIFY2(r.rfind("426 ", 0) == 0, r.c_str());
            ::close(fd);
        }
        QCOMPARE(c.reply().substr(0, 4), std::string("200 ")); // the NOOP, answered after the transfer
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].completed, trickle);
        QVERIFY(uploads[0].largestWrite <= 4096);
        if (trickle)
            QCOMPARE(ReadFile(uploads[0].file), data);
    }

    // ABOR sent the way lftp does (IAC IP IAC, then DM as urgent data, then ABOR) while the
    // data connection is open: 426 then 226, the sink finished as not completed.
    void abortWithUrgentTelnetPrefix()
    {
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        const int fd = BeginUpload(c, "x.wav");
        QVERIFY(fd >= 0);
        QVERIFY(SendAll(fd, Pattern(100000)));
        QVERIFY(c.sendRaw("\xff\xf4\xff"));
        QVERIFY(c.sendRaw("\xf2", MSG_OOB));
        QVERIFY(c.sendRaw("ABOR\r\n"));
        QCOMPARE(c.reply().substr(0, 4), std::string("426 "));
        QCOMPARE(c.reply().substr(0, 4), std::string("226 "));
        ::close(fd);
        QVERIFY(handler_->waitFinished(0));
        const auto uploads = handler_->snapshot();
        QVERIFY(!uploads[0].completed);
        QCOMPARE(uploads[0].finishCalls, 1);
    }

    // stop() with uploads half-way, an idle connection, and one still logging in: it
    // returns, closes every connection and finishes every sink as not completed.
    void stopWithTransfersInFlight()
    {
        ftp::Options o;
        o.loginFailureDelayMs = 60000; // a failed login sits in its delay
        startServer(o);
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<int> dataFds;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            QVERIFY(clients.back()->connectTo(server_->port()));
            const int fd = BeginUpload(*clients.back(), "u" + std::to_string(i) + ".wav");
            QVERIFY(fd >= 0);
            QVERIFY(SendAll(fd, Pattern(200000)));
            dataFds.push_back(fd);
        }
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(server_->port()));
        QVERIFY(clients.back()->login());
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(server_->port()));
        QVERIFY(clients.back()->reply().rfind("220 ", 0) == 0);
        clients.back()->sendLine("USER rec");
        clients.back()->sendLine("PASS wrong");

        auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
        QVERIFY(stopped.wait_for(30s) == std::future_status::ready);
        QVERIFY(!server_->running());
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(3));
        for (const Upload& u : uploads) {
            QVERIFY(u.finished && !u.completed);
            QCOMPARE(u.finishCalls, 1);
        }
        for (auto& c : clients) {
            while (!c->reply().empty()) {
            }
            QVERIFY(c->closedByPeer());
        }
        for (int fd : dataFds)
            ::close(fd);
        RawClient late;
        QVERIFY(!late.connectTo(server_->port())); // the listener is gone
    }

    // A connection thread blocked inside store() (the owner waiting for another thread):
    // stop() closes the sockets and returns once the owner releases the callback; the
    // sink returned late is finished as not completed and nothing hangs.
    void stopWhileStoreBlocks_data()
    {
        QTest::addColumn<bool>("returnsSink");
        QTest::newRow("late sink") << true;
        QTest::newRow("late refusal") << false;
    }
    void stopWhileStoreBlocks()
    {
        QFETCH(bool, returnsSink);
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
        TestHandler& h = *handler_;
        handler_->storeHook = [&](const ftp::SessionInfo&, const std::string& path, bool) -> std::unique_ptr<ftp::Sink> {
            const size_t index = h.addUpload(path, false);
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            if (!returnsSink)
                return nullptr;
            return std::make_unique<FailingSink>(h, index, 0, std::error_code(), std::error_code());
        };
        auto release = [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                released = true;
            }
            cv.notify_all();
        };
        std::future<void> stopped;
        // Whatever happens below, the callback is released before the test's frame goes
        // (and before stopped, declared earlier, waits for stop() to return).
        const std::unique_ptr<void, std::function<void(void*)>> releaseOnExit(&m, [&](void*) { release(); });
        startServer();
        RawClient c;
        QVERIFY(c.connectTo(server_->port()));
        QVERIFY(c.login());
        QVERIFY(c.command("EPSV").rfind("229 ", 0) == 0);
        QVERIFY(c.sendLine("STOR x.wav"));
        {
            std::unique_lock<std::mutex> lock(m);
            QVERIFY(cv.wait_for(lock, 20s, [&] { return entered; }));
        }
        stopped = std::async(std::launch::async, [this] { server_->stop(); });
        // stop() must wait for the callback: it is still running.
        QVERIFY(stopped.wait_for(300ms) == std::future_status::timeout);
        QVERIFY(c.closedByPeer()); // but the connection is already closed
        release();
        QVERIFY(stopped.wait_for(30s) == std::future_status::ready);
        const auto uploads = handler_->snapshot();
        QCOMPARE(uploads.size(), size_t(1));
        QCOMPARE(uploads[0].finishCalls, returnsSink ? 1 : 0);
        QVERIFY(!uploads[0].completed);
    }

    // A taken port makes start() throw; stop() and start() again work, and start() on a
    // running server restarts it.
    void portTakenAndRestart()
    {
        startServer();
        const uint16_t port = server_->port();
        TestHandler other(tmp_->path());
        ftp::Server second(other);
        QVERIFY_THROWS_EXCEPTION(std::system_error, second.start(port));
        QVERIFY(!second.running());
        QCOMPARE(other.boundPort.load(), uint16_t(0)); // no after-bind call

        server_->stop();
        server_->stop(); // twice is harmless
        second.start(port);
        QCOMPARE(second.port(), port);
        QCOMPARE(other.boundPort.load(), port);
        second.start(0); // restart while running
        QVERIFY(second.running());
        RawClient c;
        QVERIFY(c.connectTo(second.port()));
        QCOMPARE(c.reply(), std::string("220 Indy FTP Server ready."));
    }
};

QTEST_GUILESS_MAIN(TestFtpSafety)
#include "test_ftp_safety.moc"
