#pragma once
// Answers kept between requests by key, each stored with the change-log number it was read under
// (see Db::keepableSince). A full map starts again rather than choosing what to drop.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pevra::server {

template <typename V> class KeptMap {
public:
    explicit KeptMap(size_t most) : most_(most) {}

    [[nodiscard]] std::optional<V> get(const std::string &key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
    }

    void put(const std::string &key, V value) {
        std::lock_guard lock(mutex_);
        if (map_.size() >= most_) {
            map_.clear();
        }
        map_.insert_or_assign(key, std::move(value));
    }

private:
    const size_t most_;
    std::mutex mutex_;
    std::unordered_map<std::string, V> map_;
};

} // namespace pevra::server
