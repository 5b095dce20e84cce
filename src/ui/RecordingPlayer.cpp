/*
 * Takes one recording through closed, playing and paused. PlayState changes only after the device
 * has accepted a request, so a refused pause or resume leaves state and button as they were. Start
 * closes the previous recording through Stop before opening the next; Tick then moves the bar and
 * ends the recording through Stop as well. TrackBar1Tag lets PositionMoved tell Tick's moves from
 * the operator's. SetControls has to come first, since the controls are used without a null check.
 */
#include "ui/RecordingPlayer.h"

#include "ui/Seams.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

RecordingPlayer::RecordingPlayer(QWidget* window) : window_(window) {}

RecordingPlayer::~RecordingPlayer()
{
    // Tests audio_ directly, because Audio() would create a device just to close it.
    if (audio_)
        audio_->Close();
}

void RecordingPlayer::SetControls(const Controls& controls)
{
    c_ = controls;
    UpdatePlayButton(false);
}

void RecordingPlayer::SetAudioService(std::unique_ptr<AudioService> audio)
{
    audio_ = std::move(audio);
}

AudioService& RecordingPlayer::Audio()
{
    if (!audio_)
        audio_ = CreateMediaAudioService();
    return *audio_;
}

bool RecordingPlayer::RecordingExists(const QString& path)
{
    // A double quote cannot be part of a device name: such a path counts as missing.
    return !path.isEmpty() && !path.contains(u'"') && QFileInfo(path).isFile();
}

void RecordingPlayer::UpdatePlayButton(bool down)
{
    c_.playPause->setChecked(down);
    const QString name = down ? QStringLiteral("暂停") : QStringLiteral("播放");
    c_.playPause->setAccessibleName(name);
    c_.playPause->setToolTip(name);
}

void RecordingPlayer::ShowNowPlaying()
{
    if (IsOpen()) {
        c_.nowPlaying->setText((PlayState == 1 ? QStringLiteral("正在播放：") : QStringLiteral("已暂停："))
                               + playingCall_);
        c_.nowPlaying->setToolTip(QDir::toNativeSeparators(PlayFile));
        c_.nowPlaying->show();
    } else {
        c_.nowPlaying->hide();
    }
}

void RecordingPlayer::Start(const QString& path, const QString& callText)
{
    if (!RecordingExists(path)) {
        ShowMessage(QStringLiteral("录音文件不存在：\r\n") + path, window_);
        return;
    }
    // With nothing open this succeeds at once; when the device refuses to close, the old recording
    // stays open and its state is kept.
    if (!Stop())
        return;
    PlayFile = path;
    if (!Audio().Open(PlayFile))
        return;
    int64_t length = 0;
    if (Audio().Length(length))
        PlayLength = int32_t(length);
    if (!Audio().Play()) {
        // Nothing is left open behind a closed state.
        Audio().Close();
        return;
    }
    UpdatePlayButton(true);
    c_.stop->setVisible(true);
    c_.timer->start();
    c_.positionText->setVisible(true);
    // Set before the signal and ShowNowPlaying, which both depend on it: IsOpen() reads PlayState.
    PlayState = 1;
    playingCall_ = callText.isEmpty() ? QDir::toNativeSeparators(PlayFile) : callText;
    emit openedOrClosed();
    ShowNowPlaying();
}

void RecordingPlayer::PlayPause(const QString& path, const QString& callText)
{
    // The button shows down exactly while playing; a click sets it by the outcome.
    UpdatePlayButton(PlayState == 1);
    switch (PlayState) {
    case 0:
        Start(path, callText);
        break;
    case 2:
        if (Audio().Play()) {
            PlayState = 1;
            UpdatePlayButton(true);
            ShowNowPlaying();
        }
        break;
    case 1:
        if (Audio().Pause()) {
            PlayState = 2;
            UpdatePlayButton(false);
            ShowNowPlaying();
        }
        break;
    default:
        break;
    }
}

bool RecordingPlayer::Stop()
{
    if (!IsOpen())
        return true;
    // The timer rests while the device closes, and starts again if the recording stays open.
    c_.timer->stop();
    if (!Audio().Close()) {
        c_.timer->start();
        return false;
    }
    UpdatePlayButton(false);
    c_.stop->setVisible(false);
    PlayState = 0;
    c_.positionText->setVisible(false);
    emit openedOrClosed();
    ShowNowPlaying();
    return true;
}

QString RecordingPlayer::PositionText(int64_t p, int64_t l)
{
    // Minutes and seconds are not padded: 65000 of 200000 ms gives 1 and 5, then 3 and 20, shown
    // as "1:5/3:20".
    return QStringLiteral("%1:%2/%3:%4").arg(p / 60000).arg((p / 1000) % 60).arg(l / 60000).arg((l / 1000) % 60);
}

void RecordingPlayer::Tick()
{
    // Pausing leaves the timer running, so ticks that arrive while paused end here.
    if (PlayState != 1)
        return;
    int64_t length = 0;
    int64_t position = 0;
    // A tick whose queries fail shows nothing new; the next tick asks again.
    if (!Audio().Length(length) || !Audio().Position(position))
        return;
    c_.positionText->setText(PositionText(position, length));
    // Set before setValue, because a slider emits its change signal from inside that call.
    TrackBar1Tag = kTimerMark;
    // A length of 0 would divide by zero, so the bar goes to 0; otherwise 65000 of 200000 ms gives
    // 32.
    c_.position->setValue(length > 0 ? int(std::clamp<int64_t>(position * 100 / length, 0, 100)) : 0);
    TrackBar1Tag = 0; // also when the position did not change and no change event ran
    // The last 100 ms count as the end: for 200000 ms, any position from 199901 on closes the
    // recording.
    if (position > length - 100)
        Stop();
}

void RecordingPlayer::PositionMoved()
{
    if (TrackBar1Tag != kTimerMark) {
        // Widened to 64 bits because the percentage times a length above about six hours overflows
        // 32 bits. The bar at 50 of 200000 ms seeks to 100000.
        const int64_t target = int64_t(c_.position->value()) * PlayLength / 100;
        Audio().Seek(target);
        if (PlayState == 1)
            Audio().Play();
        // While paused the timer does not tick: the label shows the new position now.
        if (PlayState == 2) {
            int64_t length = 0;
            int64_t position = 0;
            if (Audio().Length(length) && Audio().Position(position))
                c_.positionText->setText(PositionText(position, length));
        }
    }
    TrackBar1Tag = 0;
}

uint16_t RecordingPlayer::VolumeLevel(int percent)
{
    // Values outside 0 to 100 are clamped first; 50 becomes 32767 and 100 the full 65535.
    return uint16_t(uint32_t(std::clamp(percent, 0, 100)) * 65535u / 100u);
}

int RecordingPlayer::VolumePercent(uint16_t left, uint16_t right)
{
    // The louder channel decides: 16384 left and 32768 right give 50.
    return int(uint32_t(std::max(left, right)) * 100u / 65536u);
}

void RecordingPlayer::ApplyVolume()
{
    const uint16_t level = VolumeLevel(c_.volume->value());
    Audio().SetVolume(level, level);
}

void RecordingPlayer::ReadVolume()
{
    uint16_t left = 0;
    uint16_t right = 0;
    // When the device cannot tell, the bar keeps its position.
    if (Audio().Volume(left, right))
        c_.volume->setValue(VolumePercent(left, right));
}
