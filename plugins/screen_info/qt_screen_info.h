/*
 * Declares a screen service that keeps no state of its own, and the plugin that owns it and
 * publishes it to the registrar.
 */
#pragma once
// Monitor information from Qt's screens.

#include "core/platform/screen_info.h"
#include "engine/plugin_registry.h"

namespace pevra {

class QtScreenInfo : public ScreenInfo {
public:
    [[nodiscard]] QList<DisplayInfo> displays() const override;
    [[nodiscard]] std::optional<DisplayInfo> primaryDisplay() const override;
    [[nodiscard]] std::optional<DisplayInfo> displayNearest(QPointF point) const override;
};

class ScreenInfoPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraScreenInfoPlugin";
    void registerWith(PluginRegistrar &registrar) override;
    // Published by address, so the plugin must outlive those who use the service.
    QtScreenInfo info;
};

} // namespace pevra
