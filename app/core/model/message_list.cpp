/*
 * Keeps messages sorted by a key of time and id, next to two indexes: one by id, one by the hash
 * of the client id. A search by either goes through its index to get keys, then finds each key in
 * the items by binary search. Copies of a list share one state, so a change must call writable()
 * before the helpers that write through d_ directly. Items and indexes are changed together,
 * because later searches trust the indexes to name the keys. Merging first removes the messages an
 * incoming one replaces, then inserts it in its sorted place.
 */
#include "core/model/message_list.h"

#include <QHash>

#include <algorithm>
#include <limits>

namespace pevra {

namespace {

constexpr qint64 kLowest = std::numeric_limits<qint64>::min();

} // namespace

// Construction and reading

const std::shared_ptr<MessageList::State> &MessageList::emptyState() {
    // This static pointer holds a reference of its own, so a list using the empty state never has
    // a use count of 1 and writable() copies the state instead of changing it for everyone.
    static const std::shared_ptr<State> empty = std::make_shared<State>();
    return empty;
}

MessageList::MessageList() : d_(emptyState()) {}

MessageList::MessageList(const QList<Message> &messages) : d_(emptyState()) {
    if (messages.isEmpty()) {
        return;
    }
    std::vector<detail::ListedMessage> sorted;
    sorted.reserve(static_cast<size_t>(messages.size()));
    for (const Message &m : messages) {
        sorted.push_back({keyOf(m), m});
    }
    // Stable, so messages with equal keys keep the order they were given in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto &a, const auto &b) { return a.key < b.key; });
    writable().items.assign(std::move(sorted));
    rebuildIndexes();
}

MessageList::MessageList(std::initializer_list<Message> messages) : MessageList(QList<Message>(messages)) {}

qsizetype MessageList::size() const {
    return static_cast<qsizetype>(d_->items.size());
}

const Message &MessageList::at(qsizetype index) const {
    // index must be below size(). With chunks of 3 and 4 items the running counts are 3 and 7, so
    // index 5 falls in the second chunk at offset 5 - 3 = 2.
    return d_->items.at(d_->items.locate(static_cast<std::size_t>(index))).message;
}

const Message &MessageList::first() const {
    return d_->items.front().message;
}

const Message &MessageList::last() const {
    return d_->items.back().message;
}

MessageList::const_iterator MessageList::begin() const {
    return {&d_->items, d_->items.begin()};
}

MessageList::const_iterator MessageList::end() const {
    return {&d_->items, d_->items.end()};
}

QList<Message> MessageList::toList() const {
    QList<Message> list;
    list.reserve(size());
    for (const Message &m : *this) {
        list.append(m);
    }
    return list;
}

bool operator==(const MessageList &a, const MessageList &b) {
    return a.d_ == b.d_ || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Finding

MessageList::State &MessageList::writable() {
    // Copying the state copies references to its chunked lists, not the messages. Positions are
    // indexes rather than pointers, so one found before this call still fits the copy.
    if (d_.use_count() != 1) {
        d_ = std::make_shared<State>(*d_);
    }
    return *d_;
}

MessageList::Pos MessageList::find(const Key &key) const {
    const Items &items = d_->items;
    const Pos p = items.lowerBound(
        key, [](const detail::ListedMessage &listed, const Key &k) { return listed.key < k; });
    // lowerBound() stops at the first item not below the key, which may belong to a greater key.
    // Among equal keys this is the first one.
    return p != items.end() && items.at(p).key == key ? p : items.end();
}

// A key may belong to several messages, such as two with id 0 and the same time, so this walks the
// whole run of equal keys and asks match about each.
MessageList::Pos MessageList::findMatch(const Key &key,
                                        const std::function<bool(const Message &)> &match) const {
    const Items &items = d_->items;
    for (Pos p = find(key); p != items.end() && items.at(p).key == key; p = items.next(p)) {
        if (match(items.at(p).message)) {
            return p;
        }
    }
    return items.end();
}

std::vector<MessageList::Key> MessageList::keysWithId(qint64 id) const {
    std::vector<Key> keys;
    const auto &byId = d_->byId;
    // The lowest time sorts the probe before the real entries of this id, so the walk starts at
    // the first of them. Entries for id 7 at times 100, 100 and 200 give the keys {100, 7} and
    // {200, 7}; equal entries are adjacent, so comparing with the last key is enough.
    auto p = byId.lowerBound(IdEntry{id, kLowest}, [](const IdEntry &e, const IdEntry &k) { return e < k; });
    for (; p != byId.end() && byId.at(p).id == id; p = byId.next(p)) {
        const Key key{byId.at(p).time, id};
        if (keys.empty() || keys.back() != key) {
            keys.push_back(key);
        }
    }
    return keys;
}

// Different client ids can share a hash, so callers still compare the client id itself. The keys
// are returned as a separate vector, which lets callers erase entries while going through them.
std::vector<MessageList::Key> MessageList::keysWithClientHash(size_t hash) const {
    std::vector<Key> keys;
    const auto &byClient = d_->byClient;
    auto p = byClient.lowerBound(ClientEntry{hash, {kLowest, kLowest}},
                                 [](const ClientEntry &e, const ClientEntry &k) { return e < k; });
    for (; p != byClient.end() && byClient.at(p).hash == hash; p = byClient.next(p)) {
        if (keys.empty() || keys.back() != byClient.at(p).key) {
            keys.push_back(byClient.at(p).key);
        }
    }
    return keys;
}

const Message *MessageList::findId(qint64 id) const {
    if (id < 1) {
        return nullptr;
    }
    const std::vector<Key> keys = keysWithId(id);
    if (keys.empty()) {
        return nullptr;
    }
    // With several keys for one id, the front one has the earliest time. The returned pointer
    // leads into the list's storage and must not be kept across a change.
    const Pos p = find(keys.front());
    return p == d_->items.end() ? nullptr : &d_->items.at(p).message;
}

// Changing

void MessageList::index(const Message &message) {
    // One entry is added per message, even when an equal one exists, so removing one message later
    // leaves the entries of the others in place.
    State &s = *d_;
    if (message.id() > 0) {
        const IdEntry entry{message.id(), message.time()};
        s.byId.insert(s.byId.upperBound(entry, std::less<>()), entry);
    }
    if (!message.clientId().isEmpty()) {
        const ClientEntry entry{message.d_->clientHash, keyOf(message)};
        s.byClient.insert(s.byClient.upperBound(entry, std::less<>()), entry);
    }
}

// Takes out one entry per index. Equal entries are interchangeable, so it does not matter which of
// them goes.
void MessageList::unindex(const Message &message) {
    State &s = *d_;
    if (message.id() > 0) {
        const IdEntry entry{message.id(), message.time()};
        const auto p = s.byId.lowerBound(entry, std::less<>());
        if (p != s.byId.end() && s.byId.at(p) == entry) {
            s.byId.erase(p);
        }
    }
    if (!message.clientId().isEmpty()) {
        const ClientEntry entry{message.d_->clientHash, keyOf(message)};
        const auto p = s.byClient.lowerBound(entry, std::less<>());
        if (p != s.byClient.end() && s.byClient.at(p) == entry) {
            s.byClient.erase(p);
        }
    }
}

void MessageList::rebuildIndexes() {
    State &s = *d_;
    std::vector<IdEntry> ids;
    std::vector<ClientEntry> clients;
    for (const Message &m : *this) {
        if (m.id() > 0) {
            ids.push_back({m.id(), m.time()});
        }
        if (!m.clientId().isEmpty()) {
            clients.push_back({m.d_->clientHash, keyOf(m)});
        }
    }
    // A plain sort is enough, as the order of equal entries cannot be told apart.
    std::sort(ids.begin(), ids.end());
    std::sort(clients.begin(), clients.end());
    s.byId.assign(std::move(ids));
    s.byClient.assign(std::move(clients));
}

void MessageList::insertSorted(const Message &message) {
    Items &items = d_->items;
    const Key key = keyOf(message);
    // After the messages with an equal key, as appending and a stable sort would place it.
    items.insert(items.upperBound(
                     key, [](const Key &k, const detail::ListedMessage &listed) { return k < listed.key; }),
                 {key, message});
    index(message);
}

void MessageList::eraseAt(Pos p) {
    // Copied before erasing, because unindex() still needs the id, time and client id of the
    // message.
    const Message gone = d_->items.at(p).message;
    d_->items.erase(p);
    unindex(gone);
}

qsizetype MessageList::removeId(qint64 id) {
    qsizetype removed = 0;
    if (id > 0) {
        // Every message with this key has this id.
        for (const Key &key : keysWithId(id)) {
            // Searched afresh after each removal: erasing can drop or join chunks, which makes the
            // old position stale.
            for (Pos p = find(key); p != d_->items.end(); p = find(key)) {
                eraseAt(p);
                ++removed;
            }
        }
    }
    return removed;
}

// Matches by id first, then by sender and client id. The second step lets a confirmed message with
// id 42 and client id "a1" replace the pending one, which has id 0 and so cannot be found by id.
qsizetype MessageList::removeMatches(const Message &incoming) {
    qsizetype removed = removeId(incoming.id());
    if (const QString &clientId = incoming.clientId(); !clientId.isEmpty()) {
        const QString &senderId = incoming.senderId();
        const auto sameClient = [&clientId, &senderId](const Message &m) {
            return m.clientId() == clientId && m.senderId() == senderId;
        };
        for (const Key &key : keysWithClientHash(incoming.d_->clientHash)) {
            for (Pos p = findMatch(key, sameClient); p != d_->items.end(); p = findMatch(key, sameClient)) {
                eraseAt(p);
                ++removed;
            }
        }
    }
    return removed;
}

void MessageList::clear() {
    d_ = emptyState();
}

void MessageList::merge(const Message &message) {
    writable();
    // Must come before the insertion, or the new message would match and remove itself.
    removeMatches(message);
    insertSorted(message);
}

// Equal to replacing and appending one by one and then sorting: every incoming message removes
// the current messages it matches, and those no later incoming message replaces are put in
// their places, in their order.
void MessageList::merge(const QList<Message> &incoming) {
    if (incoming.size() < 2) {
        if (!incoming.isEmpty()) {
            merge(incoming.first());
        }
        return;
    }
    writable();
    std::vector<const Message *> added;
    added.reserve(static_cast<size_t>(incoming.size()));
    QSet<qint64> laterIds;
    QSet<std::pair<QString, QString>> laterClientIds; // sender, client id
    // Going backwards, the sets hold the ids of the later messages when each one is judged. If two
    // incoming messages have id 5, the second is kept and the first counts as replaced.
    for (qsizetype i = incoming.size() - 1; i >= 0; --i) {
        const Message &m = incoming[i];
        const bool replaced =
            (m.id() > 0 && laterIds.contains(m.id())) ||
            (!m.clientId().isEmpty() && laterClientIds.contains({m.senderId(), m.clientId()}));
        if (!replaced) {
            added.push_back(&m);
        }
        if (m.id() > 0) {
            laterIds.insert(m.id());
        }
        if (!m.clientId().isEmpty()) {
            laterClientIds.insert({m.senderId(), m.clientId()});
        }
        // Runs for replaced messages too, since one may match a current message that its
        // replacement does not: the first may carry client id "a1" and the second only the shared
        // id.
        removeMatches(m);
    }
    // Restores the incoming order, which the stable sort then keeps among equal keys.
    std::reverse(added.begin(), added.end());
    std::stable_sort(added.begin(), added.end(),
                     [](const Message *a, const Message *b) { return keyOf(*a) < keyOf(*b); });
    for (const Message *m : added) {
        insertSorted(*m);
    }
}

qsizetype MessageList::retain(const std::function<bool(const Message &)> &keep) {
    if (isEmpty()) {
        return 0;
    }
    std::vector<detail::ListedMessage> removed;
    writable().items.retain([&keep](const detail::ListedMessage &listed) { return keep(listed.message); },
                            removed);
    // Few removals are cheaper taken out of the indexes one by one than by rebuilding them.
    if (removed.size() * 16 < static_cast<size_t>(size())) {
        for (const auto &listed : removed) {
            unindex(listed.message);
        }
    } else if (!removed.empty()) {
        rebuildIndexes();
    }
    return static_cast<qsizetype>(removed.size());
}

qsizetype MessageList::removeIds(const QSet<qint64> &ids) {
    qsizetype removed = 0;
    for (const qint64 id : ids) {
        // Checked before writable(), so a list holding none of the ids stays shared.
        if (id > 0 && !keysWithId(id).empty()) {
            writable();
            removed += removeId(id);
        }
    }
    return removed;
}

qsizetype MessageList::removeFromId(qint64 low, const std::function<bool(const Message &)> &which) {
    if (low < 1) {
        return 0;
    }
    std::vector<Key> keys;
    const auto &byId = d_->byId;
    for (auto p = byId.lowerBound(IdEntry{low, kLowest}, std::less<>()); p != byId.end(); p = byId.next(p)) {
        keys.push_back({byId.at(p).time, byId.at(p).id});
    }
    // The index is ordered by id and then time, so equal keys are adjacent and unique() removes
    // all repeats.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    qsizetype removed = 0;
    for (const Key &key : keys) {
        // Each search restarts at the first message of the key, so which may be asked again about
        // messages it refused and must answer the same.
        for (Pos p = findMatch(key, which); p != d_->items.end(); p = findMatch(key, which)) {
            writable();
            eraseAt(p);
            ++removed;
        }
    }
    return removed;
}

bool MessageList::update(qint64 id, const std::function<Message(const Message &)> &change) {
    if (id < 1) {
        return false;
    }
    const std::vector<Key> keys = keysWithId(id);
    if (keys.empty()) {
        return false;
    }
    writable();
    const Pos p = find(keys.front());
    const Message old = d_->items.at(p).message;
    // change must not alter this list, as p was found before the call and is used after it.
    const Message next = change(old);
    // With the key unchanged the message keeps its place, but its client id may differ, so it is
    // indexed anew. A new time, say 100 to 200, changes the key, and the message has to move
    // through merge().
    if (keyOf(next) == keys.front()) {
        unindex(old);
        d_->items.replace(p, {keys.front(), next});
        index(next);
    } else {
        eraseAt(p);
        merge(next);
    }
    return true;
}

bool MessageList::setDelivery(const QString &senderId, const QString &clientId, Delivery delivery,
                              bool skipSent) {
    if (clientId.isEmpty()) {
        return false;
    }
    // Leaving out messages already in the wanted state is what ends the loop below: each one
    // changed stops matching. It also keeps the list shared when there is nothing to change.
    const auto wanted = [&](const Message &m) {
        return m.clientId() == clientId && m.senderId() == senderId && m.delivery() != delivery &&
               !(skipSent && m.delivery() == Delivery::Sent);
    };
    bool changed = false;
    for (const Key &key : keysWithClientHash(qHash(clientId))) {
        for (Pos p = findMatch(key, wanted); p != d_->items.end(); p = findMatch(key, wanted)) {
            writable();
            // Delivery is part of neither the key nor the indexes, so both stay valid.
            d_->items.replace(p, {key, d_->items.at(p).message.withDelivery(delivery)});
            changed = true;
        }
    }
    return changed;
}

MessageList mergeMessages(const MessageList &list, const QList<Message> &incoming) {
    // Shares the state with list until merge() detaches it, so list itself stays as it was.
    MessageList merged = list;
    merged.merge(incoming);
    return merged;
}

} // namespace pevra
