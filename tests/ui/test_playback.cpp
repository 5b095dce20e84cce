// Playback in the recording browser: the state machine, the controls and the volume
// arithmetic, against a scripted device; the list and the store are real.

#include "test_history_fixture.h"
#include "test_playback_fake.h"

#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QTimer>
#include <QToolButton>

namespace {

// A browser with three calls (the second without its file) and the scripted device.
struct Player {
    FakeAudioService::State dev; // outlives the window, whose device writes into it
    HistoryFixture fx;
    TFormHistory* f = nullptr;

    explicit Player(QList<Row> rows = {})
    {
        if (rows.isEmpty())
            rows = {{"I", "1", "2", "a", 200, "", true}, {"O", "3", "4", "b", 5, "", false}, {"O", "5", "6", "c", 7, "", true}};
        f = new TFormHistory(fx.NewStore()); // owned by the fixture below
        fx.form.reset(f);
        f->SetAudioService(std::make_unique<FakeAudioService>(dev));
        f->resize(1000, 600);
        f->show();
        QVERIFY_OPENED(f);
        f->OpenStore();
        int n = 0;
        for (const Row& r : rows) {
            const TCall c = fx.Call(r, n++);
            if (r.withFile)
                HistoryFixture::Touch(c.Path);
            f->AddCall(c);
        }
        f->ReloadIfStale();
        dev.log.clear();
    }
    static void QVERIFY_OPENED(QWidget* w)
    {
        if (!QTest::qWaitForWindowExposed(w))
            qFatal("window not exposed");
    }
    void Select(int item) { HistoryFixture::Click(*f, item); }
    // Starts item's recording by the play button and forgets the commands sent so far.
    void Start(int item = 0)
    {
        Select(item);
        QTest::mouseClick(f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(f->PlayState, 1);
        dev.log.clear();
    }
    // Moves the device and runs one timer tick.
    void Tick(int64_t positionMs)
    {
        dev.positionMs = positionMs;
        f->Timer2Timer();
    }
    void ExpectClosedControls()
    {
        QCOMPARE(f->PlayState, 0);
        QVERIFY(!f->SpeedButton2->isChecked());
        QVERIFY(f->SpeedButton3->isHidden());
        QVERIFY(f->Label2->isHidden());
        QVERIFY(!f->Timer2->isActive());
    }
};

} // namespace

class TestPlayback : public QObject {
    Q_OBJECT
private slots:
    void startOpensMeasuresAndPlays()
    {
        Player p;
        p.Select(0);
        QVERIFY(p.f->SpeedButton2->isEnabled());
        QCOMPARE(p.f->SpeedButton2->accessibleName(), QStringLiteral("播放"));
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.dev.log, (QStringList{"open " + p.fx.RecordingPath(0), "length", "play"}));
        QCOMPARE(p.f->PlayState, 1);
        QCOMPARE(p.f->PlayFile, p.fx.RecordingPath(0));
        QCOMPARE(p.f->PlayLength, 200000);
        QVERIFY(p.f->SpeedButton2->isChecked());
        QCOMPARE(p.f->SpeedButton2->accessibleName(), QStringLiteral("暂停"));
        QVERIFY(p.f->SpeedButton3->isVisible());
        QVERIFY(p.f->Label2->isVisible());
        QVERIFY(p.f->Timer2->isActive());
        QCOMPARE(p.f->Timer2->interval(), 10);
        QVERIFY(!p.f->SpeedButton3->accessibleName().isEmpty());
        QVERIFY(!p.f->SpeedButton3->toolTip().isEmpty());
    }

