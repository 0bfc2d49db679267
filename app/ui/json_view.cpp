/*
 * Turns loosely typed server JSON into strings, numbers and flags that can be shown as they are.
 * The person and chat readers look up keys, in part through text, number and flag, which accept
 * several JSON types and return a default instead of failing. Nothing is kept between calls but a
 * constant label table.
 */
#include "ui/json_view.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cmath>

namespace pevra::view {

QString text(const QJsonValue &value, const QString &fallback) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers below 9.0e15 print in full, as a double holds them exactly up to 2^53;
        // QString::number(double) keeps six digits and would show 1234567 as 1.23457e+06.
        if (d == std::trunc(d) && std::abs(d) < 9.0e15)
            return QString::number(qint64(d));
        return QString::number(d);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Object:
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact));
    default:
        return fallback;
    }
}

qint64 number(const QJsonValue &value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        return std::isfinite(d) ? qint64(std::trunc(d)) : 0;
    }
    if (value.isString()) {
        bool ok = false;
        // The whole trimmed string must be an integer: " 42 " gives 42, while "4.5" gives 0.
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

// A string such as "true" or "1" counts as false.
bool flag(const QJsonValue &value) {
    return (value.isBool() && value.toBool()) || (value.isDouble() && value.toDouble() == 1.0);
}

QString personId(const QJsonObject &person) { return text(person.value("id")); }

QString personName(const QJsonObject &person) {
    const QString name = text(person.value("name"));
    return name.trimmed().isEmpty() ? QStringLiteral("Пользователь") : name;
}

QString personUsername(const QJsonObject &person) { return text(person.value("username")); }

QString personAvatar(const QJsonObject &person) { return text(person.value("avatar_id")); }

bool personOnline(const QJsonObject &person) {
    return !flag(person.value("presence_hidden")) && flag(person.value("online"));
}

QString chatId(const QJsonObject &chat) { return text(chat.value("id")); }

// The peer may come as an object or as a string of JSON text; text that does not parse gives an
// empty object.
QJsonObject chatPeer(const QJsonObject &chat) {
    const QJsonValue peer = chat.value("peer");
    if (peer.isObject())
        return peer.toObject();
    if (peer.isString())
        return QJsonDocument::fromJson(peer.toString().toUtf8()).object();
    return {};
}

// Anything but a missing key, null or false marks the chat secret, even the number 0.
bool chatSecret(const QJsonObject &chat) {
    const QJsonValue v = chat.value("secret");
    return !v.isUndefined() && !v.isNull() && !(v.isBool() && !v.toBool());
}

bool chatGroup(const QJsonObject &chat) { return chat.value("group").isObject(); }

bool chatMuted(const QJsonObject &chat, qint64 nowMs) { return number(chat.value("muted_until")) > nowMs; }

QString chatPreview(const QJsonObject &chat) {
    if (chatSecret(chat))
        return QStringLiteral("Секретный чат");
    static const QHash<QString, QString> kLabels = {
        {"image", "Фотография"}, {"video", "Видео"}, {"album", "Альбом"}, {"document", "Файл"},
        {"voice", "Голосовое сообщение"}, {"sticker", "Стикер"}, {"secret", "Секретное сообщение"}};
    // A missing kind becomes "text", which has no label, so the body stands alone; an image with
    // the body "Hi" gives "Фотография · Hi".
    const QString kind = text(chat.value("last_kind"), QStringLiteral("text"));
    const QString body = text(chat.value("last_body"));
    const auto label = kLabels.constFind(kind);
    if (label == kLabels.constEnd())
        return body;
    return body.isEmpty() ? *label : *label + QStringLiteral(" · ") + body;
}

QString clockText(qint64 ms) {
    // number gives 0 for a missing time, which shows as nothing here.
    if (ms < 1)
        return {};
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(QStringLiteral("HH:mm"));
}

} // namespace pevra::view
