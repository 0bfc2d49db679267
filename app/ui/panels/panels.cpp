/*
 * Connects the home window to the side panels. installPanels first fills in screens the caller
 * left empty, then packs the controller, avatar pictures, screens and theme switch into one
 * PanelContext, which the hooks copy; the wallet notice needs just the host. No panel is built
 * until the home window calls a hook. The host is held through a QPointer, so a hook called after
 * it is gone does nothing.
 */
#include "ui/panels/panels.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/calls/pevra_calls.h"
#include "core/controller/pevra_controller.h"
#include "ui/home/home.h"
#include "ui/kit/design.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/people_panel.h"
#include "ui/panels/profile_panel.h"
#include "ui/panels/settings_panel.h"
#include "ui/stickers/sticker_manager.h"

namespace pevra {

namespace {
// Places the call through the controller's call service, which raises the call layer.
QCoro::Task<void> placeCall(QPointer<PevraController> controller, Chat chat, bool video) {
    // Without a controller, or without a PevraCalls behind it, the task itself fails: the caller
    // meets the ApiError on awaiting it, not when making the call.
    auto *calls = controller ? qobject_cast<PevraCalls *>(controller->calls()) : nullptr;
    if (!calls) throw ApiError(0, QStringLiteral("Звонки пока недоступны в этой сборке"));
    co_await calls->start(std::move(chat), video);
}
} // namespace

AvatarImages *avatarImagesFor(PevraController *controller, QObject *parent) {
    // The callbacks may run after the API object is gone, so they hold it weakly and then give an
    // empty address and no headers.
    const QPointer<PevraApi> api = controller ? controller->api() : nullptr;
    return new AvatarImages(
        [api](const QString &id) { return api ? QUrl(api->mediaUrl(id)) : QUrl(); },
        [api] { return api ? api->mediaHeaders() : QList<QPair<QByteArray, QByteArray>>{}; }, parent);
}

void installPanels(HomeHooks &hooks, PevraController *controller, std::function<void(bool)> onTheme,
                   QWidget *host, PanelScreens screens) {
    if (!screens.showMessageSearch) screens.showMessageSearch = hooks.showMessageSearch;
    if (!screens.composeStory) screens.composeStory = hooks.composeStory;
    if (!screens.showStickerManager) {
        const QPointer<PevraController> owner(controller);
        const QPointer<QWidget> root(host);
        screens.showStickerManager = [owner, root] {
            if (owner && root) showStickerManager(root, owner);
        };
    }
    if (!screens.startCall) {
        const QPointer<PevraController> owner(controller);
        screens.startCall = [owner](Chat chat, bool video) {
            return placeCall(owner, std::move(chat), video);
        };
    }
    // Has to follow the defaults above: screens is moved away here and the hooks copy the context,
    // so a screen filled in later would reach no panel.
    PanelContext context{controller, avatarImagesFor(controller, host), std::move(screens),
                         std::move(onTheme)};
    const QPointer<QWidget> anchor(host);
    hooks.showSettings = [anchor, context](bool light) {
        if (anchor) showSettings(anchor, context, light);
    };
    hooks.showPeople = [anchor, context](bool contactsOnly, const QString &query) {
        if (anchor) showPeople(anchor, context, contactsOnly, query);
    };
    hooks.showProfile = [anchor, context](const Person &person) {
        if (anchor) showProfile(anchor, context, person);
    };
    hooks.showCallHistory = [anchor, context] {
        if (anchor) showCallHistory(anchor, context);
    };
    hooks.showCapability = [anchor] {
        if (anchor) showCapability(anchor);
    };
}

} // namespace pevra
