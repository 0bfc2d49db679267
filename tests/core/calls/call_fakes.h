/*
 * Lets call tests run without real time, devices or network, with the test deciding when each
 * thing happens. Time stands still until advance is called, which wakes sleepers and fires timers
 * on the way. Media steps and server requests are recorded first and may then wait on a completion
 * the test holds or throw a failure it queued. A queued failure is used up by the first match, so
 * a retry succeeds. Clock, media and server do not know each other; the service under test
 * connects them.
 */
#pragma once
// Stand-ins for the call service's surroundings: a clock advanced by hand, a scripted media side
// that logs what it is asked, and a scripted server that records every request.

#include "core/api/api_error.h"
#include "core/calls/call_clock.h"
#include "core/calls/call_media.h"
#include "core/calls/pevra_calls.h"
#include "core/controller/completion.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace pevra::test {

class FakeClock final : public CallClock {
public:
    class Timer final : public CallTimer {
    public:
        // Each timer enters itself in the clock and leaves on destruction, so the clock has to
        // outlive its timers.
        explicit Timer(FakeClock &clock) : clock_(clock) { clock_.timers_.insert(this); }
        ~Timer() override { clock_.timers_.erase(this); }
        // Starting a running timer again replaces its interval and callback and counts afresh from
        // the present fake time.
        void start(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire) override {
            interval_ = interval.count();
            due_ = clock_.now + interval_;
            repeat_ = repeat;
            fire_ = std::move(fire);
            active_ = true;
            serial_ = ++clock_.serial_;
        }
        void stop() override { active_ = false; }
        [[nodiscard]] bool running() const override { return active_; }

    private:
        friend class FakeClock;
        FakeClock &clock_;
        qint64 interval_ = 0;
        qint64 due_ = 0;
        bool repeat_ = false;
        bool active_ = false;
        int serial_ = 0;
        std::function<void()> fire_;
    };

    qint64 now = 1'700'000'000'000;

    [[nodiscard]] qint64 nowMs() const override { return now; }
    [[nodiscard]] std::unique_ptr<CallTimer> timer() override { return std::make_unique<Timer>(*this); }
    // The sleep is listed before the coroutine suspends. Even a zero duration waits for the next
    // advance, because nothing else ends it.
    QCoro::Task<void> sleep(std::chrono::milliseconds time) override {
        auto done = std::make_shared<Completion>();
        sleeps_.push_back({now + time.count(), done});
        co_await *done;
    }
    [[nodiscard]] size_t sleeping() const { return sleeps_.size(); }

    // Moves time on, firing every timer and ending every sleep that falls due, in time order.
    void advance(std::chrono::milliseconds step) {
        // With a repeating timer of 1000 ms and a sleep of 1500 ms, advance(2000ms) fires at 1000,
        // ends the sleep at 1500, fires again at 2000 and stops there. A repeating timer needs an
        // interval above zero, or the loop would find it due forever.
        const qint64 target = now + step.count();
        for (;;) {
            Timer *next = nullptr;
            // Searched anew in each round, since a callback may start, stop or destroy timers and
            // add sleeps. Whatever it adds is still handled in this call if it falls due by the
            // target.
            for (Timer *t : timers_)
                if (t->active_ && t->due_ <= target && (!next || t->due_ < next->due_)) next = t;
            auto sleep = std::min_element(sleeps_.begin(), sleeps_.end(),
                                          [](const Sleep &a, const Sleep &b) { return a.due < b.due; });
            const bool sleepDue = sleep != sleeps_.end() && sleep->due <= target;
            // When both fall due at the same moment, the sleep goes first.
            if (sleepDue && (!next || sleep->due <= next->due_)) {
                now = sleep->due;
                // Taken out and erased before finish, because the resumed code may sleep again and
                // so change the list.
                const auto done = sleep->done;
                sleeps_.erase(sleep);
                done->finish();
                continue;
            }
            if (!next) break;
            // The callback sees the moment it was due, not the end of the step.
            now = next->due_;
            // Done before the callback runs, so that a stop or restart inside it has the last
            // word. Counting from the old due time keeps repeats free of drift.
            if (next->repeat_) next->due_ += next->interval_;
            else next->active_ = false;
            // A copy, since the callback may restart or destroy its own timer and with it the
            // stored function.
            const auto fire = next->fire_;
            if (fire) fire();
        }
        // Time reaches the target even when nothing was due.
        now = target;
    }

private:
    struct Sleep {
        qint64 due;
        std::shared_ptr<Completion> done;
    };
    std::set<Timer *> timers_;
    std::vector<Sleep> sleeps_;
    int serial_ = 0;
};

