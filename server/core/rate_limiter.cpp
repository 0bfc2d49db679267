#include "core/rate_limiter.h"

namespace pevra::server {

void RateLimiter::prune(std::deque<std::int64_t> &q, std::int64_t nowMs) const {
    while (!q.empty() && q.front() <= nowMs - window_) {
        q.pop_front();
    }
}

bool RateLimiter::allowed(const std::string &key, std::int64_t nowMs, int scale) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) {
        return true;
    }
    prune(it->second, nowMs);
    if (it->second.empty()) {
        hits_.erase(it);
        return true;
    }
    return static_cast<int>(it->second.size()) < limit_ * scale;
}

bool RateLimiter::throttled(const std::string &key, std::int64_t nowMs, int scale, std::int64_t intervalMs) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) {
        return false;
    }
    prune(it->second, nowMs);
    if (static_cast<int>(it->second.size()) < limit_ * scale) {
        return false;
    }
    return nowMs - it->second.back() < intervalMs;
}

int RateLimiter::count(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(key);
    if (it == hits_.end()) {
        return 0;
    }
    prune(it->second, nowMs);
    return static_cast<int>(it->second.size());
}

void RateLimiter::failure(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto &q = hits_[key];
    prune(q, nowMs);
    q.push_back(nowMs);
}

bool RateLimiter::take(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto &q = hits_[key];
    prune(q, nowMs);
    if (static_cast<int>(q.size()) >= limit_) {
        return false;
    }
    q.push_back(nowMs);
    return true;
}

void RateLimiter::reset(const std::string &key) {
    std::lock_guard lock(mutex_);
    hits_.erase(key);
}

} // namespace pevra::server
