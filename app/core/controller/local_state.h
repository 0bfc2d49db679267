#pragma once
// The account's local record of drafts and outbox: its storage name, its encoding and the checks
// made when it is read back.

#include "core/model/message.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace pevra {

class DraftMap;
class Outbox;

// The per-account storage name: URL-safe Base64 without "=" of the base's origin (as the session
// saves it) in UTF-8, a NUL and the account id.
[[nodiscard]] QString accountBucket(const QUrl &base, const QString &accountId);

// The record text: version, origin, owner, the drafts except those of the given secret chats, and
// the outbox in its order.
[[nodiscard]] QByteArray encodeLocalState(const QUrl &base, const QString &accountId,
                                          const DraftMap &drafts, const QSet<QString> &secretChats,
                                          const Outbox &outbox);

// A decoded record with the document order of its drafts and outbox.
struct LocalRecord {
    QJsonObject object;
    QStringList draftOrder;
    QStringList outboxOrder;
};

// No text gives an empty record. Fails on a JSON syntax error, and with ApiError(0, ...) when the
// record is not version 1 of this account on this server.
[[nodiscard]] LocalRecord decodeLocalState(const std::optional<QString> &text, const QUrl &base,
                                           const QString &accountId);

// What of a record is applied: the drafts that are texts, the outbox entries that pass the key
// rules, and the optimistic messages (delivery "failed") of this account per chat.
struct RestoredState {
    QList<QPair<QString, QString>> drafts;
    QList<QPair<QString, QJsonObject>> outbox;
    QList<QPair<QString, Message>> failedMessages;
};
[[nodiscard]] RestoredState restoredState(const LocalRecord &record, const QString &accountId);

// The keys an outbox entry may be saved under.
[[nodiscard]] bool validOutboxKey(const QString &key);

} // namespace pevra
