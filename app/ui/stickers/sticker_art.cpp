/*
 * Loads sticker pictures over the network, decodes them at the width they are drawn at and paints
 * them. Painting pulls the data: paintStickerArt works out a location and asks the shared
 * StickerImages for a frame, which starts the download on first use and reports loading until the
 * reply arrives. The updated signal then makes each StickerArt showing that location repaint and
 * ask again. Downloaded bytes are kept by location, while stills and movie players are kept by
 * location and decode width.
 */
#include "ui/stickers/sticker_art.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/model/readers.h"
#include "core/stickers/pevra_stickers.h"
#include "core/stickers/sticker_location.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stickers/emoji_binding.h"

#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QMovie>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

namespace pevra {

namespace {
constexpr int kIdleMs = 400;   // an animation not drawn for this long pauses
constexpr qreal kIcon = 23;
constexpr int kTransferTimeoutMs = 22000;

// Keeps the proportions: 512 x 256 at width 192 becomes 192 x 96. Height is at least 1, so a very
// flat picture does not vanish, and an empty original or a width of zero or less gives an invalid
// size.
QSize scaledToWidth(QSize original, int width) {
    if (original.isEmpty() || width <= 0)
        return {};
    return {width, std::max(1, int(std::lround(qreal(original.height()) * width / original.width())))};
}
} // namespace

StickerImages::StickerImages(PevraApi *api, QObject *parent)
    : QObject(parent), api_(api), network_(new QNetworkAccessManager(this)) {
    // Redirects are not followed by the manager's policy; a 3xx reply then fails the status check
    // in fetch.
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    pruneTimer_.setInterval(kIdleMs);
    connect(&pruneTimer_, &QTimer::timeout, this, &StickerImages::prune);
}

// Returns the one cache shared by all art of a controller, made on first use. It hangs on the
// sticker service, or on the controller when there is none, and dies with that owner.
StickerImages *StickerImages::of(const PevraController *controller) {
    if (!controller)
        return nullptr;
    QObject *owner = stickersOf(controller);
    // The cast is needed because a child can only be added to a non-const parent.
    if (!owner)
        owner = const_cast<PevraController *>(controller);
    if (auto *existing = owner->findChild<StickerImages *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new StickerImages(controller->api(), owner);
}

// Counts running movies only; those paused by prune stay in players_ but are left out.
int StickerImages::playing() const {
    int n = 0;
    for (const auto &player : players_)
        n += player->movie->state() == QMovie::Running ? 1 : 0;
    return n;
}

void StickerImages::fetch(const QString &location) {
    // The entry goes in before the request, so further paints during the download find it and do
    // not start a second one.
    sources_.insert(location, Source{});
    // Without an api the entry fails at once and no updated signal is sent; frame looks the entry
    // up again and returns the failure directly.
    if (!api_) {
        sources_[location].loading = false;
        sources_[location].failed = true;
        return;
    }
    ++fetches_;
    const QUrl url(location);
    // Like every other load of the client: a stalled server does not keep art loading for ever.
    QNetworkReply *reply = network_->get(api_->mediaRequest(url, kTransferTimeoutMs));
    connect(reply, &QNetworkReply::finished, this, [this, reply, location] {
        reply->deleteLater();
        auto it = sources_.find(location);
        if (it == sources_.end())
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        it->loading = false;
        // An HTTP status outside 200 to 299 counts as a failure even when the network layer
        // reports no error.
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            it->failed = true;
        } else {
            it->bytes = reply->readAll();
            QBuffer buffer(&it->bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            // A GIF with a single frame is treated as a still. A count of 0, which a reader gives
            // when it cannot tell, still counts as animated.
            it->animated = reader.supportsAnimation() && reader.imageCount() != 1;
        }
        // Sent for failures too, so that waiting art can swap the loading arc for the icon.
        emit updated(location);
    });
}

// Returns the picture to draw now, or a loading or failed mark, without waiting. Animated sources
// go through a player when animation is wanted; everything else, and a movie with no usable frame,
// goes through the stills.
StickerImages::Frame StickerImages::frame(const QString &location, int decodeWidth, bool animate) {
    auto it = sources_.find(location);
    if (it == sources_.end()) {
        fetch(location);
        // Looked up again because the insert in fetch makes the earlier iterator unusable.
        it = sources_.find(location);
    }
    if (it->loading)
        return {QImage(), true, false};
    if (it->failed)
        return {QImage(), false, true};
    // The width is part of the key, so the same sticker at 84 pixels in the strip and 192 in the
    // grid is decoded separately.
    const auto key = qMakePair(location, decodeWidth);
    if (it->animated && animate) {
        auto player = players_.value(key);
        if (!player) {
            player = std::make_shared<Player>();
            player->buffer = std::make_unique<QBuffer>();
            // The player has its own buffer, which must stay open as long as the movie reads from
            // it.
            player->buffer->setData(it->bytes);
            player->buffer->open(QIODevice::ReadOnly);
            player->movie = std::make_unique<QMovie>(player->buffer.get(), QByteArray());
            // The first frame has to be decoded to learn the original size, from which the scaled
            // size is worked out. The signal is connected afterwards, so this jump causes no
            // repaint.
            player->movie->jumpToFrame(0);
            player->movie->setScaledSize(scaledToWidth(player->movie->currentImage().size(), decodeWidth));
            ++decodes_;
            connect(player->movie.get(), &QMovie::frameChanged, this, [this, location] { emit updated(location); });
            players_.insert(key, player);
        }
        // Each draw renews this time, which prune reads to find animations that are no longer
        // painted.
        player->lastDrawn = QDateTime::currentMSecsSinceEpoch();
        if (player->movie->state() != QMovie::Running) {
            // A paused movie resumes at the frame where it stopped, whereas start would be for one
            // not running yet.
            if (player->movie->state() == QMovie::Paused)
                player->movie->setPaused(false);
            else
                player->movie->start();
        }
        if (!pruneTimer_.isActive())
            pruneTimer_.start();
        if (player->movie->isValid() && !player->movie->currentImage().isNull())
            return {player->movie->currentImage(), false, false};
    }
    // Failed decodes are cached as null images as well, so a broken picture is not decoded again
    // on each paint.
    if (const auto s = stills_.constFind(key); s != stills_.constEnd())
        return {*s, false, s->isNull()};
    QImage image;
    if (isSvgLocation(location)) {
        QSvgRenderer renderer(it->bytes);
        if (renderer.isValid()) {
            // An SVG without a default size is drawn as a square.
            const QSize size = scaledToWidth(renderer.defaultSize().isEmpty() ? QSize(1, 1) : renderer.defaultSize(),
                                             decodeWidth);
            image = QImage(size, QImage::Format_ARGB32_Premultiplied);
            // A new QImage has undefined pixels, so it is cleared before the SVG is drawn over it.
            image.fill(Qt::transparent);
            QPainter p(&image);
            renderer.render(&p);
        }
    } else {
        QBuffer buffer(&it->bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QSize size = scaledToWidth(reader.size(), decodeWidth);
        // When the reader cannot tell the size in advance, the picture is decoded at its full
        // size.
        if (size.isValid())
            reader.setScaledSize(size);
        image = reader.read();
    }
    ++decodes_;
    // The whole cache is dropped once it holds 513 stills; later paints decode what they need
    // again from the kept bytes.
    if (stills_.size() > 512)
        stills_.clear();
    stills_.insert(key, image);
    return {image, false, image.isNull()};
}

// With a tick each 400 ms, a movie last drawn at 50 ms survives the tick at 400 (age 350) and is
// paused at 800 (age 750).
void StickerImages::prune() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    bool any = false;
    for (const auto &player : std::as_const(players_)) {
        if (player->movie->state() != QMovie::Running)
            continue;
        if (now - player->lastDrawn >= kIdleMs)
            player->movie->setPaused(true);
        else
            any = true;
    }
    // With nothing left running the timer stops; the next animated draw in frame starts it again.
    if (!any)
        pruneTimer_.stop();
}

// The caller's flag, the service's animation setting and reduced motion must all agree; without a
// service the answer is no.
bool stickerAnimationAllowed(const PevraController *controller, bool animate) {
    const PevraStickers *stickers = stickersOf(controller);
    if (!animate || !stickers || !stickers->animation())
        return false;
    const EmojiPreferences *prefs = emojiPreferencesFor(const_cast<PevraStickers *>(stickers));
    return !(prefs && prefs->reduceMotion());
}

// Twice the drawn size, to stay sharp on dense screens: 96 becomes 192.
int stickerDecodeWidth(qreal size) { return int(std::lround(size * 2)); }

void paintStickerArt(QPainter &painter, const QRectF &box, const PevraController *controller,
                     const QJsonObject &item, bool animate, const QColor &iconColor) {
    const bool allowed = stickerAnimationAllowed(controller, animate);
    QString location;
    if (controller && controller->api()) {
        // A location that cannot be built leads to the icon, so the exception does not escape from
        // a paint event.
        try {
            location = stickerLocation(*controller->api(), item, allowed);
        } catch (...) {
            location.clear();
        }
    }
    const QRectF icon(box.center().x() - kIcon / 2, box.center().y() - kIcon / 2, kIcon, kIcon);
    StickerImages *images = location.isEmpty() ? nullptr : StickerImages::of(controller);
    if (!images) {
        GIcon::paint(painter, icon, QStringLiteral("image"), iconColor, 1.8);
        return;
    }
    const StickerImages::Frame f = images->frame(location, stickerDecodeWidth(box.width()), allowed);
    if (f.loading) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(iconColor, 1));
        // The radius is at most 8 and shrinks in small boxes: a width of 24 gives 6.
        const qreal r = std::min<qreal>(8, box.width() / 4);
        // Angles are in sixteenths of a degree: three quarters of a circle, clockwise from the
        // top.
        painter.drawArc(QRectF(box.center().x() - r, box.center().y() - r, 2 * r, 2 * r), 90 * 16, -270 * 16);
        painter.restore();
        return;
    }
    if (f.image.isNull()) {
        GIcon::paint(painter, icon, QStringLiteral("image"), iconColor, 1.8);
        return;
    }
    // Fits the picture inside the box and centres it: 192 x 96 in a 96 box is drawn 96 x 48,
    // starting 24 down.
    QSizeF shown = QSizeF(f.image.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - shown.width() / 2, box.center().y() - shown.height() / 2, shown.width(),
                        shown.height());
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, f.image);
    painter.restore();
}

