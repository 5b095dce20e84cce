// The engine under pressure: the overall connection cap, running out of descriptors, the
// failed-login budget of each address and the gate of concurrent password checks. Real
// clients (Python sockets and ftplib, curl) from several loopback addresses.
#include "FtpTestSupport.h"

#include "ftp/AddressBudget.h"
#include "ftp/ConnectionLimit.h"
#include "ftp/Protocol.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

using namespace ftptest;
using namespace std::chrono_literals;

namespace {

QString CrowdClient()
{
    return QStringLiteral(KORVEL_SOURCE_DIR "/tests/ftp/crowd_client.py");
}

// A handler whose login takes a while and counts how many checks ran at once, and which
// keeps what the engine warned about.
class CountingHandler : public TestHandler {
public:
    using TestHandler::TestHandler;

    bool login(const ftp::SessionInfo& session, const std::string& user, const std::string& password) override
    {
        const int now = ++inside;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(checkMs));
        --inside;
        return TestHandler::login(session, user, password);
    }
    void warn(const ftp::WarningInfo& info) override
    {
        std::lock_guard<std::mutex> lock(warningsMutex);
        warnings.push_back(info);
    }
    int warningsOf(ftp::Warning what, const std::string& address = {})
    {
        std::lock_guard<std::mutex> lock(warningsMutex);
        return int(std::count_if(warnings.begin(), warnings.end(), [&](const ftp::WarningInfo& w) {
            return w.what == what && (address.empty() || w.address == address);
        }));
    }

    std::atomic<int> inside{0};
    std::atomic<int> peak{0};
    int checkMs = 0;
    std::mutex warningsMutex;
    std::vector<ftp::WarningInfo> warnings;
};

// The crowd client, started and waiting for the word to connect.
struct Crowd {
    QProcess process;

