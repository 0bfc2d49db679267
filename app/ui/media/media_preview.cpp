/*
 * Measures, draws and hit-tests the media part of a message, all from one layout value.
 * mediaPreviewLayout turns a message and a width into texts and rectangles that start at (0, 0);
 * paintMediaPreview draws them shifted to an origin, and mediaPreviewHit looks a click up in the
 * same rectangles for activateMediaHit to turn into a service call. Measuring asks the picture
 * cache through peek, which starts no download; painting asks through picture, which does.
 * MediaPreview wraps these functions in a widget that measures again when the cache reports a
 * change and repaints when the playback does.
 */
#include "ui/media/media_preview.h"

#include "core/media/media_helpers.h"
#include "core/media/voice_peaks.h"
#include "core/model/formatters.h"
#include "core/model/readers.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/media/voice_playback.h"
#include "ui/media/voice_waveform.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace pevra {

using namespace mediapreview;

namespace {

const QString kPending = QStringLiteral("Медиа обрабатывается…");
const QString kFailed = QStringLiteral("Не удалось загрузить медиа");
const QString kSaveVideo = QStringLiteral("Сохранить видео");
const QString kVoiceLabel = QStringLiteral("Голосовое");
// The colours are written alpha first: 0x33 of 0xFF makes this white one fifth opaque, so the
// bubble shows through.
constexpr QRgb kBoxMine = 0x33FFFFFF;
constexpr QRgb kBoxLight = 0xFFE9E5F2;
constexpr QRgb kBoxDark = 0xFF34313D;
constexpr QRgb kBadgeFill = 0x8C000000;
constexpr QRgb kButtonViolet = 0xFF7C52CA;
constexpr QRgb kErrorMine = 0xFFFFB3B3;
constexpr QRgb kErrorLight = 0xFFC62828;

QJsonObject metaOf(const Message &message) { return object(message.raw().value(QLatin1String("meta"))); }

void paintSpinner(QPainter &p, QPointF centre, qreal size, const QColor &color, qreal angle) {
    p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Angles count in sixteenths of a degree, counter-clockwise from three o'clock. The negated
    // angle turns the arc clockwise as it grows, and a span of 270 degrees leaves a quarter open.
    p.drawArc(QRectF(centre.x() - size / 2, centre.y() - size / 2, size, size), int(-angle * 16), 270 * 16);
}

QColor boxFill(const PevraColors &colors, bool mine) {
    // fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb ignores.
    return QColor::fromRgba(mine ? kBoxMine : colors.light ? kBoxLight : kBoxDark);
}

// One picture or thumbnail: the picture covering the tile with rounded corners, a spinner box
// while it loads, the failure text when it cannot be had, the processing text without an id.
bool paintTile(QPainter &p, const MediaTile &tile, const QRectF &r, const MediaPreviewLayout &layout,
               const PevraColors &colors, const MediaPaint &paint) {
    const QColor muted = paint.mine ? QColor(255, 255, 255, 220) : colors.muted();
    QPainterPath clip;
    clip.addRoundedRect(r, kPhotoRadius, kPhotoRadius);
    // Without an id there is nothing to ask the cache for. Returning false keeps the spinner timer
    // from running for a tile that has no spinner.
    if (tile.mediaId.isEmpty()) {
        p.setPen(muted);
        p.setFont(layout.smallFont);
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, kPending);
        return false;
    }
    // This call on paint is what starts a missing download. Size and thumbnail flag must match
    // those peek gets in mediaPreviewLayout; with another key the box would be measured by the
    // state of a different picture.
    const MediaImages::Picture picture =
        paint.images ? paint.images->picture(tile.mediaId, tile.video, photoDecodeSize(layout.kind == MediaPreviewLayout::Kind::Album))
                     : MediaImages::Picture{MediaImages::State::Loading, {}};
    bool spinning = false;
    p.setPen(Qt::NoPen);
    p.setBrush(boxFill(colors, paint.mine));
    switch (picture.state) {
    case MediaImages::State::Ready: {
        p.save();
        p.setClipPath(clip, Qt::IntersectClip);
        // Cover: the middle of the picture at the tile's aspect.
        const QSizeF img = picture.image.deviceIndependentSize();
        // The larger ratio makes the picture fill both sides. A 400x200 picture in a 100x100 tile
        // gives max(0.25, 0.5) = 0.5, so 200x200 of it is shown, starting at x = 100.
        const qreal scale = std::max(r.width() / img.width(), r.height() / img.height());
        const QSizeF shown(r.width() / scale, r.height() / scale);
        // drawImage takes its source rectangle in image pixels, while the sizes above are device
        // independent, so they are multiplied back.
        const qreal dpr = picture.image.devicePixelRatio();
        const QRectF source(((img.width() - shown.width()) / 2) * dpr, ((img.height() - shown.height()) / 2) * dpr,
                            shown.width() * dpr, shown.height() * dpr);
        p.drawImage(r, picture.image, source);
        p.restore();
        break;
    }
    case MediaImages::State::Loading:
        p.drawPath(clip);
        paintSpinner(p, r.center(), 28, paint.mine ? QColor(Qt::white) : colors.accent(), paint.spinnerAngle);
        spinning = true;
        break;
    case MediaImages::State::Failed:
        p.drawPath(clip);
        p.setPen(muted);
        p.setFont(layout.smallFont);
        p.drawText(r.adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextWordWrap, kFailed);
        break;
    }
    // The play badge also lies over the loading box, but a failed tile goes without it so that the
    // failure text stays readable. In a small tile the badge shrinks to keep 4 pixels free on the
    // tighter sides.
    if (tile.video && picture.state != MediaImages::State::Failed) {
        const qreal badge = std::min<qreal>(kBadge, std::min(r.width(), r.height()) - 8);
        const QRectF b(r.center().x() - badge / 2, r.center().y() - badge / 2, badge, badge);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgba(kBadgeFill));
        p.drawEllipse(b);
        const qreal icon = badge * 0.5;
        GIcon::paint(p, QRectF(b.center().x() - icon / 2 + 1, b.center().y() - icon / 2, icon, icon),
                     QStringLiteral("play"), Qt::white, 2.2);
    }
    return spinning;
}

