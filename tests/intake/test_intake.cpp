// The intake service driven by real FTP clients (curl, lftp, Python's ftplib) against a
// real server on a loopback port, its calls entered through a real writer into a real
// records.db, as the program does it.

#include "common/Error.h"
#include "common/Settings.h"
#include "intake/IntakeService.h"
#include "intake/UploadNaming.h"
#include "store/CallWriter.h"
#include "store/RecordStore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kUser = QStringLiteral("rec");
const QString kPassword = QStringLiteral("s3cret pw");
const QString kDay = QStringLiteral("2026-03-05");
const QString kCallName = QStringLiteral("2026-03-05&14_07_09&O&801&802&Li&95.wav");

struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Runs a client to its end while this thread keeps serving its event loop (the intake
// hands its log and SMS notices to this thread).
Run RunClient(const QString& program, const QStringList& args, int timeoutMs = 120000)
{
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    QEventLoop loop;
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    p.start();
    if (p.waitForStarted(30000) && p.state() != QProcess::NotRunning)
        loop.exec();
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    Run r;
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

QString ClientScript()
{
    return QStringLiteral(KORVEL_SOURCE_DIR "/tests/intake/test_intake_client.py");
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Sets a file's modification time seconds into the past.
void MakeOld(const QString& path, int seconds)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
}

// The files below dir, relative, sorted.
QStringList FilesBelow(const QString& dir)
{
    QStringList files;
    QDir root(dir);
    const auto entries = root.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden);
    for (const QFileInfo& e : entries) {
        if (e.isDir() && !e.isSymLink()) {
            for (const QString& f : FilesBelow(e.absoluteFilePath()))
                files << e.fileName() + "/" + f;
        } else {
            files << e.fileName();
        }
    }
    files.sort();
    return files;
}

// Rows of records.db as "rID|rDate|rTime|rDirection|rCaller|rCalled|rName|rLength|rPath|rRemark|rMyNumber",
// read by Python's own SQLite module.
QStringList DbRows(const QString& db)
{
    const Run r = RunClient(QStringLiteral("/usr/bin/python3"),
                            {QStringLiteral("-c"),
                             QStringLiteral("import sqlite3,sys\n"
                                            "c=sqlite3.connect(sys.argv[1])\n"
                                            "for row in c.execute('select rID,rDate,rTime,rDirection,rCaller,rCalled,rName,rLength,rPath,rRemark,rMyNumber from records order by rID'):\n"
                                            "  print('|'.join(str(v) for v in row))\n"),
                             db});
    if (r.code != 0)
        qWarning() << r.err;
    return r.out.split(u'\n', Qt::SkipEmptyParts);
}

} // namespace

class IntakeTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<QTemporaryDir> storeDir_; // records.db of the intake's writer, apart from the folders looked at
    QString root_;       // the temporary folder, also the working directory
    QString rec_;        // recordings folder, with its trailing separator
    QString oldCwd_;
    std::unique_ptr<IntakeService> intake_;
    std::unique_ptr<CallWriter> writer_; // UseWriter
    QStringList log_;    // formatted entries as delivered on this thread
    mutable std::mutex seenLock_; // guards calls_ and removed_ (connection threads add to them)
    QList<TCall> calls_; // calls whose rows the writer entered, in the order they got them
    QList<int64_t> removed_; // rows the intake took out again through the writer
    QStringList sms_;    // records taken by the notice receiver

public slots:
    // The SMS notice: takes the oldest pending record, as the server core does.
    void TakeSms()
    {
        QString record;
        if (intake_->TakePendingSms(record))
            sms_ << record;
        else
            sms_ << QStringLiteral("<none>");
    }

private:
    QString Port() const { return QString::number(intake_->Port()); }
    QString DbPath() const { return storeDir_->filePath("records.db"); }

    QList<TCall> Calls() const
    {
        std::lock_guard lock(seenLock_);
        return calls_;
    }
    QList<int64_t> Removed() const
    {
        std::lock_guard lock(seenLock_);
        return removed_;
    }

    Run Py(const QStringList& args, const QString& user = kUser, const QString& password = kPassword)
    {
        QStringList full{ClientScript(), args.first(), QStringLiteral("127.0.0.1"), Port(), user, password};
        full += args.mid(1);
        return RunClient(QStringLiteral("/usr/bin/python3"), full);
    }

    // One STOR (or APPE) per pair remote=local, one session.
    Run Store(const QStringList& pairs, const QString& verb = QStringLiteral("STOR"))
    {
        return Py(QStringList{QStringLiteral("store"), verb} + pairs);
    }

    QString Local(const QString& name, const QByteArray& bytes)
    {
        const QString path = root_ + "/upload-" + name;
        WriteFile(path, bytes);
        return path;
    }

    // The log texts without their time stamps and line-break tails.
    QStringList LogTexts() const
    {
        QStringList texts;
        for (const QString& e : log_)
            texts << e.mid(24).chopped(4);
        return texts;
    }

    bool LogHas(const QString& text) const { return LogTexts().contains(text); }

    void Settings(const QString& user, const QString& password, const QString& records)
    {
        TGeneralSettings s;
        s.UserName = user;
        s.password = MakePasswordVerifier(password, 1000);
        s.RecordsPath = records;
        s.ServerPort = 0;
        GeneralSettings().set(s);
    }

    // beforeStart: wiring that must be in place when the server (and its start-up
    // sweep) starts. Calls go through a writer into records.db of the test's folder.
    void StartIntake(IntakeService::Options options = {}, const std::function<void()>& beforeStart = {})
    {
        intake_.reset();
        intake_ = std::make_unique<IntakeService>(options, nullptr);
        connect(intake_.get(), &IntakeService::logEntry, this, [this](const QString& e) { log_ << e; });
        RecordStore::Options o;
        o.databasePath = DbPath();
        UseWriter(o);
        connect(intake_.get(), &IntakeService::smsQueued, this, &IntakeTest::TakeSms);
        if (beforeStart)
            beforeStart();
        intake_->Start(0);
    }

    // The calls of uploads through the writer: queued under the intake lock, their rows
    // waited for after it; what was entered and taken out is noted. beforeRow (may be
    // empty) runs in the wait before the row is asked for.
    CallEntry WriterEntry(std::function<void()> beforeRow = {})
    {
        CallEntry entry;
        entry.enter = [this, beforeRow](const TCall& c) -> CallEntry::Wait {
            return [this, c, beforeRow, wait = writer_->Enqueue(c)] {
                if (beforeRow)
                    beforeRow();
                AddCallOutcome o;
                o.rowId = wait(&o.added);
                std::lock_guard lock(seenLock_);
                calls_ << c;
                return o;
            };
        };
        entry.remove = [this](int64_t id) {
            writer_->Remove(id);
            std::lock_guard lock(seenLock_);
            removed_ << id;
        };
        entry.removeOfPath = [this](const QString& path) { return writer_->RemoveOfPath(path); };
        return entry;
    }

    // A writer connection of its own into the store of options, as the program does it.
    void UseWriter(const RecordStore::Options& options, std::function<void()> beforeRow = {})
    {
        writer_ = std::make_unique<CallWriter>(options);
        intake_->SetCallEntry(WriterEntry(std::move(beforeRow)));
    }
    void UseWriter(RecordStore& store) { UseWriter(store.CurrentOptions()); }

