/*
 * Turns drafts and outbox into one JSON record per account and back. Writing goes through
 * encodeLocalState() and is stored under the name from accountBucket(); reading goes through
 * decodeLocalState(), which refuses a foreign or malformed record as a whole, then
 * restoredState(), which drops unusable entries one by one. Member order is carried along
 * separately, because it is the order of sending.
 */
#include "core/controller/local_state.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/draft_map.h"
#include "core/controller/ordered_json.h"
#include "core/controller/outbox.h"
#include "core/model/readers.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <stdexcept>

namespace pevra {

QString accountBucket(const QUrl &base, const QString &accountId) {
    QByteArray raw = PevraApi::originOf(base).toUtf8();
    // The zero byte keeps the two parts apart: without it, "x1" with "2" and "x" with "12" would
    // give the same name.
    raw.append('\0');
    raw.append(accountId.toUtf8());
    return QString::fromLatin1(
        raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray encodeLocalState(const QUrl &base, const QString &accountId, const DraftMap &drafts,
                            const QSet<QString> &secretChats, const Outbox &outbox) {
    OrderedJsonObject draftsJson;
    for (const QString &chatId : drafts.keys()) {
        // Drafts of secret chats are left out of the record, so they do not survive a restart.
        if (!secretChats.contains(chatId)) {
            draftsJson.add(chatId, drafts.value(chatId).value_or(QString()));
        }
    }
    OrderedJsonObject record;
    record.add(QStringLiteral("version"), 1);
    record.add(QStringLiteral("origin"), PevraApi::originOf(base));
    record.add(QStringLiteral("owner"), accountId);
    record.addRaw(QStringLiteral("drafts"), draftsJson.finish());
    record.addRaw(QStringLiteral("outbox"), outbox.toJson());
    return record.finish();
}

LocalRecord decodeLocalState(const std::optional<QString> &text, const QUrl &base,
                             const QString &accountId) {
    // No stored record is a normal case and restores nothing, unlike a damaged one, which throws.
    if (!text) {
        return {};
    }
    const QByteArray utf8 = text->toUtf8();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw std::runtime_error("local record: " + parseError.errorString().toStdString());
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue owner = object.value(QStringLiteral("owner"));
    const QJsonValue origin = object.value(QStringLiteral("origin"));
    // Throws instead of returning an empty record, so that _restoreLocalState() can report it. A
    // document that is not an object yields an empty object above and fails here too.
    if (!document.isObject() || !version.isDouble() || version.toDouble() != 1.0 ||
        !owner.isString() || owner.toString() != accountId || !origin.isString() ||
        origin.toString() != PevraApi::originOf(base)) {
        throw ApiError(0, QStringLiteral("Локальные черновики относятся к другому аккаунту или серверу"));
    }
    // QJsonObject sorts its keys, so the written order is read from the raw text.
    return LocalRecord{object, memberOrder(utf8, QStringLiteral("drafts")),
                       memberOrder(utf8, QStringLiteral("outbox"))};
}

bool validOutboxKey(const QString &key) {
    // Compiled once. A key of 15 characters is refused, one of 16 to 64 from this alphabet passes.
    static const QRegularExpression pattern(QStringLiteral("^[-_A-Za-z0-9]{16,64}$"));
    return pattern.match(key).hasMatch();
}

RestoredState restoredState(const LocalRecord &record, const QString &accountId) {
    RestoredState out;
    const QJsonObject drafts = object(record.object.value(QStringLiteral("drafts")));
    for (const QString &chatId : record.draftOrder) {
        const QJsonValue value = drafts.value(chatId);
        if (value.isString()) {
            out.drafts.append({chatId, value.toString()});
        }
    }
    const QJsonObject outbox = object(record.object.value(QStringLiteral("outbox")));
    for (const QString &key : record.outboxOrder) {
        const QJsonObject entry = object(outbox.value(key));
        const QJsonObject data = object(entry.value(QStringLiteral("data")));
        const QString chat = text(entry.value(QStringLiteral("chatId")));
        // The controller finds entries by key while the request carries data.clientId, so the two
        // must match; secret entries are not taken back.
        if (chat.isEmpty() || text(data.value(QStringLiteral("kind"))) == QLatin1String("secret") ||
            text(data.value(QStringLiteral("clientId"))) != key || !validOutboxKey(key)) {
            continue;
        }
        out.outbox.append({key, entry});
        const QJsonObject optimistic = object(entry.value(QStringLiteral("optimistic")));
        // A copy that is missing or names another sender or chat costs only the visible message;
        // the entry itself is still restored for sending.
        if (!optimistic.isEmpty() &&
            text(optimistic.value(QStringLiteral("sender_id"))) == accountId &&
            text(optimistic.value(QStringLiteral("chat_id"))) == chat) {
            // Failed, not Pending: no request is under way for it after a restore.
            out.failedMessages.append({chat, Message(optimistic, Delivery::Failed)});
        }
    }
    return out;
}

} // namespace pevra
