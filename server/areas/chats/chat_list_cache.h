#pragma once
// Chat lists kept between requests: each chat's written row with what it was read from, so that
// listing again costs checks where nothing changed and a new read only of the chats that did.
// Bounded in bytes; the lists used least recently go first.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pevra::server {

class ChatListCache {
public:
    struct Row {
        std::string chatId;
        std::string peerId;    // the person the row shows; empty for a group
        bool presence = false; // the row shows the person's presence, so `online` may go stale
        bool online = false;
        std::int64_t pinned = 0, lastAt = 0, rowid = 0;
        std::uint64_t seq = 0; // the change number taken before the read the row came from
        std::string text;
    };
    struct List {
        std::uint64_t seq = 0; // when the viewer's chats and relations were read
        std::unordered_set<std::string> contactOf, blockedBy;
        std::vector<Row> rows; // in the order of the answer
        [[nodiscard]] size_t bytes() const;
    };

    explicit ChatListCache(size_t maxBytes) : maxBytes_(maxBytes) {}

    // The viewer's kept list, taken out while it is brought up to date; none when not kept.
    std::unique_ptr<List> take(const std::string &viewer);
    void put(const std::string &viewer, std::unique_ptr<List> list);
    // The oldest change number any kept row depends on (`now` when none is kept).
    [[nodiscard]] std::uint64_t oldestSeq(std::uint64_t now) const;

private:
    struct Entry {
        std::unique_ptr<List> list;
        size_t bytes = 0;
        std::list<std::string>::iterator use;
    };
    mutable std::mutex mutex_;
    size_t maxBytes_;
    size_t bytes_ = 0;
    std::unordered_map<std::string, Entry> lists_;
    std::list<std::string> uses_; // most recent first
};

} // namespace pevra::server
