#pragma once
// A bubble's text laid out by hand: plain runs and catalog emoji pictures on wrapped lines,
// painted as plain text. Measuring (the runs and their widths) happens once per text; wrapping
// once per width. Positions are UTF-16 offsets into the original text, so a selection copies
// the characters as written, emoji included.

#include "core/emoji/web_emoji_catalog.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QStaticText>
#include <QList>
#include <QString>

class QPainter;

namespace pevra {

class BubbleText {
public:
    BubbleText() = default;
    BubbleText(QString text, const QFont &font, qreal emojiSize, bool systemStyle);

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
    // Paints at origin; the selected range [selStart, selEnd) gets selection behind it.
    void paint(QPainter &painter, QPointF origin, QColor color, int selStart = 0, int selEnd = 0,
               QColor selection = {}) const;

    // Memory held by the measures and lines (an estimate, for the benchmark).
    [[nodiscard]] qsizetype bytes() const;

private:
    struct Token {
        int start = 0;
        int length = 0;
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
        const WebEmoji *emoji = nullptr;
        QStaticText drawn; // plain runs
    };
    struct Line {
        qreal top = 0;
        qreal height = 0;
        qreal width = 0;
        int start = 0;
        int end = 0;
        QList<Piece> pieces;
    };

    [[nodiscard]] qreal advanceOf(int start, int length) const;
    [[nodiscard]] qreal xInPiece(const Piece &piece, int offset) const;
    void splitLong(const Token &token, qreal maxWidth, QList<Token> &out) const;

    QString text_;
    QFont font_;
    QFontMetricsF metrics_{QFont()};
    qreal emojiSize_ = 0;
    qreal lineHeight_ = 0;
    qreal emojiLineHeight_ = 0;
    qreal ascent_ = 0;
    qreal descent_ = 0;
    QList<Token> tokens_;
    qreal naturalWidth_ = 0;
    qreal wrappedFor_ = -1;
    QList<Line> lines_;
    qreal width_ = 0;
    qreal height_ = 0;
};

} // namespace pevra
