// libnice pulls in GIO, whose headers name a member "signals": they come before any Qt header.
#include <nice/agent.h>

#include "webrtc/media_session.h"

#include "core/api/api_error.h"

#include <gst/app/gstappsink.h>

#include <QJsonObject>
#include <QUrl>

namespace pevra {

namespace {

const QString kNoDevices = QStringLiteral("Микрофон или камера недоступны. Проверьте подключённые устройства.");

// Both lie in RTP's dynamic payload range, 96 to 127. start() writes each number into the
// payloader's pt and into the caps behind it; the two must agree, or that branch cannot negotiate.
constexpr int kOpusPayload = 111;
constexpr int kVp8Payload = 96;

// Accepts "urls" as a string or an array, and the single "url" as well. toArray() on a string
// gives an empty array, so a string is not added twice. Entries that are not strings are skipped,
// but a URL present under both keys appears twice.
QStringList urlsOf(const QJsonObject &server) {
    const QJsonValue urls = server.value(QLatin1StringView("urls"));
    QStringList out;
    if (urls.isString()) out << urls.toString();
    for (const QJsonValue &u : urls.toArray())
        if (u.isString()) out << u.toString();
    const QJsonValue url = server.value(QLatin1StringView("url"));
    if (url.isString()) out << url.toString();
    return out;
}

// "stun:host:port" / "turn:host:port?transport=udp" as webrtcbin takes them: a URI whose user
// part carries the percent-encoded credentials.
QByteArray iceUri(const QString &url, const QString &user = {}, const QString &password = {}) {
    // Text without a scheme, such as "host" or ":3478", gives an empty result.
    const qsizetype colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0) return {};
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QLatin1StringView("//"))) rest = rest.mid(2);
    QByteArray out = url.left(colon).toLatin1() + "://";
    if (!user.isEmpty() || !password.isEmpty())
        out += QUrl::toPercentEncoding(user) + ":" + QUrl::toPercentEncoding(password) + "@";
    return out + rest.toUtf8();
}

// Copies a sample into tightly packed rows of four bytes per pixel, which fits because both app
// sinks are fed BGRx. Missing caps, an unusable size, a failed map or too little data give a frame
// with no pixels and no size. The caps and buffer are borrowed from the sample, so the caller must
// keep it until this returns.
VideoFrame frameOf(GstSample *sample) {
    VideoFrame frame;
    GstCaps *caps = gst_sample_get_caps(sample);
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer) return frame;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int width = 0;
    int height = 0;
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) || width <= 0 ||
        height <= 0)
        return frame;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return frame;
    const qsizetype row = qsizetype(width) * 4;
    // The stride is worked out from the buffer size. For 1280x720 a row is 5120 bytes; a buffer of
    // 3732480 bytes gives a stride of 5184, so 64 padding bytes are skipped after each row. A
    // stride below the row length means the buffer is too short to copy.
    const qsizetype stride = height > 0 ? qsizetype(map.size) / height : 0;
    if (stride >= row) {
        frame.pixels.resize(row * height);
        for (int y = 0; y < height; ++y)
            memcpy(frame.pixels.data() + y * row, map.data + y * stride, size_t(row));
        frame.size = QSize(width, height);
    }
    gst_buffer_unmap(buffer, &map);
    return frame;
}

} // namespace

// Mirrors the elements that start() and the pad handlers create, so a change to either pipeline
// needs a change here. A voice call still asks for the VP8 decoder, because onDecodedPad() builds
// a remote video branch whatever video_ says. An empty result means that everything was found.
QStringList MediaSession::missingElements(const CallMediaSettings &settings, bool video) {
    QStringList wanted = {"webrtcbin", "webrtcdsp", "webrtcechoprobe", "opusenc", "rtpopuspay", "opusdec",
                          "rtpopusdepay", "audiomixer", "audioconvert", "audioresample", "volume", "queue",
                          "decodebin", "appsink", "audiotestsrc", "capsfilter"};
    if (video) wanted << "vp8enc" << "rtpvp8pay" << "vp8dec" << "rtpvp8depay" << "videoconvert" << "videoscale"
                      << "videorate" << "tee" << "valve" << "identity";
    else wanted << "vp8dec" << "rtpvp8depay" << "videoconvert";
    wanted << (settings.testDevices ? QStringList{"fakesink"} : QStringList{"autoaudiosrc", "autoaudiosink"});
    if (video) wanted << (settings.testDevices && !settings.systemCamera ? "videotestsrc" : "autovideosrc");
    QStringList missing;
    for (const QString &name : wanted) {
        GstElementFactory *factory = gst_element_factory_find(name.toLatin1().constData());
        if (!factory) missing << name;
        else gst_object_unref(factory);
    }
    return missing;
}