// Works without a playback: the peaks and the idle time then come from the layout, the speed shown
// is 1 and the progress is 0. Returns true while the playback loads, so that the caller keeps the
// spinner turning.
bool paintVoice(QPainter &p, QPointF o, const MediaPreviewLayout &layout, const PevraColors &colors,
                const MediaPaint &paint) {
    const VoicePlayback *voice = paint.voice;
    const QColor ink = paint.ink.isValid() ? paint.ink : QColor(Qt::white);
    const QRectF play = layout.play.translated(o);
    // On a white bubble the white button keeps a hairline edge.
    p.setPen(paint.mine || !colors.light ? QPen(Qt::NoPen) : QPen(colors.line(), 1));
    p.setBrush(Qt::white);
    p.drawEllipse(play);
    bool spinning = false;
    const QColor violet = QColor::fromRgba(kButtonViolet);
    if (voice && voice->loading()) {
        paintSpinner(p, play.center(), 18, violet, paint.spinnerAngle);
        spinning = true;
    } else {
        const qreal s = 20;
        GIcon::paint(p, QRectF(play.center().x() - s / 2, play.center().y() - s / 2, s, s),
                     voice && voice->playing() ? QStringLiteral("pause") : QStringLiteral("play"), violet, 2.2);
    }
    const QRectF wave = layout.wave.translated(o);
    const double progress = voice ? voice->progress() : 0;
    // An existing playback's peaks win over those of the message, even when its list is empty; the
    // track below is then drawn.
    const QList<double> &peaks = voice ? voice->peaks() : layout.peaks;
    if (!peaks.isEmpty()) {
        paintVoiceWaveform(p, wave, peaks, progress, ink);
    } else {
        // No peaks: a plain slider track with the played part and a knob.
        const qreal y = wave.center().y();
        QColor faint = ink;
        faint.setAlphaF(float(kVoiceUnplayedOpacity));
        p.fillRect(QRectF(wave.left(), y - 1.5, wave.width(), 3), faint);
        p.fillRect(QRectF(wave.left(), y - 1.5, wave.width() * progress, 3), ink);
        p.setBrush(ink);
        p.drawEllipse(QPointF(wave.left() + wave.width() * progress, y), 6, 6);
    }
    const QRectF speed = layout.speed.translated(o);
    p.setPen(ink);
    p.setFont(layout.smallFont);
    QColor chip = ink;
    chip.setAlphaF(0.16f);
    p.setPen(Qt::NoPen);
    p.setBrush(chip);
    p.drawRoundedRect(speed, speed.height() / 2, speed.height() / 2);
    p.setPen(ink);
    p.drawText(speed, Qt::AlignCenter | Qt::TextSingleLine,
               voice ? voice->speedText() : VoicePlayback::speedLabel(1));
    const QRectF time = layout.time.translated(o);
    // Returning here leaves out both the time and the label, which share this rectangle with the
    // error text. The pale red is for own bubbles and the dark theme, the deep red for others'
    // bubbles in the light theme.
    if (voice && !voice->error().isEmpty()) {
        // The failure takes the second row (the bubble keeps its height).
        p.setPen(QColor::fromRgba(paint.mine || !colors.light ? kErrorMine : kErrorLight));
        p.drawText(time, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   QFontMetricsF(layout.smallFont).elidedText(voice->error(), Qt::ElideRight, time.width()));
        return spinning;
    }
    QColor soft = ink;
    soft.setAlphaF(0.8f);
    p.setPen(soft);
    p.drawText(time, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, voice ? voice->timeText() : layout.idleTime);
    p.drawText(time, Qt::AlignVCenter | Qt::AlignRight | Qt::TextSingleLine, kVoiceLabel);
    return spinning;
}

} // namespace

