#pragma once
// A chat's messages as mergeMessages leaves them: by time, then id, oldest first. It is a value:
// copies are cheap and independent, and they share storage, so a change to a list of any length
// costs about as much as one to a short list (a few chunks and index entries are copied, never
// the whole list). Indexes by id and by client id find the messages that an incoming one replaces.

#include "core/model/chunked_list.h"
#include "core/model/message.h"

#include <QList>
#include <QSet>

#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>

namespace pevra {

namespace detail {
struct MessageKey {
    qint64 time;
    qint64 id;
    auto operator<=>(const MessageKey &) const = default;
};
// A message with its sort key beside it, so that searching a chunk reads no message data.
struct ListedMessage {
    MessageKey key;
    Message message;
};
} // namespace detail
} // namespace pevra

Q_DECLARE_TYPEINFO(pevra::detail::ListedMessage, Q_RELOCATABLE_TYPE);

namespace pevra {

class MessageList {
    using Key = detail::MessageKey;
    struct IdEntry {
        qint64 id;
        qint64 time;
        auto operator<=>(const IdEntry &) const = default;
    };
    struct ClientEntry {
        size_t hash;
        Key key;
        auto operator<=>(const ClientEntry &) const = default;
    };
    using Items = detail::ChunkedList<detail::ListedMessage, 512>;
    using Pos = Items::Pos;

    struct State {
        Items items;
        detail::ChunkedList<IdEntry, 1024> byId;
        detail::ChunkedList<ClientEntry, 128> byClient;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = Message;
        using difference_type = std::ptrdiff_t;
        using pointer = const Message *;
        using reference = const Message &;

        const_iterator() = default;
        reference operator*() const { return items_->at(pos_).message; }
        pointer operator->() const { return &**this; }
        const_iterator &operator++() {
            pos_ = items_->next(pos_);
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        const_iterator &operator--() {
            pos_ = items_->previous(pos_);
            return *this;
        }
        const_iterator operator--(int) {
            const_iterator old = *this;
            --*this;
            return old;
        }
        friend bool operator==(const const_iterator &a, const const_iterator &b) { return a.pos_ == b.pos_; }

    private:
        friend class MessageList;
        const_iterator(const Items *items, Pos pos) : items_(items), pos_(pos) {}
        const Items *items_ = nullptr;
        Pos pos_;
    };
    using iterator = const_iterator;
    using value_type = Message;
    using size_type = qsizetype;

    MessageList();
    // Any list: it is sorted as mergeMessages sorts it; nothing in it replaces anything.
    // Implicit on purpose: a plain list stands wherever a message list is taken.
    MessageList(const QList<Message> &messages);
    MessageList(std::initializer_list<Message> messages);

    [[nodiscard]] qsizetype size() const;
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    // 0 <= index < size().
    [[nodiscard]] const Message &at(qsizetype index) const;
    [[nodiscard]] const Message &first() const;
    [[nodiscard]] const Message &last() const;
    [[nodiscard]] const_iterator begin() const;
    [[nodiscard]] const_iterator end() const;
    [[nodiscard]] const_iterator cbegin() const { return begin(); }
    [[nodiscard]] const_iterator cend() const { return end(); }
    [[nodiscard]] QList<Message> toList() const;

    void clear();
    // The same as *this = mergeMessages(*this, {message}).
    void merge(const Message &message);
    // The same as *this = mergeMessages(*this, incoming).
    void merge(const QList<Message> &incoming);
    // Keeps the messages for which keep() holds; returns how many went.
    qsizetype retain(const std::function<bool(const Message &)> &keep);
    // Removes the messages whose id is in the set; returns how many went.
    qsizetype removeIds(const QSet<qint64> &ids);
    // Removes the messages with an id of at least low (above 0) for which which() holds;
    // returns how many went. Costs in proportion to those ids, not to the list.
    qsizetype removeFromId(qint64 low, const std::function<bool(const Message &)> &which);
    // Replaces the first message with this id by change(message), which is merged in when it
    // has another time or id; false when there is none.
    bool update(qint64 id, const std::function<Message(const Message &)> &change);
    // Gives every message of this sender with this client id, except the "sent" ones when
    // skipSent, this delivery; returns whether one changed.
    bool setDelivery(const QString &senderId, const QString &clientId, Delivery delivery, bool skipSent);
    // The first message with this id, or null; valid until the list changes.
    [[nodiscard]] const Message *findId(qint64 id) const;

    friend bool operator==(const MessageList &a, const MessageList &b);

private:
    static Key keyOf(const Message &message) { return {message.time(), message.id()}; }
    static const std::shared_ptr<State> &emptyState();
    State &writable();

    // The first place holding key, or the end.
    [[nodiscard]] Pos find(const Key &key) const;
    // The keys of the messages with this id / client id hash, each once.
    [[nodiscard]] std::vector<Key> keysWithId(qint64 id) const;
    [[nodiscard]] std::vector<Key> keysWithClientHash(size_t hash) const;
    // The first message with this key for which match() holds, or the end.
    [[nodiscard]] Pos findMatch(const Key &key, const std::function<bool(const Message &)> &match) const;

    void insertSorted(const Message &message);
    void eraseAt(Pos p);
    void index(const Message &message);
    void unindex(const Message &message);
    void rebuildIndexes();
    // Removes every message with this id (above 0).
    qsizetype removeId(qint64 id);
    // Removes every message that this incoming message replaces.
    qsizetype removeMatches(const Message &incoming);

    std::shared_ptr<State> d_;
};

// The one way message lists are combined: every incoming message, in order, replaces the
// messages it matches (same positive id, or same non-empty client id from the same sender) and
// is appended; the result is sorted by time, then id. Neither argument is changed. The server
// keeps a client id per sender, so another sender's equal client id names another message.
[[nodiscard]] MessageList mergeMessages(const MessageList &list, const QList<Message> &incoming);

} // namespace pevra
