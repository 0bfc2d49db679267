#pragma once
// One message's bubble: measured once per content (texts, runs, widths), laid out once per
// width (part rectangles), painted and hit-tested from those rectangles.

#include "core/model/message.h"
#include "ui/conversation/bubble_layout.h"
#include "ui/conversation/bubble_text.h"
#include "ui/media/media_preview.h"

#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QStaticText>

#include <functional>
#include <optional>

class QPainter;

namespace pevra {

class EmojiPreferences;
class MediaImages;
class PevraColors;
class VoicePlayback;

struct BubbleFonts {
    QFont body, small, smallBold, footer, count, system, jumbo;
    [[nodiscard]] static BubbleFonts make(const QFont &base);
};

// What a point of a bubble hits.
struct BubbleHit {
    enum class Part { None, Bubble, Quote, Retry, Reaction, Text, Media } part = Part::None;
    int reaction = -1;   // with Part::Reaction
    int textOffset = -1; // with Part::Text
};

// Per paint: what depends on the view's state rather than on the message.
struct BubblePaintState {
    DeliveryMark mark = DeliveryMark::None;
    bool highlighted = false;
    bool tail = false;
    int selStart = 0;
    int selEnd = 0;
    qreal spinnerAngle = 0;
    bool animatedOverlay = false; // animated emoji are players placed over the bubble
    // Draws the sticker part into its rectangle; without it a neutral placeholder stands there.
    std::function<void(QPainter &, const QRectF &)> paintSticker;
    // The playback of a voice message (the media part shows its state).
    VoicePlayback *voice = nullptr;
    // Set when the media part has something spinning (the list keeps animating).
    bool *mediaSpinning = nullptr;
};

class MessageBubble {
public:
    MessageBubble(const Message &message, const BubbleFacts &facts, const BubbleFonts &fonts,
                  const EmojiPreferences *prefs);

    [[nodiscard]] const Message &message() const { return message_; }
    [[nodiscard]] const BubbleFacts &facts() const { return facts_; }
    // dateLabel of the message's time, worked out once.
    [[nodiscard]] const QString &dateLabel() const;

    // Lays the parts out for a column of this width; cheap when the width is unchanged.
    void layout(int columnWidth, bool compact);
    // The next layout measures again (a part's size changed).
    void invalidate() { columnWidth_ = -1; }
    [[nodiscard]] int height() const { return height_; }
    // In the column's coordinates (x 0 is the column's left edge, y 0 the bubble row's top).
    [[nodiscard]] QRectF box() const { return box_; }
    [[nodiscard]] QRectF textRect() const { return textRect_; }
    // Where the sticker or media part goes; null for none. Media get a neutral placeholder
    // (paintPlaceholder); a sticker gets what BubblePaintState::paintSticker draws.
    [[nodiscard]] QRectF mediaRect() const { return mediaRect_; }
    // The box of the sticker part (180 square until told otherwise); true when it changed, and
    // then the next layout measures again.
    bool setStickerSize(QSizeF size);
    [[nodiscard]] QSizeF stickerSize() const { return stickerSize_; }
    // Media messages draw their real part from these pictures; without them a placeholder.
    void setMediaImages(MediaImages *images);
    // The media part as laid out (relative to mediaRect's top left).
    [[nodiscard]] const MediaPreviewLayout &mediaLayout() const { return media_; }
    // A single picture's state moved on since the layout, so its box needs measuring again.
    [[nodiscard]] bool mediaNeedsLayout() const;
    [[nodiscard]] const BubbleText &text() const { return text_; }

    [[nodiscard]] BubbleHit hitTest(QPointF point) const;
    void paint(QPainter &painter, QPointF origin, const PevraColors &colors,
               const BubblePaintState &state) const;

    [[nodiscard]] qsizetype bytes() const;

private:
    void paintBox(QPainter &painter, const QRectF &box, const PevraColors &colors,
                  const BubblePaintState &state) const;
    void paintFooter(QPainter &painter, const QRectF &rect, QColor color,
                     const BubblePaintState &state) const;
    void paintPlaceholder(QPainter &painter, const QRectF &rect, const PevraColors &colors) const;

    Message message_;
    BubbleFacts facts_;
    BubbleFonts fonts_;
    const EmojiPreferences *prefs_;
    QSizeF stickerSize_;
    QPointer<MediaImages> images_;
    bool mediaLive_ = false;
    MediaPreviewLayout media_;
    std::optional<MediaImages::State> measuredState_;

    // Width-independent measures.
    mutable QString dateLabel_;
    BubbleText text_;
    QString footerLabel_;
    qreal footerTextWidth_ = 0;
    qreal footerWidth_ = 0;
    qreal authorWidth_ = 0, forwardedWidth_ = 0, quoteAuthorWidth_ = 0, quoteBodyWidth_ = 0;
    qreal retryWidth_ = 0;
    QList<qreal> chipWidths_;
    QList<QStaticText> chipCounts_;

    // Width-dependent layout.
    int columnWidth_ = -1;
    bool compact_ = false;
    int height_ = 0;
    QRectF box_, authorRect_, forwardedRect_, quoteRect_, mediaRect_, textRect_, footerRect_, retryRect_;
    QList<QRectF> chipRects_;
    QString author_, forwarded_, quoteAuthor_;
    QStringList quoteLines_;
};

} // namespace pevra
