/*
 * Paints a repeated picture over a plain ground, and separately reports size changes of a widget.
 * The dark picture is decoded on first use and the light one is computed from it; both then stay
 * in static storage for all wallpapers. MeasureSize turns resize and show events into one delayed
 * check, which calls back only when the size differs from the last one reported.
 */
#include "ui/kit/wallpaper.h"

#include "core/emoji/asset_bundle.h"
#include "ui/kit/design.h"

#include <QEvent>
#include <QImageReader>
#include <QPainter>
#include <QTimer>

namespace pevra {

const char *const ChatWallpaper::kAsset = "assets/wallpaper-original.webp";

namespace {
int decodes = 0;
}

ChatWallpaper::ChatWallpaper(QWidget *parent) : QWidget(parent) {
    // Qt then skips clearing the background, which holds because paintTiles() fills the whole
    // surface before drawing.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

const QImage &ChatWallpaper::picture() {
    static const QImage image = [] {
        ++decodes;
        QImageReader reader(assetFile(QString::fromLatin1(kAsset)));
        QImage first = reader.read();
        return first.isNull() ? first : first.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }();
    return image;
}

const QImage &ChatWallpaper::lightPicture() {
    static const QImage image = [] {
        // The arithmetic needs plain colour values, not ones multiplied by alpha. A null picture
        // stays null, has no rows and skips the loop.
        QImage out = picture().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < out.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < out.width(); ++x) {
                const QRgb p = line[x];
                // Luminance is inverted: white becomes 0, black 255, and pure red 255 - 54.2,
                // rounded to 201.
                const int grey = std::clamp(
                    int(std::lround(255 - (0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p)))), 0, 255);
                line[x] = qRgba(grey, grey, grey, qAlpha(p));
            }
        }
        return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }();
    return image;
}

int ChatWallpaper::decodeCount() { return decodes; }

QList<QPointF> ChatWallpaper::tiles(QSizeF surface) {
    QList<QPointF> out;
    // The last row and column may reach past the surface: 800 by 600 gives two columns and two
    // rows, four tiles. An empty surface gives none.
    for (int row = 0; row * kTile.height() < surface.height(); ++row) {
        for (int col = 0; col * kTile.width() < surface.width(); ++col)
            out.append(QPointF(col * kTile.width(), row * kTile.height()));
    }
    return out;
}

void ChatWallpaper::paintTiles(QPainter &painter, QSizeF surface, bool light) {
    painter.save();
    painter.setClipRect(QRectF(QPointF(0, 0), surface));
    painter.fillRect(QRectF(QPointF(0, 0), surface), QColor::fromRgba(light ? kLightGround : kDarkGround));
    const QImage &image = light ? lightPicture() : picture();
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Set after the ground is filled, so only the picture is faint, at about 42 percent in the
        // light look.
        painter.setOpacity(light ? 0x6B / 255.0 : 1.0);
        for (const QPointF &origin : tiles(surface))
            painter.drawImage(QRectF(origin, kTile), image, kSource);
    }
    painter.restore();
}

void ChatWallpaper::paintEvent(QPaintEvent *) {
    QPainter p(this);
    paintTiles(p, size(), PevraColors::of(this).light);
}

MeasureSize::MeasureSize(QWidget *child, std::function<void(QSize)> onChange)
    : QObject(child), child_(child), onChange_(std::move(onChange)) {
    child->installEventFilter(this);
    // A child already visible may send no further event, so the first report is started by hand,
    // with a null event standing for it.
    if (child->isVisible())
        eventFilter(child, nullptr);
}

bool MeasureSize::eventFilter(QObject *watched, QEvent *event) {
    if (watched == child_ && (!event || event->type() == QEvent::Resize || event->type() == QEvent::Show) &&
        !scheduled_) {
        // Further events in this turn are covered by the pending check, which reads the size only
        // when it runs and so sees the final one.
        scheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            scheduled_ = false;
            if (!child_ || !child_->isVisible())
                return;
            const QSize now = child_->size();
            if (last_ && *last_ == now)
                return;
            last_ = now;
            if (onChange_)
                onChange_(now);
        });
    }
    return false;
}

} // namespace pevra