MediaSession::MediaSession(CallMediaSettings settings, bool video, Callbacks callbacks)
    : settings_(std::move(settings)), video_(video), callbacks_(std::move(callbacks)),
      // The echo probe is found by name; two calls in one process must not share one.
      probeName_(QStringLiteral("pevraprobe%1").arg(quintptr(this), 0, 16)) {}

MediaSession::~MediaSession() { stop(); }

// The result carries a new reference, which is why callers put it in a handle. It is null before
// start(), after stop() and for a name that is not in the pipeline.
GstElement *MediaSession::byName(const char *name) const {
    return pipeline_ ? gst_bin_get_by_name(GST_BIN(pipeline_.get()), name) : nullptr;
}

// Builds the pipeline from text, then configures ICE and attaches signals, probes and the bus
// handler while nothing is running yet, and only then goes to PLAYING. In that order no early
// candidate, pad or error is missed. The names in the text are what byName() looks up later, so
// they must be changed together.
void MediaSession::start(const QJsonArray &iceServers) {
    const QString size = QStringLiteral("width=%1,height=%2,framerate=%3/1")
                             .arg(settings_.videoSize.width())
                             .arg(settings_.videoSize.height())
                             .arg(settings_.frameRate);
    const QString raw = QStringLiteral("audio/x-raw,format=S16LE,rate=48000,channels=1");
    const QString micSource = settings_.testDevices ? QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.2")
                                                    : QStringLiteral("autoaudiosrc");
    const QString speaker = settings_.testDevices ? QStringLiteral("fakesink sync=false async=false")
                                                  : QStringLiteral("autoaudiosink");
    // The microphone runs through webrtcdsp to webrtcbin, while playback runs from the mixer
    // through the echo probe to the speaker. The live silence keeps the mixer and the probe going
    // before remote audio arrives and after it ends. The three-argument arg() fills %1 to %3 in
    // one pass; the next calls fill %4, used twice, and %5.
    QString description =
        QStringLiteral("webrtcbin name=webrtc bundle-policy=max-bundle latency=100 "
                       "%1 name=micsrc ! queue ! audioconvert ! audioresample ! %2 ! "
                       "webrtcdsp name=dsp probe=%3 echo-cancel=true noise-suppression=true gain-control=true ! "
                       "audioconvert ! volume name=micvolume ! opusenc ! rtpopuspay pt=%4 ! "
                       "application/x-rtp,media=audio,encoding-name=OPUS,payload=%4 ! webrtc. "
                       "audiotestsrc is-live=true wave=silence ! %2 ! audiomixer name=mix ! audioconvert ! "
                       "audioresample ! %2 ! webrtcechoprobe name=%3 ! audioconvert ! queue name=speakerqueue ! "
                       "%5 name=speaker ")
            .arg(micSource, raw, probeName_)
            .arg(kOpusPayload)
            .arg(speaker);
    // One copied frame feeds both branches of the tee: the preview, and the encoder behind
    // camvalve. In the encoder's queue the byte and time limits are off, so two buffers are its
    // only limit. With the default 24 frames a second, keyframe-max-dist=48 means a key frame at
    // least every two seconds.
    if (video_) {
        const bool testCamera = settings_.testDevices && !settings_.systemCamera;
        const QString camera = testCamera ? QStringLiteral("videotestsrc is-live=true pattern=ball background-color=0xff2a3a8e")
                                          : QStringLiteral("autovideosrc");
        // A camera lends its own few buffers (PipeWire's are mapped from the camera and taken
        // back); every frame is copied after conversion (camcopy), and the encoder's queue
        // drops old frames instead of holding them while the connection is negotiated.
        description +=
            QStringLiteral("%1 name=camsrc ! videoconvert ! videoscale ! videorate ! video/x-raw,%2 ! "
                           "identity name=camcopy ! tee name=vtee "
                           "vtee. ! queue leaky=downstream max-size-buffers=2 ! videoconvert ! video/x-raw,format=BGRx ! "
                           "appsink name=localsink sync=false max-buffers=1 drop=true "
                           "vtee. ! queue leaky=downstream max-size-buffers=2 max-size-bytes=0 max-size-time=0 ! "
                           "valve name=camvalve ! videoconvert ! "
                           "vp8enc name=camenc deadline=1 cpu-used=8 target-bitrate=1200000 keyframe-max-dist=48 ! "
                           "rtpvp8pay pt=%3 picture-id-mode=15-bit ! "
                           "application/x-rtp,media=video,encoding-name=VP8,payload=%3 ! webrtc. ")
                .arg(camera, size)
                .arg(kVp8Payload);
    }
    GError *raw_error = nullptr;
    pipeline_.reset(gst_parse_launch(description.toUtf8().constData(), &raw_error));
    // The parser can return a pipeline and still report an error, so both are checked. The handle
    // takes the error first so that it is freed when the exception leaves.
    gst::Error error(raw_error);
    if (!pipeline_ || error) throw ApiError(0, kNoDevices);
    webrtc_.reset(byName("webrtc"));
    if (!webrtc_) throw ApiError(0, kNoDevices);

    configureIce(iceServers);
    g_signal_connect(webrtc_.get(), "on-ice-candidate", G_CALLBACK(onCandidate), this);
    g_signal_connect(webrtc_.get(), "notify::connection-state", G_CALLBACK(onConnectionState), this);
    g_signal_connect(webrtc_.get(), "pad-added", G_CALLBACK(onPadAdded), this);
    // An audio call has none of these camera elements, so the lookups come back empty and the
    // blocks are skipped.
    if (gst::Element copy{byName("camcopy")}) {
        gst::Pad out(gst_element_get_static_pad(copy.get(), "src"));
        gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, copyFrame, this, nullptr);
    }
    if (gst::Element encoder{byName("camenc")}) {
        gst::Pad out(gst_element_get_static_pad(encoder.get(), "src"));
        gst_pad_add_probe(out.get(), GST_PAD_PROBE_TYPE_BUFFER, countSentVideo, this, nullptr);
    }
    if (gst::Element local{byName("localsink")}) {
        g_signal_connect(local.get(), "new-sample", G_CALLBACK(onSample), this);
        // An app sink emits no new-sample signal by default, so without this onSample() would not
        // run for the preview.
        g_object_set(local.get(), "emit-signals", TRUE, nullptr);
    }
    gst::Bus bus(gst_element_get_bus(pipeline_.get()));
    // The handler runs at once on the thread that posts the message, so errors are reported
    // without a main loop.
    gst_bus_set_sync_handler(bus.get(), onBusMessage, this, nullptr);
    // Both choices may have been made before the pipeline existed, when the setters could only
    // store them; they are applied here before the first buffer flows.
    setMuted(muted_);
    setCamera(cameraOn_);
    // A PipeWire camera offers its own clock, and with it the capture of a shared camera came
    // to a stop now and then; the call runs on the system clock.
    if (GstClock *clock = gst_system_clock_obtain()) {
        gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock);
        gst_object_unref(clock);
    }
    // Only an outright failure counts. A live pipeline may answer that it is still changing state
    // or has no preroll, and both are accepted.
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        throw ApiError(0, kNoDevices);
}

