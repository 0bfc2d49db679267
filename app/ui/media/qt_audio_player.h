#pragma once
// The audio player on Qt Multimedia: QMediaPlayer into the default audio output.

#include "core/platform/audio_player.h"

class QAudioOutput;
class QMediaPlayer;

namespace pevra {

class QtAudioPlayer : public AudioPlayer {
    Q_OBJECT
public:
    explicit QtAudioPlayer(QObject *parent = nullptr);
    ~QtAudioPlayer() override;

    void setSource(const QString &localFile) override;
    [[nodiscard]] bool hasSource() const override;
    void setRate(double rate) override;
    void play() override;
    void pause() override;
    void stop() override;
    void seek(std::chrono::milliseconds position) override;

private:
    QMediaPlayer *player_;
    QAudioOutput *output_;
};

} // namespace pevra
