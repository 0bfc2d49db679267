/*
 * Drives a call through its phases, from opening the devices to the text shown when it is over.
 * Outgoing calls enter through start, incoming ones through handle and accept; both open media in
 * _prepare, and the offer, answer and candidates then go out through _signal and come in through
 * handle and _signalStep. Local ICE candidates wait in iceQueue_ until the call's state is
 * "active". What ties the coroutines together is generation_: _release raises it, so work that
 * took a Guard before a wait finds itself outdated afterwards and leaves the newer state alone.
 */
#include "core/calls/pevra_calls.h"

#include "core/api/api_error.h"
#include "core/api/client_id.h"
#include "core/api/pevra_api.h"
#include "core/api/url_encoding.h"

#include <QJsonArray>

namespace pevra {

namespace {

const QString kEnded = QStringLiteral("Звонок завершён");
const QString kNotReady = QStringLiteral("Устройства звонка не готовы");

// Ids may arrive as strings or as numbers and are compared as strings, so 42 and "42" name the
// same call. An empty result means there is no usable id.
QString callIdOf(const QJsonObject &call) {
    const QJsonValue id = call.value(QLatin1StringView("id"));
    if (id.isString()) return id.toString();
    if (id.isDouble()) return QString::number(id.toInteger());
    return {};
}

QString calleeOf(const QJsonObject &call) {
    return callIdOf(call.value(QLatin1StringView("to")).toObject());
}

// An unknown or absent reason falls through to the neutral text, so a new server reason still ends
// the call with something to show.
QString endReasonText(const QString &reason) {
    if (reason == QLatin1StringView("rejected")) return QStringLiteral("Собеседник отклонил звонок");
    if (reason == QLatin1StringView("missed")) return QStringLiteral("Нет ответа");
    if (reason == QLatin1StringView("disconnected")) return QStringLiteral("Соединение прервано");
    return kEnded;
}

// _release has already given up ownership, so this coroutine is what frees the object. The
// QPointer covers the object being destroyed during the wait.
QCoro::Task<void> closeAndFree(QPointer<CallMedia> media) {
    try {
        co_await media->close();
    } catch (...) {
    }
    // Deletion is left to the event loop because a release can start inside one of the object's
    // own callbacks: onState "failed" leads through _fail to _release.
    if (media) media->deleteLater();
}

// Takes the task by value so that it lives in this coroutine's frame until it finishes, even
// though the caller of _detached has long returned.
QCoro::Task<void> swallow(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

} // namespace

// The null test must come first: after a wait the service itself may be gone, and _current reads
// its members.
bool PevraCalls::Guard::current() const { return self && self->_current(generation); }

// The initializers lean on the member order in the class: ownClock_ before clock_, and both before
// the timers that clock_ makes. The timers are therefore also destroyed before an owned clock.
PevraCalls::PevraCalls(PevraApi &api, AccountIdSource accountId, MediaFactory media, CallClock *clock, QObject *parent)
    : CallService(parent), api_(api), accountId_(std::move(accountId)), makeMedia_(std::move(media)),
      ownClock_(clock ? nullptr : systemCallClock()), clock_(clock ? clock : ownClock_.get()),
      callDeviceId_(newClientId()), tickTimer_(clock_->timer()), heartbeatTimer_(clock_->timer()),
      reconnectTimer_(clock_->timer()), ringTimer_(clock_->timer()), signalChain_(std::make_unique<OrderedChain>()) {
    request_ = [this](QString path, std::optional<QJsonValue> data, QString method) {
        return api_.request(std::move(path), std::move(data), std::move(method));
    };
}

PevraCalls::~PevraCalls() {
    if (!disposed_) dispose();
}

void PevraCalls::_detached(QCoro::Task<void> &&task) { swallow(std::move(task)); }

void PevraCalls::_emit() {
    if (!disposed_) emit changed();
}

QString PevraCalls::id() const { return callIdOf(call_); }

// Decided by comparing the callee's id with the signed-in account, so it turns false once the
// account is gone, whatever the call says.
bool PevraCalls::incoming() const {
    const std::optional<QString> me = accountId_ ? accountId_() : std::nullopt;
    return me && !call_.isEmpty() && calleeOf(call_) == *me;
}

// acquiring counts as active although an outgoing call has no id yet at that point, so code that
// needs an id must test id() as well.
bool PevraCalls::active() const {
    return phase_ != CallPhase::idle && phase_ != CallPhase::ended && phase_ != CallPhase::failed;
}

// nowMs is wall-clock time and may be set back during a call; the clamp then gives zero instead of
// a negative length.
std::chrono::milliseconds PevraCalls::duration() const {
    if (!connectedAt_) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::max<qint64>(0, clock_->nowMs() - *connectedAt_));
}

QString PevraCalls::label() const {
    switch (phase_) {
    case CallPhase::idle:
        return {};
    case CallPhase::acquiring:
        return video_ ? QStringLiteral("Подключаем микрофон и камеру…") : QStringLiteral("Подключаем микрофон…");
    case CallPhase::outgoing:
        return QStringLiteral("Вызываем…");
    case CallPhase::incoming:
        return video_ ? QStringLiteral("Входящий видеозвонок") : QStringLiteral("Входящий звонок");
    case CallPhase::connecting:
        return QStringLiteral("Соединяем…");
    case CallPhase::connected: {
        // Whole seconds, with minutes that are not split into hours: 65400 ms gives 65 s and
        // "1:05", and 3725 s gives "62:05".
        const qint64 seconds = duration().count() / 1000;
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    case CallPhase::reconnecting:
        return QStringLiteral("Восстанавливаем соединение…");
    case CallPhase::ended:
        return endText_.value_or(kEnded);
    case CallPhase::failed:
        return endText_.value_or(QStringLiteral("Звонок не состоялся"));
    }
    return {};
}

// Rethrows the stored exception to sort it by type. The message of an ApiError is shown as it is,
// which is how texts thrown in this class, such as kNotReady, reach the overlay.
QString PevraCalls::_errorText(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError &e) {
        return e.message();
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what()).toLower();
        // Permission words are tested before device words, since a text can hold both: "Permission
        // denied for device" must lead to the advice about settings, not the one about plugging
        // something in.
        if (text.contains(QLatin1StringView("permission")) || text.contains(QLatin1StringView("notallowed")) ||
            text.contains(QLatin1StringView("denied")))
            return QStringLiteral("Разрешите доступ к микрофону и камере в настройках устройства.");
        if (text.contains(QLatin1StringView("notfound")) || text.contains(QLatin1StringView("device")))
            return QStringLiteral("Микрофон или камера недоступны. Проверьте подключённые устройства.");
    } catch (...) {
    }
    return QStringLiteral("Не удалось соединить звонок. Повторите попытку.");
}

