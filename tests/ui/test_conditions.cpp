// Conditions raised by background work, through the real program (core, intake, store
// and windows on the offscreen platform): a stream of uploads refused because the store
// cannot write opens one notice, never modal and never stacked, that counts them; the
// log says so once per episode; the end of the episode is shown, and the next episode
// opens the notice again.
#include "main_window_fixture.h"

#include "ui/ConditionNotice.h"

#include <QApplication>
#include <QDate>
#include <QDialog>
#include <QMessageBox>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Runs one statement on records.db through a connection of its own, as another program
// would. Returns the error text, empty on success.
QString Sql(const QString& db, const QString& statement)
{
    QString error;
    {
        QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("outside"));
        c.setDatabaseName(db);
        if (!c.open()) {
            error = c.lastError().text();
        } else {
            QSqlQuery q(c);
            if (!q.exec(statement))
                error = q.lastError().text();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("outside"));
    return error;
}

// Every window that is a dialog (a message box is one) and on screen.
QList<QWidget*> ShownDialogs()
{
    QList<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QDialog*>(w) && w->isVisible())
            shown << w;
    return shown;
}

QString Recording(int i)
{
    return QStringLiteral("2026-03-05&14_%1_09&I&801&802&Li&95.wav").arg(i % 60, 2, 10, QLatin1Char('0'));
}

const char* const kRefuse = "CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN "
                            "SELECT RAISE(ABORT, 'database or disk is full'); END";

} // namespace

class TestConditions : public QObject, ProgramTestState {
    Q_OBJECT
    int port_ = 0;

    QString dayLog() const
    {
        return QString::fromUtf8(ReadAll(folder_->path(QDate::currentDate().toString(QStringLiteral("'logs/'yyyy-MM-dd'.log'")))));
    }

private slots:
    void init() { beginProgramTest(); }
    void cleanup() { endProgramTest(); }

    void storeWriteFailuresShowOneNoticeCountingRepeats()
    {
        port_ = FreePort();
        folder_->writeConfig(folder_->config(port_));
        createProgram();
        Form1->TimerStartupTimer();
        QVERIFY2(seams_.boxes.isEmpty(), seams_.boxes.isEmpty() ? "" : qPrintable(seams_.boxes[0].text));
        const QString db = folder_->path("records.db");

        // From now on the store refuses every call, as on a full disk: each upload is
        // refused, the window is told of each failure while it is busy elsewhere.
        QCOMPARE(Sql(db, kRefuse), QString());
        const int failures = 25;
        for (int i = 0; i < failures; ++i)
            QVERIFY(CurlUpload(port_, Recording(i), "RIFF") != 0);
        QTRY_VERIFY_WITH_TIMEOUT(Form1->Notice->Text().contains(QStringLiteral("（共 %1 次）").arg(failures)), 30000);
        QApplication::processEvents();
        const QList<QWidget*> dialogs = ShownDialogs();
        QCOMPARE(dialogs.size(), 1);
        QCOMPARE(dialogs[0], Form1->Notice->Box());
        QVERIFY(!Form1->Notice->Box()->isModal());
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(seams_.boxes.isEmpty());
        QVERIFY2(Form1->Notice->Text().contains(QStringLiteral("database or disk is full")), qPrintable(Form1->Notice->Text()));
        QCOMPARE(dayLog().count(QStringLiteral("通话记录无法写入")), 1);

        // Writing works again: the next upload is taken, the notice says the episode is over.
        QCOMPARE(Sql(db, QStringLiteral("DROP TRIGGER refuse")), QString());
        QCOMPARE(CurlUpload(port_, Recording(failures), "RIFF"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(Form1->Notice->Text().contains(QStringLiteral("已恢复正常")), 30000);
        QTRY_VERIFY(dayLog().contains(QStringLiteral("通话记录又能写入了")));
        QCOMPARE(ShownDialogs().size(), 1);

        // The operator closes it; the next episode opens it again, counted from one, and
        // is logged once more.
        Form1->Notice->Box()->close();
        QTRY_VERIFY(!Form1->Notice->Box());
        QCOMPARE(Sql(db, kRefuse), QString());
        QVERIFY(CurlUpload(port_, Recording(failures + 1), "RIFF") != 0);
        QTRY_VERIFY_WITH_TIMEOUT(Form1->Notice->Box() && Form1->Notice->Box()->isVisible(), 30000);
        QVERIFY(!Form1->Notice->Text().contains(QStringLiteral("共")));
        QVERIFY(!Form1->Notice->Text().contains(QStringLiteral("已恢复正常")));
        QCOMPARE(ShownDialogs().size(), 1);
        QTRY_COMPARE(dayLog().count(QStringLiteral("通话记录无法写入")), 2);
    }
};

QTEST_MAIN(TestConditions)
#include "test_conditions.moc"
