#pragma once
// Time as the update scheduler sees it: the current instant and timers. Tests drive a fake one.

#include <QDateTime>

#include <chrono>
#include <functional>
#include <memory>

namespace pevra {

class SchedulerClock {
public:
    virtual ~SchedulerClock() = default;
    [[nodiscard]] virtual QDateTime now() const = 0;
    // Calls fn once after delay, then every period when it is positive, until the handle goes.
    [[nodiscard]] virtual std::shared_ptr<void> schedule(std::chrono::milliseconds delay,
                                                         std::chrono::milliseconds period,
                                                         std::function<void()> fn) = 0;
};

// The system clock and QTimers.
class SystemSchedulerClock final : public SchedulerClock {
public:
    [[nodiscard]] QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    [[nodiscard]] std::shared_ptr<void> schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                                 std::function<void()> fn) override;
};

} // namespace pevra