// True while the same call is still going on. A step that took generation 4 stops acting once
// _finish, _fail or _clear has moved the counter to 5, even if another call is active by then.
bool PevraCalls::_current(int generation) const { return !disposed_ && generation_ == generation && active(); }

// Takes down what belongs to the running call but leaves phase_, call_ and peer_ to the caller.
// Raising the generation first makes outstanding guards stale before anything is torn down.
void PevraCalls::_release() {
    ++generation_;
    tickTimer_->stop();
    heartbeatTimer_->stop();
    reconnectTimer_->stop();
    ringTimer_->stop();
    earlyEvents_.clear();
    iceQueue_.clear();
    // These flags are reset here because the coroutines that set them are now stale and will not
    // touch them again.
    flushing_ = false;
    heartbeatBusy_ = false;
    if (media_) {
        CallMedia *media = media_.release();
        disconnect(media, nullptr, this, nullptr);
        // The callbacks are emptied before closing, so states or candidates reported during the
        // close no longer reach the service.
        media->onCandidate = {};
        media->onState = {};
        media->onChanged = {};
        _detached(closeAndFree(media));
    }
    signalChain_ = std::make_unique<OrderedChain>();
    offerSent_ = false;
}

// Goes back to idle without emitting, so start and handle can fill in the new call first and show
// it in one change. video_ is not reset here; both of them set it themselves.
void PevraCalls::_clear() {
    _release();
    phase_ = CallPhase::idle;
    call_ = {};
    peer_.reset();
    endText_.reset();
    connectedAt_.reset();
    muted_ = false;
    cameraOn_ = true;
    minimized_ = false;
}

