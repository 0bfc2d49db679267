#pragma once
// Time as the call service sees it: the wall clock, restartable timers and a wait. The system
// clock runs on QTimer; tests pass a clock they advance by hand.

#include <QCoro/QCoroTask>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>

namespace pevra {

class CallTimer {
public:
    virtual ~CallTimer() = default;
    // (Re)starts the timer; a running one starts over.
    virtual void start(std::chrono::milliseconds interval, bool repeat, std::function<void()> fire) = 0;
    virtual void stop() = 0;
    [[nodiscard]] virtual bool running() const = 0;
};

class CallClock {
public:
    virtual ~CallClock() = default;
    // Milliseconds since the epoch.
    [[nodiscard]] virtual qint64 nowMs() const = 0;
    [[nodiscard]] virtual std::unique_ptr<CallTimer> timer() = 0;
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds time) = 0;
};

// The wall clock and QTimers of the user-interface thread.
[[nodiscard]] std::unique_ptr<CallClock> systemCallClock();

} // namespace pevra
