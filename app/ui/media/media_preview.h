#pragma once
// The media part of a message: a voice player, an album grid, one photo, a video thumbnail with
// its play badge and save button, or a document row. One geometry, one painter and one hit test
// serve the painted conversation list and the MediaPreview widget (search results) alike.

#include "core/api/pevra_api.h"
#include "core/model/message.h"
#include "ui/media/media_images.h"

#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <functional>

class QPainter;

namespace pevra {

class PevraApi;
class PevraColors;
class VoicePlayback;

namespace mediapreview {
inline constexpr qreal kPhotoWidth = 320;
inline constexpr qreal kPhotoHeight = 210;
inline constexpr qreal kLoadingHeight = 160;
inline constexpr qreal kFailedHeight = 120;
inline constexpr qreal kPendingHeight = 40; // "Медиа обрабатывается…"
inline constexpr qreal kPhotoRadius = 11;
inline constexpr qreal kTileWidth = 140;
inline constexpr qreal kTileHeight = 130;
inline constexpr qreal kTileGap = 4;
inline constexpr qreal kSaveRowHeight = 30;
inline constexpr qreal kBadge = 48;
inline constexpr qreal kDocumentIcon = 40;
inline constexpr qreal kDocumentMaxWidth = 320;
inline constexpr qreal kDocumentLine = 19;
inline constexpr int kDocumentNameLines = 3;
inline constexpr qreal kVoiceWidth = 270;
inline constexpr qreal kVoiceButton = 40;
inline constexpr qreal kVoiceRow2 = 18;
// Pictures are decoded at twice the shown size (sharp on dense screens).
inline constexpr int kDecodeScale = 2;
} // namespace mediapreview

struct MediaTile {
    QRectF rect; // relative to the preview's top left
    QString mediaId;
    bool video = false; // a thumbnail with the play badge
};

struct MediaPreviewLayout {
    enum class Kind { None, Voice, Album, Photo, Video, Document } kind = Kind::None;
    QSizeF size{0, 0};
    QList<MediaTile> tiles;     // album, photo, video
    QRectF save;                // video: "Сохранить видео"; document: the whole row
    QString mediaId;            // of the save or the voice message
    QString saveName;           // the suggested name, defaults filled in
    QStringList nameLines;      // document
    QString sizeLine;           // document: byteSize + " · Сохранить"
    QRectF icon, nameRect, sizeRect, download;
    QRectF play, wave, speed, time; // voice
    QList<double> peaks;            // voice: the bars before any playback exists
    QString idleTime;               // voice: the whole duration
    QFont nameFont, smallFont;
};

// The picture part's size for a medium in this state; loading, failed and pending boxes differ.
[[nodiscard]] QSizeF photoBoxSize(const QString &mediaId, MediaImages::State state, qreal maxWidth);
// The pixels a single picture (640 by 420) or an album tile (280 by 260) is decoded to.
[[nodiscard]] QSize photoDecodeSize(bool albumTile);
// Up to maxLines lines of text wrapped to width, the last one cut with an ellipsis.
[[nodiscard]] QStringList wrapLines(const QString &text, const QFont &font, qreal width, int maxLines);

// The part of a media message for a column of maxWidth; images (may be null) only tells whether
// a single picture has arrived, nothing is fetched here.
[[nodiscard]] MediaPreviewLayout mediaPreviewLayout(const Message &message, qreal maxWidth, const QFont &base,
                                                    MediaImages *images);

struct MediaPaint {
    MediaImages *images = nullptr; // fetches what it is asked for
    VoicePlayback *voice = nullptr;
    QColor ink;        // the bubble's text colour
    bool mine = false; // on the violet gradient
    qreal spinnerAngle = 0;
};
// Paints at origin; true while something spins (the caller animates).
bool paintMediaPreview(QPainter &painter, QPointF origin, const MediaPreviewLayout &layout,
                       const PevraColors &colors, const MediaPaint &paint);

struct MediaHit {
    enum class Part { None, Photo, Video, Save, Play, Speed, Seek } part = Part::None;
    QString mediaId;
    double fraction = 0; // with Seek
};
[[nodiscard]] MediaHit mediaPreviewHit(const MediaPreviewLayout &layout, QPointF local, const VoicePlayback *voice);

// What taps do; an empty member does nothing.
struct MediaPreviewServices {
    QPointer<PevraApi> api;
    std::function<void(QString mediaId)> showPhoto;
    std::function<void(QString mediaId)> showVideo;
    std::function<void(QString mediaId, QString name)> save;
    // The playback that belongs to the voice message (outlives any painted row): the one there
    // is, or none; with create, made on the first tap (a player is costly to make, so painting
    // never makes one).
    std::function<VoicePlayback *(const Message &, bool create)> voice;
};
void activateMediaHit(const MediaHit &hit, const MediaPreviewLayout &layout, const MediaPreviewServices &services,
                      const Message &message);

// The same part as a widget, for result cards.
class MediaPreview : public QWidget {
    Q_OBJECT
public:
    MediaPreview(MediaPreviewServices services, Message message, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // An album wraps to the width it is given.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    [[nodiscard]] const MediaPreviewLayout &layout() const { return layout_; }
    // Where a tap lands, for tests: the centre of a tile or part.
    void tap(QPointF local);

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *) override;

private:
    void measure();
    [[nodiscard]] VoicePlayback *voice(bool create) const;

    MediaPreviewServices services_;
    Message message_;
    QPointer<MediaImages> images_;
    MediaPreviewLayout layout_;
    qreal angle_ = 0;
    int spinTimer_ = 0;
    void timerEvent(QTimerEvent *) override;
};

[[nodiscard]] QWidget *mediaPreview(MediaPreviewServices services, const Message &message, QWidget *parent);

} // namespace pevra