QCoro::Task<void> PevraCalls::reset() {
    _clear();
    _emit();
    co_return;
}

// call_ and peer_ stay in place, so the overlay can still show whom the ended call was with until
// _clear runs.
void PevraCalls::_finish(QString text) {
    _release();
    endText_ = std::move(text);
    phase_ = CallPhase::ended;
    minimized_ = false;
    _emit();
}

// Unlike _finish, this also tells the server. The id and the action are worked out before _emit,
// because a listener may reset the service and empty call_. A callee whose call is still "ringing"
// sends "reject"; otherwise "end" is sent.
void PevraCalls::_fail(QString text) {
    const QString callId = id();
    const bool ringingHere = incoming() && call_.value(QLatin1StringView("state")).toString() == QLatin1StringView("ringing");
    const QString action = ringingHere ? QStringLiteral("reject") : QStringLiteral("end");
    _release();
    endText_ = std::move(text);
    phase_ = CallPhase::failed;
    minimized_ = false;
    _emit();
    if (!callId.isEmpty()) {
        auto post = _postAction(callId, action);
        // Turns a task with a result into the plain one _detached takes. The task is passed as a
        // parameter, not captured: a capture would die with the temporary lambda while its
        // coroutine is still suspended.
        _detached([](QCoro::Task<QJsonObject> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(post)));
    }
}

void PevraCalls::minimize(bool minimized) {
    minimized_ = minimized;
    _emit();
}

void PevraCalls::dispose() {
    if (disposed_) return;
    // Set before the release, so that from here on _emit is silent and _current is false for every
    // generation.
    disposed_ = true;
    _release();
}

// Takes the id explicitly, so an action can still be sent for a call the service has already let
// go of. Parameters are values because a coroutine outlives its caller's temporaries.
QCoro::Task<QJsonObject> PevraCalls::_postAction(QString callId, QString action) {
    const QJsonObject body{{QStringLiteral("action"), action}, {QStringLiteral("device"), callDeviceId_}};
    co_return co_await request_(QStringLiteral("/api/calls/") + pathSegment(callId) + QStringLiteral("/action"), body,
                                QStringLiteral("POST"));
}

QCoro::Task<QJsonObject> PevraCalls::_action(QString action) {
    const QString callId = id();
    if (callId.isEmpty()) co_return QJsonObject{};
    co_return co_await _postAction(callId, std::move(action));
}

// The id is read when the request is built, so callers check their guard right before this;
// otherwise a signal could go to a later call.
QCoro::Task<void> PevraCalls::_signal(QString type, QJsonObject data) {
    const QJsonObject body{{QStringLiteral("type"), type},
                           {QStringLiteral("data"), data},
                           {QStringLiteral("device"), callDeviceId_}};
    co_await request_(QStringLiteral("/api/calls/") + pathSegment(id()) + QStringLiteral("/signal"), body,
                      QStringLiteral("POST"));
}

void PevraCalls::_startHeartbeat(int generation) {
    heartbeatTimer_->start(kHeartbeat, true, [this, generation] {
        if (!_current(generation)) return;
        // A beat is skipped while the previous one is unanswered: if the request sent at 10 s
        // returns at 25 s, the beat at 20 s is left out and the next goes at 30 s.
        if (!heartbeatBusy_ && !id().isEmpty()) _detached(_heartbeat(generation));
        // Candidates left behind by a flush that gave up leave with the next beat.
        if (!iceQueue_.isEmpty()) _detached(_flushIce(generation));
    });
}

QCoro::Task<void> PevraCalls::_heartbeat(int generation) {
    const Guard g{this, generation};
    heartbeatBusy_ = true;
    bool over = false;
    try {
        co_await _action(QStringLiteral("heartbeat"));
    } catch (const ApiError &e) {
        // Just these statuses count as the call being over. Other errors, such as a 500 or a lost
        // network, are ignored and the next beat tries again. _finish is used, not _fail, so no
        // further action is posted.
        over = e.status() == 401 || e.status() == 404 || e.status() == 410;
    } catch (...) {
    }
    // A stale beat must leave heartbeatBusy_ alone, because the flag may by now belong to the
    // heartbeat of a newer call.
    if (!g.current()) co_return;
    heartbeatBusy_ = false;
    if (over) _finish(kEnded);
}

