#pragma once
// The content of a sticker message: the message's "meta" turned into a pack item and drawn as
// sticker art, or, when the sticker is not among the loaded packs, a "Загрузить стикер" button
// that fetches the packs again.
//
// Painted lists use the free functions (size, paint, hit test) and repaint when the sticker
// service notifies (the item may have arrived); widget layouts use StickerMessage.

#include "core/model/message.h"

#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace pevra {

class PevraController;
class PevraApi;

struct StickerMessageMetrics {
    static constexpr qreal kSticker = 180;
    static constexpr qreal kEmoji = 68;
    static constexpr qreal kMissingWidth = 150;
    static constexpr qreal kMissingHeight = 110;
};

// The item a sticker message draws: for a "mediaId" one built on the server's media address
// (the id encoded as one path segment), else the pack item named by "sticker"; nothing when
// neither gives one.
[[nodiscard]] std::optional<QJsonObject> stickerMessageItem(const PevraController *controller, const Message &message);
// The same from the message's "meta" alone, given the server client (tests use it).
[[nodiscard]] std::optional<QJsonObject> mediaStickerItem(const PevraApi &api, const QJsonObject &meta);
// The box the content takes: square 68 for a custom emoji, 180 otherwise; 150 by 110 when the
// sticker is missing.
[[nodiscard]] QSizeF stickerMessageSize(const PevraController *controller, const Message &message);
// Draws the content with its top left at origin; colours of the look in force.
void paintStickerMessage(QPainter &painter, QPointF origin, const PevraController *controller, const Message &message,
                         const QColor &muted, const QColor &accent);
// Relative to the content's top left: true on the "Загрузить стикер" button of a missing sticker.
[[nodiscard]] bool stickerMessageReloadAt(const PevraController *controller, const Message &message, QPointF pos);
// What a tap there does: fetches the packs again (the list repaints when they arrive).
void reloadStickers(const PevraController *controller);

class StickerMessage : public QWidget {
    Q_OBJECT
public:
    StickerMessage(PevraController *controller, Message message, QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    void follow();

    QPointer<PevraController> controller_;
    Message message_;
    QSize shown_;
};

} // namespace pevra
