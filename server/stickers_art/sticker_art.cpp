// Paints one PNG per built-in sticker item: <out>/<pack id>/<item key>.png.
// Shapes only, so the output does not depend on the fonts of the build machine.

#include "areas/stickers/builtin_packs.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>
#include <string>

namespace {
// The shapes below use fixed coordinates for this side length, so changing it alone would crop or
// shift them. The face disc, for example, spans 16 to 240 around the centre 128.
constexpr int kSize = 256;

// Draws the disc, then the eyes, then the mouth, with the outline pen set here kept throughout. A
// key that no branch names gets round eyes and a hollow smile.
void face(QPainter &p, const std::string &key) {
    p.setPen(QPen(QColor(0x5a, 0x3a, 0x00), 8));
    p.setBrush(QColor(0xff, 0xcc, 0x33));
    p.drawEllipse(QRectF(16, 16, 224, 224));
    p.setBrush(QColor(0x5a, 0x3a, 0x00));
    if (key == "sleep") {
        p.setBrush(Qt::NoBrush);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 180 and spanning 180 passes through the bottom, which gives lowered lids.
        p.drawArc(QRectF(70, 95, 40, 20), 180 * 16, 180 * 16);
        p.drawArc(QRectF(146, 95, 40, 20), 180 * 16, 180 * 16);
    } else if (key == "love") {
        for (int x : {90, 166}) {
            QPainterPath heart;
            heart.moveTo(x, 120);
            heart.cubicTo(x - 30, 95, x - 15, 70, x, 88);
            heart.cubicTo(x + 15, 70, x + 30, 95, x, 120);
            p.fillPath(heart, QColor(0xe0, 0x24, 0x4a));
        }
    } else {
        const qreal r = key == "wow" ? 16 : 12;
        p.drawEllipse(QPointF(90, 100), r, r);
        p.drawEllipse(QPointF(166, 100), r, r);
    }
    // The eyes leave a dark brush behind; without this reset the "wow" mouth would come out
    // filled.
    p.setBrush(Qt::NoBrush);
    if (key == "sad") {
        // From 20 to 160 degrees the arc passes over the top, so the mouth turns down.
        p.drawArc(QRectF(78, 160, 100, 60), 20 * 16, 140 * 16);
    } else if (key == "wow") {
        p.drawEllipse(QRectF(108, 150, 40, 50));
    } else if (key == "sleep") {
        p.drawLine(108, 175, 148, 175);
    } else {
        p.setBrush(key == "laugh" ? QColor(0x5a, 0x3a, 0x00) : QColor(Qt::transparent));
        // From 200 to 340 degrees the chord takes the lower part of the ellipse and closes it with
        // a straight upper edge.
        p.drawChord(QRectF(70, 110, 116, key == "laugh" ? 100 : 80), 200 * 16, 140 * 16);
    }
}

// Starts without a pen so that filled shapes get no outline; branches that draw lines set their
// own. An unknown key falls through to the red cross.
void sign(QPainter &p, const std::string &key) {
    p.setPen(Qt::NoPen);
    if (key == "heart") {
        QPainterPath heart;
        heart.moveTo(128, 220);
        heart.cubicTo(20, 140, 40, 30, 128, 80);
        heart.cubicTo(216, 30, 236, 140, 128, 220);
        p.fillPath(heart, QColor(0xe0, 0x24, 0x4a));
    } else if (key == "star") {
        QPolygonF star;
        for (int i = 0; i < 10; ++i) {
            // Ten corners lie 36 degrees apart, the first pointing up because y grows downwards.
            // Even corners are tips and odd ones notches: i = 0 gives (128, 26), i = 5 gives (128,
            // 181).
            const qreal a = -M_PI / 2 + i * M_PI / 5;
            const qreal r = i % 2 ? 45 : 110;
            star << QPointF(128 + r * std::cos(a), 136 + r * std::sin(a));
        }
        p.setBrush(QColor(0xff, 0xb3, 0x00));
        p.drawPolygon(star);
    } else if (key == "check") {
        p.setBrush(QColor(0x2e, 0xa0, 0x43));
        p.drawEllipse(QRectF(16, 16, 224, 224));
        p.setPen(QPen(Qt::white, 26, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(72, 132), QPointF(112, 172), QPointF(186, 92)}));
    } else if (key == "sun") {
        p.setPen(QPen(QColor(0xff, 0x99, 0x00), 14, Qt::SolidLine, Qt::RoundCap));
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            // The round cap adds 7 to each end, so a ray starts 73 from the centre and clears the
            // disc of radius 60.
            p.drawLine(QPointF(128 + 80 * std::cos(a), 128 + 80 * std::sin(a)),
                       QPointF(128 + 112 * std::cos(a), 128 + 112 * std::sin(a)));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xff, 0xcc, 0x00));
        p.drawEllipse(QPointF(128, 128), 60, 60);
    } else if (key == "drop") {
        QPainterPath drop;
        drop.moveTo(128, 24);
        drop.cubicTo(180, 110, 200, 140, 200, 168);
        drop.cubicTo(200, 210, 168, 236, 128, 236);
        drop.cubicTo(88, 236, 56, 210, 56, 168);
        drop.cubicTo(56, 140, 76, 110, 128, 24);
        p.fillPath(drop, QColor(0x29, 0x8b, 0xe6));
    } else {
        p.setPen(QPen(QColor(0xd3, 0x2f, 0x2f), 34, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(60, 60, 196, 196);
        p.drawLine(196, 60, 60, 196);
    }
}
} // namespace

// Stops at the first failure and keeps the files already written. Exit code 2 means wrong
// arguments, 1 a directory or file that could not be written.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pevra-sticker-art OUTDIR\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (const auto &pack : pevra::server::stickers::kBuiltinPacks) {
        const QString dir = out + "/" + QString::fromUtf8(pack.id.data(), static_cast<int>(pack.id.size()));
        if (!QDir().mkpath(dir)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
            return 1;
        }
        for (const auto &item : pack.items) {
            QImage img(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
            // A new QImage has undefined pixels, so the background must be cleared before
            // painting.
            img.fill(Qt::transparent);
            QPainter p(&img);
            p.setRenderHint(QPainter::Antialiasing);
            const std::string key(item.key);
            if (pack.kind == "emoji") {
                sign(p, key);
            } else {
                face(p, key);
            }
            // The painter must let go of the image before it is saved.
            p.end();
            const QString file = dir + "/" + QString::fromStdString(key) + ".png";
            if (!img.save(file, "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
        }
    }
    return 0;
}