QCoro::Task<void> PevraCalls::_prepare(int generation) {
    const Guard g{this, generation};
    std::unique_ptr<CallMedia> made = makeMedia_ ? makeMedia_() : nullptr;
    if (!made) throw ApiError(0, kNotReady);
    // Stored before the first wait, so ending the call while the devices are still opening finds
    // the media in _release and closes it.
    media_ = std::move(made);
    const QPointer<CallMedia> media = media_.get();
    media->onChanged = [self = QPointer<PevraCalls>(this), generation] {
        if (self && self->generation_ == generation) self->_emit();
    };
    media->onCandidate = [self = QPointer<PevraCalls>(this), generation](QJsonObject candidate) {
        if (self) self->_localCandidate(generation, std::move(candidate));
    };
    media->onState = [self = QPointer<PevraCalls>(this), generation](QString state) {
        if (self) self->_mediaState(generation, state);
    };
    const QJsonObject config = co_await request_(QStringLiteral("/api/rtc-config"), std::nullopt, QStringLiteral("GET"));
    // Returns normally when the call is over, so a finished _prepare is no proof of success: start
    // and accept test their guard straight after it.
    if (!g.current() || !media) co_return;
    const QJsonValue servers = config.value(QLatin1StringView("iceServers"));
    // Named before the wait: g++ 12 destroys a conditional's temporary inside co_await twice.
    const QJsonArray iceServers = servers.isArray() ? servers.toArray() : QJsonArray{};
    co_await media->prepare(iceServers, video_);
    if (!g.current() || !media) co_return;
    // A choice made while the devices were being opened holds from the first frame on.
    if (muted_) co_await media->mute(true);
    if (!g.current() || !media) co_return;
    if (!cameraOn_) co_await media->camera(false);
}

// Candidates can appear before the server has an id or an accepted call; they are queued and
// _flushIce returns at once until then. When the queue is full, the newest candidate is dropped.
void PevraCalls::_localCandidate(int generation, QJsonObject candidate) {
    if (!_current(generation)) return;
    if (iceQueue_.size() < kMaxQueuedCandidates) iceQueue_.append(std::move(candidate));
    _detached(_flushIce(generation));
}

void PevraCalls::_mediaState(int generation, const QString &state) {
    if (!_current(generation)) return;
    if (state == QLatin1StringView("connected")) {
        // Set on the first connection only, so the shown time runs on through a reconnect instead
        // of starting again at 0:00.
        if (!connectedAt_) connectedAt_ = clock_->nowMs();
        phase_ = CallPhase::connected;
        ringTimer_->stop();
        reconnectTimer_->stop();
        // Nothing else changes each second, so the tick emits to make the overlay read label()
        // again. It keeps running while reconnecting, hence the test.
        if (!tickTimer_->running()) tickTimer_->start(kTick, true, [this] { _emit(); });
        auto post = _action(QStringLiteral("connected"));
        _detached([](QCoro::Task<QJsonObject> t) -> QCoro::Task<void> { co_await std::move(t); }(std::move(post)));
    } else if (state == QLatin1StringView("disconnected")) {
        phase_ = CallPhase::reconnecting;
        // A lost connection gets 25 s to recover. "connected" stops this timer, and another
        // "disconnected" starts the time over.
        reconnectTimer_->start(kRecovery, false, [this, generation] {
            if (_current(generation)) _fail(QStringLiteral("Соединение прервано. Проверьте интернет."));
        });
    } else if (state == QLatin1StringView("failed")) {
        _fail(QStringLiteral("Не удалось соединить устройства. Проверьте интернет и повторите звонок."));
        // _fail has already set the phase and emitted.
        return;
    } else {
        return;
    }
    _emit();
}

