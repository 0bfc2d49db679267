#pragma once
// A few threads of their own for slow work (password hashes), with a bounded queue: callers
// wait for their job, and when the pool is full they are told at once, so the shared workers
// never all end up waiting behind it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pevra::server {

class BoundedPool {
public:
    // `threads` run jobs; up to `queued` more wait for one of them.
    BoundedPool(int threads, int queued);
    ~BoundedPool();
    BoundedPool(const BoundedPool &) = delete;
    BoundedPool &operator=(const BoundedPool &) = delete;

    // Runs `job` on the pool and waits for it (its exception is thrown here); false, without
    // running it, when every thread is busy and the queue is full.
    bool run(const std::function<void()> &job);

private:
    struct Job;
    void loop();

    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job *> queue_;
    size_t taken_ = 0; // queued or running
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace pevra::server
