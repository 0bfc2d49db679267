/*
 * Runs the media of one call through webrtcbin, as coroutines on the user-interface thread.
 * prepare() comes first and builds the session; offer() or answer() then makes a description, sets
 * it locally and returns it as JSON. Remote candidates that come before the remote description
 * wait in a list until it is set. Each description step goes through promised(), whose reply
 * travels from GStreamer's thread through MediaRelay and resumes the coroutine. Closing raises the
 * relay's generation, which drops steps already queued, and ends waiting coroutines as failures.
 */
#include "webrtc/native_call_media.h"

#include "core/api/api_error.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QRegularExpression>

#include <atomic>

namespace pevra {

namespace {
const QString kNotReady = QStringLiteral("Устройства звонка не готовы");
const QString kBadParameters = QStringLiteral("Сервер передал некорректные параметры звонка");
const QString kNoDevices = QStringLiteral("Микрофон или камера недоступны. Проверьте подключённые устройства.");
} // namespace

namespace detail {

// The user-interface side of everything GStreamer reports. It outlives the media until the last
// callback that holds it is gone; it is no QObject, so it may go on any thread, and its steps are
// queued to the application object, which outlives every call.
class MediaRelay {
public:
    QPointer<NativeCallMedia> media; // user-interface thread only
    // Raised by teardown(). A step runs only while this still equals the value read when it was
    // posted; it is atomic because post() reads it on GStreamer's threads.
    std::atomic<int> generation{0};

    // Runs `step` on the user-interface thread, unless the media was closed meanwhile.
    template <typename Step> static void post(const std::shared_ptr<MediaRelay> &relay, Step step) {
        const int generation = relay->generation.load();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [relay, generation, step = std::move(step)]() mutable {
                if (relay->media && relay->generation.load() == generation) step(*relay->media);
            },
            Qt::QueuedConnection);
    }

    // Frames: only the newest one waits, so a slow screen never builds a queue.
    void frame(const std::shared_ptr<MediaRelay> &self, bool local, VideoFrame frame) {
        {
            std::lock_guard lock(framesMutex_);
            Slot &slot = local ? local_ : remote_;
            // The frame is replaced even when a step is already queued. If A, B and C arrive
            // before the user-interface thread gets to run, A queues the step, B and C only
            // overwrite the slot, and the step shows C.
            slot.frame = std::move(frame);
            if (slot.queued) return;
            slot.queued = true;
        }
        post(self, [self, local](NativeCallMedia &media) {
            VideoFrame next;
            {
                std::lock_guard lock(self->framesMutex_);
                Slot &slot = local ? self->local_ : self->remote_;
                next = std::move(slot.frame);
                // Cleared under the same lock that takes the frame, so a frame arriving just
                // afterwards queues its own step and is not left waiting in the slot.
                slot.queued = false;
            }
            VideoRenderer *renderer = local ? media.localRenderer() : media.remoteRenderer();
            if (!next.isNull()) {
                renderer->setStream(true);
                renderer->show(std::move(next));
            }
        });
    }

private:
    struct Slot {
        VideoFrame frame;
        bool queued = false;
    };
    std::mutex framesMutex_;
    Slot local_;
    Slot remote_;
};

// One webrtcbin promise: the reply arrives on GStreamer's thread and resumes its waiter here.
struct PromiseWait {
    gst::Structure reply;
    bool done = false;
    // Set by teardown() before finish(), so that promised() throws instead of returning an empty
    // reply.
    bool cancelled = false;
    std::coroutine_handle<> waiter;

