#pragma once
// The one-to-one calls of the signed-in account: starting, ringing, accepting, rejecting and
// ending a call, the heartbeat that keeps it on the server, the offer, answer and ICE exchange
// through the server, following the media connection, and the phase and texts the call
// overlay shows. At most one call exists at a time.

#include "core/calls/call_clock.h"
#include "core/calls/call_media.h"
#include "core/controller/controller_services.h"
#include "core/api/ordered_chain.h"
#include "core/api/server_event.h"
#include "core/model/chat.h"
#include "core/model/person.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPointer>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace pevra {

class PevraApi;

enum class CallPhase { idle, acquiring, outgoing, incoming, connecting, connected, reconnecting, ended, failed };

class PevraCalls : public CallService {
    Q_OBJECT
public:
    static constexpr int kMaxEarlyEvents = 64;
    static constexpr int kMaxQueuedCandidates = 256;
    static constexpr std::chrono::milliseconds kTick{1000};
    static constexpr std::chrono::milliseconds kHeartbeat{10000};
    static constexpr std::chrono::milliseconds kRecovery{25000};
    static constexpr std::chrono::milliseconds kRing{65000};
    static constexpr std::chrono::milliseconds kIceRetry{400};

    // Makes the media of one call; null when this build has none.
    using MediaFactory = std::function<std::unique_ptr<CallMedia>()>;
    // Where requests go: the server client unless tests script the server.
    using Requester =
        std::function<QCoro::Task<QJsonObject>(QString path, std::optional<QJsonValue> data, QString method)>;

    // A null clock is the system's.
    PevraCalls(PevraApi &api, AccountIdSource accountId, MediaFactory media, CallClock *clock = nullptr,
               QObject *parent = nullptr);
    ~PevraCalls() override;

    void setRequester(Requester requester) { request_ = std::move(requester); }

    // Operations.
    QCoro::Task<void> start(Chat chat, bool video);
    QCoro::Task<void> handle(ServerEvent event) override;
    QCoro::Task<void> accept();
    QCoro::Task<void> end() override;
    QCoro::Task<void> reconnect() override;
    QCoro::Task<void> reset() override;
    QCoro::Task<void> toggleMute();
    QCoro::Task<void> toggleCamera();
    void minimize(bool minimized);
    void dispose() override;

    // State, as the overlay reads it.
    [[nodiscard]] CallPhase phase() const { return phase_; }
    [[nodiscard]] const QJsonObject &call() const { return call_; }
    [[nodiscard]] const std::optional<Person> &peer() const { return peer_; }
    [[nodiscard]] CallMedia *media() const { return media_.get(); }
    [[nodiscard]] bool video() const { return video_; }
    [[nodiscard]] bool muted() const { return muted_; }
    [[nodiscard]] bool cameraOn() const { return cameraOn_; }
    [[nodiscard]] bool minimized() const { return minimized_; }
    [[nodiscard]] const std::optional<QString> &endText() const { return endText_; }
    [[nodiscard]] std::optional<qint64> connectedAt() const { return connectedAt_; }
    [[nodiscard]] int generation() const { return generation_; }
    [[nodiscard]] bool disposed() const { return disposed_; }
    [[nodiscard]] const QString &callDeviceId() const { return callDeviceId_; }
    [[nodiscard]] qsizetype queuedCandidates() const { return iceQueue_.size(); }
    [[nodiscard]] qsizetype earlyEvents() const { return earlyEvents_.size(); }

    [[nodiscard]] QString id() const;
    // This account is the callee.
    [[nodiscard]] bool incoming() const;
    [[nodiscard]] bool active() const override;
    [[nodiscard]] std::chrono::milliseconds duration() const;
    [[nodiscard]] QString label() const;

    // The Russian text of a failure of a start, an accept or a signalling step.
    [[nodiscard]] static QString _errorText(std::exception_ptr failure);

private:
    // Taken before an operation's first wait and checked after each.
    struct Guard {
        QPointer<PevraCalls> self;
        int generation = 0;
        [[nodiscard]] bool current() const;
    };
    [[nodiscard]] Guard guard() const { return Guard{const_cast<PevraCalls *>(this), generation_}; }
    [[nodiscard]] bool _current(int generation) const;

    QCoro::Task<void> _prepare(int generation);
    QCoro::Task<QJsonObject> _action(QString action);
    QCoro::Task<QJsonObject> _postAction(QString callId, QString action);
    QCoro::Task<void> _signal(QString type, QJsonObject data);
    QCoro::Task<void> _flushIce(int generation);
    QCoro::Task<void> _signalStep(int generation, QString type, QJsonObject data);
    QCoro::Task<void> _heartbeat(int generation);
    QCoro::Task<void> _offer(int generation);
    void _startHeartbeat(int generation);
    void _mediaState(int generation, const QString &state);
    void _localCandidate(int generation, QJsonObject candidate);
    void _finish(QString text);
    void _fail(QString text);
    void _release();
    void _clear();
    void _emit();
    // Runs a step nobody waits for; its failure is dropped.
    static void _detached(QCoro::Task<void> &&task);

    PevraApi &api_;
    Requester request_;
    AccountIdSource accountId_;
    MediaFactory makeMedia_;
    std::unique_ptr<CallClock> ownClock_;
    CallClock *clock_;
    QString callDeviceId_;
    CallPhase phase_ = CallPhase::idle;
    QJsonObject call_;
    std::optional<Person> peer_;
    std::unique_ptr<CallMedia> media_;
    bool video_ = false;
    bool muted_ = false;
    bool cameraOn_ = true;
    bool minimized_ = false;
    std::optional<QString> endText_;
    std::optional<qint64> connectedAt_;
    std::unique_ptr<CallTimer> tickTimer_;
    std::unique_ptr<CallTimer> heartbeatTimer_;
    std::unique_ptr<CallTimer> reconnectTimer_;
    std::unique_ptr<CallTimer> ringTimer_;
    int generation_ = 0;
    bool disposed_ = false;
    bool offerSent_ = false;
    bool heartbeatBusy_ = false;
    std::unique_ptr<OrderedChain> signalChain_;
    QList<ServerEvent> earlyEvents_;
    QList<QJsonObject> iceQueue_;
    bool flushing_ = false;
};

// The controller's factory for the real call service over the given media.
[[nodiscard]] std::function<std::unique_ptr<CallService>(PevraApi &, AccountIdSource)>
callsFactory(PevraCalls::MediaFactory media);

} // namespace pevra
