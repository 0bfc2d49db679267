/*
 * Paints one line of text, elided at paint time to the widget's current width, with the font fixed
 * at construction and the text and colour replaceable later.
 */
#include "ui/conversation/line_label.h"

#include "ui/kit/design.h"

#include <QPainter>

namespace pevra {

LineLabel::LineLabel(QString text, int pixelSize, bool bold, QWidget *parent)
    : QWidget(parent), text_(std::move(text)) {
    QFont f = font();
    f.setPixelSize(pixelSize);
    if (bold) f.setWeight(QFont::DemiBold);
    setFont(f);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LineLabel::setText(const QString &text) {
    if (text == text_) return;
    text_ = text;
    // A tooltip set by a caller belongs to the old text and would otherwise outlive it.
    setToolTip(QString());
    updateGeometry();
    update();
}

void LineLabel::setColor(std::optional<QColor> color) {
    color_ = color;
    update();
}

QSize LineLabel::sizeHint() const {
    const QFontMetrics fm(font());
    // Line breaks show as spaces on the one line.
    return {fm.horizontalAdvance(QString(text_).replace(u'\n', u' ')) + 2, fm.height()};
}

// The zero width lets a layout squeeze the label narrower than its text; paintEvent() then elides,
// while the height stays one full line.
QSize LineLabel::minimumSizeHint() const {
    return {0, QFontMetrics(font()).height()};
}

void LineLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setPen(color_.value_or(PevraColors::of(this).text()));
    const QFontMetrics fm(font());
    const QString line = fm.elidedText(QString(text_).replace(u'\n', u' '), Qt::ElideRight, width());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
}

} // namespace pevra
