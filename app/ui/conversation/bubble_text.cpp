/*
 * Lays out and paints a bubble's text in two stages. The constructor splits the text at emoji and
 * newlines, shapes each plain stretch once and cuts it into measured tokens; wrap then arranges
 * the tokens into lines of pieces for one width. Painting, hit testing and emoji boxes work from
 * those lines, so wrap has to run first: until then nothing is drawn and offsetAt returns 0.
 * Pieces point back into the shaped segments by index, so the segments must stay as built.
 */
#include "ui/conversation/bubble_text.h"

#include "ui/conversation/bubble_layout.h"
#include "ui/kit/emoji.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <cmath>

namespace pevra {

// Defined here, where QTextLayout is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
BubbleText::~BubbleText() = default;

BubbleText::BubbleText(QString text, const QFont &font, qreal emojiSize, bool systemStyle)
    : text_(std::move(text)), font_(font), emojiSize_(emojiSize) {
    const QFontMetricsF metrics(font_);
    // Rounding up keeps line heights, and so line tops, on whole pixels: a spacing of 18.4 gives a
    // line of 20, and emoji of size 20 need a line of 23.
    lineHeight_ = std::ceil(metrics.lineSpacing()) + 1;
    emojiLineHeight_ = std::ceil(emojiSize_) + 3;
    ascent_ = metrics.ascent();
    descent_ = metrics.descent();

    int offset = 0;
    qreal lineWidth = 0;
    // Folds the finished line into the widest so far. It runs at each newline and once more at the
    // end, since the last line has no newline to close it.
    auto endHardLine = [&] {
        naturalWidth_ = std::max(naturalWidth_, lineWidth);
        lineWidth = 0;
    };
    // Text that cannot hold emoji becomes a single plain span, which skips the emoji search.
    const QList<EmojiSpan> spans =
        mayHoldEmoji(text_) ? emojiSpans(text_, systemStyle) : QList<EmojiSpan>{EmojiSpan{text_, nullptr}};
    for (const EmojiSpan &span : spans) {
        const int spanStart = offset;
        offset += int(span.text.size());
        if (span.emoji) {
            // One pixel of air on each side; paint and emojiBoxes shift the picture right by one
            // to match.
            const qreal w = emojiSize_ + 2;
            tokens_.append(Token{spanStart, int(span.text.size()), -1, w, w, span.emoji, false});
            lineWidth += w;
            continue;
        }
        int segStart = spanStart;
        // The <= matters when a span is empty or ends in a newline. For "a\n" the first pass adds
        // "a" and the break and moves segStart to 2; the second finds an empty rest and leaves
        // through the break below.
        while (segStart <= offset) {
            const int nl = int(text_.indexOf(QLatin1Char('\n'), segStart));
            const int segEnd = (nl < 0 || nl >= offset) ? offset : nl;
            if (segEnd > segStart) {
                // Shape the segment once; words are measured on its unwrapped line.
                const QString segment = text_.mid(segStart, segEnd - segStart);
                auto layout = std::make_unique<QTextLayout>(segment, font_);
                QTextOption option;
                option.setWrapMode(QTextOption::NoWrap);
                layout->setTextOption(option);
                // Emoji left in the text (the device's emoji style) come from the colour font.
                layout->setFormats(emojiFontRanges(segment));
                // Without the cache, QTextLayout drops most of its shaping after endLayout, and
                // the later cursorToX and glyphRuns calls would have to redo it.
                layout->setCacheEnabled(true);
                layout->beginLayout();
                layout->createLine();
                layout->endLayout();
                const QTextLine line = layout->lineAt(0);
                const int index = int(segments_.size());
                // Only the pointer moves, not the layout itself, so line stays valid for the
                // measuring below. Tokens remember the segment by this index.
                segments_.push_back(Segment{segStart, std::move(layout)});

                // Line boundaries are the places where a break is allowed, so a token is a word
                // with its trailing spaces: "Hello world" gives "Hello " and "world".
                QTextBoundaryFinder finder(QTextBoundaryFinder::Line, segment);
                int from = 0;
                qreal fromX = line.cursorToX(0);
                while (from < segment.size()) {
                    int to = int(finder.toNextBoundary());
                    // The finder returns -1 when it has no further boundary; taking the rest of
                    // the segment then makes sure the loop ends.
                    if (to <= from) to = int(segment.size());
                    int inkEnd = to;
                    while (inkEnd > from && segment.at(inkEnd - 1).isSpace())
                        --inkEnd;
                    const qreal toX = line.cursorToX(to);
                    const qreal inkX = inkEnd == to ? toX : line.cursorToX(inkEnd);
                    // Widths are differences between cursor positions on the shaped line, so
                    // kerning is kept. In right-to-left text x falls as the offset grows, hence
                    // the absolute values.
                    tokens_.append(Token{segStart + from, to - from, index, std::abs(toX - fromX),
                                         std::abs(inkX - fromX), nullptr, false});
                    lineWidth += std::abs(toX - fromX);
                    from = to;
                    fromX = toX;
                }
            }
            if (segEnd == offset) break;
            // The newline gets a token of its own with no width, so its offset is still covered by
            // a line.
            tokens_.append(Token{segEnd, 1, -1, 0, 0, nullptr, true});
            endHardLine();
            segStart = segEnd + 1;
        }
    }
    endHardLine();
    naturalWidth_ = std::ceil(naturalWidth_);
}

qreal BubbleText::xAt(int segment, int offset) const {
    // Takes an offset in the whole text and makes it relative to the segment. The segment index
    // must be a real one; emoji and break tokens carry -1.
    const Segment &s = segments_[size_t(segment)];
    return s.layout->lineAt(0).cursorToX(offset - s.start);
}

void BubbleText::splitLong(const Token &token, qreal maxWidth, QList<Token> &out) const {
    // A word wider than the line is cut between graphemes.
    const QString word = text_.mid(token.start, token.length);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    auto x = [&](int pos) { return xAt(token.segment, token.start + pos); };
    int chunkStart = 0;
    int lastFit = 0;
    int pos = 0;
    while ((pos = int(finder.toNextBoundary())) > 0) {
        // The lastFit test gives each chunk at least one grapheme, even when that alone is too
        // wide, so the cut always advances. Five graphemes of width 10 with maxWidth 25 become
        // chunks of 2, 2 and 1.
        if (std::abs(x(pos) - x(chunkStart)) > maxWidth && lastFit > chunkStart) {
            const qreal a = std::abs(x(lastFit) - x(chunkStart));
            out.append(
                Token{token.start + chunkStart, lastFit - chunkStart, token.segment, a, a, nullptr, false});
            chunkStart = lastFit;
        }
        lastFit = pos;
    }
    // What remains is the last chunk. It may end in the word's trailing spaces, so its ink is
    // measured apart from its advance.
    if (chunkStart < word.size()) {
        const int len = int(word.size()) - chunkStart;
        int inkLength = len;
        while (inkLength > 0 && word.at(chunkStart + inkLength - 1).isSpace())
            --inkLength;
        out.append(Token{token.start + chunkStart, len, token.segment,
                         std::abs(x(chunkStart + len) - x(chunkStart)),
                         std::abs(x(chunkStart + inkLength) - x(chunkStart)), nullptr, false});
    }
}

void BubbleText::wrap(qreal maxWidth) {
    // The text never changes after construction, so the width alone decides whether the lines are
    // still good. The initial -1 lets the first call through.
    if (maxWidth == wrappedFor_) return;
    wrappedFor_ = maxWidth;
    lines_.clear();
    width_ = 0;
    height_ = 0;

    // Tokens wider than the line are cut first.
    QList<Token> tokens;
    tokens.reserve(tokens_.size());
    for (const Token &t : tokens_) {
        if (!t.emoji && !t.breakAfter && t.ink > maxWidth)
            splitLong(t, maxWidth, tokens);
        else
            tokens.append(t);
    }

    // Points into the local token list, which is complete by now; appending to it later could
    // leave these pointers dangling.
    struct Placed {
        qreal x;
        const Token *token;
    };
    QList<Placed> placed;
    Line line;
    qreal x = 0;
    // Closes the line at text offset end, turns its tokens into pieces and resets for the next.
    // The next line starts at the same offset, so the lines cover the text without gaps.
    auto finish = [&](int end) {
        line.end = end;
        bool emoji = false;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const Token &t = *placed[i].token;
            if (t.emoji) {
                emoji = true;
                line.pieces.append(Piece{placed[i].x, t.advance, t.start, t.length, -1, t.emoji, {}, 0});
                continue;
            }
            // Neighbouring plain tokens (always of one segment) become one run.
            qsizetype j = i;
            // Hard breaks are never placed and emoji stop the scan, so the run stays inside one
            // segment and its glyphs can be taken in one call.
            while (j + 1 < placed.size() && !placed[j + 1].token->emoji)
                ++j;
            const int start = t.start;
            int length = placed[j].token->start + placed[j].token->length - start;
            // Spaces at the end of a run are not drawn. A run of spaces alone adds no piece, yet
            // the gap remains because the next piece keeps its own x.
            while (length > 0 && text_.at(start + length - 1).isSpace())
                --length;
            if (length > 0) {
                const Segment &seg = segments_[size_t(t.segment)];
                const qreal x0 = xAt(t.segment, start);
                Piece piece{placed[i].x,
                            std::abs(xAt(t.segment, start + length) - x0),
                            start,
                            length,
                            t.segment,
                            t.emoji,
                            seg.layout->lineAt(0).glyphRuns(start - seg.start, length),
                            x0};
                line.pieces.append(std::move(piece));
            }
            i = j;
        }
        line.top = height_;
        line.height = emoji ? std::max(lineHeight_, emojiLineHeight_) : lineHeight_;
        height_ += line.height;
        width_ = std::max(width_, line.width);
        lines_.append(std::move(line));
        line = Line{};
        line.start = end;
        placed.clear();
        x = 0;
    };
    for (const Token &t : tokens) {
        // The newline belongs to the line it ends, so the next line starts one past it.
        if (t.breakAfter) {
            finish(t.start + 1);
            continue;
        }
        // Only ink has to fit; trailing spaces may hang over the edge. With maxWidth 100 and x at
        // 60, a word with ink 38 and advance 42 stays, the line is 98 wide and x moves to 102. The
        // x > 0 test avoids an empty line before a first token that is too wide.
        if (x > 0 && x + t.ink > maxWidth) finish(t.start);
        placed.append(Placed{x, &t});
        line.width = x + t.ink;
        x += t.advance;
    }
    // Runs even with nothing placed, so empty text has one line of normal height and a final
    // newline leaves an empty last line.
    finish(int(text_.size()));
    width_ = std::ceil(width_);
}

