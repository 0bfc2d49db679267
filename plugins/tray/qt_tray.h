#pragma once
// The tray icon and its context menu through QSystemTrayIcon (a StatusNotifierItem on today's
// desktops, the X11 tray elsewhere).

#include "core/platform/tray.h"
#include "engine/plugin_registry.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include <memory>

namespace pevra {

class QtTray : public Tray {
public:
    // Overridable so that tests can stand in for a desktop with or without a tray.
    std::function<bool()> available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    QtTray() = default;
    QtTray(const QtTray &) = delete;
    QtTray &operator=(const QtTray &) = delete;
    ~QtTray() override;

    bool create(const QString &iconFile, const QString &tooltip, const QList<Item> &items,
                std::function<void()> onActivate) override;
    void dispose() override;
    [[nodiscard]] QSystemTrayIcon *icon() const { return icon_.get(); }
    [[nodiscard]] QMenu *menu() const { return menu_.get(); }

private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
};

class TrayPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraTrayPlugin";
    void registerWith(PluginRegistrar &registrar) override;
    QtTray tray;
};

} // namespace pevra
