#pragma once
// The tiled picture behind conversations and the welcome pane, and a size reporter.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace pevra {

class ChatWallpaper : public QWidget {
    Q_OBJECT
public:
    static constexpr QRectF kSource{0, 48, 1024, 1488};
    static constexpr QSizeF kTile{400, 581.25};
    static constexpr QRgb kLightGround = 0xFFEFF0F6;
    static constexpr QRgb kDarkGround = 0xFF060707;
    static const char *const kAsset;

    explicit ChatWallpaper(QWidget *parent = nullptr);

    // The decoded picture, shared by every wallpaper; decoded once per process (a failed decode
    // is remembered too). Null when it could not be read.
    static const QImage &picture();
    // The picture as the light look draws it: inverted grey, alpha kept.
    static const QImage &lightPicture();
    static int decodeCount();
    // Tile origins for a surface of that size, row by row, left to right.
    static QList<QPointF> tiles(QSizeF surface);
    static void paintTiles(QPainter &painter, QSizeF surface, bool light);

protected:
    void paintEvent(QPaintEvent *) override;
};

// Reports the watched widget's size after layout, whenever it really changes, at most once per
// event-loop turn; nothing is reported once the watcher or the widget is gone.
class MeasureSize : public QObject {
    Q_OBJECT
public:
    MeasureSize(QWidget *child, std::function<void(QSize)> onChange);
    void setCallback(std::function<void(QSize)> onChange) { onChange_ = std::move(onChange); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> child_;
    std::function<void(QSize)> onChange_;
    std::optional<QSize> last_;
    bool scheduled_ = false;
};

} // namespace pevra