qreal BubbleText::xInPiece(const Piece &piece, int offset) const {
    // An emoji has no inner positions: an offset past its start maps to its right edge.
    if (piece.emoji) return offset <= piece.start ? piece.x : piece.x + piece.width;
    // Offsets in trimmed spaces or on other lines land on the nearer edge of the piece.
    const int clamped = std::clamp(offset, piece.start, piece.start + piece.length);
    return piece.x + std::abs(xAt(piece.segment, clamped) - piece.segmentX);
}

int BubbleText::offsetAt(QPointF point) const {
    if (lines_.isEmpty()) return 0;
    const Line *line = &lines_.last();
    // A point above the text takes the first line; one below it keeps the last line, chosen before
    // the loop.
    if (point.y() < 0) {
        line = &lines_.first();
    } else {
        for (const Line &l : lines_) {
            if (point.y() < l.top + l.height) {
                line = &l;
                break;
            }
        }
    }
    if (line->pieces.isEmpty() || point.x() <= line->pieces.first().x) return line->start;
    for (const Piece &piece : line->pieces) {
        // A point in the gap left by trimmed spaces falls to the piece after it.
        if (point.x() >= piece.x + piece.width) continue;
        if (piece.emoji)
            return point.x() < piece.x + piece.width / 2 ? piece.start : piece.start + piece.length;
        const QString run = text_.mid(piece.start, piece.length);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, run);
        // Only grapheme boundaries are candidates, so a selection cannot split a combined
        // character. On equal distance the earlier one wins.
        int best = 0;
        qreal bestDistance = std::abs(point.x() - piece.x);
        int pos = 0;
        while ((pos = int(finder.toNextBoundary())) > 0) {
            const qreal d = std::abs(point.x() - xInPiece(piece, piece.start + pos));
            if (d < bestDistance) {
                bestDistance = d;
                best = pos;
            }
        }
        return piece.start + best;
    }
    const int end = line->end;
    // Right of the text the result stays before the newline: for "ab\ncd" the first line ends at 3
    // and this returns 2, not the start of the next line.
    return end > line->start && text_.at(end - 1) == QLatin1Char('\n') ? end - 1 : end;
}

