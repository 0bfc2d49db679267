// The application module's entry: builds the object graph once, in dependency order, and hands
// the root object to the engine's view.

#include "app_entry.h"

#include "core/api/pevra_api.h"
#include "core/api/server_trust.h"
#include "core/calls/pevra_calls.h"
#include "core/controller/pevra_controller.h"
#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/platform/audio_recorder.h"
#include "core/platform/notifier.h"
#include "core/platform/platform_service.h"
#include "core/platform/tray.h"
#include "core/platform/window_manager.h"
#include "core/secret/secret_chats.h"
#include "core/stickers/pevra_stickers.h"
#include "core/storage/protected_store.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "platform/app_updates.h"
#include "platform/native_services.h"
#include "ui/account/account_hooks.h"
#include "ui/calls/call_overlay.h"
#include "ui/conversation/chat_view.h"
#include "ui/kit/async.h"
#include "ui/kit/startup_probe.h"
#include "ui/media/media_hooks.h"
#include "ui/media/media_support.h"
#include "ui/media/qt_video_backend.h"
#include "ui/home/home.h"
#include "ui/panels/panels.h"
#include "ui/search/search_hooks.h"
#include "ui/secret/secret_screens.h"
#include "ui/stickers/emoji_binding.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/stickers/message_picker.h"
#include "ui/stories/story_hooks.h"
#include "ui/stories/story_video_player.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QStandardPaths>

#include <memory>

namespace pevra {

namespace {

// Used only when no plug-in publishes a protected store: nothing outlives the run, and nothing
// is written anywhere in the clear.
class VolatileStore final : public ProtectedStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        const auto it = values_.constFind(key);
        co_return it == values_.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        values_.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        values_.remove(key);
        co_return;
    }

private:
    QHash<QString, QString> values_;
};

// Everything the entry creates; the root object owns it. It goes in reverse order of creation,
// the controller disposed first.
struct ObjectGraph {
    std::unique_ptr<VolatileStore> volatileStore;
    std::unique_ptr<SecureSession> session;
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<SecureAccountState> accountState;
    std::unique_ptr<PevraController> controller;
    std::unique_ptr<NativeServices> desktop;
    ThemeSetting theme;

    ~ObjectGraph() {
        desktop.reset();
        if (controller) controller->dispose();
        controller.reset();
        accountState.reset();
        api.reset();
        session.reset();
    }
};

// The desktop's own notification settings page, when one of the known programs is installed.
QStringList notificationSettingsCommand() {
    const struct {
        const char *program;
        const char *page;
    } known[] = {{"gnome-control-center", "notifications"}, {"systemsettings", "kcm_notifications"}};
    for (const auto &k : known) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(k.program));
        if (!found.isEmpty()) return {found, QString::fromLatin1(k.page)};
    }
    return {};
}

} // namespace

