/*
 * Wakes waiting coroutines once: finish() resumes those stored by co_await, and finished() holds a
 * shared pointer so the completion outlives the wait.
 */
#include "core/controller/completion.h"

namespace pevra {

void Completion::finish() {
    if (done_) {
        return;
    }
    // Set before the loop, so a resumed waiter that awaits again passes straight through.
    done_ = true;
    const auto waiters = std::move(waiters_);
    waiters_.clear();
    for (const auto waiter : waiters) {
        waiter.resume();
    }
}

QCoro::Task<void> finished(std::shared_ptr<Completion> completion) {
    if (completion) {
        co_await *completion;
    }
}

} // namespace pevra