// Only the height depends on the state, so a picture that arrives or fails changes how tall the
// box is and not how wide. An empty id gets the pending height whatever the state, and a negative
// maxWidth counts as 0.
QSizeF photoBoxSize(const QString &mediaId, MediaImages::State state, qreal maxWidth) {
    const qreal w = std::max<qreal>(0, std::min(kPhotoWidth, maxWidth));
    if (mediaId.isEmpty()) return {w, kPendingHeight};
    switch (state) {
    case MediaImages::State::Ready:
        return {w, kPhotoHeight};
    case MediaImages::State::Loading:
        return {w, kLoadingHeight};
    case MediaImages::State::Failed:
        return {w, kFailedHeight};
    }
    return {w, kPhotoHeight};
}

QSize photoDecodeSize(bool albumTile) {
    // Fixed per place, whatever box the picture's state measured, so one key holds throughout.
    const QSizeF box = albumTile ? QSizeF(kTileWidth, kTileHeight) : QSizeF(kPhotoWidth, kPhotoHeight);
    return (box * kDecodeScale).toSize();
}

// Breaks text into at most maxLines lines, treating newlines as spaces. The layout sets all but
// the last line, and whatever remains becomes one line cut with an ellipsis. With maxLines 2 and
// text that needs three lines, the loop runs once and the other two are joined and elided; with
// maxLines 1 it does not run at all.
QStringList wrapLines(const QString &text, const QFont &font, qreal width, int maxLines) {
    if (text.isEmpty() || width <= 0 || maxLines < 1) return {};
    QString flat = text;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    int start = 0;
    while (lines.size() < maxLines - 1) {
        QTextLine line = layout.createLine();
        // The line is invalid once the text is used up, so a short text returns fewer lines than
        // allowed.
        if (!line.isValid()) break;
        line.setLineWidth(width);
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
        start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    // start is the first character not yet placed. If the loop took the whole text it equals the
    // length, and no extra line is added; a remainder of blanks adds none either.
    if (start < flat.size()) {
        const QString rest = flat.mid(start).trimmed();
        if (!rest.isEmpty()) lines.append(QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width));
    }
    return lines;
}

