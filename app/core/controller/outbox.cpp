/*
 * Stores unsent entries by client id and writes them out in a fixed order. A hash gives quick
 * access while a separate list holds the sequence, and both must contain exactly the same keys.
 * Saving goes through that list and builds the text from the inside out: nested objects are
 * written first in their own member order, then placed into the entry.
 */
#include "core/controller/outbox.h"

#include "core/controller/ordered_json.h"

namespace pevra {

const QJsonObject *Outbox::find(const QString &clientId) const {
    const auto it = entries_.constFind(clientId);
    return it == entries_.cend() ? nullptr : &*it;
}

// The entry can be changed through this pointer without affecting its place, since the order list
// holds only the client ids.
QJsonObject *Outbox::find(const QString &clientId) {
    const auto it = entries_.find(clientId);
    return it == entries_.end() ? nullptr : &*it;
}

void Outbox::insert(const QString &clientId, QJsonObject entry) {
    // Has to be checked before the hash insert, which would make every key look present and leave
    // a new one out of the order.
    if (!entries_.contains(clientId)) {
        order_.append(clientId);
    }
    entries_.insert(clientId, std::move(entry));
}

bool Outbox::remove(const QString &clientId) {
    // The hash tells whether the key exists, so the linear search of the list is spared for
    // unknown ids.
    if (entries_.remove(clientId) == 0) {
        return false;
    }
    order_.removeOne(clientId);
    return true;
}

void Outbox::clear() {
    order_.clear();
    entries_.clear();
}

namespace {

// An entry as it is saved: {"chatId", "data", "retryable", "optimistic"}, its request body
// {"body", "clientId", "replyTo", extra keys} and its optimistic message in their own orders.
QByteArray entryText(const QJsonObject &entry) {
    static const QStringList kEntry{QStringLiteral("chatId"), QStringLiteral("data"), QStringLiteral("retryable"),
                                    QStringLiteral("optimistic")};
    static const QStringList kData{QStringLiteral("body"), QStringLiteral("clientId"), QStringLiteral("replyTo")};
    // Nested objects are turned into text here because writing them as plain values would sort
    // their members: an extra key "aa" in the data would come before "body" instead of after
    // "replyTo". Values that are not objects need no such text and are written as they are.
    QHash<QString, QByteArray> written;
    const QJsonValue data = entry.value(QStringLiteral("data"));
    if (data.isObject()) {
        written.insert(QStringLiteral("data"), orderedText(data.toObject(), kData));
    }
    const QJsonValue optimistic = entry.value(QStringLiteral("optimistic"));
    if (optimistic.isObject()) {
        written.insert(QStringLiteral("optimistic"), optimisticText(optimistic.toObject()));
    }
    return orderedText(entry, kEntry, written);
}

} // namespace

// Members outside the list follow in sorted order, and absent ones are left out rather than
// written as null. A reply that is an object gets its own order first.
QByteArray optimisticText(const QJsonObject &message) {
    static const QStringList kMessage{QStringLiteral("id"),        QStringLiteral("client_id"),
                                      QStringLiteral("chat_id"),   QStringLiteral("sender_id"),
                                      QStringLiteral("author"),    QStringLiteral("body"),
                                      QStringLiteral("kind"),      QStringLiteral("created_at"),
                                      QStringLiteral("meta"),      QStringLiteral("reply")};
    static const QStringList kReply{QStringLiteral("id"), QStringLiteral("body"), QStringLiteral("author")};
    QHash<QString, QByteArray> written;
    const QJsonValue reply = message.value(QStringLiteral("reply"));
    if (reply.isObject()) {
        written.insert(QStringLiteral("reply"), orderedText(reply.toObject(), kReply));
    }
    return orderedText(message, kMessage, written);
}

QByteArray Outbox::toJson() const {
    OrderedJsonObject out;
    // Every key in the list has an entry in the hash, so the lookup does not fall back to an empty
    // object. An empty outbox gives {}.
    for (const QString &key : order_) {
        out.addRaw(key, entryText(entries_.value(key)));
    }
    return out.finish();
}

} // namespace pevra
