// The playback device on Qt Multimedia. QMediaPlayer loads a source asynchronously; the
// device interface is synchronous (the length is asked right after opening), so Open()
// waits for the load to finish in a local event loop that handles no user input.

#include "ui/AudioService.h"
#include "ui/LocalSettings.h"

#include <QAudioOutput>
#include <QEventLoop>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace {

constexpr int kOpenTimeoutMs = 10000;

class MediaAudioService final : public AudioService {
public:
    MediaAudioService()
    {
        player_.setAudioOutput(&output_);
        // The level stays what the operator last set, like a sound card's own volume,
        // also across runs of the program.
        const auto settings = LocalSettings();
        left_ = Remembered(settings->value(kLeftKey, 65535).toInt());
        right_ = Remembered(settings->value(kRightKey, 65535).toInt());
        output_.setVolume(float(std::max(left_, right_)) / 65535.0f);
    }

    ~MediaAudioService() override { MediaAudioService::Close(); }

    bool Open(const QString& path) override
    {
        Close();
        if (path.isEmpty() || !QFileInfo(path).isFile())
            return false;
        QEventLoop loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        auto settled = [this] {
            const auto s = player_.mediaStatus();
            return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia
                   || s == QMediaPlayer::InvalidMedia || player_.error() != QMediaPlayer::NoError;
        };
        const auto statusConn = QObject::connect(&player_, &QMediaPlayer::mediaStatusChanged, &loop, [&] {
            if (settled())
                loop.quit();
        });
        const auto errorConn = QObject::connect(&player_, &QMediaPlayer::errorOccurred, &loop, &QEventLoop::quit);
        player_.setSource(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
        if (!settled()) {
            timeout.start(kOpenTimeoutMs);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        QObject::disconnect(statusConn);
        QObject::disconnect(errorConn);
        const auto s = player_.mediaStatus();
        if (player_.error() != QMediaPlayer::NoError
            || (s != QMediaPlayer::LoadedMedia && s != QMediaPlayer::BufferedMedia)) {
            player_.setSource(QUrl());
            return false;
        }
        open_ = true;
        return true;
    }

    bool Length(int64_t& ms) override
    {
        if (!open_)
            return false;
        ms = player_.duration();
        return true;
    }

    bool Position(int64_t& ms) override
    {
        if (!open_)
            return false;
        // At the end the player stops; report the end rather than a rewound position so
        // that the caller sees the recording finish.
        ms = player_.mediaStatus() == QMediaPlayer::EndOfMedia ? player_.duration() : player_.position();
        return true;
    }

    bool Play() override
    {
        if (!open_ || player_.error() != QMediaPlayer::NoError)
            return false;
        if (player_.mediaStatus() == QMediaPlayer::EndOfMedia)
            return true; // nothing left to play, like a device sitting at its end
        player_.play();
        return player_.error() == QMediaPlayer::NoError;
    }

    bool Pause() override
    {
        if (!open_)
            return false;
        player_.pause();
        return true;
    }

    bool Seek(int64_t ms) override
    {
        if (!open_)
            return false;
        player_.setPosition(std::max<int64_t>(0, ms));
        return true;
    }

    bool Close() override
    {
        if (!open_)
            return true;
        player_.stop();
        player_.setSource(QUrl());
        open_ = false;
        return true;
    }

    bool Volume(uint16_t& left, uint16_t& right) override
    {
        left = left_;
        right = right_;
        return true;
    }

    bool SetVolume(uint16_t left, uint16_t right) override
    {
        if (left != left_ || right != right_) {
            const auto settings = LocalSettings();
            settings->setValue(kLeftKey, int(left));
            settings->setValue(kRightKey, int(right));
        }
        left_ = left;
        right_ = right;
        // One output level for the player: the louder channel.
        output_.setVolume(float(std::max(left, right)) / 65535.0f);
        return true;
    }

private:
    // A remembered level comes back as the lowest level of its whole percent of the
    // full level. The window shows the level in whole percents, rounding down, and sets
    // it back from there: restored as it was saved, it would lose a percent at every
    // start of the program.
    static uint16_t Remembered(int saved)
    {
        const int percent = qRound(std::clamp(saved, 0, 65535) * 100.0 / 65535);
        return uint16_t(std::min(65535, int(std::ceil(percent * 65536 / 100.0))));
    }

    static inline const QString kLeftKey = QStringLiteral("Playback/VolumeLeft");
    static inline const QString kRightKey = QStringLiteral("Playback/VolumeRight");
    QMediaPlayer player_;
    QAudioOutput output_;
    bool open_ = false;
    uint16_t left_ = 65535;
    uint16_t right_ = 65535;
};

} // namespace

std::unique_ptr<AudioService> CreateMediaAudioService()
{
    return std::make_unique<MediaAudioService>();
}