// The checks up to here throw to the caller and leave the state untouched; failures after _clear
// become the failed phase instead.
QCoro::Task<void> PevraCalls::start(Chat chat, bool video) {
    if (active()) throw ApiError(409, QStringLiteral("Сначала завершите текущий звонок"));
    if (!accountId_ || !accountId_()) throw ApiError(401, QStringLiteral("Войдите в аккаунт"));
    if (chat.secret() || chat.group())
        throw ApiError(400, QStringLiteral("Звонки доступны в обычной личной переписке"));

    _clear();
    ++generation_;
    const Guard g = guard();
    peer_ = chat.peer();
    video_ = video;
    phase_ = CallPhase::acquiring;
    cameraOn_ = true;
    muted_ = false;
    _emit();

    std::exception_ptr failure;
    try {
        // The devices are opened before the call is created, so a refused microphone never makes
        // the peer's phone ring.
        co_await _prepare(g.generation);
        if (!g.current()) co_return;
        const QJsonObject body{{QStringLiteral("chat"), chat.id()},
                               {QStringLiteral("video"), video},
                               {QStringLiteral("device"), callDeviceId_}};
        const QJsonObject reply = co_await request_(QStringLiteral("/api/calls"), body, QStringLiteral("POST"));
        const QJsonObject call = reply.value(QLatin1StringView("call")).toObject();
        if (!g.current()) {
            // Ended while the server was setting the call up: it must not ring on.
            const QString late = callIdOf(call);
            if (g.self && !late.isEmpty()) {
                try {
                    co_await g.self->_postAction(late, QStringLiteral("end"));
                } catch (...) {
                }
            }
            co_return;
        }
        if (callIdOf(call).isEmpty()) throw ApiError(0, QStringLiteral("Сервер не подтвердил звонок"));
        call_ = call;
        phase_ = CallPhase::outgoing;
        _startHeartbeat(g.generation);
        ringTimer_->start(kRing, false, [this, generation = g.generation] {
            if (_current(generation)) _fail(QStringLiteral("Нет ответа"));
        });
        _emit();
        // The id is set now, so handle processes these events instead of queueing them again. The
        // list is moved out first because an event that ends the call clears earlyEvents_ while
        // the loop is running.
        const QList<ServerEvent> early = std::exchange(earlyEvents_, {});
        for (const ServerEvent &event : early) {
            co_await handle(event);
            if (!g.self) co_return;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An error that belongs to a call already over is dropped, so it cannot overwrite a later
    // call's state.
    if (failure && g.current()) _fail(_errorText(failure));
}

QCoro::Task<void> PevraCalls::handle(ServerEvent event) {
    if (disposed_ || !accountId_ || !accountId_()) co_return;
    const bool signal = event.name == QLatin1StringView("call-signal");
    if (!signal && event.name != QLatin1StringView("call")) co_return;
    // An outgoing call has no id until the server replies, so events that overtake the reply can't
    // be matched yet and are kept for start. accept also passes through acquiring, but with an id,
    // so its events go straight on.
    if (phase_ == CallPhase::acquiring && id().isEmpty()) {
        if (earlyEvents_.size() < kMaxEarlyEvents) earlyEvents_.append(std::move(event));
        co_return;
    }

    if (signal) {
        if (!active() || !media_ || callIdOf(event.data) != id()) co_return;
        co_await _signalStep(generation_, event.data.value(QLatin1StringView("type")).toString(),
                             event.data.value(QLatin1StringView("data")).toObject());
        co_return;
    }

    const QJsonObject call = event.data.value(QLatin1StringView("call")).toObject();
    const QString callId = callIdOf(call);
    if (callId.isEmpty()) co_return;
    const QString kind = event.data.value(QLatin1StringView("event")).toString();
    if (kind == QLatin1StringView("incoming")) {
        // A busy account ignores further incoming calls, and the same test makes a repeated
        // "incoming" for the current call harmless to its state.
        if (active() || calleeOf(call) != *accountId_()) co_return;
        _clear();
        ++generation_;
        call_ = call;
        video_ = call.value(QLatin1StringView("video")).toBool();
        peer_ = Person(call.value(QLatin1StringView("from")).toObject());
        phase_ = CallPhase::incoming;
        _startHeartbeat(generation_);
        _emit();
        co_return;
    }
    if (!active() || callId != id()) co_return;
    if (kind == QLatin1StringView("ended")) {
        _finish(endReasonText(event.data.value(QLatin1StringView("reason")).toString()));
    } else if (kind == QLatin1StringView("accepted")) {
        // The callee's other devices get this event too. The device id sent with "accept" tells
        // them apart: a different one means the call was answered elsewhere, and this device stops
        // ringing.
        if (incoming() && event.data.value(QLatin1StringView("device")).toString() != callDeviceId_) {
            _finish(QStringLiteral("Звонок принят на другом устройстве"));
            co_return;
        }
        call_ = call;
        phase_ = CallPhase::connecting;
        ringTimer_->stop();
        _emit();
        const int generation = generation_;
        // The caller makes the offer and the callee waits for it. The flag is set before the wait,
        // so a repeated "accepted" does not send a second offer.
        if (!incoming() && !offerSent_ && media_) {
            offerSent_ = true;
            co_await _offer(generation);
        }
        if (_current(generation)) _detached(_flushIce(generation));
    }
}

QCoro::Task<void> PevraCalls::_offer(int generation) {
    const Guard g{this, generation};
    const QPointer<CallMedia> media = media_.get();
    std::exception_ptr failure;
    try {
        const QJsonObject offer = co_await media->offer();
        if (g.current()) co_await _signal(QStringLiteral("offer"), offer);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && g.current()) _fail(_errorText(failure));
}

// Nothing is awaited before join(), so a signal takes its place in the chain as soon as handle
// delivers it. An exception from a step, a candidate included, fails the whole call.
QCoro::Task<void> PevraCalls::_signalStep(int generation, QString type, QJsonObject data) {
    const Guard g{this, generation};
    // Inbound signals run one at a time, in the order they came.
    OrderedChain::Turn turn = signalChain_->join();
    co_await turn.ready();
    // The call may have ended while this signal waited for its turn.
    if (!g.current()) co_return;
    const QPointer<CallMedia> media = media_.get();
    if (!media) co_return;
    std::exception_ptr failure;
    try {
        if (type == QLatin1StringView("ice")) {
            co_await media->candidate(data);
        } else if (type == QLatin1StringView("offer") && incoming()) {
            const QJsonObject answer = co_await media->answer(data);
            if (g.current()) co_await _signal(QStringLiteral("answer"), answer);
        } else if (type == QLatin1StringView("answer") && !incoming()) {
            co_await media->_setRemote(data);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && g.current()) _fail(_errorText(failure));
}

QCoro::Task<void> PevraCalls::accept() {
    // The phase leaves incoming before the first wait, so a second press does nothing.
    if (phase_ != CallPhase::incoming) co_return;
    const Guard g = guard();
    phase_ = CallPhase::acquiring;
    _emit();
    std::exception_ptr failure;
    try {
        co_await _prepare(g.generation);
        if (!g.current()) co_return;
        phase_ = CallPhase::connecting;
        _emit();
        co_await _action(QStringLiteral("accept"));
        if (!g.current()) co_return;
        QJsonObject call = call_;
        // Marked active here without waiting for the server's event. This opens _flushIce for the
        // candidates gathered so far, and a later failure or hang-up sends "end" in place of
        // "reject".
        call.insert(QStringLiteral("state"), QStringLiteral("active"));
        call_ = call;
        ringTimer_->stop();
        _detached(_flushIce(g.generation));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && g.current()) _fail(_errorText(failure));
}

QCoro::Task<void> PevraCalls::end() {
    if (!active()) co_return;
    const QString callId = id();
    const bool ringingHere = incoming() && call_.value(QLatin1StringView("state")).toString() == QLatin1StringView("ringing");
    // Ends locally first, so the overlay reacts at once even if the server is slow. Without an id
    // there is nothing to post; start then ends the call itself when the late reply brings one.
    _finish(kEnded);
    if (callId.isEmpty()) co_return;
    const QString action = ringingHere ? QStringLiteral("reject") : QStringLiteral("end");
    try {
        co_await _postAction(callId, action);
    } catch (...) {
    }
}

// One flush runs at a time, which keeps the candidates in order. With A, B and C queued and B
// refused twice, A is delivered, B is lost, and C stays until the next local candidate or
// heartbeat.
QCoro::Task<void> PevraCalls::_flushIce(int generation) {
    if (flushing_ || id().isEmpty() ||
        call_.value(QLatin1StringView("state")).toString() != QLatin1StringView("active"))
        co_return;
    flushing_ = true;
    const Guard g{this, generation};
    while (g.current() && !iceQueue_.isEmpty()) {
        const QJsonObject candidate = iceQueue_.takeFirst();
        // The outcome is kept in a flag because co_await is not allowed inside a catch handler, so
        // the retry has to happen after it.
        bool sent = false;
        try {
            co_await _signal(QStringLiteral("ice"), candidate);
            sent = true;
        } catch (...) {
        }
        if (sent) continue;
        if (!g.current()) break;
        co_await clock_->sleep(kIceRetry);
        if (!g.current()) break;
        try {
            co_await _signal(QStringLiteral("ice"), candidate);
            sent = true;
        } catch (...) {
        }
        // Twice refused: this one is lost, the rest waits for the next flush.
        if (!sent) break;
    }
    // A stale flush leaves the flag alone, as a newer call may have its own flush running.
    if (g.current()) flushing_ = false;
}

// Brings the state in line with the server's list: a call missing from it is ended, and a call
// ringing for this account is taken up. If the list can't be fetched, nothing changes.
QCoro::Task<void> PevraCalls::reconnect() {
    if (disposed_ || !accountId_ || !accountId_()) co_return;
    const Guard g = guard();
    QList<QJsonObject> listed;
    try {
        const QJsonObject reply = co_await request_(QStringLiteral("/api/calls"), std::nullopt, QStringLiteral("GET"));
        for (const QJsonValue &v : reply.value(QLatin1StringView("calls")).toArray())
            if (v.isObject()) listed.append(v.toObject());
    } catch (...) {
        co_return;
    }
    // A call that began or ended meanwhile is not judged by this older list.
    if (!g.self || g.self->generation_ != g.generation || disposed_) co_return;
    const std::optional<QString> me = accountId_();
    if (!me) co_return;
    if (active() && !id().isEmpty()) {
        const QString current = id();
        const bool listedHere =
            std::any_of(listed.cbegin(), listed.cend(), [&](const QJsonObject &c) { return callIdOf(c) == current; });
        if (!listedHere) _finish(kEnded);
    }
    if (active()) co_return;
    for (const QJsonObject &c : listed) {
        if (calleeOf(c) == *me && c.value(QLatin1StringView("state")).toString() == QLatin1StringView("ringing")) {
            // Wrapped as an ordinary "incoming" event, so a missed call goes through the same
            // checks and setup as a live one.
            ServerEvent event{QStringLiteral("call"),
                              QJsonObject{{QStringLiteral("event"), QStringLiteral("incoming")}, {QStringLiteral("call"), c}}};
            co_await handle(std::move(event));
            co_return;
        }
    }
}

// The flag changes after the media has agreed, so a throwing mute leaves it as it was. With no
// media yet, the choice is just stored and _prepare applies it later.
QCoro::Task<void> PevraCalls::toggleMute() {
    const bool next = !muted_;
    const QPointer<PevraCalls> self(this);
    if (const QPointer<CallMedia> media = media_.get()) co_await media->mute(next);
    if (!self) co_return;
    muted_ = next;
    _emit();
}

QCoro::Task<void> PevraCalls::toggleCamera() {
    const bool next = !cameraOn_;
    const QPointer<PevraCalls> self(this);
    if (const QPointer<CallMedia> media = media_.get()) co_await media->camera(next);
    if (!self) co_return;
    cameraOn_ = next;
    _emit();
}

std::function<std::unique_ptr<CallService>(PevraApi &, AccountIdSource)> callsFactory(PevraCalls::MediaFactory media) {
    // The maker is copied into each service, not moved, so the factory can be called again.
    return [media = std::move(media)](PevraApi &api, AccountIdSource accountId) -> std::unique_ptr<CallService> {
        return std::make_unique<PevraCalls>(api, std::move(accountId), media);
    };
}

} // namespace pevra
