// Draws the support card's picture: two speech bubbles, one asking and one answering, over a
// soft disc in the brand's violet, on a transparent ground, written as WebP.
// usage: pevra_support_art_gen <out.webp>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

constexpr int kSize = 320;
const QColor kViolet(0x78, 0x52, 0xF6);

// A rounded bubble with its tail at the lower left (or right).
QPainterPath bubble(const QRectF &r, bool tailLeft) {
    QPainterPath path;
    path.addRoundedRect(r, 28, 28);
    QPainterPath tail;
    const qreal x = tailLeft ? r.left() + 30 : r.right() - 30;
    const qreal dir = tailLeft ? -1 : 1;
    tail.moveTo(x, r.bottom() - 12);
    tail.lineTo(x + dir * 26, r.bottom() + 22);
    tail.lineTo(x - dir * 18, r.bottom() - 2);
    tail.closeSubpath();
    return path.united(tail);
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.webp\n", argv[0]);
        return 2;
    }
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    QRadialGradient glow(QPointF(kSize / 2.0, kSize / 2.0), kSize / 2.0);
    QColor inner = kViolet;
    inner.setAlphaF(0.28f);
    QColor outer = kViolet;
    outer.setAlphaF(0.0f);
    glow.setColorAt(0, inner);
    glow.setColorAt(0.7, QColor(inner.red(), inner.green(), inner.blue(), 40));
    glow.setColorAt(1, outer);
    p.setBrush(glow);
    p.drawEllipse(QRectF(0, 0, kSize, kSize));

    // The question: a violet bubble with three dots.
    const QRectF ask(52, 70, 150, 96);
    p.setBrush(kViolet);
    p.drawPath(bubble(ask, true));
    p.setBrush(Qt::white);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(ask.left() + 45 + i * 30, ask.center().y()), 9, 9);

    // The answer: a white bubble with a tick.
    const QRectF answer(130, 160, 138, 88);
    p.setBrush(QColor(0xFC, 0xFC, 0xFE));
    p.drawPath(bubble(answer, false));
    QPen tick(kViolet, 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tick);
    p.setBrush(Qt::NoBrush);
    QPainterPath mark;
    mark.moveTo(answer.left() + 42, answer.center().y() + 2);
    mark.lineTo(answer.left() + 62, answer.center().y() + 20);
    mark.lineTo(answer.left() + 98, answer.center().y() - 18);
    p.drawPath(mark);
    p.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "WEBP", 90)) {
        std::fprintf(stderr, "support art: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
