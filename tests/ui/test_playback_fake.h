#pragma once
// A scripted playback device: records every command it receives and plays along a
// position that the test moves by hand. Any command can be made to fail.

#include "ui/AudioService.h"

#include <QSet>
#include <QStringList>

class FakeAudioService final : public AudioService {
public:
    struct State {
        QStringList log;        // "open <path>", "length", "position", "play", "pause", "seek <ms>", "close", "volume", "setVolume l r"
        QSet<QString> failing;  // command words that fail
        QString openPath;       // empty while nothing is open
        bool playing = false;
        int64_t lengthMs = 200000;
        int64_t positionMs = 0;
        uint16_t left = 65535, right = 65535;
    };
    explicit FakeAudioService(State& state) : s(state) {}

    bool Open(const QString& path) override
    {
        s.log << QStringLiteral("open ") + path;
        if (fails("open"))
            return false;
        s.openPath = path;
        s.positionMs = 0;
        s.playing = false;
        return true;
    }
    bool Length(int64_t& ms) override
    {
        s.log << QStringLiteral("length");
        if (fails("length") || s.openPath.isEmpty())
            return false;
        ms = s.lengthMs;
        return true;
    }
    bool Position(int64_t& ms) override
    {
        s.log << QStringLiteral("position");
        if (fails("position") || s.openPath.isEmpty())
            return false;
        ms = s.positionMs;
        return true;
    }
    bool Play() override { return act("play", [&] { s.playing = true; }); }
    bool Pause() override { return act("pause", [&] { s.playing = false; }); }
    bool Seek(int64_t ms) override
    {
        s.log << QStringLiteral("seek %1").arg(ms);
        if (fails("seek") || s.openPath.isEmpty())
            return false;
        s.positionMs = ms;
        s.playing = false; // a seek stops a playing device
        return true;
    }
    bool Close() override
    {
        s.log << QStringLiteral("close");
        if (fails("close"))
            return false;
        s.openPath.clear();
        s.playing = false;
        return true;
    }
    bool Volume(uint16_t& l, uint16_t& r) override
    {
        s.log << QStringLiteral("volume");
        if (fails("volume"))
            return false;
        l = s.left;
        r = s.right;
        return true;
    }
    bool SetVolume(uint16_t l, uint16_t r) override
    {
        s.log << QStringLiteral("setVolume %1 %2").arg(l).arg(r);
        if (fails("setVolume"))
            return false;
        s.left = l;
        s.right = r;
        return true;
    }

private:
    bool fails(const char* word) const { return s.failing.contains(QLatin1String(word)); }
    template <class F>
    bool act(const char* word, F change)
    {
        s.log << QLatin1String(word);
        if (fails(word) || s.openPath.isEmpty())
            return false;
        change();
        return true;
    }
    State& s;
};
