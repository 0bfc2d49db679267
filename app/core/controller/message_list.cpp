/*
 * Keeps a chat's messages sorted by time and id while new versions, confirmations and removals
 * come in. The list and its key array run in parallel, so position i in one belongs to position i
 * in the other, and both must change together. The two hashes map an id or client id to a sort
 * key, not to a position, so inserting or erasing one message leaves the other entries valid. A
 * lookup therefore goes from hash to key, and from key by binary search to a position. A refresh
 * of the newest page first thins the list, then merges the page.
 */
#include "core/controller/message_list.h"

#include <algorithm>

namespace pevra {

namespace {
// Up to this many incoming messages are merged one by one; more go through one pass.
constexpr qsizetype kOneByOne = 4;
} // namespace

// Merging into the empty list does the sorting and the removal of repeats, so the input may come
// in any order.
MessageList::MessageList(const QList<Message> &messages) {
    merge(messages);
}

// Keys compare by time first and by id second, so of two messages with the same time the one with
// the smaller id comes first.
MessageList::Key MessageList::keyOf(const Message &message) {
    return Key{message.time(), message.id()};
}

// Binary search finds the first equal key, then the loop walks the run of equal keys. The
// predicate is needed because messages without a positive id can share both time and id, and the
// key alone would not tell them apart.
qsizetype MessageList::locate(const Key &key, const std::function<bool(const Message &)> &match) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    for (; it != keys_.end() && *it == key; ++it) {
        const auto index = it - keys_.begin();
        if (match(items_.at(index))) {
            return index;
        }
    }
    return -1;
}

// Mirrors index(): ids below 1 and empty client ids are never entered, so there is nothing to take
// out for them.
void MessageList::unindex(const Message &message) {
    if (message.id() > 0) {
        byId_.remove(message.id());
    }
    if (!message.clientId().isEmpty()) {
        byClientId_.remove(message.clientId());
    }
}

void MessageList::index(const Message &message, const Key &key) {
    if (message.id() > 0) {
        byId_.insert(message.id(), key);
    }
    if (!message.clientId().isEmpty()) {
        byClientId_.insert(message.clientId(), key);
    }
}

// The index entries go first, because unindex() reads the message that the next line removes.
void MessageList::eraseAt(qsizetype index) {
    unindex(items_.at(index));
    items_.removeAt(index);
    keys_.erase(keys_.begin() + index);
}

// Used after retain() has dropped messages in bulk: both hashes are filled afresh from the
// parallel arrays instead of being cleaned entry by entry.
void MessageList::rebuildIndex() {
    byId_.clear();
    byClientId_.clear();
    byId_.reserve(items_.size() + items_.size() / 2 + 64);
    byClientId_.reserve(items_.size() + items_.size() / 2 + 64);
    for (qsizetype i = 0; i < items_.size(); ++i) {
        index(items_.at(i), keys_[static_cast<size_t>(i)]);
    }
}

// Grows to one and a half times the size plus 64, so 100 messages get room for 214. Each container
// is checked on its own and left alone while it still has space.
void MessageList::reserveHeadroom() {
    const qsizetype wanted = items_.size() + items_.size() / 2 + 64;
    if (items_.capacity() <= items_.size()) {
        items_.reserve(wanted);
    }
    if (keys_.capacity() <= keys_.size()) {
        keys_.reserve(static_cast<size_t>(wanted));
    }
    if (byId_.capacity() <= byId_.size() + 1) {
        byId_.reserve(wanted);
    }
    if (byClientId_.capacity() <= byClientId_.size() + 1) {
        byClientId_.reserve(wanted);
    }
}

void MessageList::merge(const Message &message) {
    reserveHeadroom();
    const qint64 id = message.id();
    const QString &clientId = message.clientId();
    const Key key = keyOf(message);
    // A new version of a message that keeps its place (an edit, a reaction) is swapped in place.
    if (const auto it = byId_.constFind(id); id > 0 && it != byId_.cend() && *it == key) {
        const auto at = locate(key, [id](const Message &m) { return m.id() == id; });
        if (at >= 0) {
            const Message &old = items_.at(at);
            // The new version may bring a client id that another message in the list already
            // holds. Swapping in place would then leave two messages with one client id, so that
            // case falls through to the removals below, which take out both.
            const bool clientIdElsewhere =
                !clientId.isEmpty() && old.clientId() != clientId && byClientId_.contains(clientId);
            if (!clientIdElsewhere) {
                unindex(old);
                items_[at] = message;
                index(message, key);
                return;
            }
        }
    }
    // An older version with this id may sit under another time, so it is looked up by its stored
    // key and removed before the new one is placed.
    if (id > 0) {
        if (const auto it = byId_.constFind(id); it != byId_.cend()) {
            const auto at = locate(*it, [id](const Message &m) { return m.id() == id; });
            if (at >= 0) {
                eraseAt(at);
            }
        }
    }
    // A confirmed message replaces the local one that shares its client id, even though their ids
    // differ. If the step above already erased that message, its client id left the index too and
    // this lookup finds nothing.
    if (!clientId.isEmpty()) {
        if (const auto it = byClientId_.constFind(clientId); it != byClientId_.cend()) {
            const auto at =
                locate(*it, [&clientId](const Message &m) { return m.clientId() == clientId; });
            if (at >= 0) {
                eraseAt(at);
            }
        }
    }
    // Searched only after the removals, since they shift positions. The upper bound puts the
    // message behind those with an equal key.
    const auto at = std::upper_bound(keys_.begin(), keys_.end(), key) - keys_.begin();
    items_.insert(at, message);
    keys_.insert(keys_.begin() + at, key);
    index(message, key);
}

