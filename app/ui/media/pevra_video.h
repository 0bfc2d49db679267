#pragma once
// The video player: downloads the medium into a private temporary file and plays it, with or
// without its own glass control bar. The full-window dialog uses it with controls; the story
// viewer embeds it without them and drives it through setPlaying and the callbacks.

#include "ui/media/video_backend.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QSlider;
class QPushButton;

namespace pevra {

class GButton;
class Glass;
class Spinner;

// Fires once when playback stopped within 80 ms of the end; re-arms when the position moves
// back, playback resumes or the duration is unknown.
class VideoEndDetector {
public:
    // True when onEnded is due now.
    [[nodiscard]] bool update(qint64 positionMs, qint64 durationMs, bool playing);
    [[nodiscard]] bool ended() const { return ended_; }

private:
    bool ended_ = false;
};

// position ÷ duration in 0..1, none while the duration is not above 0.
[[nodiscard]] std::optional<double> videoProgress(qint64 positionMs, qint64 durationMs);

class PevraVideo : public QWidget {
    Q_OBJECT
public:
    struct Options {
        bool playing = true;
        bool controls = true;
        std::function<void()> onReady;
        std::function<void()> onEnded;
        std::function<void(double)> onProgress;
    };
    using Download = std::function<QCoro::Task<void>(QString mediaId, QString file)>;

    PevraVideo(Download download, QString source, Options options, VideoBackendFactory backends,
               QWidget *parent = nullptr);
    // Releases the player and deletes the file.
    ~PevraVideo() override;

    void setPlaying(bool playing);
    // Starts a load (also the "Повторить" button).
    void reload();

    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] const QString &error() const { return error_; }
    [[nodiscard]] VideoBackend *backend() const { return player_.get(); }
    [[nodiscard]] const QString &file() const { return file_; }
    [[nodiscard]] QWidget *controlBar() const;
    [[nodiscard]] QSlider *slider() const { return slider_; }
    [[nodiscard]] GButton *playButton() const { return playButton_; }
    [[nodiscard]] GButton *volumeButton() const { return volumeButton_; }
    [[nodiscard]] QLabel *messageLabel() const { return message_; }
    [[nodiscard]] QPushButton *retryButton() const { return retry_; }

    // The initialisation limit (25 s; shorter in tests).
    void setInitialiseLimit(std::chrono::milliseconds limit) { initLimit_ = limit; }

    QSize sizeHint() const override { return {640, 360}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QCoro::Task<void> load();
    void onPlayerChanged();
    void refresh();
    void placeChildren();

    Download download_;
    QString source_;
    Options options_;
    VideoBackendFactory backends_;
    std::unique_ptr<VideoBackend> player_;
    QString file_;
    bool loading_ = true;
    QString error_;
    int generation_ = 0;
    int ownerGeneration_ = 0; // the load that stored player_ and file_
    VideoEndDetector end_;
    std::chrono::milliseconds initLimit_{25000};

    Spinner *spinner_ = nullptr;
    QLabel *message_ = nullptr;
    QPushButton *retry_ = nullptr;
    Glass *bar_ = nullptr;
    GButton *playButton_ = nullptr;
    QLabel *position_ = nullptr;
    QSlider *slider_ = nullptr;
    QLabel *duration_ = nullptr;
    GButton *volumeButton_ = nullptr;
};

// The video over the whole window on black, at most 1000 × 720, with the round close button.
// Returns the layer (it deletes itself when closed).
QWidget *showPevraVideo(QWidget *anchor, PevraVideo::Download download, const QString &mediaId,
                        VideoBackendFactory backends);

} // namespace pevra
