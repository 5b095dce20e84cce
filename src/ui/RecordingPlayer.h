#pragma once
// Playback of one recording at a time in the recording browser. The player opens,
// plays, pauses, seeks and closes through the audio service, moves the position bar and
// its label while a recording plays, and keeps the play/pause button, the stop button
// and the now-playing line in step with its state. The window owns the controls and
// says what to play; the player owns the device.

#include "ui/AudioService.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class QLabel;
class QSlider;
class QTimer;
class QToolButton;
class QWidget;

class RecordingPlayer final : public QObject {
    Q_OBJECT
public:
    // The window's playback controls.
    struct Controls {
        QToolButton* playPause = nullptr; // checkable: down while playing
        QToolButton* stop = nullptr;      // shown while a recording is open
        QSlider* position = nullptr;      // 0..100 percent of the recording
        QLabel* positionText = nullptr;   // "1:5/3:20", shown while a recording is open
        QSlider* volume = nullptr;        // 0..100 percent
        QLabel* nowPlaying = nullptr;     // which call plays or is paused; hidden when none
        QTimer* timer = nullptr;          // ticks while playing; its timeout calls Tick
    };

    // window is where the missing-recording notice is shown.
    explicit RecordingPlayer(QWidget* window);
    // Closes the device.
    ~RecordingPlayer() override;

    // Takes the controls; called once, before anything plays.
    void SetControls(const Controls& controls);
    // Replaces the playback device (tests). Stops nothing.
    void SetAudioService(std::unique_ptr<AudioService> audio);
    // The device; the real one is made when first needed.
    AudioService& Audio();

    // Stops what is open and plays path. callText names the call in the now-playing
    // line (the path stands there when it is empty). A missing recording is reported
    // and leaves what plays playing.
    void Start(const QString& path, const QString& callText);
    // The play/pause button: pauses what plays, resumes what is paused, and with
    // nothing open starts path as Start does.
    void PlayPause(const QString& path, const QString& callText);
    // Closes the open recording; false (and still open) when the device refuses.
    bool Stop();
    // One tick of the timer: the position bar and label follow the device; the end of
    // the recording closes it.
    void Tick();
    // The position bar was moved: by the operator, the device seeks there (and plays on
    // when it was playing); by Tick, nothing happens.
    void PositionMoved();
    // The volume bar's value to the device, and the device's volume to the bar.
    void ApplyVolume();
    void ReadVolume();

    bool IsOpen() const { return PlayState == 1 || PlayState == 2; }

    // Whether path names a recording file that can be played.
    static bool RecordingExists(const QString& path);
    // Position and length as the position label shows them ("1:5/3:20").
    static QString PositionText(int64_t positionMs, int64_t lengthMs);
    // Volume arithmetic: bar percent -> channel level, and channel levels -> bar percent.
    static uint16_t VolumeLevel(int percent);
    static int VolumePercent(uint16_t left, uint16_t right);

    int PlayState = 0;      // 0 closed, 1 playing, 2 paused
    int32_t PlayLength = 0; // ms, as reported right after opening
    QString PlayFile;
    int TrackBar1Tag = 0;   // kTimerMark while Tick moves the position bar
    static constexpr int kTimerMark = 12345;

signals:
    // A recording was opened or closed: whether the play button can be used changed.
    void openedOrClosed();

private:
    // Down (pause sign) while playing, up (play triangle) otherwise.
    void UpdatePlayButton(bool down);
    // The now-playing line from PlayState and the call opened last.
    void ShowNowPlaying();

    QWidget* window_;
    Controls c_;
    std::unique_ptr<AudioService> audio_;
    QString playingCall_; // the now-playing line's name of the open recording
};
