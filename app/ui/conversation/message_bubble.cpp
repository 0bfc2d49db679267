/*
 * Measures the parts of one message, stacks them top to bottom for a column width, and uses the
 * resulting rectangles both to draw and to answer hits. The constructor takes the measures that do
 * not depend on width; layout() must run before paint() or hitTest(), since it fills the
 * rectangles and the elided strings. A columnWidth_ of -1 marks the layout as stale, and the old
 * rectangles stay in use until layout() runs again. Rectangles are kept in column coordinates, and
 * paint() adds the origin to them. System messages take a short path of their own through the
 * constructor, layout(), hitTest() and paint().
 */
#include "ui/conversation/message_bubble.h"

#include "core/model/formatters.h"
#include "ui/conversation/conversation_metrics.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <cmath>

namespace pevra {

using namespace conv;

namespace {

const QString kRetryLabel = QStringLiteral("Не отправлено · повторить");
const QString kEditedPrefix = QStringLiteral("изменено · ");

// Drawings of the single tick and the error outline (24x24, stroked).
const QString kTickFragment = QStringLiteral("<path d=\"M20 6 9 17l-5-5\"/>");
const QString kErrorFragment =
    QStringLiteral("<circle cx=\"12\" cy=\"12\" r=\"10\"/><line x1=\"12\" x2=\"12\" y1=\"8\" y2=\"12\"/>"
                   "<line x1=\"12\" x2=\"12.01\" y1=\"16\" y2=\"16\"/>");

// These row heights are fixed and not taken from font metrics, so a larger small or footer font
// needs them raised as well, or glyphs will overrun their rows.
constexpr int kLineHeight = 18;
constexpr int kFooterHeight = 16;
constexpr int kRetryHeight = 20;

// The quote body in at most two lines, the second cut with an ellipsis.
QStringList twoLines(const QString &text, const QFont &font, qreal width) {
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // No lines at all for an empty body: layout() sizes the quote by the number of lines, so the
    // quote then shrinks to its author row.
    if (flat.isEmpty() || width <= 0) return {};
    const QFontMetricsF fm(font);
    if (fm.horizontalAdvance(flat) <= width) return {flat};
    QTextLayout layout(flat, font);
    QTextOption option;
    // Breaking anywhere as a fallback lets a single word wider than the line, such as a long URL,
    // be split instead of running past the width.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    layout.endLayout();
    // The length includes the space the line broke at, so both halves are trimmed. If the first
    // line of "see you tomorrow" takes "see you ", cut is 8 and the result is "see you" and
    // "tomorrow". The remainder is elided as one string, which keeps the result at two lines.
    const int cut = first.textLength();
    const QString rest = flat.mid(cut).trimmed();
    QStringList lines{flat.left(cut).trimmed()};
    if (!rest.isEmpty()) lines.append(fm.elidedText(rest, Qt::ElideRight, width));
    return lines;
}

QString iconFor(const QString &kind) {
    if (kind == QLatin1String("video")) return QStringLiteral("video");
    if (kind == QLatin1String("voice")) return QStringLiteral("mic");
    if (kind == QLatin1String("document")) return QStringLiteral("file");
    if (kind == QLatin1String("sticker")) return QStringLiteral("smile");
    return QStringLiteral("image");
}

// Kinds shown as a low row with the icon at the left. layout() picks the placeholder's height by
// this and paintPlaceholder() its arrangement, so both must go on asking the same function.
bool rowMedia(const QString &kind) {
    return kind == QLatin1String("voice") || kind == QLatin1String("document");
}

} // namespace

// A bubble keeps its own copy of these fonts and measures with them in its constructor, so a
// changed base font needs new bubbles; a new layout() alone would reuse the old widths.
BubbleFonts BubbleFonts::make(const QFont &base) {
    BubbleFonts f;
    f.body = pixelFont(base, kBodyFontPx);
    f.small = pixelFont(base, kSmallFontPx);
    f.smallBold = pixelFont(base, kSmallFontPx, QFont::DemiBold);
    f.footer = pixelFont(base, kFooterFontPx);
    f.count = pixelFont(base, kChipCountFontPx, QFont::DemiBold);
    f.system = pixelFont(base, kSystemFontPx);
    f.jumbo = pixelFont(base, kJumboFontPx);
    return f;
}

MessageBubble::MessageBubble(const Message &message, const BubbleFacts &facts, const BubbleFonts &fonts,
                             const EmojiPreferences *prefs)
    : message_(message), facts_(facts), fonts_(fonts), prefs_(prefs), stickerSize_(kStickerSize, kStickerSize) {
    const bool system = prefs && prefs->system();
    // A system message has no author, footer or reactions to measure. The early return leaves
    // those widths at zero, and layout() does not read them for this kind.
    if (facts_.kind == BubbleKind::System) {
        text_ = BubbleText(facts_.text, fonts_.system, inlineEmojiSize(kSystemFontPx, false), system);
        return;
    }
    if (!facts_.text.isEmpty()) {
        // Drawn by the emoji font, an emoji-only message gets a text size as big as the pictures.
        text_ = BubbleText(facts_.text, system && facts_.jumbo ? fonts_.jumbo : fonts_.body,
                           inlineEmojiSize(kBodyFontPx, facts_.jumbo), system);
    }
    const QFontMetricsF small(fonts_.small), bold(fonts_.smallBold), footer(fonts_.footer),
        count(fonts_.count);
    footerLabel_ = (facts_.edited ? kEditedPrefix : QString()) + facts_.time;
    footerTextWidth_ = footer.horizontalAdvance(footerLabel_);
    // An own message reserves room for the delivery mark whatever its state, even
    // DeliveryMark::None. The mark can therefore change from paint to paint without a new layout.
    footerWidth_ = std::ceil(footerTextWidth_ + (facts_.mine ? kMarkGap + kMarkSize : 0));
    authorWidth_ = bold.horizontalAdvance(facts_.author);
    forwardedWidth_ = small.horizontalAdvance(facts_.forwarded);
    quoteAuthorWidth_ = bold.horizontalAdvance(facts_.quoteAuthor);
    // Line breaks become spaces here just as in twoLines(), so the measured width belongs to the
    // same flattened text that gets drawn.
    quoteBodyWidth_ =
        small.horizontalAdvance(QString(facts_.quoteBody).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    if (facts_.failed) retryWidth_ = small.horizontalAdvance(kRetryLabel);
    // chipCounts_ and chipWidths_ grow in step with facts_.reactions, and paint() reads the counts
    // and reactions by the index of the chip's rectangle. Order and length must stay the same in
    // all of them.
    for (const ReactionChip &chip : facts_.reactions) {
        QStaticText st(chip.count);
        st.setTextFormat(Qt::PlainText);
        // Preparing does the text layout ahead of painting. It pays off only while paint() sets
        // the same font, since QStaticText lays itself out again for a different one.
        st.prepare(QTransform(), fonts_.count);
        chipCounts_.append(st);
        // The 4 is the gap between emoji and count; paint() repeats it when it places the count,
        // so change both together.
        chipWidths_.append(std::ceil(kChipPadX * 2 + kChipEmoji + 4 + count.horizontalAdvance(chip.count)));
    }
}

const QString &MessageBubble::dateLabel() const {
    // An empty string stands for "not worked out yet", and the field is mutable so that this const
    // getter can fill it. The qualified name is needed because the member function hides the free
    // one.
    if (dateLabel_.isEmpty()) dateLabel_ = pevra::dateLabel(message_.time());
    return dateLabel_;
}

bool MessageBubble::setStickerSize(QSizeF size) {
    if (size == stickerSize_) return false;
    stickerSize_ = size;
    // No real column is -1 wide, so the early return in layout() cannot match and the next call
    // recomputes all parts.
    columnWidth_ = -1;
    return true;
}

void MessageBubble::setMediaImages(MediaImages *images) {
    // images_ turns null by itself when the source is destroyed, while mediaLive_ stays true.
    // Comparing pointers alone would then take a call with nullptr for no change; the second test
    // sees true against false, and the bubble goes back to its placeholder size.
    if (facts_.kind != BubbleKind::Media || (images == images_ && mediaLive_ == bool(images))) return;
    images_ = images;
    mediaLive_ = images != nullptr;
    columnWidth_ = -1;
}

namespace {
// The load state of the picture when the media part is exactly one tile outside an album. In other
// cases there is no single state to follow, so the answer is nullopt, and mediaNeedsLayout() then
// leaves such a part alone.
std::optional<MediaImages::State> singleState(const MediaPreviewLayout &media, MediaImages *images) {
    if (!images || media.tiles.size() != 1 || media.kind == MediaPreviewLayout::Kind::Album) return std::nullopt;
    const MediaTile &tile = media.tiles.front();
    return images->peek(tile.mediaId, tile.video, photoDecodeSize(false));
}
} // namespace

bool MessageBubble::mediaNeedsLayout() const {
    // Only a box measured before its picture was known can change (ready stays ready).
    if (!mediaLive_ || columnWidth_ < 0 || !measuredState_ || *measuredState_ == MediaImages::State::Ready)
        return false;
    // Also true when the picture source has gone away, since nullopt differs from the measured
    // state. This only reports: the caller has to call invalidate() before layout(), which
    // otherwise returns early for an unchanged width.
    return singleState(media_, images_.data()) != measuredState_;
}

// Walks down the parts with y as the running top edge and content as the widest part so far. The
// box shrinks to content at the end, so until then the rectangles are relative to the bubble's own
// left edge.
void MessageBubble::layout(int columnWidth, bool compact) {
    if (columnWidth == columnWidth_ && compact == compact_) return;
    columnWidth_ = columnWidth;
    compact_ = compact;

    if (facts_.kind == BubbleKind::System) {
        // The text keeps 40 pixels free on either side of a wide column, so a column of 400 wraps
        // at 320. A column of 100 would leave 20, and the floor of 40 applies instead. The 6
        // pixels above and below the chip are part of height_.
        text_.wrap(std::max(40, columnWidth - 80));
        const qreal w = text_.width() + 2 * kSeparatorChipPadding;
        const qreal h = std::max<qreal>(text_.height() + 6, kSeparatorChipHeight);
        box_ = QRectF((columnWidth - w) / 2, 6, w, h);
        textRect_ = QRectF(box_.left() + kSeparatorChipPadding, box_.top() + (h - text_.height()) / 2,
                           text_.width(), text_.height());
        height_ = int(std::ceil(box_.bottom() + 6));
        return;
    }

    const bool transparent = facts_.jumbo || facts_.kind == BubbleKind::Sticker;
    // The share of the column is only an upper limit for the box. In a narrow column the lower
    // bound wins, so the limit can exceed that share; in a wide one kBubbleMaxWidth caps it.
    const int maxBox = std::clamp(int(columnWidth * (compact ? kBubbleWidthCompact : kBubbleWidthWide)),
                                  kBubbleMinWidth, kBubbleMaxWidth);
    const int padX = transparent ? 2 : kBubblePadX;
    const qreal inner = maxBox - 2 * padX;
    qreal y = transparent ? 2 : kBubblePadTop;
    qreal content = 0;
    const QFontMetricsF small(fonts_.small), bold(fonts_.smallBold);

    // A part that the message lacks must end with a null rectangle: paint() skips most optional
    // parts by that test, and a null rectangle contains no point in hitTest(). The two lists are
    // appended to below, so they have to start empty.
    authorRect_ = forwardedRect_ = quoteRect_ = mediaRect_ = textRect_ = footerRect_ = retryRect_ = QRectF();
    chipRects_.clear();
    quoteLines_.clear();

    if (!facts_.author.isEmpty()) {
        author_ = bold.elidedText(facts_.author, Qt::ElideRight, inner);
        const qreal w = std::min<qreal>(authorWidth_, inner);
        authorRect_ = QRectF(padX, y, w, kLineHeight);
        content = std::max(content, w);
        y += kLineHeight + 1;
    }
    if (!facts_.forwarded.isEmpty()) {
        forwarded_ = small.elidedText(facts_.forwarded, Qt::ElideRight, inner);
        const qreal w = std::min<qreal>(forwardedWidth_, inner);
        forwardedRect_ = QRectF(padX, y, w, kLineHeight);
        content = std::max(content, w);
        y += kLineHeight + 1;
    }
    if (facts_.hasQuote) {
        const qreal textRoom = inner - kQuoteBar - 2 * kQuotePadX;
        quoteAuthor_ = bold.elidedText(facts_.quoteAuthor, Qt::ElideRight, textRoom);
        quoteLines_ = twoLines(facts_.quoteBody, fonts_.small, textRoom);
        // The body counts with its one-line width, capped at textRoom. A body that needs two lines
        // therefore makes the quote take the full room, even if both broken lines come out a
        // little shorter. The outer minimum catches an author name longer than the room.
        const qreal w =
            std::min(inner, kQuoteBar + 2 * kQuotePadX +
                                std::ceil(std::max(quoteAuthorWidth_, std::min(quoteBodyWidth_, textRoom))));
        // One row for the author plus one per body line: a two-line body gives 3 * 18 = 54 plus
        // the padding, an empty body 18 plus the padding.
        const qreal h = 2 * kQuotePadY + kLineHeight * (1 + quoteLines_.size());
        y += 2;
        quoteRect_ = QRectF(padX, y, w, h);
        content = std::max(content, w);
        y += h + kPartGap;
    }
    if (facts_.kind == BubbleKind::Sticker || facts_.kind == BubbleKind::Media) {
        const bool sticker = facts_.kind == BubbleKind::Sticker;
        qreal w = sticker ? stickerSize_.width() : std::min<qreal>(kMediaWidth, inner);
        qreal h = sticker ? stickerSize_.height() : rowMedia(facts_.kindName) ? kMediaRowHeight : kMediaHeight;
        if (!sticker && mediaLive_) {
            media_ = mediaPreviewLayout(message_, inner, fonts_.body, images_.data());
            // Remembers which picture state this size was computed from, so that
            // mediaNeedsLayout() can tell later whether the box is out of date. It has to be taken
            // together with media_.
            measuredState_ = singleState(media_, images_.data());
            w = media_.size.width();
            h = media_.size.height();
        }
        if (y > kBubblePadTop) y += 1;
        mediaRect_ = QRectF(padX, y, w, h);
        content = std::max(content, w);
        y += h + kPartGap;
    }
    bool footerInline = false;
    if (!text_.isEmpty()) {
        text_.wrap(inner);
        textRect_ = QRectF(padX, y, text_.width(), text_.height());
        content = std::max(content, text_.width());
        y += text_.height();
        // The footer joins the last text line if both fit in inner, the widest the content may be,
        // and the bubble grows to hold them. With inner 300 and a footer needing 60 including its
        // gap, a last line of 220 gives 280 and shares the line; one of 260 gives 320 and the
        // footer moves to a row below. Jumbo emoji keep the footer on its own row.
        const qreal withFooter = text_.lastLineWidth() + kFooterGap + footerWidth_;
        if (!facts_.jumbo && withFooter <= inner) {
            footerInline = true;
            content = std::max(content, withFooter);
        }
    }
    if (footerInline) {
        // On the last line, at its bottom right.
        footerRect_ = QRectF(0, y - kFooterHeight - 1, footerWidth_, kFooterHeight);
    } else {
        y += 2;
        footerRect_ = QRectF(0, y, footerWidth_, kFooterHeight);
        y += kFooterHeight;
        content = std::max(content, footerWidth_);
    }
    if (facts_.failed) {
        y += 3;
        retryRect_ = QRectF(padX, y, std::min<qreal>(std::ceil(retryWidth_), inner), kRetryHeight);
        content = std::max(content, retryRect_.width());
        y += kRetryHeight;
    }
    if (!chipWidths_.isEmpty()) {
        y += kPartGap + 2;
        qreal x = 0;
        qreal rowTop = y;
        qreal widest = 0;
        for (const qreal w : chipWidths_) {
            // A chip wraps when it would cross inner, but the first of a row stays put however
            // wide it is, or an empty row would come before it. With inner 200, a gap of 4 and
            // three chips of 90, the second ends at 184 and the third, ending at 278, starts a new
            // row.
            if (x > 0 && x + w > inner) {
                x = 0;
                rowTop += kChipHeight + kChipGap;
            }
            chipRects_.append(QRectF(padX + x, rowTop, std::min(w, inner), kChipHeight));
            x += w + kChipGap;
            widest = std::max(widest, x - kChipGap);
        }
        content = std::max(content, widest);
        y = rowTop + kChipHeight;
    }
    y += transparent ? 2 : kBubblePadBottom;

    const qreal boxWidth = std::ceil(content) + 2 * padX;
    // Both sides leave kTailWidth free at the column's edge for the tail, whether or not one is
    // painted. In a column of 600 with a tail width of 6, an own box of 200 spans 394 to 594.
    const qreal left = facts_.mine ? columnWidth - kTailWidth - boxWidth : kTailWidth;
    box_ = QRectF(left, 0, boxWidth, std::ceil(y));
    // The footer is right-aligned, which is possible only now that the box width is known. It is
    // still relative to the box here; the shift by left below moves it along with the other parts,
    // so this line must stay before that loop.
    footerRect_.moveLeft(box_.width() - padX - footerWidth_);
    for (QRectF *r :
         {&authorRect_, &forwardedRect_, &quoteRect_, &mediaRect_, &textRect_, &footerRect_, &retryRect_})
        r->translate(left, 0);
    for (QRectF &r : chipRects_)
        r.translate(left, 0);
    height_ = int(box_.height());
}

// Takes a point in column coordinates, without the paint origin. The widened box makes the tail's
// strip count as part of the bubble on both sides, and Part::Bubble is the answer when no finer
// part matches. System messages hit nothing.
BubbleHit MessageBubble::hitTest(QPointF p) const {
    if (facts_.kind == BubbleKind::System || !box_.adjusted(-kTailWidth, 0, kTailWidth, 0).contains(p))
        return {};
    if (retryRect_.contains(p)) return {BubbleHit::Part::Retry};
    if (quoteRect_.contains(p)) return {BubbleHit::Part::Quote};
    for (qsizetype i = 0; i < chipRects_.size(); ++i) {
        if (chipRects_[i].contains(p)) return {BubbleHit::Part::Reaction, int(i)};
    }
    // The margin makes it easier to start a selection at the edge of a line. It comes after the
    // retry line, quote and chips so that it cannot take their taps, and it means offsetAt() can
    // get a point slightly outside the text, even with negative coordinates.
    if (!text_.isEmpty() && textRect_.adjusted(-4, -2, 4, 2).contains(p))
        return {BubbleHit::Part::Text, -1, text_.offsetAt(p - textRect_.topLeft())};
    if (mediaRect_.contains(p)) return {BubbleHit::Part::Media};
    return {BubbleHit::Part::Bubble};
}

void MessageBubble::paintBox(QPainter &painter, const QRectF &box, const PevraColors &colors,
                             const BubblePaintState &state) const {
    const bool mine = facts_.mine;
    const qreal r = kBubbleRadius;
    const qreal s = kBubbleSharpRadius;
    // Rounded, with the corner nearest the sender sharper.
    QPainterPath path;
    const qreal bl = mine ? r : s;
    const qreal br = mine ? s : r;
    path.moveTo(box.left() + r, box.top());
    path.lineTo(box.right() - r, box.top());
    // Qt counts arc angles counter-clockwise from three o'clock, so starting at 90 and sweeping
    // -90 goes from the top to the right side. All four corners sweep this way, which makes the
    // path run clockwise.
    path.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
    path.lineTo(box.right(), box.bottom() - br);
    path.arcTo(QRectF(box.right() - 2 * br, box.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(box.left() + bl, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(box.left(), box.top() + r);
    path.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 180, -90);
    path.closeSubpath();
    // Copied before the tail is added, so the highlight stroke follows the plain box and draws no
    // line where box and tail meet.
    const QPainterPath outline = path;
    if (state.tail) {
        // A small tail at the sender's bottom corner, on the last bubble of a run.
        QPainterPath tail;
        const qreal edge = mine ? box.right() : box.left();
        const qreal dir = mine ? 1 : -1;
        tail.moveTo(edge, box.bottom() - 14);
        tail.quadTo(edge, box.bottom() - 2, edge + dir * kTailWidth, box.bottom());
        // Reaches back inside the box by the sharp corner's radius, which fills the small notch
        // that the rounding leaves next to the tail.
        tail.lineTo(edge - dir * s, box.bottom());
        tail.lineTo(edge, box.bottom() - s);
        tail.closeSubpath();
        // Same winding as the box, so the two fill as one.
        path.setFillRule(Qt::WindingFill);
        // With dir at -1 the mirrored tail runs counter-clockwise, against the box. Unreversed,
        // the windings would cancel where the two overlap and leave a hole.
        path.addPath(mine ? tail : tail.toReversed());
    }
    QBrush brush;
    if (mine) {
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, QColor::fromRgba(kMineTop));
        g.setColorAt(1, QColor::fromRgba(kMineBottom));
        brush = g;
    } else {
        brush = QColor::fromRgba(colors.light ? kOtherLight : kOtherDark);
    }
    painter.setPen(Qt::NoPen);
    if (!mine && colors.light) {
        // A hairline under the white box, between its corners.
        painter.fillRect(QRectF(box.left() + r * 0.6, box.bottom(), box.width() - r * 1.2, 1),
                         QColor::fromRgba(kBubbleShadow));
    }
    painter.setBrush(brush);
    painter.drawPath(path);
    if (state.highlighted) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(colors.accent(), kHighlightWidth));
        painter.drawPath(outline);
    }
}

void MessageBubble::paintPlaceholder(QPainter &painter, const QRectF &rect, const PevraColors &colors) const {
    // A neutral box with the kind's label, until the media screens draw the real part here.
    const QColor fill = facts_.mine && facts_.kind != BubbleKind::Sticker
                            ? QColor::fromRgba(kChipMine)
                            : QColor::fromRgba(colors.light ? kPlaceholderLight : kPlaceholderDark);
    // A sticker has no bubble behind it, so even an own one takes the neutral colours; the white
    // ink is meant for the coloured box.
    const QColor ink = facts_.mine && facts_.kind != BubbleKind::Sticker ? QColor(Qt::white) : colors.muted();
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(rect, kMediaRadius, kMediaRadius);
    const QString icon = iconFor(facts_.kindName);
    painter.setFont(fonts_.small);
    if (rowMedia(facts_.kindName)) {
        // An inset of 12, the icon's 24 and another 12 add up to the 48 at which the label starts.
        const QRectF iconRect(rect.left() + 12, rect.center().y() - 12, 24, 24);
        GIcon::paint(painter, iconRect, icon, ink);
        painter.setPen(ink);
        painter.drawText(rect.adjusted(48, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                         facts_.mediaLabel);
        return;
    }
    // Icon and label are stacked around the middle: in a box 200 high the icon spans 76 to 108 and
    // the label 112 to 132.
    const QRectF iconRect(rect.center().x() - 16, rect.center().y() - 24, 32, 32);
    GIcon::paint(painter, iconRect, icon, ink);
    painter.setPen(ink);
    painter.drawText(QRectF(rect.left(), iconRect.bottom() + 4, rect.width(), 20),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, facts_.mediaLabel);
}

void MessageBubble::paintFooter(QPainter &painter, const QRectF &rect, QColor color,
                                const BubblePaintState &state) const {
    painter.setFont(fonts_.footer);
    painter.setPen(color);
    const QRectF label(rect.left(), rect.top(), footerTextWidth_ + 1, rect.height());
    painter.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, footerLabel_);
    if (!facts_.mine) return;
    const QRectF mark(rect.right() - kMarkSize, rect.center().y() - kMarkSize / 2.0, kMarkSize, kMarkSize);
    // Mark pictures are rendered for the device's pixel ratio to stay sharp on dense screens; a
    // painter without a device counts as 1.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    switch (state.mark) {
    case DeliveryMark::None:
        break;
    case DeliveryMark::Spinner: {
        painter.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // Angles are in sixteenths of a degree, and 270 * 16 leaves a quarter of the ring open.
        // The minus sign makes a growing spinnerAngle turn clockwise: at 90 the arc starts at six
        // o'clock.
        painter.drawArc(mark.adjusted(3, 3, -3, -3), int(-state.spinnerAngle * 16), 270 * 16);
        break;
    }
    case DeliveryMark::Error:
        painter.drawImage(
            mark, GIcon::imageOfFragment(kErrorFragment, kMarkSize, QColor::fromRgba(kLightRed), 2, dpr));
        break;
    case DeliveryMark::Read:
        painter.drawImage(
            mark, GIcon::image(QStringLiteral("checks"), kMarkSize, QColor::fromRgba(kReadMark), 2, dpr));
        break;
    case DeliveryMark::Delivered:
        painter.drawImage(mark, GIcon::image(QStringLiteral("checks"), kMarkSize,
                                             QColor::fromRgba(kDeliveredMark), 2, dpr));
        break;
    case DeliveryMark::Sent:
        painter.drawImage(
            mark, GIcon::imageOfFragment(kTickFragment, kMarkSize, QColor::fromRgba(kSentMark), 2, dpr));
        break;
    }
}