class FakeCallMedia final : public CallMedia {
public:
    QStringList log;
    QList<QJsonObject> candidates;
    // While set, prepare waits until released.
    std::shared_ptr<Completion> holdPrepare;
    // Fails the next step of this name ("prepare", "offer", "answer", "setRemote", "candidate", ...).
    std::map<QString, std::exception_ptr> failures;
    QList<MediaDevice> deviceList;
    bool closed = false;

    QCoro::Task<void> prepare(QJsonArray iceServers, bool video) override {
        // One ICE server with video gives "prepare:1:1". As in the other logged steps, the entry
        // comes before any failure, so a failed attempt still shows in the log.
        log << QStringLiteral("prepare:%1:%2").arg(iceServers.size()).arg(video);
        if (holdPrepare) {
            // The local copy keeps the completion alive if the test clears or replaces holdPrepare
            // during the wait.
            const auto hold = holdPrepare;
            co_await *hold;
        }
        failIf(QStringLiteral("prepare"));
        // Reached only when prepare succeeds, so a failure leaves the local stream unset.
        local_.setStream(video);
    }
    QCoro::Task<QJsonObject> offer() override {
        log << QStringLiteral("offer");
        failIf(QStringLiteral("offer"));
        co_return QJsonObject{{"type", "offer"}, {"sdp", "v=0 offer"}};
    }
    QCoro::Task<QJsonObject> answer(QJsonObject remote) override {
        log << QStringLiteral("answer:") + remote.value("sdp").toString();
        failIf(QStringLiteral("answer"));
        co_return QJsonObject{{"type", "answer"}, {"sdp", "v=0 answer"}};
    }
    QCoro::Task<void> _setRemote(QJsonObject remote) override {
        log << QStringLiteral("setRemote:") + remote.value("sdp").toString();
        failIf(QStringLiteral("setRemote"));
        co_return;
    }
    QCoro::Task<void> candidate(QJsonObject c) override {
        // Checked before storing: a failed candidate appears neither in the list nor in the log,
        // which does not cover candidates.
        failIf(QStringLiteral("candidate"));
        candidates.append(c);
        co_return;
    }
    QCoro::Task<void> mute(bool muted) override {
        log << QStringLiteral("mute:%1").arg(muted);
        failIf(QStringLiteral("mute"));
        co_return;
    }
    QCoro::Task<void> camera(bool on) override {
        log << QStringLiteral("camera:%1").arg(on);
        failIf(QStringLiteral("camera"));
        co_return;
    }
    QCoro::Task<QList<MediaDevice>> devices() override {
        failIf(QStringLiteral("devices"));
        co_return QList<MediaDevice>(deviceList); // a copy, as above
    }
    QCoro::Task<void> selectAudio(QString deviceId, bool input) override {
        log << QStringLiteral("select:%1:%2").arg(deviceId).arg(input);
        // The failure is looked up as "selectAudio" although the log entry starts with "select".
        failIf(QStringLiteral("selectAudio"));
        co_return;
    }
    QCoro::Task<void> close() override {
        // Closing may be repeated, but only the first call is logged, so one "close" does not
        // prove a single call.
        if (!closed) log << QStringLiteral("close");
        closed = true;
        co_return;
    }
    VideoRenderer *localRenderer() override { return &local_; }
    VideoRenderer *remoteRenderer() override { return &remote_; }