// Must run before the pipeline starts, so that candidate gathering already sees these limits and
// servers. The ICE object and its agent come back as owned references and are released here.
void MediaSession::configureIce(const QJsonArray &iceServers) {
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtc_.get(), "ice-agent", &ice, nullptr);
    if (ice) {
        NiceAgent *agent = nullptr;
        // Not every ICE implementation has to expose a libnice agent; asking for a property that
        // does not exist would log a warning, so it is looked up first.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // UPnP would announce the call on the local network by multicast.
            g_object_set(agent, "upnp", FALSE, nullptr);
            if (settings_.loopbackOnly) {
                NiceAddress address;
                nice_address_init(&address);
                // Once an address is added by hand, libnice gathers on the added addresses instead
                // of discovering the machine's interfaces.
                if (nice_address_set_from_string(&address, "127.0.0.1")) nice_agent_add_local_address(agent, &address);
            }
            g_object_unref(agent);
        }
        if (settings_.loopbackOnly) g_object_set(ice, "ice-tcp", FALSE, nullptr);
        gst_object_unref(ice);
    }
    if (settings_.relayOnly) gst_util_set_object_arg(G_OBJECT(webrtc_.get()), "ice-transport-policy", "relay");
    bool stunSet = false;
    for (const QJsonValue &value : iceServers) {
        const QJsonObject server = value.toObject();
        const QString user = server.value(QLatin1StringView("username")).toString();
        const QString credential = server.value(QLatin1StringView("credential")).toString();
        for (const QString &url : urlsOf(server)) {
            // webrtcbin holds a single STUN server, so the first one wins, while TURN servers add
            // up. From stun:a, stun:b and turn:c, a is set, b matches neither branch and is
            // skipped, and c is added with its credentials.
            if (url.startsWith(QLatin1StringView("stun:")) && !stunSet) {
                g_object_set(webrtc_.get(), "stun-server", iceUri(url).constData(), nullptr);
                stunSet = true;
            } else if (url.startsWith(QLatin1StringView("turn:")) || url.startsWith(QLatin1StringView("turns:"))) {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc_.get(), "add-turn-server", iceUri(url, user, credential).constData(), &added);
            }
        }
    }
}