private slots:
    void init()
    {
        tmp_ = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp_->isValid());
        storeDir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(storeDir_->isValid());
        root_ = QDir(tmp_->path()).canonicalPath();
        rec_ = root_ + "/rec/";
        QVERIFY(QDir().mkpath(rec_));
        oldCwd_ = QDir::currentPath();
        QVERIFY(QDir::setCurrent(root_)); // TMPSMS.dat lives in the working directory
        log_.clear();
        {
            std::lock_guard lock(seenLock_);
            calls_.clear();
            removed_.clear();
        }
        sms_.clear();
        Settings(kUser, kPassword, rec_);
        StartIntake();
        QTRY_VERIFY(!log_.isEmpty());
    }

    void cleanup()
    {
        intake_.reset();
        writer_.reset();
        QDir::setCurrent(oldCwd_);
        tmp_.reset();
        storeDir_.reset();
    }

    // The after-bind entry: local date and time, two spaces inside, four after, the text
    // with three spaces before 端口, the port, and an empty line. Then the open-files
    // limit in force (raised to the hard limit) and the connection cap derived from it.
    void afterBindEntry()
    {
        QTRY_COMPARE(log_.size(), 2);
        rlimit files{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
        QCOMPARE(files.rlim_cur, files.rlim_max);
        const QRegularExpression limits(QStringLiteral("    打开文件数上限：(\\d+)   FTP连接数上限：(\\d+)\r\n\r\n$"));
        const auto l = limits.match(log_.at(1));
        QVERIFY2(l.hasMatch(), qPrintable(log_.at(1)));
        QCOMPARE(l.captured(1).toULongLong(), quint64(files.rlim_cur));
        QVERIFY(l.captured(2).toInt() >= 1);
        static const QRegularExpression format(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\d  \\d\\d:\\d\\d:\\d\\d    FTP服务已启动。   端口：(\\d+)\r\n\r\n$"));
        const auto m = format.match(log_.first());
        QVERIFY2(m.hasMatch(), qPrintable(log_.first()));
        QCOMPARE(m.captured(1), Port());
        QVERIFY(intake_->Port() != 0);
        const QDateTime stamped = QDateTime::fromString(log_.first().left(20), QStringLiteral("yyyy-MM-dd  hh:mm:ss"));
        QVERIFY(qAbs(stamped.secsTo(QDateTime::currentDateTime())) < 120);
    }

    // A port already in use fails the start with the bind error; no after-bind entry.
    void portInUse()
    {
        IntakeService second;
        QStringList secondLog;
        connect(&second, &IntakeService::logEntry, this, [&](const QString& e) { secondLog << e; });
        bool threw = false;
        try {
            second.Start(intake_->Port());
        } catch (const KorvelError& e) {
            threw = true;
            QVERIFY2(e.message().startsWith(QStringLiteral("FTP port %1: ").arg(intake_->Port())), qPrintable(e.message()));
        }
        QVERIFY(threw);
        QCoreApplication::processEvents();
        QVERIFY(secondLog.isEmpty());
        QVERIFY(!second.Running());
    }

    void login_data()
    {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("tried");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right") << "rec" << "rec" << kPassword << true;
        QTest::newRow("other user") << "rec" << "rec2" << kPassword << false;
        QTest::newRow("wrong password") << "rec" << "rec" << "s3cret" << false;
        QTest::newRow("Admin is not admin") << "admin" << "Admin" << kPassword << false;
        QTest::newRow("admin") << "admin" << "admin" << kPassword << true;
        QTest::newRow("anonymous") << "rec" << "anonymous" << "guest@" << false;
        QTest::newRow("anonymous configured, wrong password") << "anonymous" << "anonymous" << "guest@" << false;
        QTest::newRow("anonymous configured") << "anonymous" << "anonymous" << kPassword << true;
        QTest::newRow("ftp") << "rec" << "ftp" << kPassword << false;
    }

    // Exact user name plus the password check; the refusal names both users, never a
    // password.
    void login()
    {
        QFETCH(QString, configured);
        QFETCH(QString, tried);
        QFETCH(QString, password);
        QFETCH(bool, accepted);
        Settings(configured, kPassword, rec_);
        log_.clear();
        const Run r = Py({QStringLiteral("login")}, tried, password);
        QVERIFY2(r.out.startsWith(accepted ? "OK 230" : "ERR 530"), qPrintable(r.out + r.err));
        const QString expected = accepted ? QStringLiteral("用户登录成功。")
                                           : QStringLiteral("用户登录失败。 ") + configured + "<>" + tried;
        QTRY_COMPARE(LogTexts(), QStringList{expected});
        QVERIFY(!log_.join(QString()).contains(password));
    }

    void curlUpload_data()
    {
        QTest::addColumn<QStringList>("mode");
        QTest::newRow("EPSV") << QStringList{};
        QTest::newRow("PASV") << QStringList{QStringLiteral("--disable-epsv")};
        QTest::newRow("EPRT") << QStringList{QStringLiteral("--ftp-port"), QStringLiteral("127.0.0.1")};
        QTest::newRow("PORT") << QStringList{QStringLiteral("--ftp-port"), QStringLiteral("127.0.0.1"), QStringLiteral("--disable-eprt")};
    }

    // A recording: the day folder is created, the call handed over with its fields,
    // the receipt logged, the bytes stored in the day folder.
    void curlUpload()
    {
        QFETCH(QStringList, mode);
        QVERIFY(!QFileInfo::exists(rec_ + kDay));
        // Several receive blocks and file-write pieces long, with no period that a piece
        // written twice or out of order could hide behind.
        QRandomGenerator gen(7);
        QByteArray bytes;
        for (int i = 0; i < 700001; ++i)
            bytes.append(char(gen.generate()));
        const QString local = Local(QStringLiteral("call.wav"), bytes);
        const QString url = QStringLiteral("ftp://127.0.0.1:%1/%2").arg(Port(), QString::fromLatin1(QUrl::toPercentEncoding(kCallName)));
        const Run r = RunClient(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("60"),
                                                                    QStringLiteral("--user"), kUser + ":" + kPassword,
                                                                    QStringLiteral("-T"), local, url} + mode);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), bytes);
        QCOMPARE(Calls().size(), 1);
        TCall expected;
        expected.Direction = "O";
        expected.Date = kDay;
        expected.Time = "14:07:09";
        expected.Caller = "801";
        expected.Called = "802";
        expected.Name = "Li";
        expected.Path = rec_ + kDay + "/" + kCallName;
        expected.Length = 95;
        expected.MyNumber = "801";
        QCOMPARE(Calls().first(), expected);
        QTRY_VERIFY(LogHas(QStringLiteral("接收录音：\r\n") + rec_ + kDay + "/" + kCallName));
        QVERIFY(LogHas(QStringLiteral("用户登录成功。")));
    }

    // lftp (FEAT, OPTS UTF8, passive, SITE UTIME after the upload) files a Chinese name.
    void lftpUpload()
    {
        const QString name = QStringLiteral("2026-03-06&09_00_00&I&13800&801&张三&12&回访.wav");
        const QByteArray bytes(70000, 'L');
        const QString local = Local(QStringLiteral("lftp.wav"), bytes);
        const QString script = QStringLiteral("set net:max-retries 1; set net:timeout 30; set cmd:fail-exit yes; "
                                              "set ftp:passive-mode on; put %1 -o \"%2\"; quit")
                                   .arg(local, name);
        const Run r = RunClient(QStringLiteral("lftp"), {QStringLiteral("-u"), kUser + "," + kPassword, QStringLiteral("-p"), Port(),
                                                         QStringLiteral("-e"), script, QStringLiteral("127.0.0.1")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + "2026-03-06/" + name), bytes);
        QCOMPARE(Calls().size(), 1);
        QCOMPARE(Calls().first().Name, QStringLiteral("张三"));
        QCOMPARE(Calls().first().Remark, QStringLiteral("回访"));
        QCOMPARE(Calls().first().MyNumber, QStringLiteral("801"));
    }

    // The same name twice: the file holds the second upload. An append (a resume sends
    // only the recording's tail) is refused for good and leaves the file as it was; it is
    // taken for an SMS upload, whose bytes are not kept.
    void sameNameAndAppend()
    {
        const QString first = Local("1", "first upload, the longer one");
        const QString second = Local("2", "second");
        Run r = Store({kCallName + "=" + first, kCallName + "=" + second});
        QCOMPARE(r.out.count(QStringLiteral("OK 226")), 2);
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("second"));
        QCOMPARE(Calls().size(), 2);
        QCOMPARE(Calls()[0].Path, Calls()[1].Path);

        r = Store({kCallName + "=" + Local("3", "app"), "new&name.wav=" + Local("4", "tail")}, QStringLiteral("APPE"));
        QCOMPARE(r.out.count(QStringLiteral("ERR 550")), 2);
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("second"));
        QCOMPARE(FilesBelow(rec_), QStringList{kDay + "/" + kCallName});
        QCOMPARE(Calls().size(), 2);
        QTRY_VERIFY(LogHas(QStringLiteral("拒绝上传：") + kCallName + QStringLiteral("\r\n原因：不支持续传（APPE），请用STOR发送整个文件")));

        const QString sms = QString::fromLatin1(QByteArray("0\tappended").toHex().toUpper()) + ".dat";
        r = Store({sms + "=" + Local("5", "sms")}, QStringLiteral("APPE"));
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out));
        QTRY_COMPARE(sms_, QStringList{QStringLiteral("0\tappended")});
    }

    void unparsedNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("logged");
        QTest::newRow("one field") << "abc.wav" << QStringLiteral("错误：记录的栏目数不正确：1");
        QTest::newRow("six fields") << "2026-03-05&14_07_09&O&801&802&Li.wav" << QStringLiteral("错误：记录的栏目数不正确：6");
        QTest::newRow("duration x") << "2026-03-05&14_07_09&O&801&802&Li&x.wav" << QStringLiteral("错误：\"x\" is an invalid integer");
        QTest::newRow("five-char extension") << "2026-03-05&14_07_09&O&801&802&Li&95.opus" << QStringLiteral("错误：\"95.\" is an invalid integer");
    }

    // Names that carry no call: the error is logged, no call is entered, and the file is
    // kept directly in the recordings folder, never in a day folder.
    void unparsedNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, logged);
        const Run r = Store({name + "=" + Local("u", "unparsed")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + name), QByteArray("unparsed"));
        QCOMPARE(FilesBelow(rec_), QStringList{name});
        QVERIFY(Calls().isEmpty());
        QTRY_VERIFY(LogHas(QStringLiteral("接收录音：\r\n") + rec_ + name));
        const QStringList texts = LogTexts();
        QVERIFY2(texts.indexOf(logged) >= 0 && texts.indexOf(logged) < texts.indexOf(QStringLiteral("接收录音：\r\n") + rec_ + name),
                 qPrintable(texts.join(" | ")));
    }

    void confinement_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("filed"); // below the recordings folder; empty: refused
        QTest::newRow("/../../x.wav") << "/../../x.wav" << "x.wav";
        QTest::newRow("/sub/x.wav") << "/sub/x.wav" << "x.wav";
        QTest::newRow("../x.wav") << "../x.wav" << "x.wav";
        QTest::newRow("backslashes") << "..\\..\\x.wav" << "x.wav";
        QTest::newRow("day folder ..") << "/a/..&14_07_09&O&801&802&Li&95.wav" << "";
        QTest::newRow("day folder .") << ".&14_07_09&O&801&802&Li&95.wav" << "";
        QTest::newRow("dots") << "/sub/.." << "";
        QTest::newRow("a folder") << "/sub/" << "";
        QTest::newRow("recording name of 256 bytes") << QString(252, u'a') + ".wav" << "";
    }

    // Whatever the path, a file lands only in the recordings folder or a day folder below
    // it; unusable names are refused before anything is entered, and the refusal is
    // logged with its reason.
    void confinement()
    {
        QFETCH(QString, remote);
        QFETCH(QString, filed);
        log_.clear();
        const Run r = Store({remote + "=" + Local("c", "confined")});
        if (filed.isEmpty()) {
            QVERIFY2(r.out.contains("ERR 55"), qPrintable(r.out + r.err));
            QVERIFY(FilesBelow(rec_).isEmpty());
            // The name as the server resolved the path, and why it was refused.
            QTRY_COMPARE(LogTexts().size(), 2);
            QCOMPARE(LogTexts()[0], QStringLiteral("用户登录成功。"));
            const QStringList refusal = LogTexts()[1].split(QStringLiteral("\r\n原因："));
            QCOMPARE(refusal.size(), 2);
            QVERIFY2(refusal[0].startsWith(QStringLiteral("拒绝上传：")), qPrintable(refusal[0]));
            const QString name = refusal[0].mid(5);
            QVERIFY(remote.endsWith(name));
            QCOMPARE(refusal[1], UploadNameRefusal(name));
            QVERIFY(!refusal[1].isEmpty());
        } else {
            QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
            QCOMPARE(FilesBelow(rec_), QStringList{filed});
        }
        QCOMPARE(FilesBelow(root_).filter(QRegularExpression("^(?!rec/|upload-)")), QStringList{});
    }

    // Links planted in the recordings folder do not lead a write outside it: a day folder
    // that is a link elsewhere, a file name that is a link, a FIFO under a name.
    void plantedLinks()
    {
        const QString outside = root_ + "/outside";
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, rec_ + kDay));
        QVERIFY(QFile::link(outside + "/victim.wav", rec_ + "abc.wav"));
        WriteFile(outside + "/victim.wav", "keep");
        QCOMPARE(::mkfifo(QFile::encodeName(rec_ + "fifo.wav").constData(), 0644), 0);
        const QString local = Local("l", "payload");
        const Run r = Store({kCallName + "=" + local, "abc.wav=" + local, "fifo.wav=" + local,
                             "/ok.wav=" + local});
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines[0].startsWith("ERR 55") && lines[1].startsWith("ERR 55") && lines[2].startsWith("ERR 55"), qPrintable(r.out));
        QVERIFY2(lines[3].startsWith("OK 226"), qPrintable(r.out));
        QCOMPARE(FilesBelow(outside), QStringList{"victim.wav"});
        QCOMPARE(ReadAll(outside + "/victim.wav"), QByteArray("keep"));
        QCOMPARE(ReadAll(rec_ + "ok.wav"), QByteArray("payload"));
    }

    // A day folder that took uploads and is then swapped for a link elsewhere is not
    // written through: what was found inside before is not taken on trust.
    void dayFolderSwappedForALink()
    {
        const QString local = Local("s", "payload");
        QVERIFY(Store({kCallName + "=" + local}).out.startsWith("OK 226"));
        QVERIFY(QFile::exists(rec_ + kDay + "/" + kCallName));
        const QString outside = root_ + "/outside";
        QVERIFY(QDir(rec_ + kDay).removeRecursively());
        QVERIFY(QDir().mkpath(outside));
        QVERIFY(QFile::link(outside, rec_ + kDay));
        const Run r = Store({kCallName + "=" + local});
        QVERIFY2(r.out.startsWith("ERR 55"), qPrintable(r.out + r.err));
        QCOMPARE(FilesBelow(outside), QStringList{});
    }

    // An SMS upload: logged with its record, bytes into TMPSMS.dat, one notice per record.
    // Three uploads while this thread is busy come out as three notices in arrival order.
    void smsWhileBusy()
    {
        const QStringList records{QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\t你好"),
                                  QStringLiteral("1\t88.4\t2026-03-05\t14:11:00\t802\t803\tsecond"),
                                  QStringLiteral("2\t88.3\t2026-03-05\t14:12:00\t802\t804\tthird")};
        QStringList pairs;
        for (int i = 0; i < records.size(); ++i)
            pairs << QString::fromLatin1(records[i].toUtf8().toHex().toUpper()) + ".dat=" + Local(QString::number(i), QByteArray(100 + i, 'm'));
        // Blocking wait without serving events: the notices pile up meanwhile.
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"),
                QStringList{ClientScript(), "store", "127.0.0.1", Port(), kUser, kPassword, "STOR"} + pairs);
        QVERIFY(p.waitForFinished(120000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QCOMPARE(out.count(QStringLiteral("OK 226")), 3);
        QVERIFY(sms_.isEmpty());
        QCOMPARE(ReadAll(root_ + "/TMPSMS.dat"), QByteArray(102, 'm'));
        QTRY_COMPARE(sms_, records);
        QCoreApplication::processEvents();
        QCOMPARE(sms_, records); // one notice per record, no extra one
        for (const QString& rec : records)
            QVERIFY(LogHas(QStringLiteral("接收短信记录：\r\n") + rec));
        QVERIFY(Calls().isEmpty());
    }

    // An SMS upload's name is never a file name: long SMS texts, up to the longest single
    // Chinese SMS (70 characters, a name of about 540 characters), are received.
    void longSmsNames()
    {
        const QStringList records{QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t13912345678\t")
                                      + QStringLiteral("您好，您预订的商品已经发货，请注意查收。如有疑问请来电，谢谢！"),
                                  QStringLiteral("0\t88.4\t2026-03-05\t14:11:00\t802\t13912345678\t")
                                      + QString(70, QChar(0x58F0))};
        QStringList pairs;
        for (int i = 0; i < records.size(); ++i) {
            const QString name = QString::fromLatin1(records[i].toUtf8().toHex().toUpper()) + ".dat";
            QVERIFY(name.size() > 255);
            pairs << name + "=" + Local(QString::number(i), QByteArray(10, 'm'));
        }
        const Run r = Store(pairs);
        QCOMPARE(r.out.count(QStringLiteral("OK 226")), 2);
        QTRY_COMPARE(sms_, records);
        for (const QString& rec : records)
            QVERIFY(LogHas(QStringLiteral("接收短信记录：\r\n") + rec));
    }

    // SMS uploads at the same moment never collide: a second one while the first is still
    // arriving gets its 226 too. Each record is logged as received, appended to sms.txt
    // and queued only once its own upload completed; TMPSMS.dat holds the bytes of the
    // last one completed, and no scratch file is left.
    void smsOverlap()
    {
        QVERIFY(QDir().mkpath(root_ + "/scratch"));
        IntakeService::Options options;
        options.smsScratchPath = root_ + "/scratch/TMPSMS.dat";
        StartIntake(options);
        const QByteArray a = "0\t1\td\tt\ts\tr\tone";
        const QByteArray b = "0\t1\td\tt\ts\tr\ttwo";
        const QString first = QString::fromLatin1(a.toHex().toUpper()) + ".dat";
        const QString second = QString::fromLatin1(b.toHex().toUpper()) + ".DAT";
        const Run r = Py({QStringLiteral("sms-overlap"), first, second, root_ + "/scratch"});
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("OK 226"), qPrintable(r.out + r.err));
        QVERIFY2(lines[1].startsWith("OK 226"), qPrintable(r.out + r.err));
        QTRY_COMPARE(sms_, (QStringList{QString::fromLatin1(b), QString::fromLatin1(a)}));
        QCOMPARE(ReadAll(root_ + "/sms.txt"), b + "\r\n" + a + "\r\n");
        QVERIFY(LogHas(QStringLiteral("接收短信记录：\r\n") + QString::fromLatin1(b)));
        QVERIFY(LogHas(QStringLiteral("接收短信记录：\r\n") + QString::fromLatin1(a)));
        QCOMPARE(ReadAll(root_ + "/scratch/TMPSMS.dat"), QByteArray(600000, 'x'));
        QCOMPARE(FilesBelow(root_ + "/scratch"), QStringList{QStringLiteral("TMPSMS.dat")});
    }

    // Eight seats sending SMS records in a loop at once: every upload acknowledged, every
    // record once and whole in sms.txt and in the list, none refused.
    void smsFromManySeats()
    {
        const Run r = Py({QStringLiteral("sms-seats"), QStringLiteral("8"), QStringLiteral("25")});
        QVERIFY2(r.out.contains("DONE 200"), qPrintable(r.out + r.err));
        QTRY_COMPARE_WITH_TIMEOUT(sms_.size(), 200, 60000);
        QStringList expected;
        for (int seat = 0; seat < 8; ++seat)
            for (int i = 0; i < 25; ++i)
                expected << QStringLiteral("0\t9.5\t2026-03-05\t14:10:00\t80%1\t139\tseat %1 sms %2").arg(seat).arg(i);
        QStringList inFile = QString::fromUtf8(ReadAll(root_ + "/sms.txt")).split(QStringLiteral("\r\n"));
        QCOMPARE(inFile.takeLast(), QString());
        QCOMPARE(inFile, sms_); // the list shows them as the file holds them
        inFile.sort();
        expected.sort();
        QCOMPARE(inFile, expected);
    }

    // sms.txt cannot take the record (here: the file-size limit, as a full disk would):
    // 451, nothing of the record stays in the file, it is not queued, and the failure is
    // logged; once there is room the seat's resend lands on a line of its own.
    void smsAppendFails()
    {
        const QByteArray before = "0\t1\t2026-03-05\t14:00:00\t802\t801\tearlier\r\n";
        WriteFile(root_ + "/sms.txt", before);
        const QString record = QStringLiteral("0\t9\t2026-03-05\t14:10:00\t802\t801\tthis record does not fit");
        const QString name = QString::fromLatin1(record.toUtf8().toHex().toUpper()) + ".dat";
        const QString local = Local("s", "sms");
        struct rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = rlim_t(before.size() + 10);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        Run r = Store({name + "=" + local});
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
        QVERIFY2(r.out.startsWith("ERR 451"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(root_ + "/sms.txt"), before);
        QTRY_VERIFY(std::any_of(log_.begin(), log_.end(), [](const QString& e) { return e.contains(QStringLiteral("短信记录未能写入 sms.txt")); }));
        QVERIFY(!LogHas(QStringLiteral("接收短信记录：\r\n") + record));
        QCoreApplication::processEvents();
        QVERIFY(sms_.isEmpty());

        r = Store({name + "=" + local});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(root_ + "/sms.txt"), before + record.toUtf8() + "\r\n");
        QTRY_COMPARE(sms_, QStringList{record});
    }

    // Two servers sharing one recordings folder, the first uploads of new days arriving at
    // both at the same moment: the day folder that the other server made meanwhile is used;
    // nothing is refused.
    void newDaysOnTwoServers()
    {
        IntakeService other;
        other.SetCallEntry(WriterEntry()); // both servers enter their calls into one store
        other.Start(0);
        const Run r = Py({QStringLiteral("new-days"), QString::number(other.Port()), QStringLiteral("60")});
        QVERIFY2(r.out.contains("DONE True"), qPrintable(r.out + r.err));
        QCOMPARE(Calls().size(), 120);
        QCOMPARE(FilesBelow(rec_).size(), 120);
    }

    // A recordings folder that is missing at the moment (an unmounted disk) refuses
    // recordings with 451 and says so in the log, before any call is entered; once it is
    // back the same upload is taken. SMS records do not need it.
    void recordingsFolderMissing()
    {
        QVERIFY(QDir(rec_).removeRecursively());
        const QString sms = QString::fromLatin1(QByteArray("0\tstill").toHex().toUpper()) + ".dat";
        Run r = Store({kCallName + "=" + Local("m", "missing"), sms + "=" + Local("n", "sms")});
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("ERR 451"), qPrintable(r.out + r.err));
        QVERIFY2(lines[1].startsWith("OK 226"), qPrintable(r.out + r.err));
        QVERIFY(Calls().isEmpty());
        QTRY_VERIFY(LogHas(QStringLiteral("错误：录音文件夹不存在：") + rec_ + QStringLiteral("\r\n拒绝接收录音，客户端稍后重试：") + kCallName));
        QVERIFY(!QFileInfo::exists(rec_));

        QVERIFY(QDir().mkpath(rec_));
        r = Store({kCallName + "=" + Local("m", "back")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("back"));
        QCOMPARE(Calls().size(), 1);
    }

    // A recording whose name is still being received by another seat is refused for now
    // (451) before its call is entered, and the file being received is not touched by it. While it
    // arrives, the recording's own name does not exist yet.
    void sameNameWhileArriving()
    {
        QVERIFY(QDir().mkpath(rec_ + kDay));
        const Run r = Py({QStringLiteral("sms-overlap"), kCallName, kCallName, rec_ + kDay});
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].startsWith("ERR 451"), qPrintable(r.out + r.err));
        QVERIFY2(lines[1].startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray(600000, 'x'));
        QCOMPARE(Calls().size(), 1);
        QVERIFY(LogHas(QStringLiteral("拒绝上传：") + kCallName + QStringLiteral("\r\n原因：同名录音正在接收中，客户端稍后重试")));
        QCOMPARE(FilesBelow(rec_), QStringList{kDay + "/" + kCallName});
    }

    // No store to enter calls in: the upload is logged and filed, no row is added. With
    // the writer, the row lands in the real file (an empty table numbers its first row 2).
    void realStore()
    {
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        intake_->SetCallEntry({});
        Run r = Store({kCallName + "=" + Local("s", "closed")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("closed"));
        QTRY_VERIFY(LogHas(QStringLiteral("接收录音：\r\n") + rec_ + kDay + "/" + kCallName));
        QCOMPARE(DbRows(o.databasePath), QStringList{});

        UseWriter(store);
        r = Store({"2026-03-05&14_07_09&I&801&802&Li&95&cb.wav=" + Local("t", "open")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(DbRows(o.databasePath),
                 QStringList{"2|2026-03-05|14:07:09|I|801|802|Li|95|" + rec_ + kDay + "/2026-03-05&14_07_09&I&801&802&Li&95&cb.wav|cb|802"});
    }
    // While the call record store cannot be reached a recording is refused with 451
    // before any byte lands, also when the store goes away during the insert; once it
    // is back the same upload is accepted.
    void storeUnavailable()
    {
        std::atomic<bool> up{false};
        intake_->SetStoreAvailable([&] { return up.load(); });
        const QString target = rec_ + kDay + "/" + kCallName;
        Run r = Store({kCallName + "=" + Local("a", "bytes")});
        QVERIFY2(r.out.startsWith("ERR 451"), qPrintable(r.out + r.err));
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(Calls().size(), 0);

        // The store goes away during the insert: the writer's insert fails.
        up = true;
        writer_->RefuseWrites(QStringLiteral("server closed the connection unexpectedly"));
        r = Store({kCallName + "=" + Local("b", "bytes")});
        QVERIFY2(r.out.startsWith("ERR 451"), qPrintable(r.out + r.err));
        QVERIFY(!QFileInfo::exists(target));
        QTRY_VERIFY(LogHas(QStringLiteral("错误：server closed the connection unexpectedly")));

        // Back: a writer that works again.
        RecordStore::Options o;
        o.databasePath = DbPath();
        UseWriter(o);
        r = Store({kCallName + "=" + Local("c", "bytes")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(target), QByteArray("bytes"));
        QCOMPARE(Calls().size(), 1);
    }


    // TLS from the settings (files named relative to the program folder, TLS required):
    // curl --ssl-reqd files a recording into the real store; a plain login is refused and
    // logged once; a key that does not match stops the start, naming the key file.
    void tlsUploadIntoRealStore()
    {
        const Run made = RunClient(QStringLiteral("openssl"),
                                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                    "-keyout", root_ + "/key.pem", "-out", root_ + "/cert.pem"});
        QCOMPARE(made.code, 0);
        TGeneralSettings s = *GeneralSettings().get();
        s.TlsCertificate = QStringLiteral("cert.pem");
        s.TlsKey = QStringLiteral("key.pem");
        s.RequireTls = true;
        GeneralSettings().set(s);
        log_.clear();
        intake_->Start(0);
        QTRY_VERIFY(!log_.isEmpty());

        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        const QByteArray bytes(300000, 't');
        const QString url = QStringLiteral("ftp://127.0.0.1:%1/%2").arg(Port(), QString::fromLatin1(QUrl::toPercentEncoding(kCallName)));
        Run r = RunClient(QStringLiteral("curl"), {"-sS", "--max-time", "60", "--ssl-reqd", "--cacert", root_ + "/cert.pem",
                                                   "--user", kUser + ":" + kPassword, "-T", Local("tls", bytes), url});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), bytes);
        QCOMPARE(DbRows(o.databasePath).size(), 1);

        r = RunClient(QStringLiteral("curl"), {"-sS", "--max-time", "60", "--user", kUser + ":" + kPassword, "-T",
                                               Local("plain", "plain"), url});
        QVERIFY(r.code != 0);
        QTRY_VERIFY(LogHas(QStringLiteral("拒绝未加密的登录（要求TLS）：127.0.0.1")));
        QCOMPARE(LogTexts().count(QStringLiteral("拒绝未加密的登录（要求TLS）：127.0.0.1")), 1);
        QCOMPARE(DbRows(o.databasePath).size(), 1);

        // The key of another certificate: no listening, the key file named.
        QCOMPARE(RunClient(QStringLiteral("openssl"), {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                                        "-out", root_ + "/other.pem"})
                     .code,
                 0);
        s.TlsKey = QStringLiteral("other.pem");
        GeneralSettings().set(s);
        try {
            intake_->Start(0);
            QFAIL("a mismatched key started the server");
        } catch (const KorvelError& e) {
            QVERIFY2(e.message().contains(root_ + "/other.pem: the key does not match"), qPrintable(e.message()));
        }
        QVERIFY(!intake_->Running());
    }

    // The store cannot insert the call (a real store whose insert fails): the upload is
    // refused with 451 so the seat tries again, the error is logged, no receipt entry,
    // no file and no row; once the store works again the retry is kept.
    void insertFails()
    {
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        const Run sql = RunClient(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral("-c"),
                                   QStringLiteral("import sqlite3,sys\n"
                                                  "c=sqlite3.connect(sys.argv[1])\n"
                                                  "c.execute(\"create trigger refuse before insert on records begin select raise(abort, 'disk I/O error'); end\")\n"
                                                  "c.commit()\n"),
                                   o.databasePath});
        QVERIFY2(sql.code == 0, qPrintable(sql.err));
        log_.clear();
        Run r = Store({kCallName + "=" + Local("f", "lost?")});
        QVERIFY2(r.out.startsWith("ERR 451"), qPrintable(r.out + r.err));
        QCOMPARE(FilesBelow(rec_), QStringList{});
        QCOMPARE(DbRows(o.databasePath), QStringList{});
        QTRY_VERIFY(!LogTexts().filter(QStringLiteral("disk I/O error")).isEmpty());
        QVERIFY(LogTexts().filter(QRegularExpression(QStringLiteral("^接收录音："))).isEmpty());

        const Run drop = RunClient(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral("-c"),
                                    QStringLiteral("import sqlite3,sys\nc=sqlite3.connect(sys.argv[1])\nc.execute('drop trigger refuse')\nc.commit()\n"),
                                    o.databasePath});
        QVERIFY2(drop.code == 0, qPrintable(drop.err));
        r = Store({kCallName + "=" + Local("g", "kept")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("kept"));
        QCOMPARE(DbRows(o.databasePath).size(), 1);
    }

    void undoneUploads_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("seen"); // what the seat's client sees
        QTest::newRow("data connection never opened") << "nodata" << "REPLY 425";
        QTest::newRow("another address takes the passive port") << "thief" << "REPLY 425";
        QTest::newRow("connection lost mid-transfer") << "drop" << "DROPPED";
        QTest::newRow("aborted") << "abort" << "ABORT 426";
    }

    // An upload that fails after its call was entered: no file (not even a partial one
    // or its temporary file), its row removed from the real store, the undo logged; the
    // seat's retry then gives exactly one row and the whole file.
    void undoneUploads()
    {
        QFETCH(QString, how);
        QFETCH(QString, seen);
        IntakeService::Options options;
        options.ftp.dataConnectTimeoutSeconds = 2;
        StartIntake(options);
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        const Run r = how == "abort" ? Py({QStringLiteral("abort"), kCallName, QStringLiteral("50000")})
                                     : Py({QStringLiteral("fail"), how, kCallName});
        QVERIFY2(r.out.contains(seen), qPrintable(r.out + r.err));
        QTRY_VERIFY(!LogTexts().filter(QStringLiteral("录音未接收完整，已删除其文件和通话记录（编号 2）")).isEmpty());
        QTRY_COMPARE(DbRows(o.databasePath), QStringList{});
        const QStringList left = FilesBelow(rec_);
        QVERIFY2(left.isEmpty() || left == QStringList{"after-abort.wav"}, qPrintable(left.join(' ')));

        const Run retry = Store({kCallName + "=" + Local("r", "retried")});
        QVERIFY2(retry.out.startsWith("OK 226"), qPrintable(retry.out + retry.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("retried"));
        QCOMPARE(DbRows(o.databasePath).size(), 1);
    }

    // A second upload of a name that fails never touches the first one's file.
    void failedSecondUploadKeepsFirst()
    {
        Run r = Store({kCallName + "=" + Local("1", "first")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        r = Py({QStringLiteral("abort"), kCallName, QStringLiteral("50000")});
        QVERIFY2(r.out.contains("ABORT 426"), qPrintable(r.out + r.err));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("first"));
        // The resend's call is the first one's row (one row per recording): it stays.
        QTRY_VERIFY(!LogTexts().filter(QStringLiteral("原有录音及其通话记录（编号 2）保留")).isEmpty());
        QCOMPARE(Removed(), QList<int64_t>{});
        QCOMPARE(DbRows(DbPath()).size(), 1);
        QCOMPARE(FilesBelow(rec_), (QStringList{kDay + "/" + kCallName, "after-abort.wav"}));
    }

    // An SMS record is queued and notified only when its upload ended with 226.
    void smsOnlyAfterSuccess()
    {
        const QString record = QStringLiteral("0\t88.5\t2026-03-05\t14:10:00\t802\t801\tlost");
        const QString name = QString::fromLatin1(record.toUtf8().toHex().toUpper()) + ".dat";
        const Run r = Py({QStringLiteral("abort"), name, QStringLiteral("50000")});
        QVERIFY2(r.out.contains("ABORT 426"), qPrintable(r.out + r.err));
        QTRY_VERIFY(LogHas(QStringLiteral("短信记录未接收完整，未加入短信列表：\r\n") + record));
        QCoreApplication::processEvents();
        QVERIFY(sms_.isEmpty());
        const Run ok = Store({name + "=" + Local("s", "sms")});
        QVERIFY2(ok.out.startsWith("OK 226"), qPrintable(ok.out + ok.err));
        QTRY_COMPARE(sms_, QStringList{record});
    }

    // Temporary files a killed program left are removed at the next start; other files
    // (names that merely look alike among them) stay.
    void leftoversRemovedAtStart()
    {
        intake_.reset(); // the sweep of init()'s start has ended: only the next one sees the files
        QVERIFY(QDir().mkpath(rec_ + kDay));
        const QStringList leftovers{rec_ + ".korvel-0123456789abcdef.part", rec_ + kDay + "/.korvel-fedcba9876543210.part",
                                    root_ + "/" + TempUploadName(7)}; // an SMS upload's scratch file
        for (const QString& f : leftovers)
            WriteFile(f, "partial"), MakeOld(f, 3600);
        WriteFile(rec_ + kDay + "/.korvel-x.part", "keep");
        WriteFile(rec_ + kDay + "/" + kCallName, "keep");
        // Young: another server's upload might be arriving (over a network file system
        // its lock may not be seen here). Held: a live process is writing it.
        const QString young = rec_ + kDay + "/" + TempUploadName(8);
        const QString held = rec_ + kDay + "/" + TempUploadName(9);
        WriteFile(young, "young");
        WriteFile(held, "held");
        MakeOld(held, 3600);
        const int fd = ::open(QFile::encodeName(held).constData(), O_RDONLY);
        QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX) == 0);
        log_.clear();
        StartIntake();
        QTRY_VERIFY(LogHas(QStringLiteral("已删除上次未接收完的临时录音文件 3 个。")));
        ::close(fd);
        QCOMPARE(FilesBelow(rec_), (QStringList{kDay + "/" + QFileInfo(young).fileName(), kDay + "/" + QFileInfo(held).fileName(),
                                                kDay + "/.korvel-x.part", kDay + "/" + kCallName}));
        QVERIFY(!QFile::exists(leftovers[2]));
    }

    // A killed server's leftovers with the calls entered for them, through the real
    // store: the call of a new recording is undone with its file, and the log names it;
    // the call of a resend whose earlier recording is complete stays with that file.
    void leftoversUndoCallsAtStart()
    {
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        const QString resent = QStringLiteral("2026-03-05&15_00_00&I&801&802&Wu&30.wav");
        QVERIFY2(Store({resent + "=" + Local("c", "complete")}).out.startsWith("OK 226"), "first upload");
        QCOMPARE(writer_->Insert(ParseRecordingName(kCallName, rec_).call), 3); // killed while it arrived
        QCOMPARE(writer_->Insert(ParseRecordingName(resent, rec_).call), 2);    // a resend: the same row
        writer_.reset();
        intake_.reset();
        const QString lost = rec_ + kDay + "/" + TempUploadName(1, kCallName);
        const QString again = rec_ + kDay + "/" + TempUploadName(2, resent);
        WriteFile(lost, "half of it"), MakeOld(lost, 3600);
        WriteFile(again, "half again"), MakeOld(again, 3600);
        QCOMPARE(DbRows(o.databasePath).size(), 2);

        IntakeService::Options options;
        options.leftoverAgeSeconds = 60;
        log_.clear();
        StartIntake(options, [&] { UseWriter(store); });
        QTRY_VERIFY(LogHas(QStringLiteral("已撤销上次未接收完的录音及其通话记录（编号 3）：\r\n") + rec_ + kDay + "/" + kCallName));
        QTRY_VERIFY(LogHas(QStringLiteral("已删除上次未接收完的临时文件，原有录音及其通话记录保留：\r\n") + rec_ + kDay + "/" + resent));
        QCOMPARE(FilesBelow(rec_), QStringList{kDay + "/" + resent});
        const QStringList rows = DbRows(o.databasePath);
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].startsWith("2|"));
    }

    // One row per recording: the seat sending a recording again (it missed the 226)
    // replaces the file and keeps its one row; a resend that fails leaves both as they
    // were; the operator's note on the row stays.
    void oneRowPerRecording()
    {
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        Run r = Store({kCallName + "=" + Local("1", "first"), kCallName + "=" + Local("2", "second, whole")});
        QCOMPARE(r.out.count(QStringLiteral("OK 226")), 2);
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("second, whole"));
        QStringList rows = DbRows(o.databasePath);
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows[0].startsWith("2|"));

        r = Py({QStringLiteral("fail"), QStringLiteral("drop"), kCallName});
        QVERIFY2(r.out.contains("DROPPED"), qPrintable(r.out + r.err));
        QTRY_VERIFY(!LogTexts().filter(QStringLiteral("原有录音及其通话记录（编号 2）保留")).isEmpty());
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray("second, whole"));
        QCOMPARE(DbRows(o.databasePath), rows);
        QCOMPARE(FilesBelow(rec_), QStringList{kDay + "/" + kCallName});

        store.LoadMainResult(QString());
        store.GoToRow(store.FindRow(2));
        store.SetRemark(store.FindRow(2), QStringLiteral("called back"));
        store.Apply();
        r = Store({kCallName + "=" + Local("3", "third")});
        QVERIFY2(r.out.startsWith("OK 226"), qPrintable(r.out + r.err));
        rows = DbRows(o.databasePath);
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows[0].contains("|called back|"), qPrintable(rows[0]));
    }

    // Client text reaches the log escaped: a user name with terminal escapes, an SMS
    // record with control characters, a line feed and a bidi override. The queued record
    // (what sms.txt receives) keeps its bytes.
    void clientTextEscaped()
    {
        log_.clear();
        const Run r = Py({QStringLiteral("login")}, QStringLiteral("\x1b[2J\x1b[31mroot"), kPassword);
        QVERIFY2(r.out.startsWith("ERR 530"), qPrintable(r.out + r.err));
        QTRY_COMPARE(LogTexts(), QStringList{QStringLiteral("用户登录失败。 rec<>\\x1b[2J\\x1b[31mroot")});

        const QByteArray raw = QByteArray("0\t1\x1b]0;t\x07").append('\0') + QString(QChar(0x9b)).toUtf8()
                               + "\n[log] forged" + QString(QChar(0x202e)).toUtf8();
        const QString name = QString::fromLatin1(raw.toHex().toUpper()) + ".dat";
        const Run s = Store({name + "=" + Local("e", "x")});
        QVERIFY2(s.out.startsWith("OK 226"), qPrintable(s.out + s.err));
        QTRY_COMPARE(sms_, QStringList{QString::fromUtf8(raw)});
        QVERIFY2(LogHas(QStringLiteral("接收短信记录：\r\n0\t1\\x1b]0;t\\x07\\x00\\x9b\\x0a[log] forged\\u202e")),
                 qPrintable(LogTexts().join(" | ")));
    }

    // Out of descriptors when the upload's file is to be opened: 451 (try again later),
    // logged, nothing left behind.
    void outOfHandlesRefusedForNow_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("recording") << "/" + kCallName;
        QTest::newRow("sms") << QStringLiteral("/%1.dat").arg(QString::fromLatin1(QByteArray("0\tsms").toHex().toUpper()));
    }
    void outOfHandlesRefusedForNow()
    {
        QFETCH(QString, name);
        log_.clear();
        const int lowestFree = ::dup(0); // a limit of it makes the next open fail
        QVERIFY(lowestFree > 0);
        ::close(lowestFree);
        struct rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit none = old;
        none.rlim_cur = rlim_t(lowestFree);
        ftp::SessionInfo session;
        session.id = 1;
        session.peerAddress = "127.0.0.1";
        ftp::Refusal refusal;
        // On a thread of its own, as a connection would: should another thread close a
        // descriptor meanwhile and the open succeed after all, this thread keeps serving
        // its events and the checks below fail instead of waiting for ever.
        // The thread starts before the limit drops and ends after it is back: the
        // sanitizers' checks of its start and end need a descriptor of their own.
        std::unique_ptr<ftp::Sink> sink;
        std::atomic<bool> go{false}, done{false}, restored{false};
        std::thread connection([&] {
            while (!go)
                std::this_thread::yield();
            sink = intake_->store(session, name.toStdString(), false, refusal);
            done = true;
            while (!restored)
                std::this_thread::yield();
        });
        const int lowered = ::setrlimit(RLIMIT_NOFILE, &none); // process-wide: only for this call
        go = true;
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const int back = ::setrlimit(RLIMIT_NOFILE, &old);
        restored = true;
        connection.join();
        QCOMPARE(lowered, 0);
        QCOMPARE(back, 0);
        QVERIFY(!sink);
        QCOMPARE(refusal.code, 451);
        QCOMPARE(FilesBelow(rec_), QStringList{});
        QVERIFY(Calls().isEmpty());
        QTRY_VERIFY2(!LogTexts().filter(QStringLiteral("错误：无法打开上传文件（")).isEmpty(), qPrintable(LogTexts().join(" | ")));
    }

    // A write that fails (file-size limit: EFBIG) answers a failure, not 226, and is
    // logged; the call entered for it stays.
    void failedWrite()
    {
        // The limit is the process's: the store is kept in memory, out of its reach.
        RecordStore::Options memory;
        memory.databasePath = QStringLiteral(":memory:");
        UseWriter(memory);
        const QString local = Local(QStringLiteral("big"), QByteArray(1 << 20, 'b'));
        struct rlimit old {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        small.rlim_cur = 64 * 1024;
        // Process-wide, so only for this one upload (the client only reads files).
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const Run r = Store({kCallName + "=" + local});
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
        QVERIFY2(r.out.startsWith("ERR 552") || r.out.startsWith("ERR 451"), qPrintable(r.out + r.err));
        QCOMPARE(Calls().size(), 1);
        QTRY_COMPARE(Removed(), QList<int64_t>{2}); // an empty table numbers its first row 2
        QCOMPARE(FilesBelow(rec_), QStringList{});
        QTRY_VERIFY(std::any_of(log_.begin(), log_.end(), [](const QString& e) { return e.contains(QStringLiteral("    错误：写入 ")); }));
    }

    // ABOR in the middle of an upload: the transfer is answered 426 then 226, the partial
    // file is deleted and the call removed, and the session goes on to a complete upload.
    void abortedTransfer()
    {
        const Run r = Py({QStringLiteral("abort"), kCallName, QStringLiteral("50000")});
        QVERIFY2(r.out.contains("ABORT 426") && r.out.contains("ABORT-END 226"), qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains("OK 226"), qPrintable(r.out + r.err));
        QCOMPARE(Calls().size(), 1); // after-abort.wav carries no call
        QTRY_COMPARE(Removed(), QList<int64_t>{2});
        QCOMPARE(DbRows(DbPath()), QStringList{});
        QVERIFY(!QFileInfo::exists(rec_ + kDay + "/" + kCallName));
        QCOMPARE(ReadAll(rec_ + "after-abort.wav"), QByteArray(100, 'b'));
    }

    // A seat that gives up while its upload waits for its call's row (it closes both of
    // its connections before the 150): once the row is there, the data connection's end is
    // no finished upload. Nothing is kept: no file under any name, and the row entered
    // for it is taken out again.
    void clientLeftWhileWaitingForItsRow()
    {
        std::atomic<bool> gate{false};
        RecordStore::Options o;
        o.databasePath = DbPath();
        UseWriter(o, [&] {
            while (!gate.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        const Run r = RunClient(
            QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import re,socket,sys\n"
                            "c=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                            "f=c.makefile('rb')\n"
                            "def reply():\n"
                            "  line=f.readline()\n"
                            "  while line[3:4]==b'-': line=f.readline()\n"
                            "  return line.decode()\n"
                            "reply()\n"
                            "for cmd in ('USER '+sys.argv[2],'PASS '+sys.argv[3],'TYPE I'): c.sendall((cmd+'\\r\\n').encode()); reply()\n"
                            "c.sendall(b'PASV\\r\\n')\n"
                            "n=[int(x) for x in re.search(r'\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)',reply()).groups()]\n"
                            "d=socket.create_connection(('.'.join(map(str,n[:4])),n[4]*256+n[5]))\n"
                            "c.sendall(('STOR '+sys.argv[4]+'\\r\\n').encode())\n"
                            "d.close(); c.close(); print('LEFT')\n"),
             Port(), kUser, kPassword, kCallName});
        QVERIFY2(r.out.contains(QLatin1String("LEFT")), qPrintable(r.out + r.err));
        QTest::qWait(200); // the seat's closes have reached the server
        gate = true;
        QTRY_COMPARE(Removed(), QList<int64_t>{2});
        QCOMPARE(DbRows(DbPath()), QStringList{});
        QVERIFY(!QFileInfo::exists(rec_ + kDay + "/" + kCallName));
        QTRY_COMPARE(FilesBelow(rec_ + kDay), QStringList{}); // no temporary file either
    }

    // Twenty seats at once, each with several uploads, into a real store: every row once,
    // numbered without a gap (an empty table hands out 2 first), every file complete.
    void twentySeats()
    {
        RecordStore::Options o;
        o.databasePath = root_ + "/records.db";
        RecordStore store(o);
        store.OpenStore();
        UseWriter(store);
        const int seats = 20, uploads = 5, size = 65536;
        const Run r = Py({QStringLiteral("seats"), QString::number(seats), QString::number(uploads), QString::number(size)});
        QVERIFY2(r.out.contains(QStringLiteral("DONE %1").arg(seats * uploads)), qPrintable(r.out + r.err));
        const QStringList rows = DbRows(o.databasePath);
        QCOMPARE(rows.size(), seats * uploads);
        QSet<QString> paths;
        for (int i = 0; i < rows.size(); ++i) {
            const QStringList f = rows[i].split('|');
            QCOMPARE(f[0].toInt(), i + 2);
            paths.insert(f[8]);
            QCOMPARE(QFileInfo(f[8]).size(), qint64(size));
            QCOMPARE(f[9], QString()); // no remark field: an empty text, not NULL
        }
        QCOMPARE(paths.size(), seats * uploads);
        QTRY_COMPARE(LogTexts().filter(QStringLiteral("接收录音：")).size(), seats * uploads);
    }

    // Stopping while a connection waits for its call's row (the store slow to answer when
    // the program closes): stopping returns, the upload is refused, and the row entered
    // for it meanwhile is taken out again; nothing is left behind.
    void stopWhileWaitingForItsRow()
    {
        std::atomic<bool> waiting{false}, gate{false};
        RecordStore::Options o;
        o.databasePath = DbPath();
        UseWriter(o, [&] {
            waiting = true;
            while (!gate.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), QStringList{ClientScript(), "store", "127.0.0.1", Port(), kUser, kPassword, "STOR",
                                                                 kCallName + "=" + Local("w", "waiting")});
        QVERIFY(QTest::qWaitFor([&] { return waiting.load(); }, 60000));
        // Stop waits for the connection's thread, which waits for its row: the row comes
        // once the stop has begun.
        std::thread stopper([this] { intake_->Stop(); });
        QTest::qWait(200);
        gate = true;
        stopper.join();
        QVERIFY(!intake_->Running());
        QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(60000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.startsWith("ERR"), qPrintable(out));
        QCOMPARE(Calls().size(), 1);
        QTRY_COMPARE(Removed(), QList<int64_t>{2}); // the refused upload's row goes again
        QCOMPARE(DbRows(DbPath()), QStringList{});
        QCOMPARE(FilesBelow(rec_), QStringList{});
    }

    // An observer of the log that waits in an event loop of its own (as a message box
    // does): entries handed over meanwhile still come out in there, in order, instead of
    // waiting for it to end, and uploads go on meanwhile (they never wait for this thread).
    void entriesFlowWhileAnObserverRunsAnEventLoop()
    {
        QStringList seenInside;
        QProcess p;
        bool inside = false;
        connect(intake_.get(), &IntakeService::logEntry, this, [&](const QString& e) {
            if (inside || !e.endsWith(QStringLiteral("    first\r\n\r\n")))
                return;
            inside = true;
            p.start(QStringLiteral("/usr/bin/python3"), QStringList{ClientScript(), "store", "127.0.0.1", Port(), kUser, kPassword,
                                                                     "STOR", kCallName + "=" + Local("e", "event loop")});
            QEventLoop loop;
            QTimer poll;
            connect(&poll, &QTimer::timeout, &loop, [&] {
                if (LogHas(QStringLiteral("second")) && p.state() == QProcess::NotRunning
                    && LogHas(QStringLiteral("接收录音：\r\n") + rec_ + kDay + "/" + kCallName))
                    loop.quit();
            });
            poll.start(5);
            QTimer::singleShot(60000, &loop, &QEventLoop::quit);
            loop.exec();
            seenInside = LogTexts();
        });
        intake_->Log(QStringLiteral("first"));
        intake_->Log(QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(!seenInside.isEmpty(), 120000);
        QVERIFY2(p.readAllStandardOutput().startsWith("OK 226"), "upload refused");
        QCOMPARE(Calls().size(), 1);
        const QStringList firstSecond{QStringLiteral("first"), QStringLiteral("second")};
        const qsizetype at = seenInside.indexOf(QStringLiteral("first"));
        QVERIFY(at >= 0);
        QCOMPARE(seenInside.mid(at, 2), firstSecond);
        QVERIFY(seenInside.contains(QStringLiteral("接收录音：\r\n") + rec_ + kDay + "/" + kCallName));
    }

    // Stopping with one upload acknowledged (its seat still connected) and another one
    // still arriving: no hang, the acknowledged file complete with its call.
    void stopWithUploadsInFlight()
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), {ClientScript(), "hold", "127.0.0.1", Port(), kUser, kPassword, kCallName, "slow.wav"});
        QString out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("SENDING") && t.elapsed() < 60000) {
            p.waitForReadyRead(100);
            out += QString::fromUtf8(p.readAllStandardOutput());
            QCoreApplication::processEvents();
        }
        QVERIFY2(out.contains("ACK 226") && out.contains("SENDING"), qPrintable(out));
        // slow.wav arrives under a temporary name.
        QTRY_VERIFY(QDir(rec_).entryInfoList(QDir::Files | QDir::Hidden).size() == 1
                    && QDir(rec_).entryInfoList(QDir::Files | QDir::Hidden).first().size() > 0);
        intake_->Stop();
        QVERIFY(p.waitForFinished(60000));
        out += QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.contains("A-CLOSED"), qPrintable(out));
        QCOMPARE(ReadAll(rec_ + kDay + "/" + kCallName), QByteArray(300000, 'd'));
        QCOMPARE(Calls().size(), 1);
        // The upload that never ended leaves nothing.
        QCOMPARE(FilesBelow(rec_), QStringList{kDay + "/" + kCallName});
    }
};

QTEST_GUILESS_MAIN(IntakeTest)
#include "test_intake.moc"
