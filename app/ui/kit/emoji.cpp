/*
 * Splits text into grapheme clusters, looks each one up in the emoji catalog and draws the matches
 * in one of two ways. emojiSpans() feeds the picture route, used by the HTML of EmojiText and by
 * paintLine(); emojiFontRanges() feeds the font route, used by the highlighter, EmojiParagraph and
 * plain runs that still hold emoji. The two widgets work out their state in rebuild(), which runs
 * again on EmojiPreferences::changed, and their paint events only read the result. Scaled still
 * pictures come from one static cache shared by both widgets.
 */
#include "ui/kit/emoji.h"

#include "core/emoji/asset_bundle.h"
#include "ui/kit/design.h"

#include <QHash>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

namespace pevra {

void EmojiPreferences::setEmojiStyle(const QString &style) {
    // An unchanged value stays silent because changed() makes connected widgets rebuild.
    if (style_ == style)
        return;
    // Stored before the signal, since directly connected slots read the new value through the
    // getters.
    style_ = style;
    emit changed();
}

void EmojiPreferences::setAnimation(bool on) {
    if (animation_ == on)
        return;
    animation_ = on;
    emit changed();
}

void EmojiPreferences::setReduceMotion(bool on) {
    if (reduceMotion_ == on)
        return;
    reduceMotion_ = on;
    emit changed();
}

// With E a catalog emoji, "hiE!" gives the spans "hi", E and "!". Callers get at least one span,
// even for an empty text, and two plain spans never stand side by side.
QList<EmojiSpan> emojiSpans(const QString &text, bool systemStyle) {
    if (systemStyle)
        return {EmojiSpan{text, nullptr}};
    QList<EmojiSpan> out;
    QString pending;
    bool any = false;
    for (const QString &cluster : WebEmojiCatalog::graphemes(text)) {
        const WebEmoji *e = WebEmojiCatalog::find(cluster);
        if (!e) {
            pending += cluster;
            continue;
        }
        any = true;
        // The exchange empties the buffer while its text moves into a span, so the next run starts
        // fresh. Between two adjacent emoji the buffer is empty and no blank span is added.
        if (!pending.isEmpty())
            out.append(EmojiSpan{std::exchange(pending, QString()), nullptr});
        out.append(EmojiSpan{cluster, e});
    }
    if (!any)
        return {EmojiSpan{text, nullptr}};
    if (!pending.isEmpty())
        out.append(EmojiSpan{pending, nullptr});
    return out;
}

qreal inlineEmojiSize(std::optional<qreal> fontPixelSize, bool jumbo) {
    if (jumbo)
        return 54;
    // A 16 px font gives 22, which is also the size used when the font size is unknown.
    return fontPixelSize ? *fontPixelSize * 1.375 : 22;
}

// Positions count UTF-16 units, as QTextLayout does, not visible characters: in "aE", with E
// stored as a surrogate pair, the range starts at 1 and has length 2.
QList<QTextLayout::FormatRange> emojiFontRanges(const QString &text) {
    QList<QTextLayout::FormatRange> out;
    int at = 0;
    for (const QString &cluster : WebEmojiCatalog::graphemes(text)) {
        if (WebEmojiCatalog::find(cluster)) {
            QTextLayout::FormatRange range;
            range.start = at;
            range.length = int(cluster.size());
            range.format.setFontFamilies(kEmojiFallbackFamilies);
            out.append(range);
        }
        at += int(cluster.size());
    }
    return out;
}

bool isEmojiFontRun(const QGlyphRun &run) { return kEmojiFallbackFamilies.contains(run.rawFont().familyName()); }

void EmojiFontHighlighter::highlightBlock(const QString &text) {
    for (const QTextLayout::FormatRange &range : emojiFontRanges(text))
        setFormat(range.start, range.length, range.format);
}

EmojiParagraph::EmojiParagraph(const QString &text, const QFont &font, qreal width, Qt::Alignment align) {
    QString laid = text;
    // QTextLayout breaks a line at LineSeparator. The swap is one unit for one, and the ranges
    // below are taken from the swapped text, so positions agree.
    laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
    layout_ = std::make_unique<QTextLayout>(laid, font);
    QTextOption option(align);
    // A word wider than the paragraph is broken inside instead of running past the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_->setTextOption(option);
    layout_->setFormats(emojiFontRanges(laid));
    layout_->beginLayout();
    for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
        // The width comes first: it decides how much text the line takes, hence its height and
        // where the next createLine() begins. Lines stack from 0, and the running sum ends as
        // height().
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height_));
        height_ += line.height();
    }
    layout_->endLayout();
}

