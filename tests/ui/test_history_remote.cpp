// The recording browser on a shared PostgreSQL store at a distance (a real server, see
// tests/support/ScratchPostgres.h, behind tests/support/delay_relay.py): the list's
// loads and the rows it draws are read off the window's thread, so the window keeps
// answering while they travel, or while the link is silent; what it shows once they
// arrive is what the database holds.

#include "common/Text.h"
#include "support/DelayRelay.h"
#include "support/PostgresTestCase.h"
#include "ui/HistoryModel.h"
#include "ui/Seams.h"
#include "ui/unithistory.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// Ticks on the window's thread; the longest gap between two ticks tells whether that
// thread was held up.
class UiTicker {
public:
    UiTicker()
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            maxGap_ = std::max(maxGap_, since_.restart());
            ++ticks_;
        });
    }
    void Start()
    {
        maxGap_ = 0;
        ticks_ = 0;
        since_.start();
        timer_.start();
    }
    qint64 MaxGap() const { return maxGap_; }
    int Ticks() const { return ticks_; }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 maxGap_ = 0;
    int ticks_ = 0;
};

class QuietSeams : public UiSeams {
public:
    QStringList messages;
    QMessageBox::StandardButton MessageBox(QWidget*, QMessageBox::Icon, const QString&, const QString& text,
                                           QMessageBox::StandardButtons) override
    {
        messages.append(text);
        return QMessageBox::Yes;
    }
};

// Calls whose agent names carry a word of their own ("zq<n>"), the rest digits.
std::vector<TCall> Calls(int n)
{
    std::vector<TCall> calls;
    for (int i = 0; i < n; ++i)
        calls.push_back(TCall{i % 2 ? QStringLiteral("O") : QStringLiteral("I"), QStringLiteral("2026-12-15"),
                              QStringLiteral("10:%1:00").arg(i % 60, 2, 10, QLatin1Char('0')),
                              QStringLiteral("1380000%1").arg(i, 4, 10, QLatin1Char('0')),
                              QStringLiteral("0200000%1").arg(i, 4, 10, QLatin1Char('0')), QStringLiteral("zq%1").arg(i),
                              QStringLiteral("/rec/2026-12-15/%1.wav").arg(i), QStringLiteral("8%1").arg(i), 10 + i % 50,
                              QStringLiteral("8001")});
    return calls;
}

qint64 Scalar(const QString& url, const QString& sql)
{
    const QVariantList v = ScratchPostgres::Exec(url, sql);
    return v.size() == 1 ? v[0].toLongLong() : -1;
}

QString Cell(const TFormHistory& f, int row, int col)
{
    return f.ListView1->model()->index(row, col).data().toString();
}

bool Pending(const TFormHistory& f, int row)
{
    return f.ListView1->model()->index(row, 0).data(HistoryModel::kPendingRole).toBool();
}

// The summary line for the rows of the database that match condition.
QString Summary(const QString& url, const QString& condition)
{
    const qint64 count = Scalar(url, QStringLiteral("SELECT count(*) FROM records WHERE ") + condition);
    const qint64 total = Scalar(url, QStringLiteral("SELECT coalesce(sum(rLength), 0) FROM records WHERE ") + condition);
    return QStringLiteral("通话记录数：%1，  总时长：").arg(count) + DurationText(total);
}

void WaitForLoad(const TFormHistory& f, int timeoutMs = 60000)
{
    QElapsedTimer t;
    t.start();
    while (f.LoadPending() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
}

} // namespace

class TestHistoryRemote : public QObject {
    Q_OBJECT
    PostgresTestCase pg_;
    QString url_;
    QuietSeams seams_;
    std::unique_ptr<DelayRelay> relay_;
    std::unique_ptr<RecordStore> store_;
    std::unique_ptr<TFormHistory> form_;

