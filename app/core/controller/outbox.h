#pragma once
// The outbox: client id -> entry ({"chatId", "data", "retryable", "optimistic"}), kept in
// insertion order, which is the order of replay and of the saved record.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace pevra {

class Outbox {
public:
    [[nodiscard]] bool contains(const QString &clientId) const { return entries_.contains(clientId); }
    // The entry, or null; valid until the next change.
    [[nodiscard]] const QJsonObject *find(const QString &clientId) const;
    [[nodiscard]] QJsonObject *find(const QString &clientId);
    // A new key goes last; an existing key keeps its place.
    void insert(const QString &clientId, QJsonObject entry);
    bool remove(const QString &clientId);
    void clear();
    [[nodiscard]] const QStringList &keys() const { return order_; }
    [[nodiscard]] qsizetype size() const { return order_.size(); }
    [[nodiscard]] bool isEmpty() const { return order_.isEmpty(); }
    // The compact JSON object text with the entries in order.
    [[nodiscard]] QByteArray toJson() const;

private:
    QStringList order_;
    QHash<QString, QJsonObject> entries_;
};

// The text of an optimistic message: "id", "client_id", "chat_id", "sender_id", "author", "body",
// "kind", "created_at", "meta", then "reply" ({"id", "body", "author"}).
[[nodiscard]] QByteArray optimisticText(const QJsonObject &message);

} // namespace pevra
