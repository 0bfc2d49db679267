#pragma once
// Counts failed attempts per key inside a sliding window.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pevra::server {

class RateLimiter {
public:
    // Keys are kept as digests, so a key's length (a user name can be long) costs nothing; the
    // table is capped, and entries whose failures all left the window go at the next sweep.
    static constexpr size_t kMaxKeys = 50000;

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
    // Drops every entry with nothing left inside the window (the server calls it on a timer).
    void sweep(std::int64_t nowMs);
    [[nodiscard]] size_t size();

private:
    using Key = std::array<unsigned char, 16>;
    using Hits = std::vector<std::int64_t>;
    static Key digest(const std::string &key);
    void prune(Hits &q, std::int64_t nowMs) const;
    void sweepLocked(std::int64_t nowMs);
    // The entry of a key, made room for when the table is full.
    Hits &entry(const std::string &key, std::int64_t nowMs);

    int limit_;
    std::int64_t window_;
    std::mutex mutex_;
    std::map<Key, Hits> hits_;
};

} // namespace pevra::server
