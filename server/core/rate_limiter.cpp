/*
 * Keeps a list of hit times for each key and judges the key by how many lie inside the sliding
 * window. Public calls take the one mutex and work on digests of the keys; prune, entry and
 * sweepLocked expect that mutex to be held already. The caller supplies the clock in milliseconds,
 * and its values should not run backwards, since pruning and back() treat each list as oldest
 * first.
 */
#include "core/rate_limiter.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pevra::server {

RateLimiter::Key RateLimiter::digest(const std::string &key) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), md);
    Key out{};
    // Only the first 16 of the 32 digest bytes are kept, which fixes the size of each map key.
    std::memcpy(out.data(), md, out.size());
    return out;
}

void RateLimiter::prune(Hits &q, std::int64_t nowMs) const {
    // A hit exactly one window old is dropped: with a window of 60000 at time 100000, 40000 goes
    // and 40001 stays.
    const auto kept = std::find_if(q.begin(), q.end(), [&](std::int64_t t) { return t > nowMs - window_; });
    q.erase(q.begin(), kept);
}

RateLimiter::Hits &RateLimiter::entry(const std::string &key, std::int64_t nowMs) {
    const Key k = digest(key);
    if (auto it = hits_.find(k); it != hits_.end()) {
        return it->second;
    }
    if (hits_.size() >= kMaxKeys) {
        sweepLocked(nowMs);
    }
    if (hits_.size() >= kMaxKeys) {
        // Still full of live entries: the quarter least recently hit make room.
        const auto lastHit = [](const Hits &q) { return q.empty() ? std::numeric_limits<std::int64_t>::min() : q.back(); };
        std::vector<std::int64_t> last;
        last.reserve(hits_.size());
        for (const auto &[_, q] : hits_) {
            last.push_back(lastHit(q));
        }
        // With 50000 entries the cut is index 12500, so at least 12501 entries go, and more when
        // others share that last hit time. nth_element finds the value without a full sort.
        auto cut = last.begin() + static_cast<std::ptrdiff_t>(last.size() / 4);
        std::nth_element(last.begin(), cut, last.end());
        const std::int64_t before = *cut;
        for (auto it = hits_.begin(); it != hits_.end();) {
            it = lastHit(it->second) <= before ? hits_.erase(it) : std::next(it);
        }
    }
    return hits_[k];
}

bool RateLimiter::allowed(const std::string &key, std::int64_t nowMs, int scale) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(digest(key));
    if (it == hits_.end()) {
        return true;
    }
    prune(it->second, nowMs);
    if (it->second.empty()) {
        hits_.erase(it);
        return true;
    }
    // Asking records nothing. With a limit of 5 and a scale of 3, 14 hits still pass and 15 do
    // not.
    return static_cast<int>(it->second.size()) < limit_ * scale;
}

bool RateLimiter::throttled(const std::string &key, std::int64_t nowMs, int scale, std::int64_t intervalMs) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(digest(key));
    if (it == hits_.end()) {
        return false;
    }
    prune(it->second, nowMs);
    if (static_cast<int>(it->second.size()) < limit_ * scale) {
        return false;
    }
    // back() needs a hit to be there, which the check above ensures as long as limit_ * scale is
    // positive.
    return nowMs - it->second.back() < intervalMs;
}

int RateLimiter::count(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(digest(key));
    if (it == hits_.end()) {
        return 0;
    }
    prune(it->second, nowMs);
    return static_cast<int>(it->second.size());
}

void RateLimiter::failure(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto &q = entry(key, nowMs);
    prune(q, nowMs);
    q.push_back(nowMs);
}

bool RateLimiter::take(const std::string &key, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    auto &q = entry(key, nowMs);
    prune(q, nowMs);
    // A refused use is not recorded, so repeated refusals don't prolong the wait. Check and record
    // share one lock, so two threads can't both take the last place.
    if (static_cast<int>(q.size()) >= limit_) {
        return false;
    }
    q.push_back(nowMs);
    return true;
}

void RateLimiter::reset(const std::string &key) {
    std::lock_guard lock(mutex_);
    hits_.erase(digest(key));
}

void RateLimiter::sweep(std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    sweepLocked(nowMs);
}

// Separate from sweep because entry calls it with the mutex held, and std::mutex can't be locked
// twice by one thread.
void RateLimiter::sweepLocked(std::int64_t nowMs) {
    for (auto it = hits_.begin(); it != hits_.end();) {
        prune(it->second, nowMs);
        it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
}

size_t RateLimiter::size() {
    std::lock_guard lock(mutex_);
    return hits_.size();
}

} // namespace pevra::server
