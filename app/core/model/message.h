#pragma once
// Read-only view over the server's JSON object of a message, plus its local delivery state.
// Copies share one immutable block holding the object and the values that lists sort and
// match by, so copying a Message or a list of them never copies JSON.

#include "core/model/person.h"

#include <QExplicitlySharedDataPointer>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace pevra {

// Messages from the server are Sent; the controller marks its own sends Pending and Failed.
enum class Delivery { Pending, Sent, Failed };

// "pending", "sent", "failed".
[[nodiscard]] QString deliveryName(Delivery delivery);
[[nodiscard]] std::optional<Delivery> deliveryFromName(const QString &name);

class Message {
public:
    Message();
    explicit Message(QJsonObject raw, Delivery delivery = Delivery::Sent);

    // Never changed in place: code that changes a message builds a new object.
    [[nodiscard]] const QJsonObject &raw() const { return d_->raw; }
    [[nodiscard]] Delivery delivery() const { return delivery_; }

    // Server id; 0 for a message not yet confirmed.
    [[nodiscard]] qint64 id() const { return d_->id; }
    [[nodiscard]] const QString &clientId() const { return d_->clientId; }
    [[nodiscard]] QString kind() const;
    // "created_at", milliseconds since the epoch.
    [[nodiscard]] qint64 time() const { return d_->time; }
    // "sender_id" as text; a client id joins only the copies of one sender's message.
    [[nodiscard]] const QString &senderId() const { return d_->senderId; }
    [[nodiscard]] QString chatId() const;
    [[nodiscard]] QString body() const;
    [[nodiscard]] Person author() const;
    // Empty when the message is not forwarded / quotes nothing.
    [[nodiscard]] QJsonObject forwarded() const;
    [[nodiscard]] QJsonObject reply() const;
    [[nodiscard]] QList<QJsonObject> reactions() const;
    [[nodiscard]] bool edited() const;
    // The list key: "client:<client id>" while unconfirmed (id below 1), else "id:<id>".
    [[nodiscard]] const QString &key() const { return d_->key; }

    // The same raw object with another delivery state.
    [[nodiscard]] Message withDelivery(Delivery delivery) const;

    friend bool operator==(const Message &a, const Message &b) {
        return a.delivery_ == b.delivery_ && (a.d_ == b.d_ || a.d_->raw == b.d_->raw);
    }

private:
    struct Data : QSharedData {
        QJsonObject raw;
        QString clientId;
        QString senderId;
        QString key;
        qint64 id = 0;
        qint64 time = 0;
        size_t clientHash = 0;
    };
    static QExplicitlySharedDataPointer<Data> emptyData();

    QExplicitlySharedDataPointer<Data> d_;
    Delivery delivery_ = Delivery::Sent;

    friend class MessageList;
};

} // namespace pevra

// Shared pointers inside: lists may move them with memcpy.
Q_DECLARE_TYPEINFO(pevra::Message, Q_RELOCATABLE_TYPE);
