#include "ui/conversation/bubble_text.h"

#include "ui/kit/emoji.h"

#include <QPainter>
#include <QTextBoundaryFinder>

#include <cmath>

namespace pevra {

BubbleText::BubbleText(QString text, const QFont &font, qreal emojiSize, bool systemStyle)
    : text_(std::move(text)), font_(font), metrics_(font), emojiSize_(emojiSize) {
    lineHeight_ = std::ceil(metrics_.lineSpacing()) + 1;
    emojiLineHeight_ = std::ceil(emojiSize_) + 3;
    ascent_ = metrics_.ascent();
    descent_ = metrics_.descent();

    int offset = 0;
    qreal lineWidth = 0;
    auto endHardLine = [&] {
        naturalWidth_ = std::max(naturalWidth_, lineWidth);
        lineWidth = 0;
    };
    for (const EmojiSpan &span : emojiSpans(text_, systemStyle)) {
        const int spanStart = offset;
        offset += int(span.text.size());
        if (span.emoji) {
            const qreal w = emojiSize_ + 2;
            tokens_.append(Token{spanStart, int(span.text.size()), w, w, span.emoji, false});
            lineWidth += w;
            continue;
        }
        int segStart = spanStart;
        while (segStart <= offset) {
            int nl = int(text_.indexOf(QLatin1Char('\n'), segStart));
            const int segEnd = (nl < 0 || nl >= offset) ? offset : nl;
            if (segEnd > segStart) {
                const QString segment = text_.mid(segStart, segEnd - segStart);
                QTextBoundaryFinder finder(QTextBoundaryFinder::Line, segment);
                int from = 0;
                while (from < segment.size()) {
                    int to = int(finder.toNextBoundary());
                    if (to <= from)
                        to = int(segment.size());
                    const QStringView word = QStringView(segment).mid(from, to - from);
                    int inkLength = int(word.size());
                    while (inkLength > 0 && word.at(inkLength - 1).isSpace())
                        --inkLength;
                    const qreal advance = metrics_.horizontalAdvance(word.toString());
                    const qreal ink = inkLength == word.size()
                                          ? advance
                                          : metrics_.horizontalAdvance(word.left(inkLength).toString());
                    tokens_.append(Token{segStart + from, to - from, advance, ink, nullptr, false});
                    lineWidth += advance;
                    from = to;
                }
            }
            if (segEnd == offset)
                break;
            tokens_.append(Token{segEnd, 1, 0, 0, nullptr, true});
            endHardLine();
            segStart = segEnd + 1;
        }
    }
    endHardLine();
    naturalWidth_ = std::ceil(naturalWidth_);
}

qreal BubbleText::advanceOf(int start, int length) const {
    if (length <= 0)
        return 0;
    return metrics_.horizontalAdvance(text_.mid(start, length));
}

void BubbleText::splitLong(const Token &token, qreal maxWidth, QList<Token> &out) const {
    // A word wider than the line is cut between graphemes.
    const QString word = text_.mid(token.start, token.length);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    int chunkStart = 0;
    int lastFit = 0;
    int pos = 0;
    while ((pos = int(finder.toNextBoundary())) > 0) {
        const qreal w = metrics_.horizontalAdvance(word.mid(chunkStart, pos - chunkStart));
        if (w > maxWidth && lastFit > chunkStart) {
            const qreal a = metrics_.horizontalAdvance(word.mid(chunkStart, lastFit - chunkStart));
            out.append(Token{token.start + chunkStart, lastFit - chunkStart, a, a, nullptr, false});
            chunkStart = lastFit;
        }
        lastFit = pos;
    }
    if (chunkStart < word.size()) {
        const int len = int(word.size()) - chunkStart;
        const qreal a = metrics_.horizontalAdvance(word.mid(chunkStart, len));
        int inkLength = len;
        while (inkLength > 0 && word.at(chunkStart + inkLength - 1).isSpace())
            --inkLength;
        const qreal ink = metrics_.horizontalAdvance(word.mid(chunkStart, inkLength));
        out.append(Token{token.start + chunkStart, len, a, ink, nullptr, false});
    }
}

void BubbleText::wrap(qreal maxWidth) {
    if (maxWidth == wrappedFor_)
        return;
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

    struct Placed {
        qreal x;
        const Token *token;
    };
    QList<Placed> placed;
    Line line;
    qreal x = 0;
    auto finish = [&](int end) {
        line.end = end;
        bool emoji = false;
        for (qsizetype i = 0; i < placed.size(); ++i) {
            const Token &t = *placed[i].token;
            if (t.emoji) {
                emoji = true;
                line.pieces.append(Piece{placed[i].x, t.advance, t.start, t.length, t.emoji, {}});
                continue;
            }
            // Neighbouring plain tokens become one run, drawn and measured together.
            qsizetype j = i;
            while (j + 1 < placed.size() && !placed[j + 1].token->emoji)
                ++j;
            const int start = t.start;
            int length = placed[j].token->start + placed[j].token->length - start;
            while (length > 0 && text_.at(start + length - 1).isSpace())
                --length;
            if (length > 0) {
                Piece piece{placed[i].x, advanceOf(start, length), start, length, nullptr, {}};
                piece.drawn = QStaticText(text_.mid(start, length));
                piece.drawn.setTextFormat(Qt::PlainText);
                piece.drawn.prepare(QTransform(), font_);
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
        if (t.breakAfter) {
            finish(t.start + 1);
            continue;
        }
        if (x > 0 && x + t.ink > maxWidth)
            finish(t.start);
        placed.append(Placed{x, &t});
        line.width = x + t.ink;
        x += t.advance;
    }
    finish(int(text_.size()));
    width_ = std::ceil(width_);
}

qreal BubbleText::xInPiece(const Piece &piece, int offset) const {
    if (piece.emoji)
        return offset <= piece.start ? piece.x : piece.x + piece.width;
    return piece.x + advanceOf(piece.start, std::clamp(offset - piece.start, 0, piece.length));
}

int BubbleText::offsetAt(QPointF point) const {
    if (lines_.isEmpty())
        return 0;
    const Line *line = &lines_.last();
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
    if (line->pieces.isEmpty() || point.x() <= line->pieces.first().x)
        return line->start;
    for (const Piece &piece : line->pieces) {
        if (point.x() >= piece.x + piece.width)
            continue;
        if (piece.emoji)
            return point.x() < piece.x + piece.width / 2 ? piece.start : piece.start + piece.length;
        const QString run = text_.mid(piece.start, piece.length);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, run);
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
    return end > line->start && text_.at(end - 1) == QLatin1Char('\n') ? end - 1 : end;
}

void BubbleText::paint(QPainter &painter, QPointF origin, QColor color, int selStart, int selEnd,
                       QColor selection) const {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.setFont(font_);
    painter.setPen(color);
    for (const Line &line : lines_) {
        const qreal top = origin.y() + line.top;
        const qreal baseline = top + (line.height - (ascent_ + descent_)) / 2 + ascent_;
        for (const Piece &piece : line.pieces) {
            const int a = std::max(selStart, piece.start);
            const int b = std::min(selEnd, piece.start + piece.length);
            if (a < b) {
                const qreal x1 = xInPiece(piece, a);
                const qreal x2 = xInPiece(piece, b);
                painter.fillRect(QRectF(origin.x() + x1, top, x2 - x1, line.height), selection);
            }
            if (!piece.emoji) {
                // Whole pixels keep glyphs (colour emoji too) in the glyph cache.
                painter.drawStaticText(QPointF(std::round(origin.x() + piece.x), std::round(baseline - ascent_)),
                                       piece.drawn);
                continue;
            }
            const QRectF box(origin.x() + piece.x + 1, top + (line.height - emojiSize_) / 2, emojiSize_, emojiSize_);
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

qsizetype BubbleText::bytes() const {
    qsizetype n = sizeof(*this) + text_.capacity() * 2 + tokens_.capacity() * qsizetype(sizeof(Token));
    for (const Line &line : lines_) {
        n += qsizetype(sizeof(Line)) + line.pieces.capacity() * qsizetype(sizeof(Piece));
        for (const Piece &piece : line.pieces)
            n += piece.emoji ? 0 : piece.length * 24; // prepared glyphs and positions
    }
    return n;
}

} // namespace pevra
