/*
 * Runs callbacks on a QTimer whose shared pointer is the handle, so dropping it stops further
 * calls.
 */
#include "platform/scheduler_clock.h"

#include <QTimer>

namespace pevra {

std::shared_ptr<void> SystemSchedulerClock::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                                                     std::function<void()> fn) {
    auto timer = std::make_shared<QTimer>();
    timer->setSingleShot(true);
    timer->setInterval(delay);
    QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [t = timer.get(), period, fn] {
        // The first timeout came after delay; from here the timer repeats with period, or stays
        // single-shot at zero.
        if (period.count() > 0 && t->isSingleShot()) {
            t->setSingleShot(false);
            t->start(period);
        }
        fn();
    });
    timer->start();
    return timer;
}

} // namespace pevra
