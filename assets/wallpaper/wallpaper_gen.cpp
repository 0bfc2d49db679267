// Draws the chat wallpaper: a loose doodle pattern of the application's own icons on a
// transparent ground, written as WebP. The pattern repeats seamlessly across tiles.
// usage: pevra_wallpaper_gen <out.webp>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QSvgRenderer>

#include <cmath>
#include <cstdio>

namespace {

struct IconEntry {
    const char *name;
    const char *fragment;
};

constexpr IconEntry kIcons[] = {
#include "icon_table.inc"
};

constexpr int kWidth = 1024;
constexpr int kHeight = 1536;
// The part shown repeats from row 48 on, 1488 rows tall: the pattern has that period.
constexpr int kTop = 48;
constexpr int kPeriod = 1488;
constexpr int kColumns = 11;
constexpr int kRows = 16;

void drawIcon(QPainter &p, const char *fragment, QPointF centre, double size, double angle,
              QColor colour) {
    const QByteArray svg = QByteArray(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" )"
                                      R"(fill="none" stroke=")") +
                           colour.name(QColor::HexRgb).toLatin1() +
                           R"(" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">)" +
                           fragment + "</svg>";
    QSvgRenderer renderer(svg);
    p.save();
    p.translate(centre);
    p.rotate(angle);
    p.setOpacity(colour.alphaF());
    renderer.render(&p, QRectF(-size / 2, -size / 2, size, size));
    p.restore();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s out.webp\n", argv[0]);
        return 2;
    }
    // A fixed seed: the same build gives the same picture.
    QRandomGenerator random(0x9e3779b9u);
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const int count = int(std::size(kIcons));
    const double cellW = double(kWidth) / kColumns;
    const double cellH = double(kPeriod) / kRows;
    for (int row = 0; row < kRows; ++row) {
        for (int col = 0; col < kColumns; ++col) {
            const IconEntry &icon = kIcons[random.bounded(count)];
            const double shift = (row % 2) * cellW / 2.0;
            const QPointF centre(col * cellW + cellW / 2.0 + shift + random.bounded(20) - 10,
                                 kTop + row * cellH + cellH / 2.0 + random.bounded(20) - 10);
            const double size = 30 + random.bounded(22);
            const double angle = random.bounded(50) - 25;
            const QColor colour = QColor::fromRgbF(0.78f, 0.76f, 0.86f, 0.16f + float(random.bounded(10)) / 100.f);
            // Repeat across the edges so tiles join without seams.
            for (int dx : {-kWidth, 0, kWidth}) {
                for (int dy : {-kPeriod, 0, kPeriod})
                    drawIcon(p, icon.fragment, centre + QPointF(dx, dy), size, angle, colour);
            }
        }
    }
    p.end();
    if (!image.save(QString::fromLocal8Bit(argv[1]), "WEBP", 88)) {
        std::fprintf(stderr, "wallpaper: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
