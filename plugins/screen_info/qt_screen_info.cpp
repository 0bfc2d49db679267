/*
 * Turns Qt's screens into DisplayInfo values and finds the primary one or the one closest to a
 * point. Nothing is cached: each call asks QGuiApplication again, so the answers follow monitors
 * that come and go.
 */
#include "screen_info/qt_screen_info.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <limits>

namespace pevra {

namespace {

DisplayInfo describe(const QScreen *screen) {
    return {screen->name(), QRectF(screen->geometry()), QRectF(screen->availableGeometry()),
            screen->devicePixelRatio()};
}

// Zero inside the rectangle or on its edge. For a rectangle from 0,0 to 1920,1080 and the point
// 1923,1084, dx is 3 and dy is 4, which gives 5.
double distance(const QRectF &rect, QPointF p) {
    const double dx = std::max({rect.left() - p.x(), 0.0, p.x() - rect.right()});
    const double dy = std::max({rect.top() - p.y(), 0.0, p.y() - rect.bottom()});
    return std::hypot(dx, dy);
}

} // namespace

QList<DisplayInfo> QtScreenInfo::displays() const {
    QList<DisplayInfo> out;
    for (const QScreen *screen : QGuiApplication::screens()) out << describe(screen);
    return out;
}

std::optional<DisplayInfo> QtScreenInfo::primaryDisplay() const {
    if (const QScreen *screen = QGuiApplication::primaryScreen()) return describe(screen);
    return std::nullopt;
}

std::optional<DisplayInfo> QtScreenInfo::displayNearest(QPointF point) const {
    std::optional<DisplayInfo> best;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto &display : displays()) {
        const double d = distance(display.geometry, point);
        // Strictly less, so the earlier screen wins a tie; with no screens the result stays empty.
        if (d < bestDistance) {
            bestDistance = d;
            best = display;
        }
    }
    return best;
}

void ScreenInfoPlugin::registerWith(PluginRegistrar &registrar) {
    registrar.publish(QString::fromLatin1(ScreenInfo::kServiceName), &info);
}

} // namespace pevra
