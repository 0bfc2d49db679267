#pragma once
// Emoji drawn as pictures from the catalog's assets, alone or inline in text.

#include "core/emoji/web_emoji_catalog.h"

#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QPointer>
#include <QSyntaxHighlighter>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QMovie;

namespace pevra {

// The emoji preferences the pictures follow (style and animation), observable; the sticker
// service keeps it in step with the account's choice.
class EmojiPreferences : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] QString emojiStyle() const { return style_; }
    [[nodiscard]] bool animation() const { return animation_; }
    // The platform's setting to reduce animations.
    [[nodiscard]] bool reduceMotion() const { return reduceMotion_; }
    void setEmojiStyle(const QString &style);
    void setAnimation(bool on);
    void setReduceMotion(bool on);
    [[nodiscard]] bool system() const { return style_ == QLatin1String("system"); }

signals:
    void changed();

private:
    QString style_ = QStringLiteral("modern");
    bool animation_ = true;
    bool reduceMotion_ = false;
};

inline const QString kEmojiFolder = QStringLiteral("assets/emoji/modern/");
inline const QStringList kEmojiFallbackFamilies = {QStringLiteral("Segoe UI Emoji"),
                                                   QStringLiteral("Noto Color Emoji")};

struct EmojiSpan {
    QString text;
    const WebEmoji *emoji = nullptr; // set for a catalog emoji drawn as a picture
};

// The text cut into plain runs and catalog emoji; one plain span when the style is "system"
// or no cluster is in the catalog.
[[nodiscard]] QList<EmojiSpan> emojiSpans(const QString &text, bool systemStyle);
[[nodiscard]] qreal inlineEmojiSize(std::optional<qreal> fontPixelSize, bool jumbo);

// The catalog emoji of a text set in the colour emoji families. A text font with black-and-white
// emoji glyphs of its own wins over any fallback family, so text drawn by the font engine gets
// its emoji in colour only through these ranges.
[[nodiscard]] QList<QTextLayout::FormatRange> emojiFontRanges(const QString &text);
[[nodiscard]] bool isEmojiFontRun(const QGlyphRun &run);

// Gives the emoji typed into an input (a text document) the colour emoji font.
class EmojiFontHighlighter : public QSyntaxHighlighter {
public:
    using QSyntaxHighlighter::QSyntaxHighlighter;

protected:
    void highlightBlock(const QString &text) override;
};

// A text wrapped to a width for painting, its emoji in the colour emoji font; line breaks are
// kept.
class EmojiParagraph {
public:
    EmojiParagraph(const QString &text, const QFont &font, qreal width, Qt::Alignment align);
    ~EmojiParagraph();
    [[nodiscard]] qreal height() const { return height_; }
    // In the painter's pen; without emoji for a shadow drawn under the text (colour glyphs
    // would smear).
    void paint(QPainter &painter, QPointF topLeft, bool withEmoji = true) const;

private:
    std::unique_ptr<QTextLayout> layout_;
    qreal height_ = 0;
};

class WebEmojiImage : public QWidget {
    Q_OBJECT
public:
    WebEmojiImage(QString glyph, EmojiPreferences *prefs, qreal size, bool animate, QWidget *parent = nullptr);

    // The asset key to draw, or nothing for the font glyph.
    [[nodiscard]] static std::optional<QString> assetFor(const QString &glyph, const EmojiPreferences *prefs,
                                                         bool animate, bool shown);
    // A decoded still picture (cached); null when the asset cannot be read.
    [[nodiscard]] static QImage still(const QString &assetKey, int pixels);
    [[nodiscard]] static QFont fallbackFont(qreal size);
    [[nodiscard]] std::optional<QString> currentAsset() const { return asset_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    void rebuild();

    QString glyph_;
    QPointer<EmojiPreferences> prefs_;
    qreal size_;
    bool animate_;
    std::optional<QString> asset_;
    QMovie *movie_ = nullptr;
};

class EmojiText : public QWidget {
    Q_OBJECT
public:
    EmojiText(QString text, EmojiPreferences *prefs, QFont font, std::optional<int> maxLines = std::nullopt,
              bool selectable = false, bool jumbo = false, QWidget *parent = nullptr);
    void setText(const QString &text);
    void setColor(std::optional<QColor> color);
    [[nodiscard]] bool rich() const { return rich_; }
    [[nodiscard]] qreal emojiSize() const;
    // The inline picture markup for the rich form (tests look at it).
    [[nodiscard]] QString html() const;

    // One line of emoji-aware text cut with an ellipsis, painted in place (list rows use it).
    static void paintLine(QPainter &painter, const QRectF &rect, const QString &text, const QFont &font,
                          QColor color, const EmojiPreferences *prefs);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void rebuild();

    QString text_;
    QPointer<EmojiPreferences> prefs_;
    QFont font_;
    std::optional<int> maxLines_;
    bool selectable_;
    bool jumbo_;
    std::optional<QColor> color_;
    bool rich_ = false;
    QLabel *label_ = nullptr;
};

} // namespace pevra
