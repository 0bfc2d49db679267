// Draws the tray icon: a blue rounded tile with a white paper plane, written as a
// multi-size .ico.

#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// Shapes are laid out on a 64-unit grid and scaled to the requested size, so the coordinates need
// no change: at 32 the factor is 0.5 and the 60-unit tile covers 30 pixels.
QImage draw(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x7c, 0xf6));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 16, 16);
    QPainterPath plane;
    plane.moveTo(14, 31);
    plane.lineTo(50, 16);
    plane.lineTo(42, 50);
    plane.lineTo(31, 40);
    plane.lineTo(26, 48);
    plane.lineTo(25, 37);
    plane.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(plane);
    return image;
}

} // namespace

int main(int argc, char **argv) {
    // Created before the writer because Qt finds its image format plugins through the
    // application's library paths.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tray_icon_gen OUT.ico\n");
        return 2;
    }
    QImageWriter writer(QString::fromLocal8Bit(argv[1]), "ico");
    // Failure covers both an output that cannot be written and a missing ico plugin; errorString
    // tells which.
    if (!writer.write(draw(64))) {
        std::fprintf(stderr, "tray_icon_gen: %s\n", qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
