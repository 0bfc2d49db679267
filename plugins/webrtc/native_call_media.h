#pragma once
// The media side of one call on GStreamer: the session (pipeline and webrtcbin), the signalling
// steps (offer, answer, descriptions and candidates through webrtcbin's promises) and the
// devices. Everything GStreamer reports from its threads is queued to the user-interface thread
// with the media's generation and dropped once the media is closed.

#include "core/calls/call_media.h"
#include "webrtc/call_devices.h"
#include "webrtc/media_session.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pevra {

namespace detail {
class MediaRelay;
struct PromiseWait;
} // namespace detail

class NativeCallMedia final : public CallMedia {
public:
    static constexpr int kMaxPendingCandidates = 256;

    explicit NativeCallMedia(CallMediaSettings settings = {}, QObject *parent = nullptr);
    ~NativeCallMedia() override;

    QCoro::Task<void> prepare(QJsonArray iceServers, bool video) override;
    QCoro::Task<QJsonObject> offer() override;
    QCoro::Task<QJsonObject> answer(QJsonObject remote) override;
    QCoro::Task<void> _setRemote(QJsonObject remote) override;
    QCoro::Task<void> candidate(QJsonObject candidate) override;
    QCoro::Task<void> mute(bool muted) override;
    QCoro::Task<void> camera(bool on) override;
    QCoro::Task<QList<MediaDevice>> devices() override;
    QCoro::Task<void> selectAudio(QString deviceId, bool input) override;
    QCoro::Task<void> close() override;

    VideoRenderer *localRenderer() override { return &localRenderer_; }
    VideoRenderer *remoteRenderer() override { return &remoteRenderer_; }

    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] bool remoteSet() const { return remoteSet_; }
    [[nodiscard]] qsizetype pendingCandidates() const { return pendingCandidates_.size(); }
    [[nodiscard]] qint64 remoteAudioBuffers() const { return session_ ? session_->remoteAudioBuffers() : 0; }
    [[nodiscard]] qint64 remoteVideoBuffers() const { return session_ ? session_->remoteVideoBuffers() : 0; }
    [[nodiscard]] qint64 capturedVideoFrames() const { return session_ ? session_->capturedVideoFrames() : 0; }
    [[nodiscard]] qint64 sentVideoFrames() const { return session_ ? session_->sentVideoFrames() : 0; }

    // The m-line ids of a description, in m-line order ("a=mid:").
    [[nodiscard]] static QStringList mids(const QString &sdp);

private:
    friend class detail::MediaRelay;
    QCoro::Task<QJsonObject> describe(bool offer);
    QCoro::Task<void> setLocal(GstWebRTCSessionDescription *description);
    // Emits a webrtcbin action with a promise and waits for its reply on this thread.
    QCoro::Task<gst::Structure> promised(const char *action, gpointer argument);
    void teardown();
    void deliverCandidate(unsigned mline, const QString &candidate);
    void deliverState(GstWebRTCPeerConnectionState state);
    void deliverRemoteTrack(bool video);

    CallMediaSettings settings_;
    std::shared_ptr<detail::MediaRelay> relay_;
    std::unique_ptr<MediaSession> session_;
    std::unique_ptr<CallDevices> devices_;
    VideoRenderer localRenderer_;
    VideoRenderer remoteRenderer_;
    bool closed_ = false;
    bool remoteSet_ = false;
    bool muted_ = false;
    bool cameraOn_ = true;
    QList<QJsonObject> pendingCandidates_;
    QStringList localMids_;
    QStringList remoteMids_;
    std::vector<std::shared_ptr<detail::PromiseWait>> waits_;
};

// The provider the plug-in publishes.
class NativeCallMediaProvider final : public CallMediaProvider {
public:
    explicit NativeCallMediaProvider(CallMediaSettings settings = {}) : settings_(std::move(settings)) {}
    [[nodiscard]] std::unique_ptr<CallMedia> create() override;

private:
    CallMediaSettings settings_;
};

} // namespace pevra
