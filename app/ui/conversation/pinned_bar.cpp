/*
 * Paints the pinned message as a translucent strip with a pin icon and one shortened line, and
 * reports taps through a callback. setMessage stores the message and works out its line once, so
 * painting only has to fit that line to the current width.
 */
#include "ui/conversation/pinned_bar.h"

#include "core/model/formatters.h"
#include "ui/kit/design.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace pevra {

QString pinnedText(const Message &message) {
    const QString body = message.body();
    return body.isEmpty() ? messagePreview(message.kind(), QString()) : body;
}

namespace {
constexpr int kIcon = 18;
constexpr int kSide = 16;
constexpr int kTextSize = 13;
} // namespace

PinnedBar::PinnedBar(std::function<void()> onTap, QWidget *parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
    setObjectName(QStringLiteral("pinned-bar"));
    setFixedHeight(kHeight);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setPixelSize(kTextSize);
    setFont(f);
}

void PinnedBar::setMessage(const Message &message) {
    message_ = message;
    text_ = pinnedText(message);
    setToolTip(QString());
    update();
}

void PinnedBar::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const PevraColors c = PevraColors::of(this);
    QColor fill = c.panel();
    fill.setAlpha(c.light ? 225 : 215);
    p.fillRect(rect(), fill);
    p.fillRect(QRect(0, height() - 1, width(), 1), c.line());
    const QRectF icon(kSide, (height() - kIcon) / 2.0, kIcon, kIcon);
    GIcon::paint(p, icon, QStringLiteral("pin"), c.accent());
    p.setPen(c.text());
    // The icon ends at 16 + 18 = 34, so the text starts at 44; in a bar 400 wide it gets 400 - 34
    // - 10 - 16 = 340.
    const QRect textRect(int(icon.right()) + 10, 0, width() - int(icon.right()) - 10 - kSide, height());
    // Line breaks become spaces in a copy, so text_ keeps them for callers of text().
    const QString line =
        fontMetrics().elidedText(QString(text_).replace(u'\n', u' '), Qt::ElideRight, textRect.width());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
}

void PinnedBar::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) onTap_();
}

} // namespace pevra