    void state(const QString &s) {
        // Plays an event from the media side; without a listener it does nothing.
        if (onState) onState(s);
    }
    void gathered(const QString &line) {
        if (onCandidate) onCandidate(QJsonObject{{"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
    }

private:
    // Throws the failure queued for this step, once. The pointer is copied before the entry is
    // erased, and as the callers are coroutines the exception ends up in their task.
    void failIf(const QString &step) {
        const auto it = failures.find(step);
        if (it == failures.end()) return;
        const auto failure = it->second;
        failures.erase(it);
        std::rethrow_exception(failure);
    }
    VideoRenderer local_;
    VideoRenderer remote_;
};

struct CallRequest {
    QString method;
    QString path;
    QJsonObject body;
};

// The server side of the calls area as the service sees it.
class FakeCallServer {
public:
    QList<CallRequest> requests;
    QJsonObject startReply{{"call", QJsonObject{{"id", "call-1"}, {"state", "ringing"}}}};
    QJsonArray listed;
    QJsonArray iceServers{QJsonObject{{"urls", QJsonArray{"stun:127.0.0.1:3478"}}}};
    // Fails the next request whose method and path end match.
    struct Failure {
        QString method;
        QString suffix;
        std::exception_ptr error;
    };
    QList<Failure> failures;
    // Requests whose path ends with this wait until the completion finishes.
    QString holdSuffix;
    std::shared_ptr<Completion> hold;

    void failNext(QString method, QString suffix, ApiError error) {
        failures.append({std::move(method), std::move(suffix), std::make_exception_ptr(std::move(error))});
    }

    // The returned function refers to this object, so the server must outlive the service that
    // uses it.
    PevraCalls::Requester requester() {
        return [this](QString path, std::optional<QJsonValue> data, QString method) {
            // A missing body, or one that is not an object, is recorded as an empty object.
            return handle(std::move(path), data ? data->toObject() : QJsonObject{}, std::move(method));
        };
    }

    // Matches on the end of the path, so "/signal" gathers the requests of all calls, in the order
    // they were sent.
    [[nodiscard]] QList<CallRequest> to(const QString &suffix) const {
        QList<CallRequest> out;
        for (const CallRequest &r : requests)
            if (r.path.endsWith(suffix)) out.append(r);
        return out;
    }
    // The "type" of every signal posted, with the candidate text for "ice".
    [[nodiscard]] QStringList signalLog() const {
        QStringList out;
        for (const CallRequest &r : to(QStringLiteral("/signal"))) {
            const QString type = r.body.value("type").toString();
            out << (type == QLatin1StringView("ice") ? r.body.value("data").toObject().value("candidate").toString()
                                                     : type);
        }
        return out;
    }
    [[nodiscard]] QStringList actions() const {
        QStringList out;
        for (const CallRequest &r : to(QStringLiteral("/action"))) out << r.body.value("action").toString();
        return out;
    }

private:
    QCoro::Task<QJsonObject> handle(QString path, QJsonObject body, QString method) {
        // Recorded before any wait or failure, so a test can see a request that is still held or
        // later fails.
        requests.append({method, path, body});
        if (hold && !holdSuffix.isEmpty() && path.endsWith(holdSuffix)) {
            // Copied so that the gate survives if the test resets hold while the request waits.
            const auto gate = hold;
            co_await *gate;
        }
        // Looked up after the gate, so a failure queued while the request is held still applies to
        // it. The oldest match is used, and two queued for one path hit two requests in turn.
        for (qsizetype i = 0; i < failures.size(); ++i) {
            if (failures[i].method == method && path.endsWith(failures[i].suffix)) {
                const auto error = failures[i].error;
                failures.removeAt(i);
                std::rethrow_exception(error);
            }
        }
        if (path == QLatin1StringView("/api/rtc-config")) co_return QJsonObject{{"iceServers", iceServers}};
        if (path == QLatin1StringView("/api/calls") && method == QLatin1StringView("POST")) co_return QJsonObject(startReply); // a copy: g++ 12 moves a member named in co_return
        if (path == QLatin1StringView("/api/calls")) co_return QJsonObject{{"calls", listed}};
        // Any other path succeeds with an empty object, so a test has to check the recorded
        // requests to notice a wrong address.
        co_return QJsonObject{};
    }
};

} // namespace pevra::test
