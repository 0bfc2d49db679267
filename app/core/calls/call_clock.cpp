/*
 * Implements the call clock on Qt: QTimer for timers, QCoro for sleeping and the system time for
 * now. The timers and sleeps need a running event loop.
 */
#include "core/calls/call_clock.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimer>

namespace pevra {

namespace {

class QtCallTimer final : public CallTimer {
public:
    QtCallTimer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The callback may restart or stop this timer; it runs from a copy.
            const auto fire = fire_;
            if (fire) fire();
        });
    }
    void start(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire) override {
        // Starting again replaces both the callback and the interval of a running timer.
        fire_ = std::move(fire);
        timer_.setSingleShot(!repeat);
        timer_.start(interval);
    }
    void stop() override {
        timer_.stop();
        // Dropping the callback also releases whatever it captured.
        fire_ = {};
    }
    [[nodiscard]] bool running() const override { return timer_.isActive(); }

private:
    QTimer timer_;
    std::function<void()> fire_;
};

class SystemCallClock final : public CallClock {
public:
    // This is wall-clock time, so it can jump when the system time is changed; differences between
    // two readings may even be negative.
    [[nodiscard]] qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    [[nodiscard]] std::unique_ptr<CallTimer> timer() override { return std::make_unique<QtCallTimer>(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds time) override { co_await QCoro::sleepFor(time); }
};

} // namespace

std::unique_ptr<CallClock> systemCallClock() { return std::make_unique<SystemCallClock>(); }

} // namespace pevra