    void start(uint16_t port, int count, const QStringList& addresses)
    {
        process.start("/usr/bin/python3", QStringList{CrowdClient(), "crowd", "127.0.0.1", QString::number(port),
                                                      QString::number(count)} + addresses);
    }
    // Connects them all; returns how many got each first reply.
    std::map<QString, int> connectAll()
    {
        process.write("go\n");
        std::map<QString, int> tally;
        QByteArray out;
        while (out.count('\n') < 3 && process.waitForReadyRead(120000))
            out += process.readAllStandardOutput();
        for (const QByteArray& line : out.split('\n')) {
            const QList<QByteArray> f = line.split(' ');
            if (f.size() == 2)
                tally[QString::fromLatin1(f[0])] = f[1].toInt();
        }
        return tally;
    }
    void closeAll()
    {
        process.closeWriteChannel();
        process.waitForFinished(60000);
    }
    ~Crowd()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

int CurlUpload(uint16_t port, const QString& file, const QString& name)
{
    return Run("curl", {"-s", "-S", "--max-time", "60", "-T", file, "--user", QString(kUser) + ":" + kPassword,
                        QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(name)})
        .exitCode;
}

QStringList Outcomes(const ProcessResult& r)
{
    return QString::fromLatin1(r.out).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestFtpLimits : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<CountingHandler> handler_;
    std::unique_ptr<ftp::Server> server_;

    void startServer(const ftp::Options& options)
    {
        server_ = std::make_unique<ftp::Server>(*handler_, options);
        server_->start(0);
    }
    QString payload(qsizetype size)
    {
        const QString path = tmp_->filePath("payload.bin");
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(Pattern(size));
        return path;
    }

private slots:
    void init()
    {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        handler_ = std::make_unique<CountingHandler>(tmp_->path());
    }
    void cleanup()
    {
        server_.reset();
        handler_.reset();
        tmp_.reset();
    }

    // The cap leaves the reserve and a full budget per connection within the limit.
    void capFitsTheLimit_data()
    {
        QTest::addColumn<qint64>("openFiles");
        QTest::newRow("tiny") << qint64(64);
        QTest::newRow("256") << qint64(256);
        QTest::newRow("1024") << qint64(1024);
        QTest::newRow("20000") << qint64(20000);
        QTest::newRow("hard 1M") << qint64(1048576);
    }
    void capFitsTheLimit()
    {
        QFETCH(qint64, openFiles);
        const int cap = ftp::ConnectionCapFor(openFiles);
        QVERIFY(cap >= 1);
        QVERIFY(cap <= ftp::kConnectionCeiling);
        if (openFiles > 200)
            QVERIFY2(cap * ftp::kHandlesPerConnection <= openFiles - 64 - openFiles / 10,
                     qPrintable(QString::number(cap)));
        QVERIFY(ftp::ConnectionCapFor(openFiles * 2) >= cap); // a higher limit never lowers it
    }

    // Connections over the overall cap get 421 at once, from whichever address; the
    // owner hears of it once; when the crowd has gone, a seat uploads again.
    void connectionCap()
    {
        ftp::Options o;
        o.maxConnections = 12;
        startServer(o);
        QCOMPARE(server_->connectionCap(), 12);
        Crowd crowd;
        crowd.start(server_->port(), 20, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
        QVERIFY(crowd.process.waitForStarted(10000));
        const auto tally = crowd.connectAll();
        QCOMPARE(tally.at("220"), 12);
        QCOMPARE(tally.at("421"), 8);
        // While the crowd holds every slot, a seat is refused too.
        RawClient extra;
        QVERIFY(extra.connectTo(server_->port()));
        QCOMPARE(extra.reply(), std::string("421 Too many connections; try again later."));
        QVERIFY(extra.closedByPeer());
        QCOMPARE(handler_->warningsOf(ftp::Warning::ConnectionCap), 1);
        crowd.closeAll();

        const QString file = payload(300 * 1024);
        QByteArray stored;
        for (int attempt = 0; attempt < 50 && stored.isEmpty(); ++attempt) { // checkSlots come back as sessions end
            if (CurlUpload(server_->port(), file, "after.wav") == 0)
                stored = ReadFile(tmp_->filePath("after.wav").toStdString());
            else
                std::this_thread::sleep_for(100ms);
        }
        QCOMPARE(stored, Pattern(300 * 1024));
    }

    // With far fewer descriptors than the connections need, the server refuses or delays
    // the clients it cannot serve and lives on; when they have gone, an upload works
    // under the same low limit.
    void outOfDescriptors()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizers' own checks open descriptors (a pipe to test memory), and report
        // false faults when there are none left; this case runs in the plain build.
        QSKIP("needs a build without sanitizers");
#endif
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        ftp::Options o;
        o.maxConnections = 5000; // far beyond what the limit below allows
        o.maxConnectionsPerAddress = 0;
        startServer(o);
        Crowd crowd; // started before the limit drops: it has descriptors of its own
        crowd.start(server_->port(), 300, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"});
        QVERIFY(crowd.process.waitForStarted(10000));
        QTest::qWait(300);

        int open = 0;
        for (int fd = 0; fd < 4096; ++fd)
            open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
        rlimit low = saved;
        low.rlim_cur = rlim_t(open + 120); // room for about 30 connections
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        struct Restore { // the later cases need the whole limit back, whatever fails here
            rlimit limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{saved};
        const auto tally = crowd.connectAll();
        const auto count = [&](const char* code) { return tally.count(code) ? tally.at(code) : 0; };
        // Every client hears at once whether it is served: even with no descriptor left
        // to accept it, it is told 421 rather than left waiting in the listen queue.
        QVERIFY2(count("220") > 0 && count("220") < 300, qPrintable(QString::number(count("220"))));
        QCOMPARE(count("421"), 300 - count("220"));
        QCOMPARE(count("none"), 0);
        QVERIFY(server_->running());
        QCOMPARE(handler_->warningsOf(ftp::Warning::OutOfResources), 1);
        crowd.closeAll();

        const QString file = payload(200 * 1024);
        QByteArray stored;
        for (int attempt = 0; attempt < 50 && stored.isEmpty(); ++attempt) {
            if (CurlUpload(server_->port(), file, "low.wav") == 0)
                stored = ReadFile(tmp_->filePath("low.wav").toStdString());
            else
                std::this_thread::sleep_for(200ms);
        }
        QCOMPARE(stored, Pattern(200 * 1024));
    }

    // The failed-login budget of one address, with ftplib logins on new connections.
    void addressBudget_data()
    {
        QTest::addColumn<int>("budget");
        QTest::addColumn<int>("window");
        QTest::newRow("ten a minute") << 10 << 60;
        QTest::newRow("three a minute") << 3 << 60;
    }
    void addressBudget()
    {
        QFETCH(int, budget);
        QFETCH(int, window);
        ftp::Options o;
        o.loginFailureDelayMs = 0;
        o.loginFailuresPerAddress = budget;
        o.loginFailureWindowSeconds = window;
        o.addressLockoutSeconds = 3;
        startServer(o);
        const QString port = QString::number(server_->port());
        const auto logins = [&](const char* from, const char* password, int count) {
            return Outcomes(Run("/usr/bin/python3", {CrowdClient(), "logins", "127.0.0.1", port, from, password,
                                                     QString::number(count)}));
        };
        // The budget's failures get 530, the next attempt 421, even with the right password.
        QStringList expected(budget, "530");
        expected << "421";
        QCOMPARE(logins("127.0.0.7", "wrong", budget + 1), expected);
        QCOMPARE(logins("127.0.0.7", kPassword, 1), QStringList{"421"});
        QCOMPARE(logins("127.0.0.7", "wrong", 2), QStringList({"421", "421"}));
        QCOMPARE(handler_->warningsOf(ftp::Warning::AddressLocked, "127.0.0.7"), 1);
        // Another address is not touched, and its success changes nothing for the first.
        QCOMPARE(logins("127.0.0.8", kPassword, 1), QStringList{"230"});
        QCOMPARE(logins("127.0.0.7", kPassword, 1), QStringList{"421"});
        // The lockout ends; the address has its whole budget again.
        std::this_thread::sleep_for(3200ms);
        QCOMPARE(logins("127.0.0.7", kPassword, 1), QStringList{"230"});
        QCOMPARE(logins("127.0.0.7", "wrong", budget - 1), QStringList(budget - 1, "530"));
        QCOMPARE(logins("127.0.0.7", kPassword, 1), QStringList{"230"});
        QCOMPARE(handler_->warningsOf(ftp::Warning::AddressLocked, "127.0.0.7"), 1);
        QCOMPARE(handler_->warningsOf(ftp::Warning::AddressLocked), 1);
    }

    // At most the allowed number of password checks run at once; the others wait their
    // turn, and a login that cannot get one before its deadline gets 421.
    void concurrentChecks_data()
    {
        QTest::addColumn<int>("checkSlots");
        QTest::addColumn<int>("checkMs");
        QTest::addColumn<int>("waitSeconds");
        QTest::addColumn<int>("clients");
        QTest::addColumn<bool>("allServed");
        QTest::newRow("one at a time") << 1 << 100 << 20 << 8 << true;
        QTest::newRow("two at a time") << 2 << 100 << 20 << 12 << true;
        QTest::newRow("deadline") << 1 << 700 << 1 << 6 << false;
    }
    void concurrentChecks()
    {
        QFETCH(int, checkSlots);
        QFETCH(int, checkMs);
        QFETCH(int, waitSeconds);
        QFETCH(int, clients);
        QFETCH(bool, allServed);
        handler_->checkMs = checkMs;
        ftp::Options o;
        o.concurrentLoginChecks = checkSlots;
        o.loginWaitSeconds = waitSeconds;
        startServer(o);
        QStringList args{CrowdClient(), "parallel", "127.0.0.1", QString::number(server_->port()), kPassword};
        for (int i = 0; i < clients; ++i)
            args << QStringLiteral("127.0.0.%1").arg(10 + i);
        const QStringList outcomes = Outcomes(Run("/usr/bin/python3", args));
        QCOMPARE(outcomes.size(), clients);
        QVERIFY2(handler_->peak.load() >= 1 && handler_->peak.load() <= checkSlots, qPrintable(QString::number(handler_->peak)));
        if (allServed) {
            QCOMPARE(outcomes, QStringList(clients, "230"));
            QCOMPARE(handler_->warningsOf(ftp::Warning::LoginsQueued), 0);
        } else {
            // Within one second, at most two checks of 0.7 s fit; the rest were refused.
            QVERIFY2(outcomes.count("230") >= 1 && outcomes.count("230") <= 2, qPrintable(outcomes.join(',')));
            QCOMPARE(outcomes.count("421"), clients - outcomes.count("230"));
            QCOMPARE(handler_->warningsOf(ftp::Warning::LoginsQueued), 1);
        }
    }

    // A connection that has not logged in within the login deadline is closed with 421,
    // however it keeps talking; one that logged in stays beyond it.
    void loginDeadline()
    {
        ftp::Options o;
        o.loginTimeoutSeconds = 1;
        startServer(o);
        RawClient idle, chatty, seat;
        QVERIFY(idle.connectTo(server_->port()));
        QVERIFY(chatty.connectTo(server_->port()));
        QVERIFY(seat.connectTo(server_->port()));
        QVERIFY(seat.login());
        QCOMPARE(idle.reply().substr(0, 4), std::string("220 "));
        QCOMPARE(chatty.reply().substr(0, 4), std::string("220 "));
        const auto start = std::chrono::steady_clock::now();
        std::string last;
        while (std::chrono::steady_clock::now() - start < 5s) {
            last = chatty.command("NOOP");
            if (last.rfind("200", 0) != 0)
                break;
            std::this_thread::sleep_for(100ms);
        }
        QCOMPARE(last.substr(0, 4), std::string("421 "));
        QCOMPARE(idle.reply().substr(0, 4), std::string("421 "));
        QVERIFY(idle.closedByPeer());
        QVERIFY(std::chrono::steady_clock::now() - start < 5s);
        QCOMPARE(seat.command("NOOP").substr(0, 4), std::string("200 "));
    }

    // Limits count an IPv6 client by its /64 network: a host can take any number of
    // addresses from it. IPv4 (also as a mapped IPv6 address) counts per address.
    void limitAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("counted");
        QTest::newRow("IPv4") << "192.0.2.7" << "192.0.2.7";
        QTest::newRow("IPv6") << "2001:db8:1:2:a:b:c:d" << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 same /64") << "2001:db8:1:2:ffff::1" << "2001:db8:1:2::/64";
        QTest::newRow("IPv6 next /64") << "2001:db8:1:3::1" << "2001:db8:1:3::/64";
        QTest::newRow("loopback") << "::1" << "::/64";
        QTest::newRow("mapped IPv4") << "::ffff:192.0.2.7" << "::ffff:192.0.2.7";
        QTest::newRow("not an address") << "peer" << "peer";
    }
    void limitAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, counted);
        QCOMPARE(QString::fromStdString(ftp::proto::LimitAddress(address.toStdString())), counted);
    }