// A second call, or one before start(), returns at once. The flag goes up first so that callbacks
// already entering turn back; going to NULL then waits for the streaming threads to end, and only
// after that are the references dropped.
void MediaSession::stop() {
    if (!pipeline_) return;
    stopped_ = true;
    g_signal_handlers_disconnect_by_data(webrtc_.get(), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (gst::Bus bus{gst_element_get_bus(pipeline_.get())}) gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    webrtc_.reset();
    pipeline_.reset();
}

// Muting makes the volume element put out silence instead of halting the branch, so the encoder
// keeps receiving a steady stream. Without a pipeline the value is only remembered for start().
void MediaSession::setMuted(bool muted) {
    muted_ = muted;
    if (gst::Element volume{byName("micvolume")}) g_object_set(volume.get(), "mute", muted ? TRUE : FALSE, nullptr);
}

// The valve sits after the tee and before the encoder: switched off, the camera and the local
// preview go on, and only the outgoing frames stop. capturedVideo_ therefore keeps rising while
// sentVideo_ stands still.
void MediaSession::setCamera(bool on) {
    cameraOn_ = on;
    if (gst::Element valve{byName("camvalve")}) g_object_set(valve.get(), "drop", on ? FALSE : TRUE, nullptr);
}

void MediaSession::useInput(GstDevice *device) {
    gst::Element old(byName("micsrc"));
    // Without a running pipeline or a device there is nothing to swap, and the call does nothing.
    if (!old || !device) return;
    gst::Element next(gst_device_create_element(device, nullptr));
    // The replacement is created before the old source is touched, so a failure here leaves the
    // current microphone in place.
    if (!next) throw ApiError(0, QStringLiteral("Не удалось переключить устройство"));
    gst::Pad oldPad(gst_element_get_static_pad(old.get(), "src"));
    gst::Pad peer(oldPad ? gst_pad_get_peer(oldPad.get()) : nullptr);
    if (!peer) return;
    // Live source: the old one stops, the new one takes its place before the same queue; the
    // encoder sees one continuous stream, so nothing is renegotiated.
    gst_element_set_state(old.get(), GST_STATE_NULL);
    gst_pad_unlink(oldPad.get(), peer.get());
    // The bin drops its own reference; the handle keeps the old element alive until the end of the
    // method. It has to be in the NULL state before it is disposed of.
    gst_bin_remove(GST_BIN(pipeline_.get()), old.get());
    GstElement *added = next.release();
    // The name is set before adding, since an element inside a bin cannot be renamed, and after
    // the old one has left, since names within a bin are unique. Keeping "micsrc" lets the next
    // switch find this element.
    gst_element_set_name(added, "micsrc");
    gst_bin_add(GST_BIN(pipeline_.get()), added);
    gst::Pad newPad(gst_element_get_static_pad(added, "src"));
    if (!newPad || gst_pad_link(newPad.get(), peer.get()) != GST_PAD_LINK_OK)
        throw ApiError(0, QStringLiteral("Не удалось переключить устройство"));
    // A new element starts in the NULL state and would deliver nothing until it follows the
    // pipeline.
    gst_element_sync_state_with_parent(added);
}

void MediaSession::useOutput(GstDevice *device) {
    gst::Element old(byName("speaker"));
    gst::Element queue(byName("speakerqueue"));
    if (!old || !queue || !device) return;
    gst::Element next(gst_device_create_element(device, nullptr));
    if (!next) throw ApiError(0, QStringLiteral("Не удалось переключить устройство"));
    // The probe and the mixer keep running; only the last element changes.
    gst_element_set_state(old.get(), GST_STATE_NULL);
    gst_element_unlink(queue.get(), old.get());
    gst_bin_remove(GST_BIN(pipeline_.get()), old.get());
    // Ownership goes to the bin, which takes over the new element's floating reference, so the
    // handle must let go of it.
    GstElement *added = next.release();
    gst_element_set_name(added, "speaker");
    gst_bin_add(GST_BIN(pipeline_.get()), added);
    if (!gst_element_link(queue.get(), added)) throw ApiError(0, QStringLiteral("Не удалось переключить устройство"));
    gst_element_sync_state_with_parent(added);
}

// GStreamer's threads from here on: no Qt state is touched, only the callbacks are called.

void MediaSession::onCandidate(GstElement *, guint mline, gchar *candidate, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    // Empty candidate strings are not passed on. The text belongs to the signal, so the callback
    // gets its own QString.
    if (s->stopped_ || !candidate || !*candidate || !s->callbacks_.candidate) return;
    s->callbacks_.candidate(mline, QString::fromUtf8(candidate));
}

void MediaSession::onConnectionState(GObject *object, GParamSpec *, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    if (s->stopped_ || !s->callbacks_.connection) return;
    // The notification carries no value, so the state is read back. After quick changes the
    // callback may see the same state twice.
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &state, nullptr);
    s->callbacks_.connection(state);
}

