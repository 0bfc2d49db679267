#pragma once
// Counts failed attempts per key inside a sliding window.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace pevra::server {

class RateLimiter {
public:
    RateLimiter(int limit, int windowSeconds) : limit_(limit), window_(windowSeconds * 1000LL) {}

    // True when the key is still allowed to try.
    bool allowed(const std::string &key, std::int64_t nowMs, int scale = 1);
    // Past the limit a key is slowed down rather than shut out: true while its last failure is
    // less than `intervalMs` old.
    bool throttled(const std::string &key, std::int64_t nowMs, int scale, std::int64_t intervalMs);
    void failure(const std::string &key, std::int64_t nowMs);
    // Failures of the key inside the window.
    int count(const std::string &key, std::int64_t nowMs);
    // Counts one use and tells whether it was within the limit (for creations, not failures).
    bool take(const std::string &key, std::int64_t nowMs);
    void reset(const std::string &key);

private:
    void prune(std::deque<std::int64_t> &q, std::int64_t nowMs) const;

    int limit_;
    std::int64_t window_;
    std::mutex mutex_;
    std::map<std::string, std::deque<std::int64_t>> hits_;
};

} // namespace pevra::server
