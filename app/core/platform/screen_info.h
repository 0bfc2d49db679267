#pragma once
// The monitors, in logical pixels.

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

namespace pevra {

struct DisplayInfo {
    QString name;
    QRectF geometry;
    QRectF workArea;       // the geometry less panels and docks
    double scaleFactor = 1; // device pixels per logical pixel
};

class ScreenInfo {
public:
    static constexpr const char *kServiceName = "pevra.screen_info";
    virtual ~ScreenInfo() = default;
    [[nodiscard]] virtual QList<DisplayInfo> displays() const = 0;
    [[nodiscard]] virtual std::optional<DisplayInfo> primaryDisplay() const = 0;
    // The display that holds the point, else the nearest one.
    [[nodiscard]] virtual std::optional<DisplayInfo> displayNearest(QPointF point) const = 0;
};

} // namespace pevra
