/*
 * Resolves a message to a sticker item afresh for each size, paint and hit test, so the three
 * agree on whether the art or the reload button is there. The widget is a thin wrapper over the
 * same free functions and keeps only its last size. A change in the sticker service makes it
 * resolve the item again and perhaps resize, while an arriving picture only repaints it. A tap on
 * the button starts a refresh, whose result comes back as such a change.
 */
#include "ui/stickers/sticker_message.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/stickers/sticker_art.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace pevra {

using SM = StickerMessageMetrics;

namespace {
const QString kReload = QStringLiteral("Загрузить стикер");

// Used both to measure the button and to draw its text, so the two widths agree.
QFont reloadFont() {
    QFont f;
    f.setPixelSize(12);
    f.setWeight(QFont::DemiBold);
    return f;
}

// The button of a missing sticker, centred in its box.
QRectF reloadRect() {
    const QFontMetricsF fm(reloadFont());
    // The icon above the text, so that the whole button fits the box in any font.
    const qreal w = std::min<qreal>(SM::kMissingWidth, fm.horizontalAdvance(kReload) + 20);
    const qreal h = 54;
    // Relative to the content's top left, for painting and hit testing alike. Text 100 wide gives
    // a button of 120 at x = 15; from 130 on, the width is capped at 150. Vertically it spans 28
    // to 82 of the 110.
    return {(SM::kMissingWidth - w) / 2, (SM::kMissingHeight - h) / 2, w, h};
}

QJsonObject metaOf(const Message &message) { return object(message.raw().value(QStringLiteral("meta"))); }
} // namespace

std::optional<QJsonObject> mediaStickerItem(const PevraApi &api, const QJsonObject &meta) {
    if (!meta.contains(QStringLiteral("mediaId")))
        return std::nullopt;
    // The id comes from the peer: it is encoded as one path segment, as every media address is.
    const QString id = text(meta.value(QStringLiteral("mediaId")));
    // Uses the keys of a pack item, so the art code draws a media sticker and a pack's sticker in
    // the same way.
    return QJsonObject{{QStringLiteral("src"), api.mediaUrl(id)},
                       {QStringLiteral("poster"), api.mediaUrl(id, true)},
                       {QStringLiteral("title"), meta.value(QStringLiteral("title"))}};
}

// Media comes first and needs no loaded packs. The mere presence of "mediaId" decides, so
// "sticker" is then not looked at.
std::optional<QJsonObject> stickerMessageItem(const PevraController *controller, const Message &message) {
    if (!controller || !controller->api())
        return std::nullopt;
    const QJsonObject meta = metaOf(message);
    if (auto media = mediaStickerItem(*controller->api(), meta))
        return media;
    const PevraStickers *stickers = stickersOf(controller);
    if (!stickers)
        return std::nullopt;
    return stickers->item(text(meta.value(QStringLiteral("sticker")), QString()));
}

// The result changes when a missing sticker arrives, for example from 150 by 110 to 180 by 180, so
// a list has to measure the row again and not just repaint it.
QSizeF stickerMessageSize(const PevraController *controller, const Message &message) {
    if (!stickerMessageItem(controller, message))
        return {SM::kMissingWidth, SM::kMissingHeight};
    const bool emoji = text(metaOf(message).value(QStringLiteral("variant"))) == QLatin1String("emoji");
    const qreal side = emoji ? SM::kEmoji : SM::kSticker;
    return {side, side};
}

void paintStickerMessage(QPainter &painter, QPointF origin, const PevraController *controller, const Message &message,
                         const QColor &muted, const QColor &accent) {
    const std::optional<QJsonObject> item = stickerMessageItem(controller, message);
    if (item) {
        const QSizeF size = stickerMessageSize(controller, message);
        paintStickerArt(painter, QRectF(origin, size), controller, *item, true, muted);
        return;
    }
    const QRectF button = reloadRect().translated(origin);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = accent;
    fill.setAlphaF(0.12f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(button, 12, 12);
    GIcon::paint(painter, QRectF(button.center().x() - 9, button.top() + 8, 18, 18), QStringLiteral("refresh"), accent,
                 1.8);
    painter.setFont(reloadFont());
    painter.setPen(accent);
    // Starts 2 below the icon, which ends at 26. When the button is capped at 150 the label has
    // 142, so text 145 wide is elided.
    const QRectF label(button.left() + 4, button.top() + 28, button.width() - 8, 20);
    painter.drawText(label, Qt::AlignCenter,
                     QFontMetricsF(reloadFont()).elidedText(kReload, Qt::ElideRight, label.width()));
    painter.restore();
}

// pos must already have the content's origin subtracted. The first condition keeps taps on drawn
// art from counting as a reload.
bool stickerMessageReloadAt(const PevraController *controller, const Message &message, QPointF pos) {
    return !stickerMessageItem(controller, message) && reloadRect().contains(pos);
}

void reloadStickers(const PevraController *controller) {
    if (PevraStickers *stickers = stickersOf(controller))
        detach(stickers->refresh());
}

StickerMessage::StickerMessage(PevraController *controller, Message message, QWidget *parent)
    : QWidget(parent), controller_(controller), message_(std::move(message)) {
    setObjectName(QStringLiteral("sticker-message"));
    if (auto *stickers = stickersOf(controller))
        connect(stickers, &StickerService::changed, this, &StickerMessage::follow);
    // The signal names a location, but the overload without arguments drops it: a picture arriving
    // for another sticker repaints this one too, which costs only a redraw.
    if (StickerImages *images = StickerImages::of(controller))
        connect(images, &StickerImages::updated, this, qOverload<>(&QWidget::update));
    follow();
}

// Runs in the constructor and on each service change.
void StickerMessage::follow() {
    const QSizeF size = stickerMessageSize(controller_, message_);
    const QSize shown(int(std::ceil(size.width())), int(std::ceil(size.height())));
    const std::optional<QJsonObject> item = stickerMessageItem(controller_, message_);
    const QString title = item ? text(item->value(QStringLiteral("title"))) : QString();
    setAccessibleName(item ? (title.isEmpty() ? QStringLiteral("Стикер") : title) : kReload);
    setCursor(item ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // shown_ starts as an invalid size, so the first call always sets it. Later the layout is
    // disturbed only when the size really changes.
    if (shown != shown_) {
        shown_ = shown;
        setFixedSize(shown);
        updateGeometry();
    }
    update();
}

QSize StickerMessage::sizeHint() const { return shown_; }

void StickerMessage::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const PevraColors c = PevraColors::of(this);
    paintStickerMessage(p, QPointF(0, 0), controller_, message_, c.muted(), c.accent());
}

// The content is painted at (0, 0), so the event's position fits the hit test without conversion.
void StickerMessage::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && stickerMessageReloadAt(controller_, message_, event->position()))
        reloadStickers(controller_);
}

} // namespace pevra