// Uses the same geometry as paint, so a player placed on a box covers the spot where the still
// picture would be.
QList<BubbleText::EmojiBox> BubbleText::emojiBoxes() const {
    QList<EmojiBox> out;
    for (const Line &line : lines_) {
        for (const Piece &piece : line.pieces) {
            if (piece.emoji) {
                out.append(EmojiBox{
                    QRectF(piece.x + 1, line.top + (line.height - emojiSize_) / 2, emojiSize_, emojiSize_),
                    text_.mid(piece.start, piece.length), piece.emoji});
            }
        }
    }
    return out;
}

void BubbleText::paint(QPainter &painter, QPointF origin, QColor color, int selStart, int selEnd,
                       QColor selection, bool skipAnimated) const {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.setPen(color);
    for (const Line &line : lines_) {
        const qreal top = origin.y() + line.top;
        // Centres the font's height in the line. With height 23, ascent 14 and descent 4 the
        // baseline lies 16.5 below the top.
        const qreal baseline = top + (line.height - (ascent_ + descent_)) / 2 + ascent_;
        for (const Piece &piece : line.pieces) {
            const int a = std::max(selStart, piece.start);
            const int b = std::min(selEnd, piece.start + piece.length);
            // The part of the selection inside this piece; the default range 0 to 0 gives none.
            // The fill spans the full line height and comes before the glyphs, which are drawn
            // over it.
            if (a < b) {
                const qreal x1 = xInPiece(piece, a);
                const qreal x2 = xInPiece(piece, b);
                painter.fillRect(QRectF(origin.x() + x1, top, x2 - x1, line.height), selection);
            }
            if (!piece.emoji) {
                // Whole pixels keep glyphs (colour emoji too) in the glyph cache.
                // Glyph runs carry their baseline at the ascent of their segment's line.
                const qreal segmentAscent = segments_[size_t(piece.segment)].layout->lineAt(0).ascent();
                // Glyph positions count from the segment's start, so that distance is taken off: a
                // run starting 240 into its segment and placed at x 0 is drawn from -240.
                const QPointF at(std::round(origin.x() + piece.x - piece.segmentX),
                                 std::round(baseline - segmentAscent));
                for (const QGlyphRun &run : piece.glyphs)
                    painter.drawGlyphRun(at, run);
                continue;
            }
            // Comes after the selection fill, so a skipped emoji still shows as selected.
            if (skipAnimated && piece.emoji->animated) continue;
            const QRectF box(origin.x() + piece.x + 1, top + (line.height - emojiSize_) / 2, emojiSize_,
                             emojiSize_);
            // Asks for the picture in device pixels: size 20 at a ratio of 1.5 needs 30. If there
            // is no picture, the original characters are drawn with the fallback font.
            const QImage image =
                WebEmojiImage::still(kEmojiFolder + piece.emoji->image, int(std::ceil(emojiSize_ * dpr)));
            if (!image.isNull()) {
                painter.drawImage(box, image);
            } else {
                painter.save();
                painter.setFont(WebEmojiImage::fallbackFont(emojiSize_));
                painter.drawText(box, Qt::AlignCenter, text_.mid(piece.start, piece.length));
                painter.restore();
            }
        }
    }
}

// Doubling the capacity gives bytes, as a UTF-16 unit takes two. The costs per segment, character
// and glyph run are fixed estimates, not measurements.
qsizetype BubbleText::bytes() const {
    qsizetype n = sizeof(*this) + text_.capacity() * 2 + tokens_.capacity() * qsizetype(sizeof(Token));
    for (const Segment &s : segments_)
        n += qsizetype(sizeof(QTextLayout)) + 160 + s.layout->text().size() * 40; // shaped glyphs, attributes
    for (const Line &line : lines_) {
        n += qsizetype(sizeof(Line)) + line.pieces.capacity() * qsizetype(sizeof(Piece));
        for (const Piece &piece : line.pieces)
            n += piece.emoji ? 0 : piece.length * 16 + qsizetype(piece.glyphs.size()) * 96;
    }
    return n;
}

} // namespace pevra
