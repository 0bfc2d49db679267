/*
 * Builds the shared controls of the sticker and story screens: two self-painted buttons, several
 * styled push buttons and a label. The painted ones read their colours from the theme at each
 * paint and call update() when their state changes. The factories instead write the colours into a
 * style sheet once, at creation, so another look needs newly made widgets.
 */
#include "ui/stickers/sticker_widgets.h"

#include "ui/kit/design.h"

#include <QLabel>
#include <QPainter>

namespace pevra {

TextTab::TextTab(const QString &text, int minWidth, QWidget *parent) : QAbstractButton(parent), minWidth_(minWidth) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    setFont(f);
}

void TextTab::setSelected(bool selected) {
    selected_ = selected;
    // Selection is otherwise shown by colour alone, so it is also put into the description that
    // screen readers use.
    setAccessibleDescription(selected ? QStringLiteral("выбрано") : QString());
    update();
}

QSize TextTab::sizeHint() const {
    // The text gets 28 pixels of room in total. With a minimum of 80, a text 40 wide gives 80 and
    // a text 60 wide gives 88.
    return {std::max(minWidth_, fontMetrics().horizontalAdvance(text()) + 28), 36};
}

void TextTab::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PevraColors c = PevraColors::of(this);
    if (selected_) {
        p.setPen(Qt::NoPen);
        p.setBrush(c.selection());
        p.drawRoundedRect(QRectF(rect()), 11, 11);
    }
    QColor color = selected_ ? c.accent() : c.muted();
    if (!isEnabled())
        color.setAlphaF(0.45f);
    p.setPen(color);
    p.drawText(rect(), Qt::AlignCenter, text());
}

TapCell::TapCell(QWidget *parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }

void TapCell::setSelected(bool selected) {
    selected_ = selected;
    update();
}

void TapCell::enterEvent(QEnterEvent *) {
    hover_ = true;
    update();
}

void TapCell::leaveEvent(QEvent *) {
    hover_ = false;
    update();
}

void TapCell::paintEvent(QPaintEvent *) {
    // An idle cell paints nothing and lets its parent show through. A disabled cell ignores
    // hovering but still shows its selection.
    if (!selected_ && !(hover_ && isEnabled()))
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PevraColors c = PevraColors::of(this);
    QColor fill = c.selection();
    // Selection wins over hover; hover alone is a 6 % tint of the text colour, which suits light
    // and dark looks.
    if (!selected_) {
        fill = c.text();
        fill.setAlphaF(0.06f);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}

namespace {
QPushButton *styled(const QString &text, const QString &style, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(style);
    return b;
}
} // namespace

QPushButton *filledButton(const QString &text, QWidget *parent) {
    const PevraColors c = PevraColors::of(parent);
    // The theme's filled-button colours: white on the accent is too faint in the dark look.
    const PevraTheme theme = pevraTheme(c.light);
    // HexArgb carries the alpha of the line colour into the style sheet; a plain name() would drop
    // it and paint the colour opaque.
    return styled(text,
                  QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                                 " padding: 9px 16px; font-weight: 600; }"
                                 "QPushButton:disabled { background: %3; color: %4; }")
                      .arg(theme.primary.name(), theme.onPrimary.name(), c.line().name(QColor::HexArgb), c.muted().name()),
                  parent);
}

QPushButton *tintedButton(const QString &text, QWidget *parent) {
    const PevraColors c = PevraColors::of(parent);
    return styled(text,
                  QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                                 " padding: 9px 16px; font-weight: 600; }"
                                 "QPushButton:disabled { color: %3; }")
                      .arg(c.selection().name(QColor::HexArgb), c.accent().name(), c.muted().name()),
                  parent);
}

QPushButton *textButton(const QString &icon, const QString &text, QWidget *parent) {
    const PevraColors c = PevraColors::of(parent);
    auto *b = styled(text,
                     QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                    " padding: 6px 10px; font-weight: 600; }"
                                    "QPushButton:hover { background: %2; border-radius: 10px; }")
                         .arg(c.accent().name(), c.selection().name(QColor::HexArgb)),
                     parent);
    // An empty icon name gives a button with text alone.
    if (!icon.isEmpty()) {
        b->setIcon(QIcon(QPixmap::fromImage(GIcon::image(icon, 18, c.accent(), 1.8, 2.0))));
        b->setIconSize(QSize(18, 18));
    }
    return b;
}

void discardWidget(QWidget *widget) {
    if (!widget)
        return;
    widget->hide();
    // Without a parent the widget drops out of layouts and child searches at once, while the
    // object lives on until the event loop runs. No parent would delete it any more, so
    // deleteLater must follow.
    widget->setParent(nullptr);
    widget->deleteLater();
}

QLabel *plainLabel(const QString &text, int pixelSize, bool bold, const QColor &color, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    // QLabel guesses the format by default, so a name containing tags would be shown as markup.
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    if (bold)
        f.setWeight(QFont::DemiBold);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
    return l;
}

} // namespace pevra