    // The database filled with rows calls, then a window on it through a relay of delayMs.
    TFormHistory& Open(int rows, int delayMs)
    {
        {
            RecordStore direct(PostgresTestCase::Options(url_));
            direct.AfterConnect = [] {};
            direct.OpenStore();
            if (rows > 0)
                direct.InsertCalls(Calls(rows));
        }
        relay_ = std::make_unique<DelayRelay>(DelayRelay::SocketOf(url_), delayMs);
        if (!relay_->Ok())
            qFatal("relay: %s", qPrintable(relay_->Error()));
        store_ = std::make_unique<RecordStore>(PostgresTestCase::Options(relay_->Url(url_)));
        form_ = std::make_unique<TFormHistory>(*store_);
        form_->resize(1000, 600);
        form_->show();
        if (!QTest::qWaitForWindowExposed(form_.get()))
            qFatal("window not exposed");
        form_->OpenStore(); // the window's own connection opens here; the list loads elsewhere
        return *form_;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(pg_.Start(), qPrintable(pg_.Error()));
        SetSeams(&seams_);
    }
    void cleanupTestCase()
    {
        SetSeams(nullptr);
        pg_.Stop();
    }
    void init() { url_ = pg_.FreshDatabase(); }
    void cleanup()
    {
        form_.reset();
        store_.reset();
        relay_.reset();
    }

    // With 300 ms each way the load, each block of rows drawn and each search travel
    // 600 ms and more; meanwhile the window's thread keeps ticking (one round trip there
    // would stop it for 600 ms), rows not read yet are drawn as placeholders, and what
    // is shown at the end is what the database holds: count, total, texts, and the
    // search asked for last. With more rows than an empty-text load reads keys for,
    // the first row needs the keys before the tail too.
    void listReadOffTheWindowsThread_data()
    {
        QTest::addColumn<int>("rows");
        QTest::newRow("150 calls") << 150;
        QTest::newRow("5000 calls, beyond the tail") << 5000;
    }
    void listReadOffTheWindowsThread()
    {
        QFETCH(int, rows);
        TFormHistory& f = Open(rows, 300);
        UiTicker ticker;
        ticker.Start();
        // The load is under way: the list shows nothing yet and the window answers.
        QVERIFY(f.LoadPending());
        QCOMPARE(f.ListView1->model()->rowCount(), 0);
        WaitForLoad(f);
        QVERIFY(!f.LoadPending());
        QCOMPARE(f.ListView1->model()->rowCount(), rows);
        QCOMPARE(f.Label3->text(), Summary(url_, QStringLiteral("true")));
        // The last row is drawn before its block arrives: a placeholder, then its text.
        const int last = rows - 1;
        QVERIFY(Pending(f, last));
        QCOMPARE(Cell(f, last, 0), QString());
        // A row chosen before it was read (as the keyboard can) becomes the current call
        // when it arrives.
        const int middle = rows / 2;
        f.ListView1SelectItem(middle);
        QCOMPARE(f.CurrentRow(), -1);
        QTRY_COMPARE_WITH_TIMEOUT(f.CurrentRow(), middle, 20000);
        QCOMPARE(f.Label1->text(), QStringLiteral("/rec/2026-12-15/%1.wav").arg(middle));
        QTRY_VERIFY_WITH_TIMEOUT(!Pending(f, last), 20000);
        QCOMPARE(Cell(f, last, 0), QString::number(Scalar(url_, QStringLiteral("SELECT max(rID) FROM records"))));
        QCOMPARE(Cell(f, last, 6), QStringLiteral("zq%1").arg(last));

        // The first row (before the tail's keys for the larger table).
        f.ListView1->scrollToTop();
        QVERIFY(Pending(f, 0));
        QTRY_VERIFY_WITH_TIMEOUT(!Pending(f, 0), 20000);
        QCOMPARE(Cell(f, 0, 0), QString::number(Scalar(url_, QStringLiteral("SELECT min(rID) FROM records"))));
        QCOMPARE(Cell(f, 0, 6), QStringLiteral("zq0"));

        // A search: the old list and its summary stay until the result arrives.
        const QString before = f.Label3->text();
        f.Edit1->setText(QStringLiteral("zq1"));
        f.SpeedButton1->click();
        QVERIFY(f.LoadPending());
        QCOMPARE(f.Label3->text(), before);
        QCOMPARE(f.ListView1->model()->rowCount(), rows);
        WaitForLoad(f);
        const QString zq1 = QStringLiteral("rName LIKE '%zq1%'");
        QCOMPARE(f.Label3->text(), Summary(url_, zq1));
        QCOMPARE(qint64(f.ListView1->model()->rowCount()), Scalar(url_, QStringLiteral("SELECT count(*) FROM records WHERE ") + zq1));

        // Two searches one after the other: the later one is what the list shows.
        f.Edit1->setText(QStringLiteral("zq2"));
        f.SpeedButton1->click();
        f.Edit1->setText(QStringLiteral("zq34"));
        f.SpeedButton1->click();
        WaitForLoad(f);
        const QString zq34 = QStringLiteral("rName LIKE '%zq34%'");
        QCOMPARE(f.Label3->text(), Summary(url_, zq34));
        const int shown = f.ListView1->model()->rowCount();
        QCOMPARE(qint64(shown), Scalar(url_, QStringLiteral("SELECT count(*) FROM records WHERE ") + zq34));
        QTRY_VERIFY_WITH_TIMEOUT(!Pending(f, shown - 1), 20000);
        QVERIFY2(Cell(f, shown - 1, 6).contains(QStringLiteral("zq34")), qPrintable(Cell(f, shown - 1, 6)));

        QVERIFY(ticker.Ticks() > 0);
        QVERIFY2(ticker.MaxGap() < 450, qPrintable(QStringLiteral("window thread held up %1 ms").arg(ticker.MaxGap())));
    }