void MessageList::merge(const QList<Message> &incoming) {
    // Each single merge may shift the tail of both arrays. A larger batch is instead sorted and
    // woven into the list in one linear pass.
    if (incoming.size() <= kOneByOne) {
        for (const Message &message : incoming) {
            merge(message);
        }
        return;
    }
    // Which current messages go, and which incoming ones a later incoming one replaces.
    std::vector<bool> dropped(static_cast<size_t>(items_.size()), false);
    std::vector<bool> superseded(static_cast<size_t>(incoming.size()), false);
    std::vector<qsizetype> survivors; // positions in incoming
    QHash<qint64, qsizetype> incomingById;
    QHash<QString, qsizetype> incomingByClientId;
    // Only marks the message, so positions stay fixed until the final pass. Its index entries go
    // at once, so a later incoming message with the same id or client id does not find it again.
    auto drop = [&](const Key &key, const std::function<bool(const Message &)> &match) {
        const auto at = locate(key, match);
        if (at >= 0 && !dropped[static_cast<size_t>(at)]) {
            dropped[static_cast<size_t>(at)] = true;
            unindex(items_.at(at));
        }
    };
    // Takes an incoming message out of the batch along with its map entries. The comparison with j
    // leaves an entry alone when it already points to another incoming message.
    auto supersede = [&](qsizetype j) {
        superseded[static_cast<size_t>(j)] = true;
        const Message &old = incoming.at(j);
        if (old.id() > 0 && incomingById.value(old.id(), -1) == j) {
            incomingById.remove(old.id());
        }
        if (!old.clientId().isEmpty() && incomingByClientId.value(old.clientId(), -1) == j) {
            incomingByClientId.remove(old.clientId());
        }
    };
    // Runs in incoming order, so the last version wins. With ids 5, 7, 5 the third message
    // supersedes the first, and 7 and the later 5 survive.
    for (qsizetype i = 0; i < incoming.size(); ++i) {
        const Message &m = incoming.at(i);
        const qint64 id = m.id();
        const QString &clientId = m.clientId();
        if (id > 0) {
            if (const auto it = byId_.constFind(id); it != byId_.cend()) {
                drop(*it, [id](const Message &x) { return x.id() == id; });
            }
            if (const auto it = incomingById.constFind(id); it != incomingById.cend()) {
                supersede(*it);
            }
        }
        if (!clientId.isEmpty()) {
            if (const auto it = byClientId_.constFind(clientId); it != byClientId_.cend()) {
                drop(*it, [&clientId](const Message &x) { return x.clientId() == clientId; });
            }
            if (const auto it = incomingByClientId.constFind(clientId);
                it != incomingByClientId.cend()) {
                supersede(*it);
            }
        }
        if (id > 0) {
            incomingById.insert(id, i);
        }
        if (!clientId.isEmpty()) {
            incomingByClientId.insert(clientId, i);
        }
    }
    // A superseded message is not inserted, but the current messages it dropped stay dropped, as
    // they would when merging one by one.
    for (qsizetype i = 0; i < incoming.size(); ++i) {
        if (!superseded[static_cast<size_t>(i)]) {
            survivors.push_back(i);
        }
    }
    // The sort must be stable so that survivors with equal keys keep their incoming order.
    std::stable_sort(survivors.begin(), survivors.end(), [&incoming](qsizetype a, qsizetype b) {
        return keyOf(incoming.at(a)) < keyOf(incoming.at(b));
    });

    QList<Message> items;
    std::vector<Key> keys;
    const auto total = items_.size() + static_cast<qsizetype>(survivors.size());
    items.reserve(total);
    keys.reserve(static_cast<size_t>(total));
    qsizetype current = 0;
    // Keeps the cursor on a message that stays. It has to run before the first comparison and
    // after every step, or a dropped message would be copied over.
    auto skipDropped = [&] {
        while (current < items_.size() && dropped[static_cast<size_t>(current)]) {
            ++current;
        }
    };
    skipDropped();
    for (const qsizetype s : survivors) {
        const Message &m = incoming.at(s);
        const Key key = keyOf(m);
        // Current messages with an equal key stay before the incoming one, as appending does.
        while (current < items_.size() && !(key < keys_[static_cast<size_t>(current)])) {
            items.append(std::move(items_[current]));
            keys.push_back(keys_[static_cast<size_t>(current)]);
            ++current;
            skipDropped();
        }
        items.append(m);
        keys.push_back(key);
        // Only incoming messages are indexed here. Current ones that stay keep their entries,
        // because their keys have not changed.
        index(m, key);
    }
    while (current < items_.size()) {
        items.append(std::move(items_[current]));
        keys.push_back(keys_[static_cast<size_t>(current)]);
        ++current;
        skipDropped();
    }
    items_ = std::move(items);
    keys_ = std::move(keys);
    reserveHeadroom();
}

