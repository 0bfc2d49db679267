// The application module's entry: builds the object graph once, in dependency order, and hands
// the root object to the engine's view.

#include "core/api/pevra_api.h"
#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/platform/platform_service.h"
#include "core/storage/protected_store.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "engine/engine_context.h"
#include "engine/engine_view.h"
#include "pevra_application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <memory>

namespace pevra {

namespace {

// Everything the entry creates; the root object owns it and releases it in reverse order.
struct ObjectGraph {
    std::unique_ptr<SecureSession> session;
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<SecureAccountState> accountState;
    ThemeSetting theme;
};

} // namespace

QCoro::Task<void> main(EngineContext &context) {
    const QPointer<EngineView> view = context.view();

    // 1. The toolkit is up (the host made it); name the preferences store.
    if (QCoreApplication::organizationName().isEmpty()) QCoreApplication::setOrganizationName(QStringLiteral("Pevra"));
    if (QCoreApplication::applicationName().isEmpty()) QCoreApplication::setApplicationName(QStringLiteral("pevra"));

    // 2. The emoji catalog. Without it start-up goes on with an empty catalog: messaging does
    // not need it, and emoji show as text.
    setAssetRoot(QFileInfo(context.assetsPath()).path());
    try {
        co_await WebEmojiCatalog::load();
    } catch (const std::exception &) {
    }
    if (!view) co_return;

    // 3. System bars have no style on the desktop.

    // 4. The session store and the server client. Without a protected store (no plug-in
    // published one) the session lives in memory only and is not kept across runs.
    auto graph = std::make_shared<ObjectGraph>();
    auto *store = static_cast<ProtectedStore *>(context.service(QString::fromLatin1(kProtectedStoreService)));
    if (store) graph->session = std::make_unique<SecureSession>(*store);
    graph->api = std::make_unique<PevraApi>(graph->session.get());

    // 5. The account store and the controller (which builds the call, sticker and secret-chat
    // services): the controller joins here with its implementation.
    if (store) graph->accountState = std::make_unique<SecureAccountState>(*store);

    // 6. The desktop services and their initialize join here; a failure of their start sets the
    // controller's notice "Не все системные функции доступны. Переписка продолжает работать."
    // and start-up goes on.

    // 7. The user interface.
    PevraApplication::Parts parts;
    parts.storedLight = [theme = &graph->theme] { return theme->light(); };
    parts.saveTheme = [theme = &graph->theme](bool light) { theme->save(light); };
    parts.messenger = &context.messenger();
    parts.owned = graph;
    view->setContent(new PevraApplication(std::move(parts)));
}

} // namespace pevra

extern "C" __attribute__((visibility("default"))) int pevra_app_main(pevra::EngineContext *context) {
    if (!context || !context->view()) return 1;
    pevra::runDetached(pevra::main(*context));
    return 0;
}
