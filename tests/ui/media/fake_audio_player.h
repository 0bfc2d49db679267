#pragma once
// An audio player without sound: it records the calls and reports what a test tells it to.

#include "core/platform/audio_player.h"

#include <QStringList>

namespace pevra::test {

class FakeAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    void setSource(const QString &file) override {
        source = file;
        calls << QStringLiteral("source");
    }
    bool hasSource() const override { return !source.isEmpty(); }
    void setRate(double r) override { rate = r; }
    void play() override {
        calls << QStringLiteral("play");
        if (failPlay) return emit failed(QStringLiteral("no device"));
        playing = true;
        emit playingChanged(true);
    }
    void pause() override {
        calls << QStringLiteral("pause");
        playing = false;
        emit playingChanged(false);
    }
    void stop() override {
        calls << QStringLiteral("stop");
        position = 0;
        playing = false;
        emit playingChanged(false);
    }
    void seek(std::chrono::milliseconds to) override {
        position = to.count();
        emit positionChanged(position);
    }
    // Moves the playhead as a real player would while playing.
    void advance(qint64 ms) {
        position += ms;
        emit positionChanged(position);
    }
    // Played to the end: a real back-end reports completion but not always a state change first.
    void finish(qint64 durationMs) {
        position = durationMs;
        emit positionChanged(position);
        emit completed();
    }

    QString source;
    double rate = 0;
    bool playing = false;
    bool failPlay = false;
    qint64 position = 0;
    QStringList calls;
};

} // namespace pevra::test
