#pragma once
// The media side of one call as the call service drives it: capture, the peer connection, the
// offer and answer, ICE candidates both ways, track switches, devices and the two video views.
// One object serves exactly one call and is closed when the call is released.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace pevra {

// One media device of the platform: "audioinput", "audiooutput" or "videoinput".
struct MediaDevice {
    QString deviceId;
    QString label;
    QString kind;

    friend bool operator==(const MediaDevice &, const MediaDevice &) = default;
};

// One decoded video picture, tightly packed RGB32 rows (0xffRRGGBB), ready for the screen.
struct VideoFrame {
    QByteArray pixels;
    QSize size;
    [[nodiscard]] bool isNull() const { return size.isEmpty() || pixels.isEmpty(); }
};

// A video view the overlay paints: whether a stream is attached and its latest picture.
// The media lives in the WebRTC plug-in, whose copy of these classes is not the module's: they
// report through listeners rather than Qt signals, which would not connect across the two.
class VideoRenderer : public QObject {
public:
    using QObject::QObject;
    [[nodiscard]] bool hasStream() const { return hasStream_; }
    [[nodiscard]] const VideoFrame &frame() const { return frame_; }
    // Counts every picture shown since the stream was attached.
    [[nodiscard]] qint64 frames() const { return frames_; }

    // Called after every change; the token removes it.
    int listen(std::function<void()> listener) {
        listeners_.push_back({++lastToken_, std::move(listener)});
        return lastToken_;
    }
    void unlisten(int token) {
        std::erase_if(listeners_, [token](const auto &l) { return l.first == token; });
    }

    void setStream(bool present) {
        if (present == hasStream_) return;
        hasStream_ = present;
        if (!present) frame_ = {};
        notify();
    }
    void show(VideoFrame frame) {
        frame_ = std::move(frame);
        ++frames_;
        notify();
    }

private:
    void notify() {
        // A listener may remove itself or another one: it runs from a copy.
        const auto listeners = listeners_;
        for (const auto &l : listeners) l.second();
    }
    bool hasStream_ = false;
    VideoFrame frame_;
    qint64 frames_ = 0;
    int lastToken_ = 0;
    std::vector<std::pair<int, std::function<void()>>> listeners_;
};

class CallMedia : public QObject {
public:
    using QObject::QObject;
    ~CallMedia() override = default;

    // Set by the call service before prepare: one local candidate {"candidate", "sdpMid",
    // "sdpMLineIndex"}, the connection state ("connected", "disconnected", "failed", "closed"
    // or "connecting"), and any other change the overlay shows (a callback, not a signal: see
    // VideoRenderer).
    std::function<void(QJsonObject)> onCandidate;
    std::function<void(QString)> onState;
    std::function<void()> onChanged;

    // Capture (with video for a video call) and the peer connection with these ICE servers.
    virtual QCoro::Task<void> prepare(QJsonArray iceServers, bool video) = 0;
    // {"type", "sdp"} of the local offer / of the answer to the peer's offer.
    virtual QCoro::Task<QJsonObject> offer() = 0;
    virtual QCoro::Task<QJsonObject> answer(QJsonObject remote) = 0;
    // Applies the peer's description, then the candidates that came before it.
    virtual QCoro::Task<void> _setRemote(QJsonObject remote) = 0;
    // Applies one peer candidate, or keeps it until the remote description is set.
    virtual QCoro::Task<void> candidate(QJsonObject candidate) = 0;
    // Tracks are enabled or disabled, never removed. A choice made before capture is kept
    // and applied when the tracks start.
    virtual QCoro::Task<void> mute(bool muted) = 0;
    virtual QCoro::Task<void> camera(bool on) = 0;
    virtual QCoro::Task<QList<MediaDevice>> devices() = 0;
    virtual QCoro::Task<void> selectAudio(QString deviceId, bool input) = 0;
    // Releases every device and the connection; later calls do nothing.
    virtual QCoro::Task<void> close() = 0;

    [[nodiscard]] virtual VideoRenderer *localRenderer() = 0;
    [[nodiscard]] virtual VideoRenderer *remoteRenderer() = 0;

protected:
    void notifyChanged() {
        if (onChanged) onChanged();
    }
};

} // namespace pevra

namespace pevra {

// What a media plug-in publishes: a maker of the media of one call.
class CallMediaProvider {
public:
    static constexpr const char *kServiceName = "pevra.call_media";
    virtual ~CallMediaProvider() = default;
    [[nodiscard]] virtual std::unique_ptr<CallMedia> create() = 0;
};

} // namespace pevra
