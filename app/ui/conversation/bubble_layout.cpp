/*
 * Turns one message into the plain values its bubble shows, keeping no state between calls.
 * bubbleFacts drives most of it: it settles owner and kind first, then the text, and only then the
 * jumbo flag, which is judged from that text. A system message leaves early with just its kind,
 * owner and body filled in. deliveryMark stands apart because it also needs how far the peer has
 * read and received, which bubbleFacts is not given.
 */
#include "ui/conversation/bubble_layout.h"

#include "core/emoji/web_emoji_catalog.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"

#include <algorithm>

namespace pevra {

bool isMediaKind(const QString &kind) {
    return kind == QLatin1String("image") || kind == QLatin1String("video") ||
           kind == QLatin1String("album") || kind == QLatin1String("voice") ||
           kind == QLatin1String("document");
}

bool mayHoldEmoji(const QString &text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Either half of a surrogate pair is enough, so pairs need not be joined. The range also
        // takes in plain symbols: an arrow such as U+2192 returns true, so true means only
        // "maybe".
        if (c.isSurrogate() || u == 0x00A9 || u == 0x00AE || (u >= 0x203C && u <= 0x3299)) return true;
    }
    return false;
}

namespace {
// Words in Latin or Cyrillic letters rule out an emoji-only text at once.
bool hasPlainLetter(const QString &text) {
    // The 0x2000 limit leaves out letter-like symbols that are emoji, such as U+2139. Digits are
    // not letters, so a keycap emoji, which starts with a digit, passes too.
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x2000 && c.isLetter(); });
}
} // namespace

QString bubbleText(const Message &message) {
    const QString kind = message.kind();
    if (kind == QLatin1String("sticker")) return {};
    if (isMediaKind(kind))
        return text(object(message.raw().value(QLatin1String("meta"))).value(QLatin1String("caption")));
    if (kind == QLatin1String("secret")) {
        return flag(message.raw().value(QLatin1String("decrypted")))
                   ? message.body()
                   : QStringLiteral("Не удалось расшифровать сообщение на этом устройстве");
    }
    const QString body = message.body();
    // An empty body falls back to the preview for the kind.
    return body.isEmpty() ? messagePreview(kind, QString()) : body;
}

bool isJumbo(const Message &message, const QString &text) {
    const QString kind = message.kind();
    // Cheap tests come first, so ordinary prose stops before the catalog check. A greeting in
    // Cyrillic followed by a waving hand passes mayHoldEmoji but is stopped by its first letter.
    return !isMediaKind(kind) && kind != QLatin1String("sticker") && message.reply().isEmpty() &&
           message.forwarded().isEmpty() && mayHoldEmoji(text) && !hasPlainLetter(text) &&
           WebEmojiCatalog::emojiOnly(text);
}

QString forwardedLabel(const QJsonObject &forwarded) {
    const QJsonValue name = forwarded.value(QLatin1String("name"));
    // Only an absent or null name counts as a hidden author.
    return QStringLiteral("Переслано от ") +
           (name.isUndefined() || name.isNull() ? QStringLiteral("скрытого автора") : text(name));
}

DeliveryMark deliveryMark(const Message &message, bool mine, qint64 peerRead, qint64 peerDelivered) {
    if (!mine) return DeliveryMark::None;
    switch (message.delivery()) {
    case Delivery::Pending:
        return DeliveryMark::Spinner;
    case Delivery::Failed:
        return DeliveryMark::Error;
    case Delivery::Sent:
        break;
    }
    // An id below 1 is never compared with the peer's positions, so such a message stays Sent.
    // With id 40, peerRead 38 and peerDelivered 41 the result is Delivered; Read is tested first
    // because it outranks it.
    const qint64 id = number(message.raw().value(QLatin1String("id")));
    if (id >= 1 && peerRead >= id) return DeliveryMark::Read;
    if (id >= 1 && peerDelivered >= id) return DeliveryMark::Delivered;
    return DeliveryMark::Sent;
}

bool isMine(const Message &message, const QString &meId) {
    // Without the empty check, an unknown own id would match a message whose sender is empty too.
    return !meId.isEmpty() && message.senderId() == meId;
}

BubbleFacts bubbleFacts(const Message &message, const QString &meId, bool groupChat) {
    BubbleFacts f;
    f.kindName = message.kind();
    f.mine = isMine(message, meId);
    if (f.kindName == QLatin1String("system")) {
        f.kind = BubbleKind::System;
        f.text = message.body();
        return f;
    }
    if (f.kindName == QLatin1String("sticker"))
        f.kind = BubbleKind::Sticker;
    else if (isMediaKind(f.kindName))
        f.kind = BubbleKind::Media;
    if (f.kind != BubbleKind::Text) f.mediaLabel = messagePreview(f.kindName, QString());
    f.text = bubbleText(message);
    f.jumbo = !f.text.isEmpty() && isJumbo(message, f.text);
    if (groupChat && !f.mine) f.author = message.author().name();
    if (const QJsonObject fwd = message.forwarded(); !fwd.isEmpty()) f.forwarded = forwardedLabel(fwd);
    if (const QJsonObject reply = message.reply(); !reply.isEmpty()) {
        f.hasQuote = true;
        f.quoteAuthor = text(object(reply.value(QLatin1String("author"))).value(QLatin1String("name")),
                             QStringLiteral("Ответ"));
        // Catches a name that is present but empty, so a quote has an author line whatever the
        // reply holds.
        if (f.quoteAuthor.isEmpty()) f.quoteAuthor = QStringLiteral("Ответ");
        f.quoteBody = text(reply.value(QLatin1String("body")));
        f.quoteId = number(reply.value(QLatin1String("id")));
    }
    f.edited = message.edited();
    f.time = clock(message.time());
    f.failed = message.delivery() == Delivery::Failed;
    for (const QJsonObject &r : message.reactions())
        f.reactions.append({text(r.value(QLatin1String("emoji"))), text(r.value(QLatin1String("count")))});
    return f;
}

} // namespace pevra
