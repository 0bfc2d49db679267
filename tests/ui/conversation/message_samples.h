/*
 * Builds Message objects from JSON shaped like a server reply: a spec gives the usual fields, its
 * extra object adds or replaces others, and the reply and reaction helpers return bare JSON for
 * the caller to place.
 */
#pragma once
// Messages as the server sends them, for the list's tests and screenshots.

#include "core/model/message.h"

#include <QJsonArray>
#include <QJsonObject>

namespace pevra::test {

inline constexpr qint64 kSampleDay = 24LL * 3600 * 1000;

struct MessageSpec {
    qint64 id = 1;
    QString sender = QStringLiteral("peer");
    QString body;
    qint64 time = 1'700'000'000'000;
    QString kind = QStringLiteral("text");
    QJsonObject extra = {};
};

inline Message sampleMessage(const MessageSpec &spec, Delivery delivery = Delivery::Sent) {
    QJsonObject o{{"id", spec.id},
                  {"client_id", QStringLiteral("c%1").arg(spec.id)},
                  {"chat_id", "chat"},
                  {"sender_id", spec.sender},
                  {"kind", spec.kind},
                  {"body", spec.body},
                  {"created_at", double(spec.time)}};
    // Runs after the usual fields are set, so a key in extra that is already there, such as body,
    // takes the new value.
    for (auto it = spec.extra.begin(); it != spec.extra.end(); ++it)
        o.insert(it.key(), it.value());
    return Message(o, delivery);
}

inline QJsonObject sampleReply(qint64 id, const QString &author, const QString &body) {
    QJsonObject r{{"id", id}, {"body", body}};
    // A null author leaves the key out; an empty but non-null one still gives an author object
    // with an empty name.
    if (!author.isNull()) r.insert("author", QJsonObject{{"name", author}});
    return r;
}

inline QJsonArray sampleReactions(std::initializer_list<std::pair<const char *, int>> list) {
    QJsonArray a;
    for (const auto &[emoji, count] : list)
        a.append(QJsonObject{{"emoji", QString::fromUtf8(emoji)}, {"count", count}});
    return a;
}

} // namespace pevra::test