EmojiParagraph::~EmojiParagraph() = default;

void EmojiParagraph::paint(QPainter &painter, QPointF topLeft, bool withEmoji) const {
    // The glyph runs already carry their line positions, so topLeft shifts the whole paragraph.
    // The family name of a run's font tells emoji from text.
    for (const QGlyphRun &run : layout_->glyphRuns())
        if (withEmoji || !isEmojiFontRun(run)) painter.drawGlyphRun(topLeft, run);
}

namespace {
// One run of text from its baseline; emoji left in it (the device's style) in the colour font.
void drawPlainRun(QPainter &painter, QPointF baseline, const QString &text, const QFont &font) {
    const QList<QTextLayout::FormatRange> ranges = emojiFontRanges(text);
    if (ranges.isEmpty()) {
        painter.drawText(baseline, text);
        return;
    }
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.setFormats(ranges);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();
    // drawText() takes a baseline but QTextLine::draw() takes the top of the line, so the ascent
    // is subtracted: baseline 20 with ascent 15 draws from 5.
    line.draw(&painter, QPointF(baseline.x(), baseline.y() - line.ascent()));
}

std::optional<qreal> pixelSizeOf(const QFont &font) {
    // A QFont sized in points reports -1 as its pixel size, so both units have to be tried.
    if (font.pixelSize() > 0)
        return font.pixelSize();
    if (font.pointSizeF() > 0)
        return font.pointSizeF(); // logical pixels stand for points here
    return std::nullopt;
}
} // namespace

// ---- one emoji ----

WebEmojiImage::WebEmojiImage(QString glyph, EmojiPreferences *prefs, qreal size, bool animate, QWidget *parent)
    : QWidget(parent), glyph_(std::move(glyph)), prefs_(prefs), size_(size), animate_(animate) {
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    if (prefs)
        connect(prefs, &EmojiPreferences::changed, this, &WebEmojiImage::rebuild);
    // The widget is not visible yet, so this picks the still picture; showEvent() can switch to
    // the animated one.
    rebuild();
}

std::optional<QString> WebEmojiImage::assetFor(const QString &glyph, const EmojiPreferences *prefs,
                                               bool animate, bool shown) {
    const WebEmoji *e = WebEmojiCatalog::find(glyph);
    if (!e || (prefs && prefs->system()))
        return std::nullopt;
    // Animation needs the caller's wish, a shown widget and preferences that allow it. Null
    // preferences still give a picture, but a still one.
    const bool animated = animate && shown && prefs && prefs->animation() && !prefs->reduceMotion();
    const QString file = animated && e->animated ? *e->animated : e->image;
    return kEmojiFolder + file;
}

QImage WebEmojiImage::still(const QString &assetKey, int pixels) {
    static QHash<QPair<QString, int>, QImage> cache;
    // The pixel size is part of the key, so one asset at 22 and at 44 pixels makes two entries.
    const auto key = qMakePair(assetKey, pixels);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QImage image(assetFile(assetKey));
    if (!image.isNull())
        image = image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Clearing happens before the insert, so the picture just decoded stays cached. Null images
    // are stored too, which spares an unreadable asset another attempt on each paint.
    if (cache.size() > 4096)
        cache.clear();
    cache.insert(key, image);
    return image;
}

QFont WebEmojiImage::fallbackFont(qreal size) {
    QFont font;
    font.setFamilies(kEmojiFallbackFamilies);
    // Size 20 gives an 18 px font. The floor of 1 matters because Qt rejects a pixel size of zero.
    font.setPixelSize(std::max(1, int(std::lround(size * 0.9))));
    return font;
}

