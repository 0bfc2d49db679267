#pragma once
// Sticker art: the pictures of pack items, fetched from the server's own sticker, media and emoji
// paths only (stickerLocation), with the session's media headers, no redirect followed. A picture
// is fetched once per address and decoded once per size; an animated one advances only while
// someone draws it, so art that is scrolled away or hidden stops on its own.

#include <QHash>
#include <QImage>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <optional>

class QBuffer;
class QMovie;
class QNetworkAccessManager;

namespace pevra {

class PevraApi;
class PevraController;
class PevraStickers;

// The pictures of one sticker service; one object per service, made on first use.
class StickerImages : public QObject {
    Q_OBJECT
public:
    explicit StickerImages(PevraApi *api, QObject *parent = nullptr);
    [[nodiscard]] static StickerImages *of(const PevraController *controller);

    struct Frame {
        QImage image;      // null while loading or when it cannot be drawn
        bool loading = false;
        bool failed = false;
    };
    // The picture at an accepted location, decoded at decodeWidth pixels (SVG drawn at that
    // size); animated art gives its current frame when animate is true, else its first frame.
    [[nodiscard]] Frame frame(const QString &location, int decodeWidth, bool animate);

    // How many addresses were requested, and how many decodes were made (tests look at these).
    [[nodiscard]] int fetches() const { return fetches_; }
    [[nodiscard]] int decodes() const { return decodes_; }
    [[nodiscard]] int playing() const;

signals:
    void updated(const QString &location);

private:
    struct Source {
        QByteArray bytes;
        bool loading = true;
        bool failed = false;
        bool animated = false;
    };
    struct Player {
        std::unique_ptr<QMovie> movie;
        std::unique_ptr<QBuffer> buffer;
        qint64 lastDrawn = 0;
    };
    void fetch(const QString &location);
    void prune();

    QPointer<PevraApi> api_;
    QNetworkAccessManager *network_;
    QHash<QString, Source> sources_;
    QHash<QPair<QString, int>, QImage> stills_;
    QHash<QPair<QString, int>, std::shared_ptr<Player>> players_;
    QTimer pruneTimer_;
    int fetches_ = 0;
    int decodes_ = 0;
};

// Whether art at this place may move: the place allows it, the account's preference is on and
// the platform does not ask to reduce motion.
[[nodiscard]] bool stickerAnimationAllowed(const PevraController *controller, bool animate);
// The pixel width raster art is decoded at: twice its shown size.
[[nodiscard]] int stickerDecodeWidth(qreal size);

// Draws one item in a square box: the picture scaled to fit, a small spinner while it loads,
// the "image" icon when it has no accepted picture or cannot be decoded. Painted lists call
// this for their visible items only.
// iconColor is the colour of the placeholder icon (the look's muted colour).
void paintStickerArt(QPainter &painter, const QRectF &box, const PevraController *controller,
                     const QJsonObject &item, bool animate, const QColor &iconColor);

// One item as a widget, for grids and cards; it repaints as its picture arrives or moves.
class StickerArt : public QWidget {
    Q_OBJECT
public:
    StickerArt(PevraController *controller, QJsonObject item, qreal size, bool animate, QWidget *parent = nullptr);
    void setItem(const QJsonObject &item);
    [[nodiscard]] const QJsonObject &item() const { return item_; }
    // The address drawn now ("" when none is accepted).
    [[nodiscard]] QString location() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QPointer<PevraController> controller_;
    QJsonObject item_;
    qreal size_;
    bool animate_;
};

} // namespace pevra
