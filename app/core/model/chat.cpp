/*
 * Reads the fields of a conversation from its JSON object at each call, with nothing cached.
 * Values are converted by shared reader functions, so the getters need no checks of their own.
 * Changes are made by building a new object, which leaves existing copies as they were.
 */
#include "core/model/chat.h"

#include "core/model/formatters.h"
#include "core/model/readers.h"

#include <QDateTime>

namespace pevra {

QString Chat::id() const { return text(raw_.value(QLatin1String("id"))); }

bool Chat::secret() const {
    const QJsonValue value = raw_.value(QLatin1String("secret"));
    if (value.isUndefined() || value.isNull())
        return false;
    // Only a literal false is left to rule out here, so even 0 or an empty text makes the chat
    // secret.
    return !(value.isBool() && !value.toBool());
}

Person Chat::peer() const { return Person(object(raw_.value(QLatin1String("peer")))); }

QString Chat::name() const { return peer().name(); }

bool Chat::group() const { return raw_.value(QLatin1String("group")).isObject(); }

bool Chat::archived() const { return flag(raw_.value(QLatin1String("archived"))); }

bool Chat::pinned() const { return flag(raw_.value(QLatin1String("pinned"))); }

bool Chat::muted() const { return muted(QDateTime::currentMSecsSinceEpoch()); }

bool Chat::muted(qint64 nowMs) const {
    return number(raw_.value(QLatin1String("muted_until"))) > nowMs;
}

qint64 Chat::unread() const { return number(raw_.value(QLatin1String("unread"))); }

qint64 Chat::lastAt() const { return number(raw_.value(QLatin1String("last_at"))); }

QString Chat::preview() const {
    // Returns before the last message is read, so its text does not reach the list.
    if (secret())
        return QStringLiteral("Секретный чат");
    return messagePreview(text(raw_.value(QLatin1String("last_kind")), QStringLiteral("text")),
                          text(raw_.value(QLatin1String("last_body"))));
}

qint64 Chat::peerDelivered() const { return number(raw_.value(QLatin1String("peer_delivered"))); }

qint64 Chat::peerRead() const { return number(raw_.value(QLatin1String("peer_read"))); }

// Merges the top level only: a nested object such as "peer" is replaced whole, and null is stored
// as a value.
Chat Chat::patch(const QJsonObject &changes) const {
    QJsonObject next = raw_;
    for (auto it = changes.begin(); it != changes.end(); ++it)
        next.insert(it.key(), it.value());
    return Chat(std::move(next));
}

} // namespace pevra