QSize WebEmojiImage::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void WebEmojiImage::rebuild() {
    asset_ = assetFor(glyph_, prefs_, animate_, isVisible());
    const WebEmoji *e = WebEmojiCatalog::find(glyph_);
    setAccessibleName(asset_ && e ? e->name : glyph_);
    // assetFor() returns only a path, so its ending shows whether the animated file was chosen.
    const bool animated = asset_ && e && e->animated && asset_->endsWith(*e->animated);
    // The glyph is set only in the constructor, so a movie that already exists has the right file
    // and keeps playing through a rebuild.
    if (animated && !movie_) {
        movie_ = new QMovie(assetFile(*asset_), QByteArray(), this);
        connect(movie_, &QMovie::frameChanged, this, qOverload<>(&QWidget::update));
        movie_->start();
    } else if (!animated && movie_) {
        // Dropping the movie stops its frame updates, for instance while the widget is hidden.
        delete movie_;
        movie_ = nullptr;
    }
    update();
}

// On an explicit show or hide isVisible() has already changed when the event arrives, so rebuild()
// sees the new state.
void WebEmojiImage::showEvent(QShowEvent *) { rebuild(); }
void WebEmojiImage::hideEvent(QHideEvent *) { rebuild(); }

void WebEmojiImage::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF box(0, 0, size_, size_);
    if (asset_) {
        // Without a valid movie the asset is decoded as a still in device pixels: size 22 at ratio
        // 1.5 asks for 33. A null image falls through to the font glyph below.
        QImage image = movie_ && movie_->isValid() ? movie_->currentImage()
                                                   : still(*asset_, int(std::ceil(size_ * devicePixelRatioF())));
        if (!image.isNull()) {
            p.drawImage(box, image);
            return;
        }
    }
    p.setFont(fallbackFont(size_));
    p.setPen(PevraColors::of(this).text());
    p.drawText(box, Qt::AlignCenter, glyph_);
}

// ---- text with inline emoji ----

EmojiText::EmojiText(QString text, EmojiPreferences *prefs, QFont font, std::optional<int> maxLines,
                     bool selectable, bool jumbo, QWidget *parent)
    : QWidget(parent), text_(std::move(text)), prefs_(prefs), font_(std::move(font)), maxLines_(maxLines),
      selectable_(selectable), jumbo_(jumbo) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    label_ = new QLabel(this);
    label_->setWordWrap(true);
    label_->setFont(font_);
    layout->addWidget(label_);
    if (prefs)
        connect(prefs, &EmojiPreferences::changed, this, &EmojiText::rebuild);
    // Runs last because rebuild() uses label_.
    rebuild();
}

void EmojiText::setText(const QString &text) {
    text_ = text;
    rebuild();
}

void EmojiText::setColor(std::optional<QColor> color) {
    color_ = color;
    rebuild();
}

qreal EmojiText::emojiSize() const { return inlineEmojiSize(pixelSizeOf(font_), jumbo_); }

QString EmojiText::html() const {
    const QList<EmojiSpan> spans = emojiSpans(text_, prefs_ && prefs_->system());
    const int px = int(std::lround(emojiSize()));
    QString out;
    for (const EmojiSpan &s : spans) {
        if (!s.emoji) {
            // Escaping comes before the line breaks are inserted; the other way round the <br>
            // tags would be shown as text.
            out += s.text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
            continue;
        }
        const QString file = assetFile(kEmojiFolder + s.emoji->image);
        out += QStringLiteral("&#8202;<img src=\"%1\" width=\"%2\" height=\"%2\" style=\"vertical-align: middle\" "
                              "alt=\"%3\">&#8202;")
                   .arg(file.toHtmlEscaped())
                   .arg(px)
                   .arg(s.text.toHtmlEscaped());
    }
    return out;
}

void EmojiText::rebuild() {
    const QList<EmojiSpan> spans = emojiSpans(text_, prefs_ && prefs_->system());
    // Plain runs are never adjacent, so more than one span means at least one emoji.
    rich_ = spans.size() > 1 || (spans.size() == 1 && spans.first().emoji);
    setAccessibleName(text_);
    // A single line is painted by paintEvent() with the label hidden. Selectable text keeps the
    // label, which provides the selection.
    const bool oneLine = maxLines_ && *maxLines_ == 1 && !selectable_;
    label_->setVisible(!oneLine);
    QPalette pal = label_->palette();
    if (color_)
        pal.setColor(QPalette::WindowText, *color_);
    label_->setPalette(pal);
    if (!oneLine) {
        if (rich_) {
            label_->setTextFormat(Qt::RichText);
            label_->setText(html());
        } else {
            label_->setTextFormat(Qt::PlainText);
            label_->setText(text_);
        }
        label_->setTextInteractionFlags(selectable_ ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                    : Qt::NoTextInteraction);
        // With line spacing 19 and emoji size 22 a line counts as 24, so three lines cap the label
        // at 72. Selectable plain text is left uncapped.
        if (maxLines_ && !(selectable_ && !rich_)) {
            const QFontMetrics fm(font_);
            const int line = std::max(fm.lineSpacing(), int(std::ceil(emojiSize())) + 2);
            label_->setMaximumHeight(line * *maxLines_);
        } else {
            // Lifts a cap set earlier, as new text can turn a rich label plain.
            label_->setMaximumHeight(QWIDGETSIZE_MAX);
        }
    }
    updateGeometry();
    update();
}

