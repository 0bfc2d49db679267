#pragma once
// A chat's message list, kept as mergeMessages leaves it (by time, then id, oldest first), with
// indexes by id and client id so that one message is merged in place, without copying and
// re-sorting the whole list. Every change keeps the result equal to that of mergeMessages.

#include "core/model/message.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

namespace pevra {

class MessageList {
public:
    MessageList() = default;
    // Any list; it is sorted and its repeats are merged as mergeMessages does.
    explicit MessageList(const QList<Message> &messages);

    [[nodiscard]] const QList<Message> &items() const { return items_; }
    [[nodiscard]] qsizetype size() const { return items_.size(); }
    [[nodiscard]] bool isEmpty() const { return items_.isEmpty(); }

    // The same as items = mergeMessages(items, {message}).
    void merge(const Message &message);
    // The same as items = mergeMessages(items, incoming).
    void merge(const QList<Message> &incoming);
    // Keeps the messages for which keep() holds; returns how many went.
    qsizetype retain(const std::function<bool(const Message &)> &keep);
    // Removes the messages whose id is in the set; returns how many went.
    qsizetype removeIds(const QSet<qint64> &ids);
    // Replaces the message with this id (same time and id) by change(message); false when none.
    bool update(qint64 id, const std::function<Message(const Message &)> &change);
    // Gives every message with this client id, except the "sent" ones when skipSent, this
    // delivery; returns whether one changed.
    bool setDelivery(const QString &clientId, Delivery delivery, bool skipSent);
    [[nodiscard]] const Message *findId(qint64 id) const;

private:
    struct Key {
        qint64 time;
        qint64 id;
        auto operator<=>(const Key &) const = default;
    };
    static Key keyOf(const Message &message);
    // The position of the message with this key that matches, or -1.
    qsizetype locate(const Key &key, const std::function<bool(const Message &)> &match) const;
    void eraseAt(qsizetype index);
    void unindex(const Message &message);
    void index(const Message &message, const Key &key);
    void rebuildIndex();
    // Keeps room for many more messages, so that one merge rarely pays for growing the storage.
    void reserveHeadroom();

    QList<Message> items_;
    std::vector<Key> keys_;
    QHash<qint64, Key> byId_;
    QHash<QString, Key> byClientId_;
};

// The rule of a refresh of a chat's newest page: with low the smallest id of the page, keep the
// current messages below low and every one not "sent", and merge the page over them. An empty
// page keeps only the messages that are not "sent".
void applyNewestPage(MessageList &list, const QList<Message> &page);

} // namespace pevra