    // The link goes silent after the list was shown: a search and the rows of a part of
    // the list not drawn yet wait for it, the window does not. It draws placeholders,
    // and a row it holds can still be chosen. When the link returns, the search's result
    // and the rows arrive.
    void silentLinkLeavesTheWindowAnswering()
    {
        TFormHistory& f = Open(600, 5);
        WaitForLoad(f);
        QCOMPARE(f.ListView1->model()->rowCount(), 600);
        QTRY_VERIFY_WITH_TIMEOUT(!Pending(f, 599), 20000);

        QVERIFY(relay_->Silent());
        UiTicker ticker;
        ticker.Start();
        f.Edit1->setText(QStringLiteral("zq59"));
        f.SpeedButton1->click();
        QVERIFY(f.LoadPending());
        f.ListView1->scrollToTop(); // rows never read
        QVERIFY(Pending(f, 0));
        QTest::qWait(300);
        QVERIFY(Pending(f, 0));
        // A row the window holds is chosen as usual.
        f.ListView1SelectItem(599);
        QCOMPARE(f.CurrentRow(), 599);
        QCOMPARE(f.Label1->text(), QStringLiteral("/rec/2026-12-15/599.wav"));
        QTest::qWait(4000);
        QVERIFY(f.LoadPending());
        QVERIFY2(ticker.MaxGap() < 1000, qPrintable(QStringLiteral("window thread held up %1 ms").arg(ticker.MaxGap())));

        QVERIFY(relay_->Resume());
        const QString zq59 = QStringLiteral("rName LIKE '%zq59%'");
        QTRY_COMPARE_WITH_TIMEOUT(f.Label3->text(), Summary(url_, zq59), 60000);
        const int shown = f.ListView1->model()->rowCount();
        QCOMPARE(qint64(shown), Scalar(url_, QStringLiteral("SELECT count(*) FROM records WHERE ") + zq59));
        QTRY_VERIFY_WITH_TIMEOUT(!Pending(f, 0), 30000);
        QVERIFY2(Cell(f, 0, 6).contains(QStringLiteral("zq59")), qPrintable(Cell(f, 0, 6)));
    }
};

QTEST_MAIN(TestHistoryRemote)
#include "test_history_remote.moc"
