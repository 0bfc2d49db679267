/*
 * Decides on a notification in two stages: a chain of early exits drops messages that must stay
 * silent, then the content is built with as much detail as secrecy and preferences allow. The
 * message body is shortened last, whatever text was chosen.
 */
#include "core/notify/notification_policy.h"

#include "core/model/formatters.h"
#include "core/model/message.h"
#include "core/model/readers.h"

namespace pevra {

bool preferenceOff(const QJsonObject &preferences, const QString &key) {
    const QJsonValue value = preferences.value(key);
    // A missing key or a non-boolean such as 0 counts as on.
    return value.isBool() && !value.toBool();
}

QString cutPreview(const QString &text, qsizetype limit) {
    if (text.size() <= limit) return text;
    // With limit 180, a pair at units 179 and 180 moves the end to 179. Reading at(end) is in
    // range because the text is longer than the limit here.
    qsizetype end = limit;
    // Keep a pair whole by dropping its first half as well.
    if (end > 0 && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate()) --end;
    return text.left(end) + QChar(0x2026);
}

std::optional<NotificationContent>
notificationForMessage(const QJsonObject &object, const std::optional<Chat> &chat,
                       const std::optional<QString> &meId, bool notificationsEnabled,
                       const std::optional<QString> &openChatId, const QJsonObject &preferences,
                       bool windowFocused) {
    if (!notificationsEnabled || !meId || !chat) return std::nullopt;
    // A missing or unreadable id reads as 0 and is dropped by the next test.
    const qint64 id = number(object.value(QStringLiteral("id")));
    if (id <= 0) return std::nullopt;
    const Message message(object, Delivery::Sent);
    if (message.chatId() != chat->id()) return std::nullopt;
    if (message.senderId() == *meId) return std::nullopt;
    if (chat->muted()) return std::nullopt;
    if (preferenceOff(preferences, QStringLiteral("push_enabled"))) return std::nullopt;
    if (preferenceOff(preferences, chat->group() ? QStringLiteral("groups") : QStringLiteral("direct")))
        return std::nullopt;
    // Both conditions are needed: an open chat still notifies while the window lacks focus.
    if (windowFocused && openChatId && *openChatId == message.chatId()) return std::nullopt;

    // Either the message or its chat being secret is enough, and this overrides the preview
    // preference, so the chat name and the text both stay hidden.
    const bool secret = message.kind() == QLatin1String("secret") || chat->secret();
    const bool preview = !secret && !preferenceOff(preferences, QStringLiteral("preview"));
    NotificationContent content;
    // Ids that differ by a multiple of 2^31 share a value: 2147483653 becomes 5.
    content.id = id & 0x7FFFFFFF;
    content.title = preview ? chat->name() : QStringLiteral("ПЕВРА");
    content.body = secret    ? QStringLiteral("Новое секретное сообщение")
                   : preview ? messagePreview(message.kind(), message.body())
                             : QStringLiteral("Новое сообщение");
    content.body = cutPreview(content.body);
    content.chatId = message.chatId();
    return content;
}

} // namespace pevra
