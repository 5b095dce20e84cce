// Nothing but the store opens the store's files. A file dialog that looked inside
// records.db would, on closing the file, drop the store's SQLite locks in this process;
// an outside reader could then delete the write-ahead log the store still writes to,
// and uploads acknowledged afterwards would be lost when the program is killed.
//
// The real windows run in a child process (store_files_child) on a program folder: it
// opens and cancels the export dialog on that folder; then an outside sqlite3 reader
// opens and closes the database, curl uploads recordings, the child is killed with
// SIGKILL, and every acknowledged call must be in records.db.

#include "main_window_fixture.h"

#include <QFileInfo>
#include <QProcess>
#include <csignal>

namespace {

const QString kChild = QStringLiteral(KORVEL_BINARY_DIR "/tests/ui/store_files_child");

QString Sqlite(const QString& db, const QString& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {db, sql});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("sqlite3 failed: ") + QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Links of the process's open files that point at deleted files.
QStringList DeletedOpenFiles(qint64 pid)
{
    QStringList out;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (target.contains(QStringLiteral("records.db")) && target.endsWith(QStringLiteral("(deleted)")))
            out << target;
    }
    return out;
}

} // namespace

class TestStoreFiles : public QObject {
    Q_OBJECT
private slots:
    void acknowledgedUploadsSurviveAKillAfterADialog()
    {
        ProgramFolder folder;
        const int port = FreePort();
        folder.writeConfig(folder.config(port));

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(env);
        child.start(kChild, {folder.dir.path()});
        QVERIFY2(child.waitForStarted(30000), qPrintable(child.errorString()));
        const auto stopChild = qScopeGuard([&] {
            child.kill();
            child.waitForFinished(30000);
        });
        QByteArray out;
        while (!out.contains("READY\n")) {
            QVERIFY2(child.waitForReadyRead(60000), out.constData());
            out += child.readAllStandardOutput();
        }
        // The dialog listed the program folder without the store's files.
        const QString listed = QString::fromUtf8(out.mid(out.indexOf("LISTED ")).split('\n').first());
        QVERIFY2(listed.contains(QStringLiteral("config.ini")), qPrintable(listed));
        QVERIFY2(!listed.contains(QStringLiteral("records.db")), qPrintable(listed));

        // An outside reader opens and closes the database, as a backup script would.
        const QString db = folder.path(QStringLiteral("records.db"));
        QCOMPARE(Sqlite(db, QStringLiteral("select count(*) from records;")), QStringLiteral("0"));
        QVERIFY(QFileInfo::exists(db + QStringLiteral("-wal")));

        const int uploads = 6;
        for (int i = 0; i < uploads; ++i) {
            const QString name = QStringLiteral("2026-03-05&14_07_%1&O&801&802&Li&95.wav").arg(i, 2, 10, QLatin1Char('0'));
            QCOMPARE(CurlUpload(port, name, QByteArray(4000 + i, 'r')), 0); // 0: acknowledged with 226
            if (i == 2)
                QCOMPARE(Sqlite(db, QStringLiteral("select count(*) from records;")), QStringLiteral("3"));
        }
        QCOMPARE(DeletedOpenFiles(child.processId()), QStringList());

        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(Sqlite(db, QStringLiteral("select count(*) from records;")), QString::number(uploads));
        QCOMPARE(Sqlite(db, QStringLiteral("pragma integrity_check;")), QStringLiteral("ok"));
    }
};

QTEST_GUILESS_MAIN(TestStoreFiles)
#include "test_store_files.moc"
