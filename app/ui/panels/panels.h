#pragma once
// The side panels as the home window opens them: settings, people, profiles, call history and
// the wallet notice. installPanels fills the home window's hooks.

#include "core/model/chat.h"
#include "core/model/person.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace pevra {

class AvatarImages;
class PevraController;
struct HomeHooks;

// Screens of other families that rows and actions open; a row or action whose screen is unset
// is left out (the call-back button reports that calls are unavailable).
struct PanelScreens {
    std::function<void()> showPrivacy;
    std::function<void()> approveDeviceLogin;
    std::function<void()> showDevices;
    std::function<void()> showStickerManager;
    // owner: the own id for "Мои истории" (empty when signed out); archive for "Архив историй".
    std::function<void(QString owner, bool archive)> openStories;
    std::function<void()> showAccountSecurity;
    std::function<void()> showMessageSearch;
    std::function<void()> composeStory;
    std::function<void()> showHiddenStories;
    std::function<void(Person)> startSecretChat;
    // Places a call in the chat and raises the call layer; fails with ApiError. installPanels
    // defaults it to the controller's call service.
    std::function<QCoro::Task<void>(Chat chat, bool video)> startCall;
};

// What every panel reads: the controller, the avatar pictures, the other screens and the
// root's theme switch.
struct PanelContext {
    QPointer<PevraController> controller;
    QPointer<AvatarImages> images;
    PanelScreens screens;
    std::function<void(bool light)> onTheme;
};

// The avatar pictures of the controller's server, owned by parent.
[[nodiscard]] AvatarImages *avatarImagesFor(PevraController *controller, QObject *parent);

// Fills the home window's settings, people, profile, call-history and wallet hooks; the panels
// open over host's application root. The sticker manager and the call service are the defaults
// of their screens. The message-search and story-composer screens already set
// on hooks are reused for the settings rows when screens leaves them empty, so call this after
// the other hooks are set.
void installPanels(HomeHooks &hooks, PevraController *controller, std::function<void(bool)> onTheme,
                   QWidget *host, PanelScreens screens = {});

} // namespace pevra
