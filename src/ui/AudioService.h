#pragma once
// The playback device of the recording browser: one recording file at a time, opened by
// path, with length and position in milliseconds, non-blocking play, pause, seek and
// close, and a two-channel output volume of 0..65535 per channel. Every operation
// reports success or failure; the browser decides what a failure means.

#include <QString>
#include <cstdint>
#include <memory>

class AudioService {
public:
    virtual ~AudioService() = default;

    // Opens the file at path as the current recording (closing any other first).
    virtual bool Open(const QString& path) = 0;
    // Length and current position of the open recording, in milliseconds.
    virtual bool Length(int64_t& ms) = 0;
    virtual bool Position(int64_t& ms) = 0;
    // Plays from the current position and returns at once.
    virtual bool Play() = 0;
    virtual bool Pause() = 0;
    // Moves the position. A playing device may stop there: send play to go on.
    virtual bool Seek(int64_t ms) = 0;
    virtual bool Close() = 0;

    // Output volume, each channel 0..65535.
    virtual bool Volume(uint16_t& left, uint16_t& right) = 0;
    virtual bool SetVolume(uint16_t left, uint16_t right) = 0;
};

// The real device: Qt Multimedia (QMediaPlayer with a QAudioOutput).
std::unique_ptr<AudioService> CreateMediaAudioService();
