/*
 * Declares stateless readers: text, number and flag convert one JSON value and fall back instead
 * of failing, and the person readers pick a key and go through them.
 */
#pragma once
// Lenient reads of the server's person and chat objects as the screens show them.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace pevra::view {

[[nodiscard]] QString text(const QJsonValue &value, const QString &fallback = {});
[[nodiscard]] qint64 number(const QJsonValue &value);
[[nodiscard]] bool flag(const QJsonValue &value);

// Person
[[nodiscard]] QString personId(const QJsonObject &person);
[[nodiscard]] QString personName(const QJsonObject &person);
[[nodiscard]] QString personUsername(const QJsonObject &person);
[[nodiscard]] QString personAvatar(const QJsonObject &person);
[[nodiscard]] bool personOnline(const QJsonObject &person);

// Chat
[[nodiscard]] QString chatId(const QJsonObject &chat);
[[nodiscard]] QJsonObject chatPeer(const QJsonObject &chat);
[[nodiscard]] bool chatSecret(const QJsonObject &chat);
[[nodiscard]] bool chatGroup(const QJsonObject &chat);
// nowMs must use the same unit as muted_until, since the two are compared directly; a missing
// muted_until reads as 0.
[[nodiscard]] bool chatMuted(const QJsonObject &chat, qint64 nowMs);
[[nodiscard]] QString chatPreview(const QJsonObject &chat);
[[nodiscard]] QString clockText(qint64 ms);

} // namespace pevra::view