    void doubleClickAndMenuPlayTheSelectedRow()
    {
        Player p;
        // A double click's first click selects the row, the second plays it.
        const QPoint at = HistoryFixture::ItemPoint(*p.f, 2);
        QTest::mouseClick(p.f->ListView1->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(p.f->ListView1->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(p.f->PlayState, 1);
        QCOMPARE(p.f->PlayFile, p.fx.RecordingPath(2));
        p.Select(0);
        p.dev.log.clear();
        p.f->MenuItem1->trigger();
        // The playing recording is closed before the next one is opened.
        QCOMPARE(p.dev.log, (QStringList{"close", "open " + p.fx.RecordingPath(0), "length", "play"}));
        QCOMPARE(p.f->PlayFile, p.fx.RecordingPath(0));
    }

    void missingFileIsReportedAndChangesNothing_data()
    {
        QTest::addColumn<int>("item");       // -1: no row selected yet
        QTest::addColumn<bool>("playing");   // a recording plays already
        QTest::newRow("double-click before any selection") << -1 << false;
        QTest::newRow("row without its file") << 1 << false;
        QTest::newRow("row without its file while another plays") << 1 << true;
    }
    void missingFileIsReportedAndChangesNothing()
    {
        QFETCH(int, item);
        QFETCH(bool, playing);
        Player p;
        if (playing)
            p.Start(0);
        QString expectedPath = QStringLiteral("#");
        if (item >= 0) {
            p.Select(item);
            expectedPath = p.fx.RecordingPath(item);
            // While a recording plays the button pauses that one, so it stays usable
            // and shows the pause sign; otherwise a row without its file cannot be played.
            QCOMPARE(p.f->SpeedButton2->isEnabled(), playing);
            QCOMPARE(p.f->SpeedButton2->isChecked(), playing);
        }
        p.dev.log.clear();
        p.f->ListView1DblClick();
        QCOMPARE(p.fx.seams.messages, QStringList{"录音文件不存在：\r\n" + expectedPath});
        QVERIFY(p.dev.log.isEmpty());
        QCOMPARE(p.f->PlayState, playing ? 1 : 0);
        if (playing) {
            // The stop button still stops the recording that plays.
            QTest::mouseClick(p.f->SpeedButton3, Qt::LeftButton);
            QCOMPARE(p.dev.log, QStringList{"close"});
            p.ExpectClosedControls();
        }
    }

    // The player names the call it plays or has paused; the controls follow what
    // really plays, whatever row is selected meanwhile.
    void nowPlayingNamesTheCallAndControlsFollowIt()
    {
        Player p;
        const QString a = p.fx.Value(QStringLiteral("select rID from records where rName = 'a'")).toString();
        QVERIFY(p.f->NowPlayingLabel->isHidden());
        p.Start(0);
        QVERIFY(p.f->NowPlayingLabel->isVisible());
        QCOMPARE(p.f->NowPlayingLabel->text(), QStringLiteral("正在播放：rID %1  a  1").arg(a));
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->NowPlayingLabel->text(), QStringLiteral("已暂停：rID %1  a  1").arg(a));
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->PlayState, 1);
        // Another row, without its file: the button still pauses what plays.
        p.Select(1);
        QVERIFY(p.f->SpeedButton2->isEnabled());
        QVERIFY(p.f->SpeedButton2->isChecked());
        p.dev.log.clear();
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.dev.log, QStringList{"pause"});
        QCOMPARE(p.f->PlayState, 2);
        QCOMPARE(p.f->NowPlayingLabel->text(), QStringLiteral("已暂停：rID %1  a  1").arg(a));
        // Stopped: nothing is named, and the selected row (no file) cannot be played.
        QTest::mouseClick(p.f->SpeedButton3, Qt::LeftButton);
        p.ExpectClosedControls();
        QVERIFY(p.f->NowPlayingLabel->isHidden());
        QVERIFY(!p.f->SpeedButton2->isEnabled());
        // Another call started names that call.
        const QString c = p.fx.Value(QStringLiteral("select rID from records where rName = 'c'")).toString();
        p.Start(2);
        QCOMPARE(p.f->NowPlayingLabel->text(), QStringLiteral("正在播放：rID %1  c  6").arg(c));
    }

    // Play needs a current call that the list shows: a search that leaves it out
    // forgets it (nothing from before the search can be played), one that keeps it
    // finds it at its new place.
    void playNeedsACallTheListShows_data()
    {
        QTest::addColumn<int>("selected");
        QTest::addColumn<QString>("search");
        QTest::addColumn<bool>("kept");
        QTest::newRow("left out by the search") << 0 << "c" << false;
        QTest::newRow("kept at another place") << 2 << "c" << true;
        QTest::newRow("kept at its place") << 0 << "a" << true;
    }
    void playNeedsACallTheListShows()
    {
        QFETCH(int, selected);
        QFETCH(QString, search);
        QFETCH(bool, kept);
        Player p;
        p.Select(selected);
        QVERIFY(p.f->SpeedButton2->isEnabled());
        p.f->Edit1->setText(search);
        QTest::mouseClick(p.f->SpeedButton1, Qt::LeftButton);
        QCOMPARE(p.f->Store.RowCount(), 1);
        QCOMPARE(p.f->SpeedButton2->isEnabled(), kept);
        QCOMPARE(p.f->CurrentRow(), kept ? 0 : -1);
        p.dev.log.clear();
        p.f->ListView1DblClick();
        if (!kept) {
            QCOMPARE(p.fx.seams.messages, QStringList{QStringLiteral("录音文件不存在：\r\n#")});
            QVERIFY(p.dev.log.isEmpty());
            QCOMPARE(p.f->PlayState, 0);
            return;
        }
        QCOMPARE(p.f->PlayState, 1);
        QCOMPARE(p.f->PlayFile, p.fx.RecordingPath(selected));
    }

    void pathWithADoubleQuoteCountsAsMissing()
    {
        Player p({{"I", "1", "2", "a", 10, "", false}});
        // A real file whose name holds a double quote, and a row pointing at it.
        const QString quoted = p.fx.dir.filePath(QStringLiteral("a\"b.wav"));
        HistoryFixture::Touch(quoted);
        p.fx.Exec(QStringLiteral("update records set rPath = '%1'").arg(quoted));
        QTest::mouseClick(p.f->SpeedButton1, Qt::LeftButton);
        p.Select(0);
        QCOMPARE(p.f->Label1->text(), quoted);
        QVERIFY(!p.f->SpeedButton2->isEnabled());
        p.dev.log.clear();
        p.f->MenuItem1->trigger();
        QCOMPARE(p.fx.seams.messages, QStringList{"录音文件不存在：\r\n" + quoted});
        QVERIFY(p.dev.log.isEmpty());
    }

    void failuresWhileStarting_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<int>("playLength");
        QTest::newRow("open fails") << "open" << QStringList{"open P", } << 0;
        QTest::newRow("length fails, start goes on") << "length" << QStringList{"open P", "length", "play"} << 0;
        QTest::newRow("play fails, device closed again") << "play" << QStringList{"open P", "length", "play", "close"} << 200000;
    }
    void failuresWhileStarting()
    {
        QFETCH(QString, failing);
        QFETCH(QStringList, log);
        QFETCH(int, playLength);
        Player p;
        p.dev.failing.insert(failing);
        p.Select(0);
        p.dev.log.clear();
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        log.replaceInStrings(QStringLiteral("open P"), QStringLiteral("open ") + p.fx.RecordingPath(0));
        QCOMPARE(p.dev.log, log);
        QCOMPARE(p.f->PlayLength, playLength);
        if (failing == QLatin1String("length")) {
            QCOMPARE(p.f->PlayState, 1);
        } else {
            p.ExpectClosedControls();
            QVERIFY(p.fx.seams.messages.isEmpty());
        }
    }

    void pauseResumeAndFailedCommands()
    {
        Player p;
        p.Start();
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.dev.log, QStringList{"pause"});
        QCOMPARE(p.f->PlayState, 2);
        QVERIFY(!p.f->SpeedButton2->isChecked());
        QVERIFY(p.f->SpeedButton3->isVisible());
        QVERIFY(p.f->Timer2->isActive());
        // While paused the timer sends nothing.
        p.dev.log.clear();
        p.f->Timer2Timer();
        QVERIFY(p.dev.log.isEmpty());

        p.dev.failing.insert(QStringLiteral("play"));
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->PlayState, 2);
        QVERIFY(!p.f->SpeedButton2->isChecked());
        p.dev.failing.clear();
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->PlayState, 1);
        QVERIFY(p.f->SpeedButton2->isChecked());

        p.dev.failing.insert(QStringLiteral("pause"));
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->PlayState, 1);
        QVERIFY(p.f->SpeedButton2->isChecked());
    }

    void seekingByState()
    {
        Player p;
        p.Start();
        p.f->TrackBar1->setValue(50);
        QCOMPARE(p.dev.log, (QStringList{"seek 100000", "play"}));
        QVERIFY(p.dev.playing);

        // Pause, seek, resume: the device resumes at the sought point.
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        p.dev.log.clear();
        p.f->TrackBar1->setValue(25);
        // While paused no tick comes: the time label is brought up to date at once.
        QCOMPARE(p.dev.log, (QStringList{"seek 50000", "length", "position"}));
        QCOMPARE(p.f->Label2->text(), QStringLiteral("0:50/3:20"));
        QCOMPARE(p.f->PlayState, 2);
        QTest::mouseClick(p.f->SpeedButton2, Qt::LeftButton);
        QCOMPARE(p.f->PlayState, 1);
        QVERIFY(p.dev.playing);
        QCOMPARE(p.dev.positionMs, 50000);

        // Closed: the seek goes to no device and its failure is ignored.
        QTest::mouseClick(p.f->SpeedButton3, Qt::LeftButton);
        p.dev.log.clear();
        p.f->TrackBar1->setValue(80);
        QCOMPARE(p.dev.log, QStringList{"seek 160000"});
        p.ExpectClosedControls();
    }

    // A click on the position bar jumps to the point clicked, not a page towards it.
    void clickOnThePositionBarSeeksThere()
    {
        Player p;
        p.Start();
        QSlider* bar = p.f->TrackBar1;
        QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() * 3 / 4, bar->height() / 2));
        QVERIFY2(qAbs(bar->value() - 75) <= 6, qPrintable(QString::number(bar->value())));
        QVERIFY(p.dev.log.contains(QStringLiteral("seek %1").arg(int64_t(bar->value()) * 200000 / 100)));
        QVERIFY(p.dev.playing);
    }

    void timerShowsPositionWithoutSeeking()
    {
        Player p;
        p.Start();
        p.Tick(65432);
        QCOMPARE(p.dev.log, (QStringList{"length", "position"}));
        QCOMPARE(p.f->Label2->text(), QStringLiteral("1:5/3:20"));
        QCOMPARE(p.f->TrackBar1->value(), 32);
        QCOMPARE(p.f->TrackBar1Tag, 0);
        // A tick that leaves the bar where it is must not leave the timer's mark behind:
        // the operator's next change still seeks.
        p.dev.log.clear();
        p.Tick(65900);
        QCOMPARE(p.f->TrackBar1->value(), 32);
        QCOMPARE(p.f->TrackBar1Tag, 0);
        p.f->TrackBar1->setValue(10);
        QCOMPARE(p.dev.log, (QStringList{"length", "position", "seek 20000", "play"}));
    }

    void endOfRecordingStops()
    {
        Player p;
        p.Start();
        p.Tick(199900); // exactly 100 ms before the end: still playing
        QCOMPARE(p.f->PlayState, 1);
        p.dev.log.clear();
        p.Tick(199901);
        QCOMPARE(p.dev.log, (QStringList{"length", "position", "close"}));
        p.ExpectClosedControls();
        QCOMPARE(p.f->SpeedButton2->accessibleName(), QStringLiteral("播放"));
        QCOMPARE(p.f->TrackBar1->value(), 99);
        QCOMPARE(p.f->Label2->text(), QStringLiteral("3:19/3:20"));
    }

    void recordingShorterThan100msClosesAtTheFirstTick()
    {
        Player p;
        p.dev.lengthMs = 80;
        p.Start();
        p.Tick(0);
        p.ExpectClosedControls();
        // Zero length: the bar shows 0 rather than dividing by zero.
        p.dev.lengthMs = 0;
        p.Start();
        p.Tick(0);
        QCOMPARE(p.f->TrackBar1->value(), 0);
        p.ExpectClosedControls();
    }

    void realTimerDrivesTheEnd()
    {
        Player p;
        p.dev.lengthMs = 1000;
        p.Start();
        p.dev.positionMs = 950;
        QTRY_COMPARE_WITH_TIMEOUT(p.f->PlayState, 0, 10000);
        QVERIFY(p.dev.log.contains(QStringLiteral("close")));
    }

    void failedCloseKeepsPlaying()
    {
        Player p;
        p.Start();
        p.dev.failing.insert(QStringLiteral("close"));
        QTest::mouseClick(p.f->SpeedButton3, Qt::LeftButton);
        QCOMPARE(p.dev.log, QStringList{"close"});
        QCOMPARE(p.f->PlayState, 1);
        QVERIFY(p.f->Timer2->isActive());
        QVERIFY(p.f->SpeedButton3->isVisible());
        QVERIFY(p.f->SpeedButton2->isChecked());
        // A new start ends after the failed close, opening nothing.
        p.Select(2);
        p.dev.log.clear();
        p.f->MenuItem1->trigger();
        QCOMPARE(p.dev.log, QStringList{"close"});
        QCOMPARE(p.f->PlayFile, p.fx.RecordingPath(0));
        p.dev.failing.clear();
        QTest::mouseClick(p.f->SpeedButton3, Qt::LeftButton);
        p.ExpectClosedControls();
    }

    void deletingCallsDoesNotStopPlayback()
    {
        Player p;
        p.Start(0);
        p.Select(0);
        p.f->ListView1->setFocus();
        QTest::keyClick(p.f->ListView1, Qt::Key_Delete);
        QCOMPARE(p.f->ListView1->model()->rowCount(), 2);
        QCOMPARE(p.f->PlayState, 1);
        QVERIFY(!p.dev.log.contains(QStringLiteral("close")));
    }

    void closingTheWindowClosesTheStoreAndTheDevice()
    {
        Player p;
        p.Start();
        p.f->close();
        QVERIFY(!p.f->Store.StoreOpen());
        QCOMPARE(p.dev.log, QStringList{"close"});
        p.ExpectClosedControls();
        // A store that connects again resets the state without a command.
        p.f->PlayState = 2;
        p.dev.log.clear();
        p.f->ODBCConnection1AfterConnect();
        QCOMPARE(p.f->PlayState, 0);
        QVERIFY(!p.dev.log.contains(QStringLiteral("close")));
    }

    void positionText_data()
    {
        QTest::addColumn<qint64>("position");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << qint64(0) << "0:0/0:0";
        QTest::newRow("just under a minute") << qint64(59999) << qint64(60000) << "0:59/1:0";
        QTest::newRow("an hour") << qint64(3600000) << qint64(3600000) << "60:0/60:0";
        QTest::newRow("example") << qint64(65432) << qint64(200000) << "1:5/3:20";
    }
    void positionText()
    {
        QFETCH(qint64, position);
        QFETCH(qint64, length);
        QFETCH(QString, text);
        QCOMPARE(RecordingPlayer::PositionText(position, length), text);
    }

    void volume_data()
    {
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("sent");
        QTest::newRow("full") << 100 << "setVolume 65535 65535";
        QTest::newRow("half") << 50 << "setVolume 32767 32767";
        QTest::newRow("silence") << 0 << "setVolume 0 0";
    }
    void volume()
    {
        QFETCH(int, bar);
        QFETCH(QString, sent);
        Player p;
        p.f->TrackBar2->setValue(bar == 0 ? 1 : 0); // so that the next value is a change
        p.dev.log.clear();
        p.f->TrackBar2->setValue(bar);
        QCOMPARE(p.dev.log, QStringList{sent});
    }

    void readVolumeTakesTheLouderChannel()
    {
        Player p;
        p.dev.left = 0;
        p.dev.right = 65535;
        p.f->TrackBar2->setValue(10);
        p.dev.left = 0;
        p.dev.right = 65535;
        p.dev.log.clear();
        p.f->ReadVolume();
        QCOMPARE(p.f->TrackBar2->value(), 99);
        QCOMPARE(p.dev.log, (QStringList{"volume", "setVolume 64879 64879"}));
        // The store's connection reads the volume too; a failed query leaves the bar.
        p.dev.failing.insert(QStringLiteral("volume"));
        p.f->TrackBar2->setValue(40);
        p.f->ReadVolume();
        QCOMPARE(p.f->TrackBar2->value(), 40);
    }
};

QTEST_MAIN(TestPlayback)
#include "test_playback.moc"