void MediaSession::onPadAdded(GstElement *, GstPad *pad, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    // Pads that send our own media into webrtcbin are sinks; only source pads carry the remote
    // side's RTP.
    if (s->stopped_ || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement *decode = gst_element_factory_make("decodebin", nullptr);
    GstElement *queue = gst_element_factory_make("queue", nullptr);
    if (!decode || !queue) return;
    // Connected before any data can reach decodebin, so its first decoded pad is not missed. Both
    // elements are then brought to the pipeline's state before the remote pad is linked, because
    // an inactive queue would refuse its buffers.
    g_signal_connect(decode, "pad-added", G_CALLBACK(onDecodedPad), self);
    gst_bin_add_many(GST_BIN(s->pipeline_.get()), queue, decode, nullptr);
    gst_element_sync_state_with_parent(queue);
    gst_element_sync_state_with_parent(decode);
    gst::Pad sink(gst_element_get_static_pad(queue, "sink"));
    gst_pad_link(pad, sink.get());
    gst_element_link(queue, decode);
}

void MediaSession::onDecodedPad(GstElement *, GstPad *pad, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    if (s->stopped_) return;
    gst::Caps caps(gst_pad_get_current_caps(pad));
    // A pad may not have fixed caps yet; the query then tells what it can produce. With no caps at
    // all the name is empty and neither branch is taken.
    if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
    const gchar *name = caps ? gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)) : "";
    GstBin *bin = GST_BIN(s->pipeline_.get());
    if (g_str_has_prefix(name, "audio/")) {
        GstElement *queue = gst_element_factory_make("queue", nullptr);
        GstElement *convert = gst_element_factory_make("audioconvert", nullptr);
        GstElement *resample = gst_element_factory_make("audioresample", nullptr);
        gst_bin_add_many(bin, queue, convert, resample, nullptr);
        gst_element_link_many(queue, convert, resample, nullptr);
        gst::Element mix(s->byName("mix"));
        // Linking requests a new input on the mixer, so remote audio joins the silence already
        // playing and the speaker branch stays as it is.
        gst_element_link(resample, mix.get());
        // Started from the downstream end, so each element is ready before the one ahead of it can
        // push data.
        for (GstElement *e : {resample, convert, queue}) gst_element_sync_state_with_parent(e);
        gst::Pad sink(gst_element_get_static_pad(queue, "sink"));
        gst_pad_link(pad, sink.get());
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countAudio, self, nullptr);
        if (s->callbacks_.remoteTrack) s->callbacks_.remoteTrack(false);
    } else if (g_str_has_prefix(name, "video/")) {
        GstElement *queue = gst_element_factory_make("queue", nullptr);
        GstElement *convert = gst_element_factory_make("videoconvert", nullptr);
        GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
        GstElement *sink = gst_element_factory_make("appsink", "remotesink");
        gst::Caps bgrx(gst_caps_from_string("video/x-raw,format=BGRx"));
        g_object_set(filter, "caps", bgrx.get(), nullptr);
        // One buffer with dropping keeps just the newest picture: a slow receiver loses frames
        // instead of holding up the decoder.
        g_object_set(sink, "sync", FALSE, "max-buffers", 1, "drop", TRUE, "emit-signals", TRUE, nullptr);
        g_signal_connect(sink, "new-sample", G_CALLBACK(onSample), self);
        gst_bin_add_many(bin, queue, convert, filter, sink, nullptr);
        gst_element_link_many(queue, convert, filter, sink, nullptr);
        for (GstElement *e : {sink, filter, convert, queue}) gst_element_sync_state_with_parent(e);
        gst::Pad in(gst_element_get_static_pad(queue, "sink"));
        gst_pad_link(pad, in.get());
        if (s->callbacks_.remoteTrack) s->callbacks_.remoteTrack(true);
    }
}

