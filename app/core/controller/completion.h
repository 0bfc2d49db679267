#pragma once
// A one-shot completion that any number of coroutines can wait for: the end of the running event
// stream, or the next chat-list refresh that callers found queued.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <vector>

namespace pevra {

class Completion {
public:
    [[nodiscard]] bool isDone() const { return done_; }
    // Resumes every waiter, in the order they came; later calls do nothing.
    void finish();

    struct Awaiter {
        Completion *completion;
        [[nodiscard]] bool await_ready() const noexcept { return completion->done_; }
        void await_suspend(std::coroutine_handle<> waiter) { completion->waiters_.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    bool done_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// Waits until the completion has finished; a null one has.
QCoro::Task<void> finished(std::shared_ptr<Completion> completion);

} // namespace pevra