StickerArt::StickerArt(PevraController *controller, QJsonObject item, qreal size, bool animate, QWidget *parent)
    : QWidget(parent), controller_(controller), item_(std::move(item)), size_(size), animate_(animate) {
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    const QString title = text(item_.value(QStringLiteral("title")));
    setAccessibleName(title.isEmpty() ? QStringLiteral("Стикер") : title);
    if (StickerImages *images = StickerImages::of(controller)) {
        connect(images, &StickerImages::updated, this, [this](const QString &location) {
            // The location is worked out anew for each signal, so it follows a replaced item or a
            // changed animation setting.
            if (location == this->location())
                update();
        });
    }
    // The service's animation setting affects which location and frame are used, so a change needs
    // a repaint.
    if (auto *stickers = stickersOf(controller))
        connect(stickers, &StickerService::changed, this, qOverload<>(&QWidget::update));
}

// Only repaints; the new picture is requested when that paint asks for its frame.
void StickerArt::setItem(const QJsonObject &item) {
    item_ = item;
    const QString title = text(item_.value(QStringLiteral("title")));
    setAccessibleName(title.isEmpty() ? QStringLiteral("Стикер") : title);
    update();
}

// Must use the same inputs as paintStickerArt, or the updated signal would not match the picture
// being drawn. Empty when there is no api or the location cannot be built.
QString StickerArt::location() const {
    if (!controller_ || !controller_->api())
        return {};
    try {
        return stickerLocation(*controller_->api(), item_, stickerAnimationAllowed(controller_, animate_));
    } catch (...) {
        return {};
    }
}

QSize StickerArt::sizeHint() const { return {int(std::ceil(size_)), int(std::ceil(size_))}; }

void StickerArt::paintEvent(QPaintEvent *) {
    QPainter p(this);
    paintStickerArt(p, QRectF(0, 0, size_, size_), controller_, item_, animate_, PevraColors::of(this).muted());
}

} // namespace pevra
