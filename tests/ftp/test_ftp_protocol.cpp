// The pure rules of the control protocol: Telnet cleaning, command splitting, virtual
// paths, PORT/EPRT arguments and the passive reply.
#include "ftp/Protocol.h"

#include <QtTest>

using namespace ftp::proto;

// Feeds single strings to the protocol functions and compares what they return, with no server,
// socket or file involved. Most tests come in pairs: a _data function fills a table and the
// function of the same name runs once for each row, fetching columns by name, so column names and
// types must agree between the two. Rows with invalid input check the refusal alone, and their
// address and port columns are only fillers.
class TestFtpProtocol : public QObject {
    Q_OBJECT

private slots:
    void stripTelnet_data()
    {
        // Raw bytes rather than QString, because 0xFF is never valid UTF-8 and would not survive a
        // conversion to text. The rows are built from C strings, so a zero byte would cut one
        // short.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QByteArray("STOR a.wav") << QByteArray("STOR a.wav");
        // The literal is split because a hex escape takes every hex digit that follows: without
        // the break, the A and B of ABOR would become part of \xf2. The same holds for the "b" in
        // the next row.
        QTest::newRow("IP + Synch before ABOR") << QByteArray("\xff\xf4\xff\xf2" "ABOR") << QByteArray("ABOR");
        QTest::newRow("doubled FF un-doubled") << QByteArray("CWD a\xff\xff" "b") << QByteArray("CWD a\xff" "b");
        // Pairs are taken from left to right, each giving one data byte, so four become two and
        // not one.
        QTest::newRow("four FF become two") << QByteArray("X\xff\xff\xff\xff") << QByteArray("X\xff\xff");
        // Negotiation takes three bytes, IAC, WILL and the option number. Dropping only two would
        // leave \x01 in front of the verb.
        QTest::newRow("option negotiation dropped") << QByteArray("\xff\xfb\x01NOOP") << QByteArray("NOOP");
        // No command byte follows this IAC, so the cleaner must stop at the end of the line
        // instead of reading on.
        QTest::newRow("lone IAC at the end") << QByteArray("NOOP\xff") << QByteArray("NOOP");
        QTest::newRow("UTF-8 untouched") << QByteArray("STOR \xe5\xbd\x95\xe9\x9f\xb3.wav")
                                         << QByteArray("STOR \xe5\xbd\x95\xe9\x9f\xb3.wav");
    }
    void stripTelnet()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expected);
        // The length is passed along, so the view does not depend on a terminating zero.
        const std::string out = StripTelnet(std::string_view(line.constData(), size_t(line.size())));
        QCOMPARE(QByteArray(out.data(), qsizetype(out.size())), expected);
    }

    void parseCommand_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("arg");
        QTest::newRow("lower-case verb") << "stor a.wav" << "STOR" << "a.wav";
        QTest::newRow("no argument, CR") << "NOOP\r" << "NOOP" << "";
        // Just one space separates verb and argument; any further space belongs to the file name,
        // so the second one stays at its front.
        QTest::newRow("spaces kept in argument") << "STOR  two  spaces .wav" << "STOR" << " two  spaces .wav";
        QTest::newRow("empty line") << "" << "" << "";
    }
    void parseCommand()
    {
        QFETCH(QString, line);
        QFETCH(QString, verb);
        QFETCH(QString, arg);
        const Command c = ParseCommand(line.toStdString());
        QCOMPARE(QString::fromStdString(c.verb), verb);
        QCOMPARE(QString::fromStdString(c.arg), arg);
    }

    void resolvePath_data()
    {
        QTest::addColumn<QString>("cwd");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("expected");
        QTest::newRow("relative") << "/" << "x.wav" << "/x.wav";
        QTest::newRow("relative in subdir") << "/a/b" << "x.wav" << "/a/b/x.wav";
        QTest::newRow("absolute ignores cwd") << "/a/b" << "/c/x.wav" << "/c/x.wav";
        QTest::newRow("dot-dot never above root") << "/" << "/../../x.wav" << "/x.wav";
        // The first two ".." remove b and a, the other two find nothing left to remove, and etc/x
        // is then added at the root. The result is a virtual path, not the system's /etc.
        QTest::newRow("dot-dot from subdir") << "/a/b" << "../../../../etc/x" << "/etc/x";
        // Empty parts and "." are skipped, so "/a" gains only b and c, and no slash is left at the
        // end.
        QTest::newRow("dots and doubled slashes") << "/a" << ".//b/./c//" << "/a/b/c";
        QTest::newRow("to root") << "/a" << ".." << "/";
        // Only "/" separates parts, so this is one file name and its dots do not climb.
        QTest::newRow("backslash is a name character") << "/" << "..\\..\\x.wav" << "/..\\..\\x.wav";
    }
    void resolvePath()
    {
        QFETCH(QString, cwd);
        QFETCH(QString, arg);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(ResolvePath(cwd.toStdString(), arg.toStdString())), expected);
    }

    void quotedPath()
    {
        // A quote inside the path is doubled, so a reader can tell it from the closing one.
        QCOMPARE(QString::fromStdString(QuotedPath("/a\"b")), QString("\"/a\"\"b\""));
        QCOMPARE(QString::fromStdString(QuotedPath("/")), QString("\"/\""));
    }

    void parsePort_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        // The last two fields are the high and low byte of the port: 4 * 256 + 1 = 1025.
        QTest::newRow("ok") << "127,0,0,1,4,1" << true << "127.0.0.1" << 1025;
        QTest::newRow("max port") << "10,1,2,3,255,255" << true << "10.1.2.3" << 65535;
        QTest::newRow("five fields") << "127,0,0,1,4" << false << "" << 0;
        QTest::newRow("seven fields") << "127,0,0,1,4,1,1" << false << "" << 0;
        QTest::newRow("byte over 255") << "127,0,0,256,4,1" << false << "" << 0;
        // Common number parsers accept a leading sign or space, so this row and the next make sure
        // that a field holds digits only.
        QTest::newRow("sign") << "127,0,0,1,+4,1" << false << "" << 0;
        QTest::newRow("space") << "127,0,0,1, 4,1" << false << "" << 0;
        QTest::newRow("empty field") << "127,,0,1,4,1" << false << "" << 0;
    }
    void parsePort()
    {
        QFETCH(QString, arg);
        QFETCH(bool, valid);
        QFETCH(QString, address);
        QFETCH(int, port);
        const auto hp = ParsePort(arg.toStdString());
        QCOMPARE(hp.has_value(), valid);
        // The optional is read only for valid rows; on a mismatch the comparison above has already
        // left the test.
        if (valid) {
            QCOMPARE(QString::fromStdString(hp->address), address);
            QCOMPARE(int(hp->port), port);
        }
    }

    void parseEprt_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        // The statuses travel as int, so the enum need not be registered with Qt's meta-type
        // system to serve as a column.
        const int ok = int(EprtStatus::Ok), syntax = int(EprtStatus::Syntax), proto = int(EprtStatus::Protocol);
        QTest::newRow("IPv4") << "|1|132.235.1.2|6275|" << ok << "132.235.1.2" << 6275;
        // The first character of the argument sets the delimiter, so "|" is merely the usual
        // choice.
        QTest::newRow("IPv6, other delimiter") << "!2!::1!5282!" << ok << "::1" << 5282;
        QTest::newRow("IPv6 long form canonical") << "|2|0:0:0:0:0:0:0:1|5282|" << ok << "::1" << 5282;
        // An unknown family has a status of its own, which lets a caller tell an unsupported
        // protocol from a malformed argument.
        QTest::newRow("unknown protocol") << "|3|1.2.3.4|5000|" << proto << "" << 0;
        QTest::newRow("family mismatch") << "|1|::1|5000|" << syntax << "" << 0;
        QTest::newRow("bad address") << "|1|1.2.3|5000|" << syntax << "" << 0;
        QTest::newRow("port zero") << "|1|1.2.3.4|0|" << syntax << "" << 0;
        // 65536 is one above the largest port and would become 0 if cut to 16 bits, so the range
        // must be checked before narrowing.
        QTest::newRow("port too big") << "|1|1.2.3.4|65536|" << syntax << "" << 0;
        QTest::newRow("missing closing delimiter") << "|1|1.2.3.4|5000" << syntax << "" << 0;
        QTest::newRow("too many fields") << "|1|1.2.3.4|5000|7|" << syntax << "" << 0;
    }
    void parseEprt()
    {
        QFETCH(QString, arg);
        QFETCH(int, status);
        QFETCH(QString, address);
        QFETCH(int, port);
        HostPort hp;
        QCOMPARE(int(ParseEprt(arg.toStdString(), hp)), status);
        // After a refusal only the status counts; nothing is expected of hp.
        if (status == int(EprtStatus::Ok)) {
            QCOMPARE(QString::fromStdString(hp.address), address);
            QCOMPARE(int(hp.port), port);
        }
    }

    void passiveReplyAndAddresses()
    {
        // The port is split into two bytes: 50001 = 195 * 256 + 81.
        QCOMPARE(QString::fromStdString(PasvReply("127.0.0.1", 50001)),
                 QString("Entering Passive Mode (127,0,0,1,195,81)."));
        // An IPv4 address mapped into IPv6 comes back in plain IPv4 form, so both spellings of one
        // host compare equal as text.
        QCOMPARE(QString::fromStdString(CanonicalAddress("::ffff:10.0.0.7")), QString("10.0.0.7"));
        QCOMPARE(QString::fromStdString(CanonicalAddress("0:0:0:0:0:0:0:1")), QString("::1"));
    }
};

QTEST_GUILESS_MAIN(TestFtpProtocol)
#include "test_ftp_protocol.moc"
