/*
 * Wraps a message's JSON object and converts delivery states to and from their names. The
 * constructor reads the values used for sorting and matching once into a shared block; the other
 * accessors look their field up in the JSON on each call. The block is not written after
 * construction, which matters because its pointer does not detach on write.
 */
#include "core/model/message.h"

#include "core/model/readers.h"

#include <QHash>

namespace pevra {

QString deliveryName(Delivery delivery) {
    switch (delivery) {
    case Delivery::Pending:
        return QStringLiteral("pending");
    case Delivery::Failed:
        return QStringLiteral("failed");
    case Delivery::Sent:
        // Sent shares the return after the switch, which also covers a value outside the enum.
        break;
    }
    return QStringLiteral("sent");
}

std::optional<Delivery> deliveryFromName(const QString &name) {
    if (name == QLatin1String("pending"))
        return Delivery::Pending;
    if (name == QLatin1String("sent"))
        return Delivery::Sent;
    if (name == QLatin1String("failed"))
        return Delivery::Failed;
    return std::nullopt;
}

// One block serves all default-constructed messages, so creating them allocates nothing after the
// first.
QExplicitlySharedDataPointer<Message::Data> Message::emptyData() {
    static const QExplicitlySharedDataPointer<Data> empty = [] {
        QExplicitlySharedDataPointer<Data> data(new Data);
        data->key = QStringLiteral("client:");
        return data;
    }();
    return empty;
}

Message::Message() : d_(emptyData()) {}

Message::Message(QJsonObject raw, Delivery delivery) : d_(new Data), delivery_(delivery) {
    Data &data = *d_;
    data.id = number(raw.value(QLatin1String("id")));
    data.time = number(raw.value(QLatin1String("created_at")));
    data.clientId = text(raw.value(QLatin1String("client_id")));
    // MessageList::setDelivery() looks messages up by qHash() of a client id, so both must hash
    // the same way.
    data.clientHash = qHash(data.clientId);
    data.senderId = text(raw.value(QLatin1String("sender_id")));
    // Id 42 gives "id:42"; id 0 with client id "a1" gives "client:a1".
    data.key = data.id < 1 ? QStringLiteral("client:") + data.clientId
                           : QStringLiteral("id:") + QString::number(data.id);
    // Moved last, since the values above are read from raw.
    data.raw = std::move(raw);
}

QString Message::kind() const {
    return text(d_->raw.value(QLatin1String("kind")), QStringLiteral("text"));
}

QString Message::chatId() const { return text(d_->raw.value(QLatin1String("chat_id"))); }

QString Message::body() const { return text(d_->raw.value(QLatin1String("body"))); }

Person Message::author() const { return Person(object(d_->raw.value(QLatin1String("author")))); }

QJsonObject Message::forwarded() const { return object(d_->raw.value(QLatin1String("forwarded"))); }

QJsonObject Message::reply() const { return object(d_->raw.value(QLatin1String("reply"))); }

QList<QJsonObject> Message::reactions() const {
    return objects(d_->raw.value(QLatin1String("reactions")));
}

bool Message::edited() const { return number(d_->raw.value(QLatin1String("edited_at"))) > 0; }

Message Message::withDelivery(Delivery delivery) const {
    // The copy shares the block, so only the delivery state differs.
    Message copy = *this;
    copy.delivery_ = delivery;
    return copy;
}

} // namespace pevra
