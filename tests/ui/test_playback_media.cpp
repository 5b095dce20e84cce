// Playback through the real Qt Multimedia device: a one-second tone written as a PCM
// WAV file, played by the device alone and through the browser window until the window
// sees the end. Without a sound card the media backend falls back to a clocked null
// output, so the position still advances in real time.

#include "test_history_fixture.h"

#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <cmath>

namespace {

void WriteToneWav(const QString& path, int ms, int rate = 8000)
{
    const int samples = rate * ms / 1000;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    QDataStream s(&f);
    s.setByteOrder(QDataStream::LittleEndian);
    f.write("RIFF");
    s << quint32(36 + samples * 2);
    f.write("WAVEfmt ");
    s << quint32(16) << quint16(1) << quint16(1) << quint32(rate) << quint32(rate * 2) << quint16(2) << quint16(16);
    f.write("data");
    s << quint32(samples * 2);
    for (int i = 0; i < samples; ++i)
        s << qint16(std::lround(6000 * std::sin(2 * M_PI * 440.0 * i / rate)));
}

} // namespace

class TestPlaybackMedia : public QObject {
    Q_OBJECT
private slots:
    // The output level the operator set is kept in korvel-server.ini of the working
    // folder: a device made later (the next run) starts at it.
    void volumeIsRemembered()
    {
        QTemporaryDir dir;
        const QString before = QDir::currentPath();
        QDir::setCurrent(dir.path());
        const auto back = qScopeGuard([&] { QDir::setCurrent(before); });
        uint16_t left = 0, right = 0;
        {
            auto device = CreateMediaAudioService();
            QVERIFY(device->Volume(left, right));
            QCOMPARE(left, uint16_t(65535)); // full at the first run
            QVERIFY(device->SetVolume(19660, 19660));
        }
        QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("korvel-server.ini"))));
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("config.ini"))));
        // The window shows it as the percent it was set at (30), and every later start,
        // which reads the level, shows it and sets it back, keeps it there.
        for (int start = 0; start < 5; ++start) {
            auto device = CreateMediaAudioService();
            QVERIFY(device->Volume(left, right));
            const int percent = RecordingPlayer::VolumePercent(left, right);
            QCOMPARE(percent, 30);
            const uint16_t level = RecordingPlayer::VolumeLevel(percent);
            QVERIFY(device->SetVolume(level, level));
        }
    }

    void deviceOpensPlaysPausesSeeksAndCloses()
    {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("tone.wav"));
        WriteToneWav(wav, 1000);
        auto device = CreateMediaAudioService();
        QVERIFY(!device->Open(dir.filePath(QStringLiteral("missing.wav"))));
        int64_t position = 0;
        QVERIFY(!device->Position(position)); // nothing open
        QVERIFY(!device->Play());

        QVERIFY(device->Open(wav));
        int64_t length = 0;
        QVERIFY(device->Length(length));
        QVERIFY2(std::abs(length - 1000) <= 20, qPrintable(QString::number(length)));
        QVERIFY(device->Play());
        QTRY_VERIFY_WITH_TIMEOUT(device->Position(position) && position >= 200, 10000);
        QVERIFY(device->Pause());
        // Paused: the position stands still (sampled until the pause has reached the output).
        int64_t paused = 0;
        auto standsStill = [&] {
            int64_t later = 0;
            device->Position(paused);
            QTest::qWait(150);
            device->Position(later);
            return later == paused;
        };
        QTRY_VERIFY_WITH_TIMEOUT(standsStill(), 5000);
        QVERIFY(paused >= 200);
        QVERIFY(device->Seek(100));
        QTRY_VERIFY_WITH_TIMEOUT(device->Position(position) && position < paused, 5000);

        uint16_t left = 0, right = 0;
        QVERIFY(device->SetVolume(0, 40000));
        QVERIFY(device->Volume(left, right));
        QCOMPARE(left, uint16_t(0));
        QCOMPARE(right, uint16_t(40000));

        QVERIFY(device->Close());
        QVERIFY(!device->Length(length));
        QVERIFY(device->Close()); // closing twice is harmless
    }

    void windowPlaysToTheEnd()
    {
        HistoryFixture fx;
        TFormHistory& f = fx.Open({{"I", "13800138000", "02088886666", "甲", 1, "", false}});
        WriteToneWav(fx.RecordingPath(0), 1000);
        HistoryFixture::Click(f, 0);
        QVERIFY(f.SpeedButton2->isEnabled());
        QTest::mouseClick(f.SpeedButton2, Qt::LeftButton);
        QCOMPARE(f.PlayState, 1);
        QVERIFY(std::abs(f.PlayLength - 1000) <= 20);
        QTRY_VERIFY_WITH_TIMEOUT(f.TrackBar1->value() >= 20, 10000);
        QVERIFY(f.Label2->text().endsWith(QStringLiteral("/0:1")));
        QTRY_COMPARE_WITH_TIMEOUT(f.PlayState, 0, 15000);
        QVERIFY(!f.SpeedButton2->isChecked());
        QVERIFY(f.SpeedButton3->isHidden());
        QVERIFY(f.TrackBar1->value() >= 85);
        QVERIFY(fx.seams.messages.isEmpty());
    }
};

QTEST_MAIN(TestPlaybackMedia)
#include "test_playback_media.moc"
