#pragma once
// What a bubble shows, derived from the message alone: no fonts, no widths, no painting.

#include "core/model/message.h"

#include <QList>
#include <QString>

namespace pevra {

enum class DeliveryMark { None, Spinner, Error, Read, Delivered, Sent };

enum class BubbleKind { Text, Media, Sticker, System };

struct ReactionChip {
    QString emoji;
    QString count;
};

struct BubbleFacts {
    BubbleKind kind = BubbleKind::Text;
    QString kindName; // Message::kind
    bool mine = false;
    bool jumbo = false;
    QString text;      // what the text part shows; empty for none
    QString author;    // group author line; empty for none
    QString forwarded; // "Переслано от …"; empty when not forwarded
    bool hasQuote = false;
    QString quoteAuthor;
    QString quoteBody;
    qint64 quoteId = 0;
    QString mediaLabel; // the placeholder's text for stickers and media
    bool edited = false;
    QString time; // clock of "created_at"
    bool failed = false;
    QList<ReactionChip> reactions;
};

[[nodiscard]] bool isMediaKind(const QString &kind);
// False when no character of the text lies where emoji are (U+00A9, U+00AE, U+203C..U+3299,
// beyond the first plane): such a text holds no catalog emoji, without segmenting it.
[[nodiscard]] bool mayHoldEmoji(const QString &text);
// The text part of a bubble by kind (empty for a sticker, the caption for media, ...).
[[nodiscard]] QString bubbleText(const Message &message);
// Emoji-only messages drawn big: not media, not a sticker, not a reply, not forwarded.
[[nodiscard]] bool isJumbo(const Message &message, const QString &text);
[[nodiscard]] QString forwardedLabel(const QJsonObject &forwarded);
// Own messages only; others get DeliveryMark::None.
[[nodiscard]] DeliveryMark deliveryMark(const Message &message, bool mine, qint64 peerRead,
                                        qint64 peerDelivered);
[[nodiscard]] bool isMine(const Message &message, const QString &meId);

[[nodiscard]] BubbleFacts bubbleFacts(const Message &message, const QString &meId, bool groupChat);

} // namespace pevra
