#pragma once
// Plays one local audio file (a downloaded voice message, a recording to listen to).
// Implementations report through the signals; dropping the object stops and frees it.

#include <QObject>
#include <QString>

#include <chrono>

namespace pevra {

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    virtual void setSource(const QString &localFile) = 0;
    [[nodiscard]] virtual bool hasSource() const = 0;
    virtual void setRate(double rate) = 0;
    // Starts or resumes; a failure arrives as failed().
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual void seek(std::chrono::milliseconds position) = 0;

signals:
    void playingChanged(bool playing);
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    // Played to the end.
    void completed();
    void failed(const QString &reason);
};

} // namespace pevra