QCoro::Task<void> main(EngineContext &context, EntryHooks hooks) {
    const QPointer<EngineView> view = context.view();

    // 1. The toolkit is up (the host made it); name the preferences store.
    if (QCoreApplication::organizationName().isEmpty()) QCoreApplication::setOrganizationName(QStringLiteral("Pevra"));
    if (QCoreApplication::applicationName().isEmpty()) QCoreApplication::setApplicationName(QStringLiteral("pevra"));
    // Media plays on GStreamer, which the recorder uses too; say once what it can decode here.
    pinMediaBackend();
    if (const MediaSupport media = checkMediaSupport(); !media.essentials)
        qWarning("media (%s): cannot decode %s", qPrintable(media.backend), qPrintable(media.missing.join(QStringLiteral(", "))));
    setStoryVideoFactory(storyVideoPlayers(QtVideoBackend::factory()));

    // 2. The emoji catalog. Without it start-up goes on with an empty catalog: messaging does
    // not need it, and emoji show as plain text.
    startupMark("entry");
    setAssetRoot(QFileInfo(context.assetsPath()).path());
    try {
        co_await WebEmojiCatalog::load();
    } catch (const std::exception &) {
    }
    startupMark("emoji-catalog");
    if (!view) co_return;

    // 3. System bars have no style on the desktop.

    // 4. The session store and the server client, which trusts the build's own server
    // certificate beside the system's.
    trustBuiltInServerCertificate();
    auto graph = std::make_shared<ObjectGraph>();
    auto *store = static_cast<ProtectedStore *>(context.service(QString::fromLatin1(kProtectedStoreService)));
    if (!store) {
        graph->volatileStore = std::make_unique<VolatileStore>();
        store = graph->volatileStore.get();
    }
    graph->session = std::make_unique<SecureSession>(*store);
    graph->api = std::make_unique<PevraApi>(graph->session.get());

    // 5. The account store and the controller, which builds its call, sticker and secret-chat
    // services. Calls take their media from the WebRTC plug-in; without it every call fails
    // with the devices text.
    graph->accountState = std::make_unique<SecureAccountState>(*store);
    ControllerServices services;
    auto *mediaProvider =
        static_cast<CallMediaProvider *>(context.service(QString::fromLatin1(CallMediaProvider::kServiceName)));
    services.calls = callsFactory([mediaProvider]() -> std::unique_ptr<CallMedia> {
        return mediaProvider ? mediaProvider->create() : nullptr;
    });
    services.stickers = stickersFactory();
    services.secrets = secretChatsFactory();
    graph->controller =
        std::make_unique<PevraController>(graph->api.get(), graph->accountState.get(), std::move(services));

    // 6. The desktop services. A failure of their start leaves messaging working, with a notice.
    // Without a hook of its own the entry builds them over the host's plug-ins, when the host
    // manages a window.
    auto *windowManager = static_cast<WindowManager *>(context.service(QString::fromLatin1(WindowManager::kServiceName)));
    if (!hooks.startDesktopServices && windowManager) {
        NativeServices::Platform platform;
        platform.window = windowManager;
        platform.notifier = static_cast<Notifier *>(context.service(QString::fromLatin1(Notifier::kServiceName)));
        platform.tray = static_cast<Tray *>(context.service(QString::fromLatin1(Tray::kServiceName)));
        platform.messenger = &context.messenger();
        platform.trayIcon = assetFile(QStringLiteral("assets/pevra.ico"));
        platform.notificationSettings = notificationSettingsCommand();
        graph->desktop = std::make_unique<NativeServices>(graph->controller.get(), std::move(platform));
        hooks.startDesktopServices = [desktop = graph->desktop.get()](PevraController &) {
            return desktop->initialize();
        };
    }
    if (hooks.startDesktopServices) {
        const QPointer<PevraController> controller = graph->controller.get();
        bool failed = false;
        try {
            co_await hooks.startDesktopServices(*graph->controller);
        } catch (...) {
            failed = true;
        }
        if (!view || !controller) co_return;
        if (failed) controller->setNotice(QString::fromUtf8(kDesktopServicesNotice));
    }
    startupMark("desktop-services");

    // 7. The user interface.
    PevraApplication::Parts parts;
    PevraController *controller = graph->controller.get();
    parts.controller = controller;
    parts.initialize = [controller] { detach(controller->initialize()); };
    parts.resume = [controller] { return controller->resume(); };
    parts.flushLocalState = [controller] { return controller->flushLocalState(); };
    if (NativeServices *desktop = graph->desktop.get()) {
        parts.storedLight = [desktop] { return desktop->light(); };
        parts.saveTheme = [desktop](bool light) { detach(desktop->saveTheme(light)); };
    } else {
        parts.storedLight = [theme = &graph->theme] { return theme->light(); };
        parts.saveTheme = [theme = &graph->theme](bool light) { theme->save(light); };
    }
    auto *recorders = static_cast<AudioRecorderProvider *>(
        context.service(QString::fromLatin1(AudioRecorderProvider::kServiceName)));
    parts.home = hooks.home ? std::move(hooks.home) : [controller, recorders](bool light, std::function<void(bool)> onTheme, QWidget *parent) {
        // The account screens open over the window once it exists (its parent until then).
        auto context = std::make_shared<QPointer<QWidget>>(parent);
        HomeHooks homeHooks;
        homeHooks.login = accountLoginHooks(controller, context);
        addStoryHooks(homeHooks, controller, parent);
        addSearchHooks(homeHooks, controller, parent, {searchMediaPreview(controller, parent), {}});
        PanelScreens screens = accountPanelScreens(controller, context);
        const PanelScreens stories = storyPanelScreens(controller, parent);
        screens.openStories = stories.openStories;
        screens.showHiddenStories = stories.showHiddenStories;
        installPanels(homeHooks, controller, onTheme, parent, std::move(screens));
        EmojiPreferences *prefs = emojiPreferencesFor(controller);
        homeHooks.chatView = [controller, prefs, recorders, showProfile = homeHooks.showProfile](
                                 const Chat &chat, bool compact, QWidget *pane) -> QWidget * {
            ChatViewHooks viewHooks;
            addMediaHooks(viewHooks, controller, pane, recorders);
            viewHooks.onProfile = showProfile;
            addSearchHooks(viewHooks, controller, pane, {searchMediaPreview(controller, pane), {}});
            viewHooks.secretStatusCard = [controller](const Chat &secret, QWidget *parent) -> QWidget * {
                return new SecretStatusCard(controller, secret, parent);
            };
            viewHooks.showSecretSettings = [controller, pane = QPointer<QWidget>(pane)](const Chat &secret) {
                if (!pane)
                    return;
                const QPointer<PevraController> c = controller;
                detach(showSecretSettings(pane, controller, secret), [c](std::exception_ptr e) {
                    if (c)
                        c->report(e);
                });
            };
            const QPointer<QWidget> window = pane ? pane->window() : nullptr;
            viewHooks.messagePicker = [controller, window](std::function<void(QString)> onEmoji, bool allowStickers,
                                                           ChatViewHooks::StickerSend onSticker,
                                                           QWidget *parent) -> QWidget * {
                auto *picker =
                    new MessagePicker(controller, std::move(onEmoji), allowStickers, std::move(onSticker), parent);
                picker->setFixedHeight(pickerHeight(window ? window->height() : 0, 0));
                return picker;
            };
            addPreviewHooks(viewHooks, controller);
            return new ChatView(controller, chat, compact, std::move(viewHooks), prefs, nullptr, pane);
        };
        auto *home = new PevraHome(controller, light, std::move(onTheme), std::move(homeHooks), prefs, parent);
        *context = home;
        return static_cast<QWidget *>(home);
    };
    parts.callLayer = [controller]() -> QWidget * {
        return new CallOverlay(qobject_cast<PevraCalls *>(controller->calls()), controller->api());
    };
    parts.messenger = &context.messenger();
    parts.owned = graph;
    NativeServices *desktop = graph->desktop.get();
    auto *root = new PevraApplication(std::move(parts));
    if (desktop) {
        desktop->setNavigator([root = QPointer<QWidget>(root)]() -> QWidget * { return root; });
        // The root holds the update scheduler for the whole run.
        (new AppUpdates(controller, desktop, {}, root))->start();
    }
    markFirstPaint(root, "first-paint");
    if (auto *home = qobject_cast<PevraHome *>(root->home()))
        QObject::connect(root, &PevraApplication::themeChanged, home, &PevraHome::setLight);
    view->setContent(root);
    startupMark("content");
}

} // namespace pevra

extern "C" __attribute__((visibility("default"))) int pevra_app_main(pevra::EngineContext *context) {
    if (!context || !context->view()) return 1;
    pevra::detach(pevra::main(*context));
    return 0;
}
