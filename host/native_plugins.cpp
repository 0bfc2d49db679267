#include "host/native_plugins.h"

#include "core/platform/platform_service.h"
#include "notifications/freedesktop_notifier.h"
#include "engine/engine.h"
#include "secure_storage.h"
#include "screen_info/qt_screen_info.h"
#include "tray/qt_tray.h"
#include "url_launcher/desktop_url_launcher.h"
#include "voice_recorder/voice_recorder_plugin.h"
#include "webrtc/webrtc_plugin.h"
#include "window_manager/qt_window_manager.h"

namespace pevra {

namespace {

// The protected store: the Secret Service when it is reachable, else the per-user file store.
class SecureStoragePlugin final : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraSecureStoragePlugin";
    void registerWith(PluginRegistrar &registrar) override {
        store_ = makeProtectedStore();
        registrar.publish(QString::fromLatin1(kProtectedStoreService), store_.get());
    }

private:
    std::unique_ptr<ProtectedStore> store_;
};

} // namespace

// The order is fixed: audio player, secure storage, WebRTC, audio recorder, screen information,
// URL launcher, video player, web cryptography, notifications, tray, window manager. The media and crypto plug-ins
// join this list where their libraries land.
void registerNativePlugins(Engine &engine) {
    PluginRegistry &plugins = engine.plugins();
    plugins.registerPlugin(QString::fromLatin1(SecureStoragePlugin::kRegistrarName),
                           std::make_unique<SecureStoragePlugin>());
    plugins.registerPlugin(QString::fromLatin1(WebRtcPlugin::kRegistrarName), std::make_unique<WebRtcPlugin>());
    plugins.registerPlugin(QString::fromLatin1(VoiceRecorderPlugin::kRegistrarName),
                           std::make_unique<VoiceRecorderPlugin>());
    plugins.registerPlugin(QString::fromLatin1(ScreenInfoPlugin::kRegistrarName), std::make_unique<ScreenInfoPlugin>());
    plugins.registerPlugin(QString::fromLatin1(UrlLauncherPlugin::kRegistrarName), std::make_unique<UrlLauncherPlugin>());
    plugins.registerPlugin(QString::fromLatin1(NotificationsPlugin::kRegistrarName), std::make_unique<NotificationsPlugin>());
    plugins.registerPlugin(QString::fromLatin1(TrayPlugin::kRegistrarName), std::make_unique<TrayPlugin>());
    auto windowManager = std::make_unique<WindowManagerPlugin>();
    windowManager->screens = static_cast<ScreenInfo *>(engine.service(QString::fromLatin1(ScreenInfo::kServiceName)));
    plugins.registerPlugin(QString::fromLatin1(WindowManagerPlugin::kRegistrarName), std::move(windowManager));
}

} // namespace pevra
