/*
 * Gives the home window and the settings panels callbacks that open story layers over the host.
 * The callbacks hold controller and host weakly, so one that runs after either is destroyed does
 * nothing.
 */
#include "ui/stories/story_hooks.h"

#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_viewer.h"

namespace pevra {

void addStoryHooks(HomeHooks &hooks, PevraController *controller, QWidget *host) {
    const QPointer<PevraController> c = controller;
    const QPointer<QWidget> anchor = host;
    hooks.openStories = [c, anchor](const QString &owner) {
        if (c && anchor) openStories(anchor, c, owner);
    };
    hooks.composeStory = [c, anchor] {
        if (c && anchor) composeStory(anchor, c);
    };
}

PanelScreens storyPanelScreens(PevraController *controller, QWidget *host) {
    const QPointer<PevraController> c = controller;
    const QPointer<QWidget> anchor = host;
    PanelScreens screens;
    screens.openStories = [c, anchor](const QString &owner, bool archive) {
        // An empty owner is passed on as nullopt, not as an optional holding an empty string;
        // archive goes through unchanged either way.
        if (c && anchor) openStories(anchor, c, owner.isEmpty() ? std::nullopt : std::optional<QString>(owner), archive);
    };
    screens.showHiddenStories = [c, anchor] {
        if (c && anchor) showHiddenStories(anchor, c);
    };
    return screens;
}

} // namespace pevra
