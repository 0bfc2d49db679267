#pragma once
// The video player on Qt Multimedia: QMediaPlayer into a QVideoSink whose frames PevraVideo
// paints itself (so its controls can lie over the picture), with sound to the default output.

#include "ui/media/video_backend.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoSink;

namespace pevra {

class QtVideoBackend : public VideoBackend {
    Q_OBJECT
public:
    explicit QtVideoBackend(const QString &file, QObject *parent = nullptr);
    ~QtVideoBackend() override;

    QCoro::Task<void> initialise(std::chrono::milliseconds limit) override;
    void play() override;
    void pause() override;
    void seek(std::chrono::milliseconds position) override;
    void setVolume(double volume) override;
    [[nodiscard]] VideoValue value() const override;
    [[nodiscard]] QImage frame() const override { return frame_; }

    [[nodiscard]] static VideoBackendFactory factory();

signals:
    void settled();

private:
    QString file_;
    QMediaPlayer *player_;
    QVideoSink *sink_;
    QAudioOutput *output_;
    QImage frame_;
    QString error_;
};

} // namespace pevra
