#pragma once
// Read-only view over the server's JSON object of a conversation.

#include "core/model/person.h"

#include <QJsonObject>
#include <QString>

namespace pevra {

class Chat {
public:
    Chat() = default;
    explicit Chat(QJsonObject raw) : raw_(std::move(raw)) {}

    [[nodiscard]] const QJsonObject &raw() const { return raw_; }

    [[nodiscard]] QString id() const;
    // Present and neither null nor false: an object, true, 1, 0 or a text all count.
    [[nodiscard]] bool secret() const;
    [[nodiscard]] Person peer() const;
    [[nodiscard]] QString name() const;
    // True when "group" is a JSON object.
    [[nodiscard]] bool group() const;
    [[nodiscard]] bool archived() const;
    [[nodiscard]] bool pinned() const;
    // Muted until a time after now (milliseconds since the epoch).
    [[nodiscard]] bool muted() const;
    [[nodiscard]] bool muted(qint64 nowMs) const;
    [[nodiscard]] qint64 unread() const;
    [[nodiscard]] qint64 lastAt() const;
    // The chat-list line under the name.
    [[nodiscard]] QString preview() const;
    // Id of the last own message that the peer's device received / that the peer read.
    [[nodiscard]] qint64 peerDelivered() const;
    [[nodiscard]] qint64 peerRead() const;

    // A new chat over a copy of raw with every entry of changes written over it.
    [[nodiscard]] Chat patch(const QJsonObject &changes) const;

    friend bool operator==(const Chat &a, const Chat &b) { return a.raw_ == b.raw_; }

private:
    QJsonObject raw_;
};

} // namespace pevra

// Shared pointers inside: lists may move them with memcpy.
Q_DECLARE_TYPEINFO(pevra::Chat, Q_RELOCATABLE_TYPE);