// Calculates without touching a widget or starting a download, so it can be run for trial widths.
// The result depends on the cache's state for photos and videos, and has to be made again when
// that changes. For a kind that no branch handles, just the two fonts are set.
MediaPreviewLayout mediaPreviewLayout(const Message &message, qreal maxWidth, const QFont &base,
                                      MediaImages *images) {
    MediaPreviewLayout l;
    l.nameFont = pixelFont(base, 15);
    l.smallFont = pixelFont(base, 12);
    const QString kind = message.kind();
    const QJsonObject meta = metaOf(message);
    const QString mediaId = text(meta.value(QLatin1String("mediaId")));
    // A narrower place is measured as if it were 60 wide, so a collapsed pane does not squeeze the
    // parts to nothing.
    maxWidth = std::max<qreal>(maxWidth, 60);
    // Photo and video share this one tile, whose height follows the cache's state. Without a cache
    // it counts as loading, as paintTile does.
    auto single = [&](bool video) {
        const MediaImages::State state =
            images ? images->peek(mediaId, video, photoDecodeSize(false))
                   : MediaImages::State::Loading;
        const QSizeF box = photoBoxSize(mediaId, state, maxWidth);
        l.tiles.append({QRectF(QPointF(0, 0), box), mediaId, video});
        l.size = box;
    };
    if (kind == QLatin1String("image")) {
        l.kind = MediaPreviewLayout::Kind::Photo;
        single(false);
    } else if (kind == QLatin1String("video")) {
        l.kind = MediaPreviewLayout::Kind::Video;
        single(true);
        l.mediaId = mediaId;
        l.saveName = text(meta.value(QLatin1String("name")), QStringLiteral("video.mp4"));
        // The 28 covers the 26 pixels the painter keeps left of the text for the icon, and 2 to
        // spare.
        const qreal w = QFontMetricsF(l.smallFont).horizontalAdvance(kSaveVideo) + 28;
        l.save = QRectF(0, l.size.height() + 2, std::min(w, maxWidth), kSaveRowHeight);
        // The row can be wider than a narrow tile, so the size takes the larger of the two.
        l.size = QSizeF(std::max(l.size.width(), l.save.width()), l.save.bottom());
    } else if (kind == QLatin1String("album")) {
        l.kind = MediaPreviewLayout::Kind::Album;
        // A wrapping grid: as many tiles in a row as the width holds (at least one).
        const int perRow = std::max(1, int((maxWidth + kTileGap) / (kTileWidth + kTileGap)));
        const QList<QJsonObject> items = objects(meta.value(QLatin1String("items")));
        for (qsizetype i = 0; i < items.size(); ++i) {
            const int col = int(i % perRow), row = int(i / perRow);
            l.tiles.append({QRectF(col * (kTileWidth + kTileGap), row * (kTileHeight + kTileGap), kTileWidth, kTileHeight),
                            text(items[i].value(QLatin1String("mediaId"))),
                            text(items[i].value(QLatin1String("kind"))) == QLatin1String("video")});
        }
        // Rounds up so that a part-filled row counts: 7 items at 3 in a row give (7 + 2) / 3 = 3
        // rows. A lone short row makes the album only as wide as its tiles.
        const int rows = int((items.size() + perRow - 1) / perRow);
        const int cols = int(std::min<qsizetype>(items.size(), perRow));
        // Without the empty case the count of gaps would be -1 and the size negative.
        l.size = items.isEmpty() ? QSizeF(0, 0)
                                 : QSizeF(cols * kTileWidth + (cols - 1) * kTileGap,
                                          rows * kTileHeight + (rows - 1) * kTileGap);
    } else if (kind == QLatin1String("document")) {
        l.kind = MediaPreviewLayout::Kind::Document;
        l.mediaId = mediaId;
        l.saveName = text(meta.value(QLatin1String("name")), QStringLiteral("file"));
        const QString shownName = text(meta.value(QLatin1String("name")), QStringLiteral("Файл"));
        l.sizeLine = byteSize(number(meta.value(QLatin1String("size")))) + QStringLiteral(" · Сохранить");
        const qreal width = std::min(kDocumentMaxWidth, maxWidth);
        const qreal textLeft = kDocumentIcon + 10;
        // What is left for the text after the icon, a gap of 10 and the download icon of 22, but
        // not less than 20.
        const qreal room = std::max<qreal>(20, width - textLeft - 10 - 22);
        l.nameLines = wrapLines(shownName, l.nameFont, room, kDocumentNameLines);
        const QFontMetricsF nameFm(l.nameFont), smallFm(l.smallFont);
        qreal textWidth = smallFm.horizontalAdvance(l.sizeLine);
        for (const QString &line : l.nameLines)
            textWidth = std::max(textWidth, nameFm.horizontalAdvance(line));
        // The column shrinks to its widest line, so the download icon follows the text and does
        // not stand at the far edge. Rounding up keeps a fraction of a pixel from being cut off.
        textWidth = std::min(std::ceil(textWidth), room);
        // At least one name line is counted, so a card without any is as tall as a card with one.
        // The 16 is the height of the size line, as in sizeRect.
        const qreal textHeight = kDocumentLine * qreal(std::max<qsizetype>(1, l.nameLines.size())) + 16;
        const qreal h = std::max(kDocumentIcon, textHeight) + 8;
        l.icon = QRectF(0, (h - kDocumentIcon) / 2, kDocumentIcon, kDocumentIcon);
        l.nameRect = QRectF(textLeft, (h - textHeight) / 2, textWidth, kDocumentLine * qreal(l.nameLines.size()));
        l.sizeRect = QRectF(textLeft, l.nameRect.bottom(), textWidth, 16);
        l.download = QRectF(textLeft + textWidth + 10, (h - 22) / 2, 22, 22);
        l.size = QSizeF(l.download.right(), h);
        // The whole card saves the document; for a video, save is just the row under the picture.
        l.save = QRectF(QPointF(0, 0), l.size);
    } else if (kind == QLatin1String("voice")) {
        l.kind = MediaPreviewLayout::Kind::Voice;
        l.mediaId = mediaId;
        const qreal w = std::min(kVoiceWidth, maxWidth);
        l.play = QRectF(0, 0, kVoiceButton, kVoiceButton);
        l.speed = QRectF(w - 40, (kVoiceButton - 24) / 2, 40, 24);
        // The waveform keeps 8 pixels from the button and from the speed chip. With a button of 40
        // and w = 240 it runs from 48 to 192, and the chip starts at 200. The minimum of 10 also
        // keeps the division in mediaPreviewHit away from zero.
        l.wave = QRectF(kVoiceButton + 8, 0, std::max<qreal>(10, l.speed.left() - 8 - kVoiceButton - 8),
                        kVoiceWaveformHeight);
        l.time = QRectF(0, kVoiceButton + 4, w, kVoiceRow2);
        l.size = QSizeF(w, l.time.bottom());
        l.peaks = voicePeaks(meta.value(QLatin1String("peaks")));
        const QJsonValue duration = meta.value(QLatin1String("duration"));
        // The duration may be a number or text; other types give 0. Text such as inf or nan parses
        // as a number too, so the next line checks for it before the cast to an integer. 7.9
        // becomes 7 seconds.
        const double seconds = duration.isString() ? duration.toString().toDouble() : duration.toDouble();
        l.idleTime = audioTime(std::chrono::seconds(std::isfinite(seconds) && seconds > 0 ? qint64(seconds) : 0));
    }
    return l;
}