GstPadProbeReturn MediaSession::countAudio(GstPad *, GstPadProbeInfo *, gpointer self) {
    ++static_cast<MediaSession *>(self)->remoteAudio_;
    return GST_PAD_PROBE_OK;
}

// The probe owns the buffer reference it replaces: the lent one is released, which lets the camera
// have it back, and the deep copy takes its slot. If copying fails, the lent buffer travels on.
// The count goes up in either case.
GstPadProbeReturn MediaSession::copyFrame(GstPad *, GstPadProbeInfo *info, gpointer self) {
    ++static_cast<MediaSession *>(self)->capturedVideo_;
    GstBuffer *lent = GST_PAD_PROBE_INFO_BUFFER(info);
    GstBuffer *copy = lent ? gst_buffer_copy_deep(lent) : nullptr;
    if (!copy) return GST_PAD_PROBE_OK;
    gst_buffer_unref(lent);
    GST_PAD_PROBE_INFO_DATA(info) = copy;
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn MediaSession::countSentVideo(GstPad *, GstPadProbeInfo *, gpointer self) {
    ++static_cast<MediaSession *>(self)->sentVideo_;
    return GST_PAD_PROBE_OK;
}

GstFlowReturn MediaSession::onSample(GstElement *sink, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    // Each signal is answered by one pull, made even while stopping, so the sink is emptied.
    gst::Sample sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
    if (!sample || s->stopped_) return GST_FLOW_OK;
    gst::Text name(gst_element_get_name(sink));
    // Both app sinks share this handler, and the element name tells the preview from the remote
    // picture. Only remote frames are counted here; camera frames are counted in copyFrame().
    const bool local = g_strcmp0(name.get(), "localsink") == 0;
    if (!local) ++s->remoteVideo_;
    if (s->callbacks_.frame) s->callbacks_.frame(local, frameOf(sample.get()));
    return GST_FLOW_OK;
}

GstBusSyncReply MediaSession::onBusMessage(GstBus *, GstMessage *message, gpointer self) {
    auto *s = static_cast<MediaSession *>(self);
    // Only errors are passed on, and none once stop() has begun. Parsing hands over an owned
    // GError, which the handle frees after its text has been copied.
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && !s->stopped_ && s->callbacks_.error) {
        GError *raw = nullptr;
        gst_message_parse_error(message, &raw, nullptr);
        gst::Error error(raw);
        s->callbacks_.error(QString::fromUtf8(error ? error->message : ""));
    }
    return GST_BUS_DROP;
}

} // namespace pevra
