/*
 * Runs callers' jobs on a fixed set of threads while each caller blocks until its own job is done.
 * A job is a record on the caller's stack, queued by pointer, and one mutex guards the queue, the
 * count of taken places and the completion flags.
 */
#include "core/bounded_pool.h"

#include <algorithm>
#include <exception>

namespace pevra::server {

struct BoundedPool::Job {
    const std::function<void()> &work;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable finished;
};

// With 4 threads and 8 queued the capacity is 12, so a 13th simultaneous call gets false.
BoundedPool::BoundedPool(int threads, int queued)
    : capacity_(static_cast<size_t>(std::max(1, threads) + std::max(0, queued))) {
    for (int i = 0; i < std::max(1, threads); ++i) {
        threads_.emplace_back([this] { loop(); });
    }
}

BoundedPool::~BoundedPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &t : threads_) {
        t.join();
    }
}

bool BoundedPool::run(const std::function<void()> &job) {
    Job j{job, nullptr, false, {}};
    std::unique_lock lock(mutex_);
    if (taken_ >= capacity_ || stopping_) {
        return false;
    }
    ++taken_;
    queue_.push_back(&j);
    wake_.notify_one();
    j.finished.wait(lock, [&] { return j.done; });
    if (j.error) {
        std::rethrow_exception(j.error);
    }
    return true;
}

void BoundedPool::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Stopping alone doesn't end a thread: jobs already queued are still run first.
        if (queue_.empty()) {
            return;
        }
        Job *j = queue_.front();
        queue_.pop_front();
        lock.unlock();
        try {
            j->work();
        } catch (...) {
            j->error = std::current_exception();
        }
        lock.lock();
        --taken_;
        j->done = true;
        // Notify under the lock, because once the caller sees done it returns and destroys this
        // condition variable.
        j->finished.notify_one();
    }
}

} // namespace pevra::server