void MessageBubble::paint(QPainter &painter, QPointF origin, const PevraColors &colors,
                          const BubblePaintState &state) const {
    if (facts_.kind == BubbleKind::System) {
        // On a chip like the date's, so that it reads over the wallpaper.
        const QRectF chip = box_.translated(origin);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colors.light ? kChipFillLight : kChipFillDark));
        const qreal radius = std::min<qreal>(chip.height() / 2, kSeparatorChipHeight / 2.0);
        painter.drawRoundedRect(chip, radius, radius);
        text_.paint(painter, origin + textRect_.topLeft(), colors.muted());
        return;
    }
    const bool mine = facts_.mine;
    const bool transparent = facts_.jumbo || facts_.kind == BubbleKind::Sticker;
    if (!transparent)
        paintBox(painter, box_.translated(origin), colors, state);
    else if (state.highlighted) {
        // Without a box there is no outline to stroke, so the highlight draws a rounded frame
        // around the whole area.
        painter.setPen(QPen(colors.accent(), kHighlightWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box_.translated(origin), kBubbleRadius, kBubbleRadius);
    }
    // White reads on the coloured box of an own message. Jumbo emoji have no box and lie on the
    // wallpaper, so they take the theme's text colour.
    const QColor ink = mine && !facts_.jumbo ? QColor(Qt::white) : colors.text();

    if (!authorRect_.isNull()) {
        painter.setFont(fonts_.smallBold);
        painter.setPen(colors.accent());
        painter.drawText(authorRect_.translated(origin).adjusted(0, 0, 2, 0),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, author_);
    }
    if (!forwardedRect_.isNull()) {
        painter.setFont(fonts_.small);
        painter.setPen(mine ? QColor::fromRgba(kLightViolet) : colors.accent());
        painter.drawText(forwardedRect_.translated(origin).adjusted(0, 0, 2, 0),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, forwarded_);
    }
    if (!quoteRect_.isNull()) {
        const QRectF q = quoteRect_.translated(origin);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(mine           ? kQuoteShadeMine
                                          : colors.light ? kQuoteShadeLight
                                                         : kQuoteShadeDark));
        painter.drawRoundedRect(q, kQuoteRadius, kQuoteRadius);
        // The clip rounds the bar's left corners to match the quote's shade. Intersecting keeps
        // whatever clip the caller has set, and save and restore stop this one from cutting the
        // parts drawn later.
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(q, kQuoteRadius, kQuoteRadius);
        painter.setClipPath(clip, Qt::IntersectClip);
        painter.fillRect(QRectF(q.left(), q.top(), kQuoteBar, q.height()),
                         mine ? QColor(Qt::white) : colors.accent());
        painter.restore();
        const qreal tx = q.left() + kQuoteBar + kQuotePadX;
        const qreal tw = q.right() - kQuotePadX - tx;
        painter.setFont(fonts_.smallBold);
        painter.setPen(mine ? QColor(Qt::white) : colors.accent());
        painter.drawText(QRectF(tx, q.top() + kQuotePadY, tw + 2, kLineHeight),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, quoteAuthor_);
        painter.setFont(fonts_.small);
        QColor body = ink;
        body.setAlphaF(0.85);
        painter.setPen(body);
        for (qsizetype i = 0; i < quoteLines_.size(); ++i) {
            painter.drawText(QRectF(tx, q.top() + kQuotePadY + kLineHeight * (i + 1), tw + 2, kLineHeight),
                             Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, quoteLines_[i]);
        }
    }
    if (!mediaRect_.isNull()) {
        if (facts_.kind == BubbleKind::Sticker && state.paintSticker) {
            state.paintSticker(painter, mediaRect_.translated(origin));
        } else if (facts_.kind == BubbleKind::Media && mediaLive_) {
            MediaPaint media;
            media.images = images_.data();
            media.voice = state.voice;
            media.ink = ink;
            media.mine = mine;
            media.spinnerAngle = state.spinnerAngle;
            const bool spinning = paintMediaPreview(painter, mediaRect_.translated(origin).topLeft(), media_, colors, media);
            // The flag is only ever raised here, so one flag can serve a whole pass over many
            // bubbles; the caller has to clear it before the pass.
            if (spinning && state.mediaSpinning) *state.mediaSpinning = true;
        } else
            paintPlaceholder(painter, mediaRect_.translated(origin), colors);
    }
    if (!text_.isEmpty()) {
        text_.paint(painter, origin + textRect_.topLeft(), ink, state.selStart, state.selEnd,
                    mine ? QColor::fromRgba(kSelectionMine) : colors.selection(), state.animatedOverlay);
    }
    const QColor footerInk = mine && !transparent ? QColor::fromRgba(kLightViolet) : colors.muted();
    QRectF footer = footerRect_.translated(origin);
    if (transparent) {
        // Over the wallpaper the time sits on a small chip to stay readable.
        const QRectF chip = footer.adjusted(-6, -1, 6, 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colors.light ? kChipFillLight : kChipFillDark));
        painter.drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
    }
    paintFooter(painter, footer, footerInk, state);
    if (!retryRect_.isNull()) {
        painter.setFont(fonts_.small);
        painter.setPen(QColor::fromRgba(kLightRed));
        painter.drawText(retryRect_.translated(origin).adjusted(0, 0, 2, 0),
                         Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, kRetryLabel);
    }
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    for (qsizetype i = 0; i < chipRects_.size(); ++i) {
        const QRectF chip = chipRects_[i].translated(origin);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(mine ? kChipMine : colors.light ? kChipLight : kChipDark));
        painter.drawRoundedRect(chip, chip.height() / 2, chip.height() / 2);
        const QRectF emoji(chip.left() + kChipPadX, chip.center().y() - kChipEmoji / 2.0, kChipEmoji,
                           kChipEmoji);
        const QString glyph = facts_.reactions[i].emoji;
        const std::optional<QString> asset = WebEmojiImage::assetFor(glyph, prefs_, false, true);
        // Asks for the picture in device pixels, rounded up: at a ratio of 1.5 an emoji of 15
        // would need 22.5 and gets 23. A glyph without an asset, or an asset that yields no
        // picture, is drawn as text in the fallback font.
        const QImage picture =
            asset ? WebEmojiImage::still(*asset, int(std::ceil(kChipEmoji * dpr))) : QImage();
        if (!picture.isNull()) {
            painter.drawImage(emoji, picture);
        } else {
            painter.setFont(WebEmojiImage::fallbackFont(kChipEmoji));
            painter.setPen(ink);
            painter.drawText(emoji, Qt::AlignCenter, glyph);
        }
        painter.setPen(mine ? QColor(Qt::white) : colors.accent());
        const QStaticText &count = chipCounts_[i];
        const QFontMetricsF fm(fonts_.count);
        painter.setFont(fonts_.count);
        // drawStaticText() takes the top left corner of the text and not its baseline, so half the
        // line height above the chip's middle centres the count.
        painter.drawStaticText(QPointF(emoji.right() + 4, chip.center().y() - fm.height() / 2), count);
    }
}

// An estimate of memory use. QString capacities count 16-bit units, hence the doubling, and the
// flat 24, 64 and 48 stand in for per-item costs that are not measured. The figure can change
// after layout(), which refills the elided strings, quote lines and chip rectangles.
qsizetype MessageBubble::bytes() const {
    qsizetype n = sizeof(*this) + text_.bytes();
    for (const QString *s :
         {&footerLabel_, &author_, &forwarded_, &quoteAuthor_, &facts_.text, &facts_.author,
          &facts_.forwarded, &facts_.quoteAuthor, &facts_.quoteBody, &facts_.time})
        n += s->capacity() * 2;
    for (const QString &s : quoteLines_)
        n += s.capacity() * 2 + 24;
    n +=
        chipRects_.capacity() * qsizetype(sizeof(QRectF)) + chipWidths_.capacity() * qsizetype(sizeof(qreal));
    n += chipCounts_.size() * 64 + facts_.reactions.size() * 48;
    return n;
}

} // namespace pevra
