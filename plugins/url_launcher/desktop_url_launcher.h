#pragma once
// Opens addresses with the desktop's default programs.

#include "core/platform/url_launcher.h"
#include "engine/plugin_registry.h"

#include <functional>

namespace pevra {

class DesktopUrlLauncher : public UrlLauncher {
public:
    using Opener = std::function<bool(const QUrl &)>;
    // The opener defaults to QDesktopServices::openUrl; tests pass their own.
    explicit DesktopUrlLauncher(Opener opener = {});
    [[nodiscard]] bool canLaunch(const QUrl &url) const override;
    bool launch(const QUrl &url) override;

private:
    Opener opener_;
};

class UrlLauncherPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraUrlLauncherPlugin";
    void registerWith(PluginRegistrar &registrar) override;
    DesktopUrlLauncher launcher;
};

} // namespace pevra
