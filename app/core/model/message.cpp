#include "core/model/message.h"

#include "core/model/readers.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <array>
#include <vector>

namespace pevra {

QString deliveryName(Delivery delivery) {
    switch (delivery) {
    case Delivery::Pending:
        return QStringLiteral("pending");
    case Delivery::Failed:
        return QStringLiteral("failed");
    case Delivery::Sent:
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
    data.clientHash = qHash(data.clientId);
    data.key = data.id < 1 ? QStringLiteral("client:") + data.clientId
                           : QStringLiteral("id:") + QString::number(data.id);
    data.raw = std::move(raw);
}

QString Message::kind() const {
    return text(d_->raw.value(QLatin1String("kind")), QStringLiteral("text"));
}

QString Message::senderId() const { return text(d_->raw.value(QLatin1String("sender_id"))); }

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
    Message copy = *this;
    copy.delivery_ = delivery;
    return copy;
}

namespace {

bool before(const Message &a, const Message &b) {
    return a.time() < b.time() || (a.time() == b.time() && a.id() < b.id());
}

} // namespace

// The result equals a stable sort of (the list without every message that some incoming
// message matches) followed by (the incoming messages that no later incoming one matches),
// which is what replacing and appending one by one and then sorting gives. The list is
// walked once: matches are found through the incoming ids and a bit filter over the
// incoming client ids, and when the list is already sorted the incoming messages are merged
// in as it is copied.
QList<Message> mergeMessages(const QList<Message> &list, const QList<Message> &incoming) {
    // Incoming messages that a later one replaces drop out; every one of them still
    // removes its matches from the list.
    QList<Message> added;
    std::vector<qint64> ids;
    QSet<QString> clientIds;
    std::array<quint64, 16> clientBits{};
    {
        std::vector<const Message *> kept;
        kept.reserve(static_cast<size_t>(incoming.size()));
        QSet<qint64> laterIds;
        for (qsizetype i = incoming.size() - 1; i >= 0; --i) {
            const Message &m = incoming[i];
            const Message::Data &data = *m.d_;
            const bool replaced = (data.id > 0 && laterIds.contains(data.id)) ||
                                  (!data.clientId.isEmpty() && clientIds.contains(data.clientId));
            if (!replaced)
                kept.push_back(&m);
            if (data.id > 0 && !laterIds.contains(data.id)) {
                laterIds.insert(data.id);
                ids.push_back(data.id);
            }
            if (!data.clientId.isEmpty()) {
                clientIds.insert(data.clientId);
                clientBits[(data.clientHash >> 6) & 15] |= quint64(1) << (data.clientHash & 63);
            }
        }
        std::reverse(kept.begin(), kept.end());
        added.reserve(static_cast<qsizetype>(kept.size()));
        for (const Message *m : kept)
            added.append(*m);
    }
    std::sort(ids.begin(), ids.end());
    std::stable_sort(added.begin(), added.end(), before);

    const auto matched = [&](const Message &x) {
        const Message::Data &data = *x.d_;
        if (data.id > 0 && !ids.empty() && data.id >= ids.front() && data.id <= ids.back() &&
            std::binary_search(ids.begin(), ids.end(), data.id))
            return true;
        return !data.clientId.isEmpty() &&
               (clientBits[(data.clientHash >> 6) & 15] >> (data.clientHash & 63) & 1) != 0 &&
               clientIds.contains(data.clientId);
    };

    if (incoming.isEmpty() && std::is_sorted(list.begin(), list.end(), before))
        return list;

    QList<Message> result;
    result.reserve(list.size() + added.size());
    qsizetype next = 0;
    const Message *previous = nullptr;
    bool sorted = true;
    for (const Message &x : list) {
        if (previous && before(x, *previous)) {
            sorted = false;
            break;
        }
        previous = &x;
        if (matched(x))
            continue;
        while (next < added.size() && before(added[next], x))
            result.append(added[next++]);
        result.append(x);
    }
    if (sorted) {
        for (; next < added.size(); ++next)
            result.append(added[next]);
        return result;
    }

    result.clear();
    for (const Message &x : list) {
        if (!matched(x))
            result.append(x);
    }
    result.append(added);
    std::stable_sort(result.begin(), result.end(), before);
    return result;
}

} // namespace pevra
