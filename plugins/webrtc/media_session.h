#pragma once
// The media of one call as a GStreamer pipeline: microphone with echo cancellation, noise
// suppression and gain control, the camera with a local preview, webrtcbin (max-bundle, Opus
// and VP8), the decoded remote audio through a persistent playback branch that feeds the echo
// probe, and the remote video into an app sink. Its callbacks run on GStreamer's threads; the
// owner queues them to the user-interface thread.

#include "core/calls/call_media.h"
#include "webrtc/gst_handles.h"

#include <QJsonArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace pevra {

// How the media is built. The defaults are the user's devices; tests choose the test sources
// and sinks and keep ICE on the loopback address.
struct CallMediaSettings {
    bool testDevices = false;  // audiotestsrc / videotestsrc in, fakesink out
    bool systemCamera = false; // the desktop's camera even with the test devices
    bool loopbackOnly = false; // ICE on 127.0.0.1 only, no TCP candidates
    bool relayOnly = false;    // only TURN relay candidates
    QSize videoSize{1280, 720};
    int frameRate = 24;
};

class MediaSession {
public:
    struct Callbacks {
        std::function<void(unsigned mline, QString candidate)> candidate;
        std::function<void(GstWebRTCPeerConnectionState state)> connection;
        std::function<void(bool local, VideoFrame frame)> frame;
        std::function<void(bool video)> remoteTrack;
        std::function<void(QString message)> error;
    };

    // The elements every call needs, and those the chosen settings add; the missing ones.
    [[nodiscard]] static QStringList missingElements(const CallMediaSettings &settings, bool video);

    MediaSession(CallMediaSettings settings, bool video, Callbacks callbacks);
    ~MediaSession();
    MediaSession(const MediaSession &) = delete;
    MediaSession &operator=(const MediaSession &) = delete;

    // Builds the pipeline with these ICE servers and starts capture; throws ApiError.
    void start(const QJsonArray &iceServers);
    // Stops every thread of the pipeline; the callbacks are not called after it returns.
    void stop();

    [[nodiscard]] GstElement *webrtc() const { return webrtc_.get(); }
    void setMuted(bool muted);
    void setCamera(bool on);
    void useInput(GstDevice *device);
    void useOutput(GstDevice *device);

    // Decoded remote buffers so far (audio and video), for tests and measurements.
    [[nodiscard]] qint64 remoteAudioBuffers() const { return remoteAudio_.load(); }
    [[nodiscard]] qint64 remoteVideoBuffers() const { return remoteVideo_.load(); }
    // Camera frames taken in, and encoded ones handed to the connection, so far.
    [[nodiscard]] qint64 capturedVideoFrames() const { return capturedVideo_.load(); }
    [[nodiscard]] qint64 sentVideoFrames() const { return sentVideo_.load(); }

private:
    static void onPadAdded(GstElement *, GstPad *pad, gpointer self);
    static void onDecodedPad(GstElement *, GstPad *pad, gpointer self);
    static void onCandidate(GstElement *, guint mline, gchar *candidate, gpointer self);
    static void onConnectionState(GObject *, GParamSpec *, gpointer self);
    static GstFlowReturn onSample(GstElement *sink, gpointer self);
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer self);
    static GstPadProbeReturn countAudio(GstPad *, GstPadProbeInfo *, gpointer self);
    static GstPadProbeReturn copyFrame(GstPad *, GstPadProbeInfo *info, gpointer self);
    static GstPadProbeReturn countSentVideo(GstPad *, GstPadProbeInfo *, gpointer self);
    void configureIce(const QJsonArray &iceServers);
    void swapSource(GstDevice *device);
    [[nodiscard]] GstElement *byName(const char *name) const;

    CallMediaSettings settings_;
    bool video_;
    Callbacks callbacks_;
    QString probeName_;
    gst::Element pipeline_;
    gst::Element webrtc_;
    std::atomic<bool> stopped_{false};
    std::atomic<qint64> remoteAudio_{0};
    std::atomic<qint64> remoteVideo_{0};
    std::atomic<qint64> capturedVideo_{0};
    std::atomic<qint64> sentVideo_{0};
    bool muted_ = false;
    bool cameraOn_ = true;
};

} // namespace pevra