void EmojiText::paintLine(QPainter &painter, const QRectF &rect, const QString &text, const QFont &font,
                          QColor color, const EmojiPreferences *prefs) {
    const QList<EmojiSpan> spans = emojiSpans(text, prefs && prefs->system());
    const QFontMetricsF fm(font);
    const qreal size = inlineEmojiSize(pixelSizeOf(font), false);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    painter.setClipRect(rect);
    const qreal ellipsis = fm.horizontalAdvance(QStringLiteral("…"));
    qreal x = rect.left();
    // Centres ascent and descent together: with centre 20, ascent 15 and descent 5 the baseline is
    // 25 and the text spans 10 to 30.
    const qreal baseline = rect.center().y() + (fm.ascent() - fm.descent()) / 2;
    for (qsizetype i = 0; i < spans.size(); ++i) {
        const EmojiSpan &s = spans[i];
        const qreal room = rect.right() - x;
        if (!s.emoji) {
            QString line = s.text;
            line.replace(QLatin1Char('\n'), QLatin1Char(' '));
            const qreal w = fm.horizontalAdvance(line);
            const bool last = i == spans.size() - 1;
            // A run before an emoji must leave space for that emoji or for an ellipsis. With room
            // 100, emoji 22 and ellipsis 12, a run of 70 passes as 94 fits; a run of 80 passes as
            // 92 fits, and the emoji then gives way to the ellipsis.
            if (w <= room && (last || w + 2 + size <= room || w + ellipsis <= room)) {
                drawPlainRun(painter, QPointF(x, baseline), line, font);
                x += w;
                continue;
            }
            drawPlainRun(painter, QPointF(x, baseline), fm.elidedText(line, Qt::ElideRight, room), font);
            break;
        }
        // Each emoji takes its size plus one pixel on either side, matching the box offset and the
        // advance below.
        if (size + 2 > room) {
            painter.drawText(QPointF(x, baseline), QStringLiteral("…"));
            break;
        }
        const QImage image = WebEmojiImage::still(kEmojiFolder + s.emoji->image, int(std::ceil(size * dpr)));
        const QRectF box(x + 1, rect.center().y() - size / 2, size, size);
        if (!image.isNull()) {
            painter.drawImage(box, image);
        } else {
            // The inner save keeps the fallback font from leaking into the text runs that follow.
            painter.save();
            painter.setFont(WebEmojiImage::fallbackFont(size));
            painter.drawText(box, Qt::AlignCenter, s.text);
            painter.restore();
        }
        x += size + 2;
    }
    painter.restore();
}

QSize EmojiText::sizeHint() const {
    if (label_->isVisible())
        return label_->sizeHint();
    const QFontMetrics fm(font_);
    return {fm.horizontalAdvance(text_), std::max(fm.height(), int(std::ceil(emojiSize())))};
}

// Zero width lets a layout squeeze the widget; the painted line is then cut to fit.
QSize EmojiText::minimumSizeHint() const { return {0, sizeHint().height()}; }

int EmojiText::heightForWidth(int width) const {
    return label_->isVisible() ? label_->heightForWidth(width) : sizeHint().height();
}

void EmojiText::resizeEvent(QResizeEvent *) { update(); }

void EmojiText::paintEvent(QPaintEvent *) {
    if (label_->isVisible())
        return;
    QPainter p(this);
    EmojiText::paintLine(p, rect(), text_, font_, color_.value_or(PevraColors::of(this).text()), prefs_);
}

} // namespace pevra
