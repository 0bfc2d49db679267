#pragma once
// The platform video player behind PevraVideo: one local file, its state and its pictures.
// It lives with the screens (not in core) because it hands out pictures.

#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace pevra {

struct VideoValue {
    qint64 positionMs = 0;
    qint64 durationMs = 0;
    bool playing = false;
    bool buffering = false;
    double volume = 1;
    QString error;       // set once playback failed
    double aspectRatio = 0; // 0 while unknown
};

class VideoBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~VideoBackend() override = default;

    // Opens the file; throws when it cannot be played or does not open within the limit.
    virtual QCoro::Task<void> initialise(std::chrono::milliseconds limit) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(std::chrono::milliseconds position) = 0;
    virtual void setVolume(double volume) = 0;
    [[nodiscard]] virtual VideoValue value() const = 0;
    // The picture to show now (null before the first).
    [[nodiscard]] virtual QImage frame() const = 0;

signals:
    void changed();
    void frameChanged();
};

using VideoBackendFactory = std::function<std::unique_ptr<VideoBackend>(const QString &file)>;

} // namespace pevra