    // Resumes the waiter at most once, whether the reply or teardown() gets here first. The handle
    // is taken out before resuming, because the coroutine runs on inside this call and may finish
    // there.
    void finish() {
        if (done) return;
        done = true;
        if (waiter) std::exchange(waiter, nullptr).resume();
    }
    struct Awaiter {
        std::shared_ptr<PromiseWait> wait;
        [[nodiscard]] bool await_ready() const noexcept { return wait->done; }
        void await_suspend(std::coroutine_handle<> handle) { wait->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

// State for the promise's C callback, deleted by the promise's destroy notify. It holds the relay
// and not the media, so a reply that comes after the media is gone touches no dead object.
struct PromiseBox {
    std::shared_ptr<MediaRelay> relay;
    std::shared_ptr<PromiseWait> wait;
};

} // namespace detail

using detail::MediaRelay;
using detail::PromiseWait;

NativeCallMedia::NativeCallMedia(CallMediaSettings settings, QObject *parent)
    : CallMedia(parent), settings_(std::move(settings)),
      relay_(std::make_shared<MediaRelay>()) {
    relay_->media = this;
    // A failed initialisation is not reported here; prepare() checks again and throws then.
    if (!gst_is_initialized()) gst_init_check(nullptr, nullptr, nullptr);
}

NativeCallMedia::~NativeCallMedia() {
    // Set before teardown(), because the coroutines resumed there test it. After close() this
    // second teardown finds no session and no waits left.
    closed_ = true;
    teardown();
}

// Keeps one entry for each m-line, so positions match m-line indexes. An audio section with
// "a=mid:0" followed by a video section without an id gives "0" and an empty string; an id before
// the first m-line is ignored.
QStringList NativeCallMedia::mids(const QString &sdp) {
    QStringList out;
    int mline = -1;
    for (const QString &line : sdp.split(QRegularExpression(QStringLiteral("\r?\n")))) {
        if (line.startsWith(QLatin1StringView("m="))) {
            ++mline;
            out << QString();
        } else if (mline >= 0 && line.startsWith(QLatin1StringView("a=mid:"))) {
            out[mline] = line.mid(6).trimmed();
        }
    }
    return out;
}

QCoro::Task<void> NativeCallMedia::prepare(QJsonArray iceServers, bool video) {
    if (closed_) co_return;
    if (!gst_is_initialized()) throw ApiError(0, kNoDevices);
    // Every element is checked before anything opens, so a missing one fails the call at once.
    if (!MediaSession::missingElements(settings_, video).isEmpty()) throw ApiError(0, kNoDevices);
    if (!devices_) devices_ = std::make_unique<CallDevices>();
    // Test devices need no real hardware, so the check is skipped for them. Otherwise a microphone
    // is required, and a camera only for a video call.
    if (!settings_.testDevices &&
        (!devices_->any(QStringLiteral("audioinput")) || (video && !devices_->any(QStringLiteral("videoinput")))))
        throw ApiError(0, kNoDevices);

    // The callbacks capture the relay and not `this`, since GStreamer may call them from its own
    // threads while the media is being destroyed.
    const std::shared_ptr<MediaRelay> relay = relay_;
    MediaSession::Callbacks callbacks;
    callbacks.candidate = [relay](unsigned mline, QString candidate) {
        MediaRelay::post(relay, [mline, candidate](NativeCallMedia &m) { m.deliverCandidate(mline, candidate); });
    };
    callbacks.connection = [relay](GstWebRTCPeerConnectionState state) {
        MediaRelay::post(relay, [state](NativeCallMedia &m) { m.deliverState(state); });
    };
    callbacks.frame = [relay](bool local, VideoFrame frame) { relay->frame(relay, local, std::move(frame)); };
    callbacks.remoteTrack = [relay](bool isVideo) {
        MediaRelay::post(relay, [isVideo](NativeCallMedia &m) { m.deliverRemoteTrack(isVideo); });
    };
    // The error text is dropped; the caller sees a pipeline error as the "failed" state.
    callbacks.error = [relay](QString) {
        MediaRelay::post(relay, [](NativeCallMedia &m) { m.deliverState(GST_WEBRTC_PEER_CONNECTION_STATE_FAILED); });
    };
    // Kept in a local until start() returns: if it throws, session_ is left as it was. Mute and
    // camera choices made before this call are applied before the start.
    auto session = std::make_unique<MediaSession>(settings_, video, std::move(callbacks));
    session->setMuted(muted_);
    session->setCamera(cameraOn_);
    session->start(iceServers);
    session_ = std::move(session);
    if (video) localRenderer_.setStream(true);
    notifyChanged();
}

// The argument is passed as a bare pointer, so the caller must keep what it points to alive until
// this task ends; describe() and _setRemote() hold theirs in their own frames.
QCoro::Task<gst::Structure> NativeCallMedia::promised(const char *action, gpointer argument) {
    if (closed_ || !session_) throw ApiError(0, kNotReady);
    auto wait = std::make_shared<PromiseWait>();
    // Listed before the emit, so teardown() can reach this wait from the moment it exists.
    waits_.push_back(wait);
    auto *box = new detail::PromiseBox{relay_, wait};
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer data) {
            auto *b = static_cast<detail::PromiseBox *>(data);
            const GstStructure *reply = gst_promise_get_reply(p);
            // The promise owns its reply, so a copy goes to the other thread. A promise that ends
            // without a reply gives an empty structure.
            auto copy = std::make_shared<gst::Structure>(reply ? gst_structure_copy(reply) : nullptr);
            const auto wait = b->wait;
            // Always queued, so even a reply given during the emit below cannot resume the
            // coroutine before it has suspended.
            MediaRelay::post(b->relay, [wait, copy](NativeCallMedia &) {
                wait->reply = std::move(*copy);
                wait->finish();
            });
        },
        box, [](gpointer data) { delete static_cast<detail::PromiseBox *>(data); });
    const gst::Promise held(promise);
    if (argument) g_signal_emit_by_name(session_->webrtc(), action, argument, promise);
    else g_signal_emit_by_name(session_->webrtc(), action, nullptr, promise);
    // Named: g++ 12 destroys an awaiter written as a temporary inside co_await twice.
    PromiseWait::Awaiter replied{wait};
    co_await replied;
    std::erase(waits_, wait);
    // After teardown() the wait ends without a reply, and this turns that into an error for the
    // caller.
    if (wait->cancelled || closed_ || !session_) throw ApiError(0, kNotReady);
    co_return std::move(wait->reply);
}

QCoro::Task<void> NativeCallMedia::setLocal(GstWebRTCSessionDescription *description) {
    co_await promised("set-local-description", description);
}

QCoro::Task<QJsonObject> NativeCallMedia::describe(bool offer) {
    // The media may be destroyed while this waits, so `self` is tested before any member is
    // touched after a co_await.
    const QPointer<NativeCallMedia> self(this);
    // Conditionals are named before co_await and co_return: g++ 12 destroys their temporaries twice.
    const char *action = offer ? "create-offer" : "create-answer";
    const QString type = offer ? QStringLiteral("offer") : QStringLiteral("answer");
    gst::Structure reply = co_await promised(action, nullptr);
    if (!self || closed_ || !session_) throw ApiError(0, kNotReady);
    GstWebRTCSessionDescription *raw = nullptr;
    // The reply carries the description in a field named after its type, "offer" or "answer". The
    // getter returns a copy, which `description` then owns; a missing field leaves null and fails
    // below.
    if (reply) gst_structure_get(reply.get(), type.toLatin1().constData(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    gst::Description description(raw);
    if (!description) throw ApiError(0, kNotReady);
    gst::Text text(gst_sdp_message_as_text(description->sdp));
    const QString sdp = QString::fromUtf8(text.get());
    // Stored before the local description is set, because that starts candidate gathering and
    // deliverCandidate() looks the ids up here.
    localMids_ = mids(sdp);
    co_await setLocal(description.get());
    if (!self || closed_) throw ApiError(0, kNotReady);
    QJsonObject out{{QStringLiteral("type"), type}, {QStringLiteral("sdp"), sdp}};
    co_return out;
}

QCoro::Task<QJsonObject> NativeCallMedia::offer() { co_return co_await describe(true); }

// The remote offer must be in place before webrtcbin can create an answer to it.
QCoro::Task<QJsonObject> NativeCallMedia::answer(QJsonObject remote) {
    const QPointer<NativeCallMedia> self(this);
    co_await _setRemote(remote);
    if (!self) throw ApiError(0, kNotReady);
    co_return co_await describe(false);
}

QCoro::Task<void> NativeCallMedia::_setRemote(QJsonObject remote) {
    const QJsonValue sdpValue = remote.value(QLatin1StringView("sdp"));
    const QString type = remote.value(QLatin1StringView("type")).toString();
    // A missing type reads as an empty string and is refused like any unknown one, before
    // webrtcbin is touched.
    if (!sdpValue.isString() || (type != QLatin1StringView("offer") && type != QLatin1StringView("answer")))
        throw ApiError(0, kBadParameters);
    if (closed_ || !session_) throw ApiError(0, kNotReady);
    const QString sdp = sdpValue.toString();
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK || !message) {
        // On failure the message is still ours to free; past this point the description takes
        // ownership of it.
        if (message) gst_sdp_message_free(message);
        throw ApiError(0, kBadParameters);
    }
    gst::Description description(gst_webrtc_session_description_new(
        type == QLatin1StringView("offer") ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message));
    remoteMids_ = mids(sdp);
    const QPointer<NativeCallMedia> self(this);
    co_await promised("set-remote-description", description.get());
    if (!self || closed_) throw ApiError(0, kNotReady);
    // Set before the list is replayed, or candidate() would put each entry straight back into it.
    // The list is moved out first, so the loop does not depend on the member.
    remoteSet_ = true;
    const QList<QJsonObject> early = std::exchange(pendingCandidates_, {});
    for (const QJsonObject &c : early) {
        co_await candidate(c);
        if (!self) co_return;
    }
}

QCoro::Task<void> NativeCallMedia::candidate(QJsonObject c) {
    if (closed_) co_return;
    if (!remoteSet_) {
        // Beyond kMaxPendingCandidates, further early candidates are dropped without an error.
        if (pendingCandidates_.size() < kMaxPendingCandidates) pendingCandidates_.append(c);
        co_return;
    }
    QString line = c.value(QLatin1StringView("candidate")).toString();
    if (line.isEmpty()) co_return;
    if (!session_) throw ApiError(0, kNotReady);
    // Some senders give the whole SDP line: "a=candidate:1 ..." becomes "candidate:1 ...".
    if (line.startsWith(QLatin1StringView("a="))) line = line.mid(2);
    // Either field names the m-line; a candidate naming neither cannot be placed and is skipped.
    const QJsonValue index = c.value(QLatin1StringView("sdpMLineIndex"));
    const QJsonValue mid = c.value(QLatin1StringView("sdpMid"));
    int mline = -1;
    if (index.isDouble() && index.toDouble() >= 0) mline = int(index.toDouble());
    else if (mid.isString()) mline = int(remoteMids_.indexOf(mid.toString()));
    if (mline < 0) co_return;
    // TCP candidates are skipped: only UDP transports are gathered here.
    if (line.contains(QLatin1StringView(" tcp "), Qt::CaseInsensitive)) co_return;
    g_signal_emit_by_name(session_->webrtc(), "add-ice-candidate", guint(mline), line.toUtf8().constData());
}

QCoro::Task<void> NativeCallMedia::mute(bool muted) {
    // Remembered even without a session, so prepare() can apply it later.
    muted_ = muted;
    if (session_) session_->setMuted(muted);
    co_return;
}

QCoro::Task<void> NativeCallMedia::camera(bool on) {
    cameraOn_ = on;
    if (session_) session_->setCamera(on);
    co_return;
}

QCoro::Task<QList<MediaDevice>> NativeCallMedia::devices() {
    if (!devices_) devices_ = std::make_unique<CallDevices>();
    co_return devices_->list();
}

QCoro::Task<void> NativeCallMedia::selectAudio(QString deviceId, bool input) {
    if (closed_ || !session_) throw ApiError(0, kNotReady);
    if (!devices_) devices_ = std::make_unique<CallDevices>();
    const gst::Device device = devices_->find(deviceId, input ? QStringLiteral("audioinput") : QStringLiteral("audiooutput"));
    if (!device) throw ApiError(0, QStringLiteral("Не удалось переключить устройство"));
    if (input) session_->useInput(device.get());
    else session_->useOutput(device.get());
    co_return;
}

QCoro::Task<void> NativeCallMedia::close() {
    if (closed_) co_return;
    closed_ = true;
    // The handlers are cleared before teardown(), so the owner hears nothing more, not even about
    // the shutdown it asked for.
    onCandidate = {};
    onState = {};
    onChanged = {};
    teardown();
    co_return;
}

void NativeCallMedia::teardown() {
    // Comes first, so whatever is already queued from GStreamer's threads is dropped when its turn
    // comes.
    ++relay_->generation;
    if (session_) {
        session_->stop();
        session_.reset();
    }
    pendingCandidates_.clear();
    localRenderer_.setStream(false);
    remoteRenderer_.setStream(false);
    // Steps still waiting for webrtcbin end now, as failures.
    const auto waits = std::exchange(waits_, {});
    for (const auto &wait : waits) {
        wait->cancelled = true;
        wait->finish();
    }
}

void NativeCallMedia::deliverCandidate(unsigned mline, const QString &candidate) {
    if (closed_ || candidate.isEmpty() || !onCandidate) return;
    // The id is sent as null when the local description has none for this m-line; the index is
    // always sent.
    const QJsonValue mid = int(mline) < localMids_.size() && !localMids_[int(mline)].isEmpty()
                               ? QJsonValue(localMids_[int(mline)])
                               : QJsonValue(QJsonValue::Null);
    onCandidate(QJsonObject{{QStringLiteral("candidate"), candidate},
                            {QStringLiteral("sdpMid"), mid},
                            {QStringLiteral("sdpMLineIndex"), int(mline)}});
}

void NativeCallMedia::deliverState(GstWebRTCPeerConnectionState state) {
    if (closed_ || !onState) return;
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        onState(QStringLiteral("connected"));
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        onState(QStringLiteral("disconnected"));
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        onState(QStringLiteral("failed"));
        break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        onState(QStringLiteral("closed"));
        break;
    // Covers the new and connecting states.
    default:
        onState(QStringLiteral("connecting"));
        break;
    }
}

void NativeCallMedia::deliverRemoteTrack(bool video) {
    if (closed_) return;
    // The remote view turns on as soon as the track appears, before its first frame; an audio
    // track only signals the change.
    if (video) remoteRenderer_.setStream(true);
    notifyChanged();
}

std::unique_ptr<CallMedia> NativeCallMediaProvider::create() { return std::make_unique<NativeCallMedia>(settings_); }

} // namespace pevra
