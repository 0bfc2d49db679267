/*
 * Holds one finished chat list per viewer in memory, bounded by an estimate of its bytes. A
 * request takes its viewer's list out, works on it without the lock and puts it back; while it is
 * out it counts neither toward the budget nor in oldestSeq(). The map, the order of use and the
 * byte total change together under one mutex.
 */
#include "areas/chats/chat_list_cache.h"

#include <algorithm>

namespace pevra::server {

size_t ChatListCache::List::bytes() const {
    size_t n = sizeof(List);
    for (const Row &r : rows) {
        n += sizeof(Row) + r.text.capacity() + r.chatId.capacity() + r.peerId.capacity();
    }
    for (const auto *set : {&contactOf, &blockedBy}) {
        for (const auto &id : *set) {
            n += 64 + id.capacity();
        }
    }
    return n;
}

std::unique_ptr<ChatListCache::List> ChatListCache::take(const std::string &viewer) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(viewer);
    if (it == lists_.end()) {
        return nullptr;
    }
    auto list = std::move(it->second.list);
    bytes_ -= it->second.bytes;
    // Erased through the stored iterator while the entry that holds it still exists.
    uses_.erase(it->second.use);
    lists_.erase(it);
    return list;
}

void ChatListCache::put(const std::string &viewer, std::unique_ptr<List> list) {
    const size_t bytes = list->bytes();
    if (bytes > maxBytes_ / 4) {
        return; // one list may not push out every other
    }
    std::lock_guard lock(mutex_);
    if (auto it = lists_.find(viewer); it != lists_.end()) {
        // Another request of the same viewer put its list back first; the later read wins.
        bytes_ -= it->second.bytes;
        uses_.erase(it->second.use);
        lists_.erase(it);
    }
    uses_.push_front(viewer);
    lists_.emplace(viewer, Entry{std::move(list), bytes, uses_.begin()});
    bytes_ += bytes;
    // Lists go from the back, the least recent first. The new one is at most a quarter of the
    // limit, so the loop stops before reaching it.
    while (bytes_ > maxBytes_ && !uses_.empty()) {
        auto old = lists_.find(uses_.back());
        bytes_ -= old->second.bytes;
        lists_.erase(old);
        uses_.pop_back();
    }
}

std::uint64_t ChatListCache::oldestSeq(std::uint64_t now) const {
    std::lock_guard lock(mutex_);
    std::uint64_t oldest = now;
    for (const auto &[_, e] : lists_) {
        oldest = std::min(oldest, e.list->seq);
        for (const Row &r : e.list->rows) {
            oldest = std::min(oldest, r.seq);
        }
    }
    return oldest;
}

} // namespace pevra::server
