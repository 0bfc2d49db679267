#pragma once
// Whether a new message raises a system notification, and what it shows. Pure: everything it
// needs is handed in, so the privacy rules (own messages, muted chats, categories switched off,
// the chat being looked at, secret chats) can be checked as a table.

#include "core/model/chat.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace pevra {

struct NotificationContent {
    qint64 id = 0; // the message id's low 31 bits, never negative
    QString title;
    QString body;   // at most kNotificationBodyLimit units plus the ellipsis
    QString chatId; // the payload that opens the chat on a click
    friend bool operator==(const NotificationContent &, const NotificationContent &) = default;
};

inline constexpr qsizetype kNotificationBodyLimit = 180;

// The account's preferences map: a key is off only when it holds exactly false.
[[nodiscard]] bool preferenceOff(const QJsonObject &preferences, const QString &key);

// Cuts text to limit UTF-16 units plus "…", never between the halves of a surrogate pair.
[[nodiscard]] QString cutPreview(const QString &text, qsizetype limit = kNotificationBodyLimit);

[[nodiscard]] std::optional<NotificationContent>
notificationForMessage(const QJsonObject &message, const std::optional<Chat> &chat,
                       const std::optional<QString> &meId, bool notificationsEnabled,
                       const std::optional<QString> &openChatId, const QJsonObject &preferences,
                       bool windowFocused);

} // namespace pevra