    // The table of addresses: counting, lockout and its end, and the bound on its size.
    void budgetTable_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("secondsBetween");
        QTest::addColumn<bool>("lockedAfter");
        QTest::newRow("under the budget") << 4 << 1 << false;
        QTest::newRow("at the budget") << 5 << 1 << true;
        QTest::newRow("spread beyond the window") << 8 << 20 << false;
    }
    void budgetTable()
    {
        QFETCH(int, failures);
        QFETCH(int, secondsBetween);
        QFETCH(bool, lockedAfter);
        ftp::AddressBudget budget(5, 60s, 300s, 100);
        auto t = ftp::AddressBudget::Clock::now();
        int lockouts = 0;
        for (int i = 0; i < failures; ++i, t += std::chrono::seconds(secondsBetween))
            lockouts += budget.recordFailure("a", t) ? 1 : 0;
        QCOMPARE(budget.locked("a", t), lockedAfter);
        QCOMPARE(lockouts, lockedAfter ? 1 : 0);
        QVERIFY(!budget.locked("b", t));
        QVERIFY(!budget.locked("a", t + 301s));
    }
    void budgetTableIsBounded()
    {
        ftp::AddressBudget budget(3, 60s, 300s, 50);
        const auto t = ftp::AddressBudget::Clock::now();
        for (int i = 0; i < 3; ++i)
            budget.recordFailure("locked", t);
        QVERIFY(budget.locked("locked", t));
        for (int i = 0; i < 1000; ++i)
            budget.recordFailure("addr" + std::to_string(i), t + std::chrono::milliseconds(i));
        QVERIFY(budget.size() <= 50);
        QVERIFY(budget.locked("locked", t + 1s)); // unlocked entries made room first
        // Entries whose window is over are dropped when room is needed.
        budget.recordFailure("late", t + 400s);
        QVERIFY(budget.size() <= 2);
    }
};

QTEST_GUILESS_MAIN(TestFtpLimits)
#include "test_ftp_limits.moc"
