// The application module's entry: builds the object graph once, in dependency order, and hands
// the root object to the engine's view.

#include "app_entry.h"

#include "core/api/pevra_api.h"
#include "core/calls/pevra_calls.h"
#include "core/controller/pevra_controller.h"
#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/platform/platform_service.h"
#include "core/secret/secret_chats.h"
#include "core/stickers/pevra_stickers.h"
#include "core/storage/protected_store.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "ui/calls/call_overlay.h"
#include "ui/calls/call_overlay.h"
#include "ui/kit/async.h"
#include "ui/kit/startup_probe.h"
#include "ui/home/home.h"
#include "ui/stickers/emoji_binding.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QPointer>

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
    ThemeSetting theme;

    ~ObjectGraph() {
        if (controller) controller->dispose();
        controller.reset();
        accountState.reset();
        api.reset();
        session.reset();
    }
};

} // namespace

QCoro::Task<void> main(EngineContext &context, EntryHooks hooks) {
    const QPointer<EngineView> view = context.view();

    // 1. The toolkit is up (the host made it); name the preferences store.
    if (QCoreApplication::organizationName().isEmpty()) QCoreApplication::setOrganizationName(QStringLiteral("Pevra"));
    if (QCoreApplication::applicationName().isEmpty()) QCoreApplication::setApplicationName(QStringLiteral("pevra"));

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

    // 4. The session store and the server client.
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
    parts.storedLight = [theme = &graph->theme] { return theme->light(); };
    parts.saveTheme = [theme = &graph->theme](bool light) { theme->save(light); };
    parts.home = hooks.home ? std::move(hooks.home) : [controller](bool light, std::function<void(bool)> onTheme, QWidget *parent) {
        return static_cast<QWidget *>(
            new PevraHome(controller, light, std::move(onTheme), {}, emojiPreferencesFor(controller), parent));
    };
    parts.callLayer = [controller]() -> QWidget * {
        return new CallOverlay(qobject_cast<PevraCalls *>(controller->calls()), controller->api());
    };
    parts.messenger = &context.messenger();
    parts.owned = graph;
    auto *root = new PevraApplication(std::move(parts));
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
