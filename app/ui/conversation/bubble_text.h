#pragma once
// A bubble's text laid out by hand: plain runs and catalog emoji pictures on wrapped lines,
// painted as plain text. Measuring happens once per text: each plain segment (between emoji and
// line breaks) is shaped once, and words are cut from it; wrapping once per width only slices
// the shaped glyphs. Positions are UTF-16 offsets into the original text, so a selection copies
// the characters as written, emoji included.

#include "core/emoji/web_emoji_catalog.h"

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QRectF>
#include <QString>

#include <memory>
#include <vector>

class QPainter;
class QTextLayout;

namespace pevra {

class BubbleText {
public:
    BubbleText() = default;
    BubbleText(QString text, const QFont &font, qreal emojiSize, bool systemStyle);
    BubbleText(BubbleText &&) = default;
    BubbleText &operator=(BubbleText &&) = default;
    ~BubbleText();

    [[nodiscard]] const QString &text() const { return text_; }
    [[nodiscard]] bool isEmpty() const { return text_.isEmpty(); }
    // The widest hard line without wrapping.
    [[nodiscard]] qreal naturalWidth() const { return naturalWidth_; }

    void wrap(qreal maxWidth);
    [[nodiscard]] qreal width() const { return width_; }
    [[nodiscard]] qreal height() const { return height_; }
    [[nodiscard]] qreal lastLineWidth() const { return lines_.isEmpty() ? 0 : lines_.last().width; }
    [[nodiscard]] int lineCount() const { return int(lines_.size()); }

    // The text offset nearest to a point relative to the text's top left.
    [[nodiscard]] int offsetAt(QPointF point) const;
    // Paints at origin; the selected range [selStart, selEnd) gets selection behind it. With
    // skipAnimated, emoji that have an animated picture are left out (a player is placed there).
    void paint(QPainter &painter, QPointF origin, QColor color, int selStart = 0, int selEnd = 0,
               QColor selection = {}, bool skipAnimated = false) const;

    struct EmojiBox {
        QRectF rect; // relative to the text's top left
        QString glyph;
        const WebEmoji *emoji;
    };
    [[nodiscard]] QList<EmojiBox> emojiBoxes() const;

    // Memory held by the measures and lines (an estimate, for the benchmark).
    [[nodiscard]] qsizetype bytes() const;

private:
    // A plain run shaped once, on one unwrapped line.
    struct Segment {
        int start = 0;
        std::unique_ptr<QTextLayout> layout;
    };
    struct Token {
        int start = 0;
        int length = 0;
        int segment = -1;
        qreal advance = 0; // with trailing spaces
        qreal ink = 0;     // without
        const WebEmoji *emoji = nullptr;
        bool breakAfter = false; // a hard line break follows
    };
    struct Piece {
        qreal x = 0;
        qreal width = 0;
        int start = 0;
        int length = 0;
        int segment = -1;
        const WebEmoji *emoji = nullptr;
        QList<QGlyphRun> glyphs; // plain runs, positioned from their segment's start
        qreal segmentX = 0;      // where the piece starts inside its segment
    };
    struct Line {
        qreal top = 0;
        qreal height = 0;
        qreal width = 0;
        int start = 0;
        int end = 0;
        QList<Piece> pieces;
    };

    // x of a text offset inside a segment's unwrapped line.
    [[nodiscard]] qreal xAt(int segment, int offset) const;
    [[nodiscard]] qreal xInPiece(const Piece &piece, int offset) const;
    void splitLong(const Token &token, qreal maxWidth, QList<Token> &out) const;

    QString text_;
    QFont font_;
    qreal emojiSize_ = 0;
    qreal lineHeight_ = 0;
    qreal emojiLineHeight_ = 0;
    qreal ascent_ = 0;
    qreal descent_ = 0;
    std::vector<Segment> segments_;
    QList<Token> tokens_;
    qreal naturalWidth_ = 0;
    qreal wrappedFor_ = -1;
    QList<Line> lines_;
    qreal width_ = 0;
    qreal height_ = 0;
};

} // namespace pevra