// Finds the first message to go before allocating anything, so a call that removes nothing costs
// only the checks. The second loop skips that message without asking keep() again, so keep() runs
// once per message.
qsizetype MessageList::retain(const std::function<bool(const Message &)> &keep) {
    qsizetype first = 0;
    while (first < items_.size() && keep(items_.at(first))) {
        ++first;
    }
    if (first == items_.size()) {
        return 0;
    }
    QList<Message> items;
    std::vector<Key> keys;
    items.reserve(items_.size());
    keys.reserve(keys_.size());
    for (qsizetype i = 0; i < items_.size(); ++i) {
        if (i < first || (i > first && keep(items_.at(i)))) {
            items.append(std::move(items_[i]));
            keys.push_back(keys_[static_cast<size_t>(i)]);
        }
    }
    const qsizetype removed = items_.size() - items.size();
    items_ = std::move(items);
    keys_ = std::move(keys);
    if (removed > 0) {
        rebuildIndex();
    }
    return removed;
}

qsizetype MessageList::removeIds(const QSet<qint64> &ids) {
    if (ids.isEmpty()) {
        return 0;
    }
    // Each single erase shifts the tail of both arrays, so above four ids one pass over the whole
    // list is used.
    if (ids.size() > kOneByOne) {
        return retain([&ids](const Message &m) { return !ids.contains(m.id()); });
    }
    qsizetype removed = 0;
    for (const qint64 id : ids) {
        if (const auto it = byId_.constFind(id); it != byId_.cend()) {
            const auto at = locate(*it, [id](const Message &m) { return m.id() == id; });
            if (at >= 0) {
                eraseAt(at);
                ++removed;
            }
        }
    }
    return removed;
}

bool MessageList::update(qint64 id, const std::function<Message(const Message &)> &change) {
    const auto it = byId_.constFind(id);
    if (id < 1 || it == byId_.cend()) {
        return false;
    }
    const auto at = locate(*it, [id](const Message &m) { return m.id() == id; });
    if (at < 0) {
        return false;
    }
    // The result is held by value, so it outlives the erasing of the old message below.
    Message next = change(items_.at(at));
    // With time and id unchanged the position is still right and only the index entries are
    // renewed, since the client id may differ. Otherwise the message is taken out and merged
    // again, which finds its new place.
    if (keyOf(next) == keys_[static_cast<size_t>(at)] && next.id() == id) {
        unindex(items_.at(at));
        items_[at] = next;
        index(next, keys_[static_cast<size_t>(at)]);
    } else {
        eraseAt(at);
        merge(next);
    }
    return true;
}

bool MessageList::setDelivery(const QString &clientId, Delivery delivery, bool skipSent) {
    const auto it = byClientId_.constFind(clientId);
    if (clientId.isEmpty() || it == byClientId_.cend()) {
        return false;
    }
    const auto at = locate(*it, [&clientId](const Message &m) { return m.clientId() == clientId; });
    if (at < 0) {
        return false;
    }
    const Message &m = items_.at(at);
    // Setting the delivery it already has counts as no change, so callers get true only when the
    // list differs.
    if ((skipSent && m.delivery() == Delivery::Sent) || m.delivery() == delivery) {
        return false;
    }
    // Delivery is part of neither the sort key nor the indexes, so the message can be replaced
    // without touching them.
    items_[at] = m.withDelivery(delivery);
    return true;
}

const Message *MessageList::findId(qint64 id) const {
    const auto it = byId_.constFind(id);
    if (id < 1 || it == byId_.cend()) {
        return nullptr;
    }
    const auto at = locate(*it, [id](const Message &m) { return m.id() == id; });
    return at < 0 ? nullptr : &items_.at(at);
}

void applyNewestPage(MessageList &list, const QList<Message> &page) {
    if (page.isEmpty()) {
        list.retain([](const Message &m) { return m.delivery() != Delivery::Sent; });
        return;
    }
    qint64 low = page.first().id();
    for (const Message &m : page) {
        low = std::min(low, m.id());
    }
    // For a page with ids 40 to 60, low is 40: a sent message 39 stays, while a sent 45 goes and
    // returns only if the page has it. Merging afterwards puts the page's versions in.
    list.retain([low](const Message &m) { return m.id() < low || m.delivery() != Delivery::Sent; });
    list.merge(page);
}

} // namespace pevra