// layout has to be made from the same message and width as the area being drawn. Returns whether a
// spinner was drawn, which tells the caller to keep repainting.
bool paintMediaPreview(QPainter &p, QPointF origin, const MediaPreviewLayout &layout, const PevraColors &colors,
                       const MediaPaint &paint) {
    bool spinning = false;
    const QColor ink = paint.ink.isValid() ? paint.ink : colors.text();
    switch (layout.kind) {
    case MediaPreviewLayout::Kind::None:
        break;
    case MediaPreviewLayout::Kind::Voice:
        spinning = paintVoice(p, origin, layout, colors, paint);
        break;
    case MediaPreviewLayout::Kind::Album:
    case MediaPreviewLayout::Kind::Photo:
    case MediaPreviewLayout::Kind::Video:
        // The |= evaluates its right side in each round. A short-circuiting || would stop painting
        // tiles after the first one that spins.
        for (const MediaTile &tile : layout.tiles)
            spinning |= paintTile(p, tile, tile.rect.translated(origin), layout, colors, paint);
        if (layout.kind == MediaPreviewLayout::Kind::Video) {
            const QRectF save = layout.save.translated(origin);
            const QColor accent = paint.mine ? QColor(Qt::white) : colors.accent();
            GIcon::paint(p, QRectF(save.left() + 2, save.center().y() - 9, 18, 18), QStringLiteral("download"),
                         accent);
            p.setPen(accent);
            p.setFont(layout.smallFont);
            p.drawText(save.adjusted(26, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, kSaveVideo);
        }
        break;
    case MediaPreviewLayout::Kind::Document: {
        const QRectF icon = layout.icon.translated(origin);
        p.setPen(Qt::NoPen);
        p.setBrush(boxFill(colors, paint.mine));
        p.drawRoundedRect(icon, 10, 10);
        const QColor accent = paint.mine ? QColor(Qt::white) : colors.accent();
        GIcon::paint(p, icon.adjusted(9, 9, -9, -9), QStringLiteral("file"), accent);
        p.setPen(ink);
        p.setFont(layout.nameFont);
        const QRectF name = layout.nameRect.translated(origin);
        // Lines are placed at the fixed step kDocumentLine, the one the card's height was counted
        // with. The 2 extra pixels of width are slack for text that draws slightly wider than it
        // measured.
        for (qsizetype i = 0; i < layout.nameLines.size(); ++i)
            p.drawText(QRectF(name.left(), name.top() + kDocumentLine * qreal(i), name.width() + 2, kDocumentLine),
                       Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, layout.nameLines[i]);
        QColor soft = paint.mine ? QColor(255, 255, 255, 210) : colors.muted();
        p.setPen(soft);
        p.setFont(layout.smallFont);
        p.drawText(layout.sizeRect.translated(origin).adjusted(0, 0, 2, 0),
                   Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, layout.sizeLine);
        GIcon::paint(p, layout.download.translated(origin), QStringLiteral("download"), accent);
        break;
    }
    }
    return spinning;
}

// local is measured from the preview's origin, like the layout. An empty hit means the click does
// nothing.
MediaHit mediaPreviewHit(const MediaPreviewLayout &layout, QPointF local, const VoicePlayback *voice) {
    using K = MediaPreviewLayout::Kind;
    switch (layout.kind) {
    case K::None:
        return {};
    case K::Voice:
        // Play and speed react up to 4 pixels outside their shapes, half of the usual gap to the
        // waveform.
        if (layout.play.adjusted(-4, -4, 4, 4).contains(local)) return {MediaHit::Part::Play, layout.mediaId};
        if (layout.speed.adjusted(-4, -4, 4, 4).contains(local)) return {MediaHit::Part::Speed, layout.mediaId};
        // Seeking needs a playback that exists and can seek, so a click on the waveform of an
        // untouched message does nothing. The fraction is the distance from the left edge: 36
        // pixels into a width of 144 give 0.25.
        if (layout.wave.contains(local) && voice && voice->canSeek())
            return {MediaHit::Part::Seek, layout.mediaId,
                    std::clamp((local.x() - layout.wave.left()) / layout.wave.width(), 0.0, 1.0)};
        return {};
    case K::Document:
        return layout.save.contains(local) ? MediaHit{MediaHit::Part::Save, layout.mediaId} : MediaHit{};
    case K::Album:
    case K::Photo:
    case K::Video:
        if (layout.kind == K::Video && layout.save.contains(local)) return {MediaHit::Part::Save, layout.mediaId};
        for (const MediaTile &tile : layout.tiles) {
            // A tile still without an id has nothing to open. Clicks in the gaps of an album match
            // no tile and fall through to the empty hit.
            if (!tile.rect.contains(local) || tile.mediaId.isEmpty()) continue;
            return {tile.video ? MediaHit::Part::Video : MediaHit::Part::Photo, tile.mediaId};
        }
        return {};
    }
    return {};
}

void activateMediaHit(const MediaHit &hit, const MediaPreviewLayout &layout, const MediaPreviewServices &services,
                      const Message &message) {
    const bool voicePart =
        hit.part == MediaHit::Part::Play || hit.part == MediaHit::Part::Speed || hit.part == MediaHit::Part::Seek;
    // Passing true lets the service make a playback when there is none. Painting and hit-testing
    // pass false, so showing a voice message does not ask for one. For hits on other parts voice
    // stays null.
    VoicePlayback *voice = voicePart && services.voice ? services.voice(message, true) : nullptr;
    switch (hit.part) {
    case MediaHit::Part::None:
        break;
    case MediaHit::Part::Photo:
        if (services.showPhoto) services.showPhoto(hit.mediaId);
        break;
    case MediaHit::Part::Video:
        if (services.showVideo) services.showVideo(hit.mediaId);
        break;
    case MediaHit::Part::Save:
        if (services.save) services.save(hit.mediaId, layout.saveName);
        break;
    // A click while the playback is loading is ignored, so it does not toggle a second time.
    case MediaHit::Part::Play:
        // The playback shows its own failure.
        if (voice && !voice->loading()) detach(voice->toggle());
        break;
    case MediaHit::Part::Speed:
        if (voice) voice->cycleSpeed();
        break;
    case MediaHit::Part::Seek:
        if (voice) voice->seekTo(hit.fraction);
        break;
    }
}

// ---- widget ----

MediaPreview::MediaPreview(MediaPreviewServices services, Message message, QWidget *parent)
    : QWidget(parent), services_(std::move(services)), message_(std::move(message)),
      images_(MediaImages::of(services_.api.data())) {
    setCursor(Qt::PointingHandCursor);
    // The signal does not say which picture changed, so this runs for the others as well.
    // Comparing the sizes spares the parent a new layout when the box stayed the same; the repaint
    // is needed either way.
    if (images_) connect(images_, &MediaImages::changed, this, [this] {
            const QSizeF before = layout_.size;
            measure();
            if (layout_.size != before) updateGeometry();
            update();
        });
    // Gives layout_ its first value, before a paint or a tap reads it.
    measure();
}

// Null for messages of other kinds and when no voice service was given, so callers have to check
// the result.
VoicePlayback *MediaPreview::voice(bool create) const {
    return message_.kind() == QLatin1String("voice") && services_.voice ? services_.voice(message_, create) : nullptr;
}

namespace {
// Before it is given a width, a preview is measured for three album tiles in a row.
constexpr qreal kUnsizedWidth = 3 * kTileWidth + 2 * kTileGap;
} // namespace

// layout_ has to match the width on screen, because painting and tap both read it.
void MediaPreview::measure() {
    // A new widget's default width is not one anybody gave it.
    const bool sized = testAttribute(Qt::WA_Resized) && width() > 0;
    layout_ = mediaPreviewLayout(message_, sized ? qreal(width()) : kUnsizedWidth, font(), images_.data());
}

// Measures for the width asked about and leaves layout_ alone, since the parent may try widths it
// does not use. Rounding up keeps the last fraction of a pixel visible.
int MediaPreview::heightForWidth(int width) const {
    return int(std::ceil(mediaPreviewLayout(message_, width, font(), images_.data()).size.height()));
}

// Uses the fixed width and not the current one, so the hint does not change with each resize.
QSize MediaPreview::sizeHint() const {
    return mediaPreviewLayout(message_, kUnsizedWidth, font(), images_.data()).size.toSize();
}

void MediaPreview::resizeEvent(QResizeEvent *) {
    measure();
    update();
}

void MediaPreview::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const PevraColors colors = PevraColors::of(this);
    MediaPaint paint;
    paint.images = images_.data();
    paint.voice = voice(false);
    // A tap may create the playback long after the widget, so the connection is made at the first
    // paint that finds it. UniqueConnection keeps later paints from adding it again.
    if (paint.voice)
        connect(paint.voice, &VoicePlayback::changed, this, qOverload<>(&QWidget::update), Qt::UniqueConnection);
    paint.ink = colors.text();
    paint.spinnerAngle = angle_;
    const bool spinning = paintMediaPreview(p, QPointF(0, 0), layout_, colors, paint);
    // The timer runs only while something spins: it starts with the first such paint and stops
    // with the first one without a spinner. In between, each tick asks for the paint that decides
    // about the next.
    if (spinning && !spinTimer_) spinTimer_ = startTimer(40);
    if (!spinning && spinTimer_) {
        killTimer(spinTimer_);
        spinTimer_ = 0;
    }
}

void MediaPreview::timerEvent(QTimerEvent *) {
    // 18 degrees every 40 ms make a full turn in 20 steps, or 0.8 seconds.
    angle_ = std::fmod(angle_ + 18, 360);
    update();
}

// Uses the layout of the last measuring, so the click is matched against what was drawn. The
// update also leads to the paint that connects to a playback this tap has just created.
void MediaPreview::tap(QPointF local) {
    activateMediaHit(mediaPreviewHit(layout_, local, voice(false)), layout_, services_, message_);
    update();
}

// Acts on release, so a press dragged off the preview ends outside the rectangles and hits
// nothing.
void MediaPreview::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return;
    tap(event->position());
}

// The parent owns the widget; without one, the caller has to delete it.
QWidget *mediaPreview(MediaPreviewServices services, const Message &message, QWidget *parent) {
    return new MediaPreview(std::move(services), message, parent);
}

} // namespace pevra
