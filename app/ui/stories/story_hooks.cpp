#include "ui/stories/story_hooks.h"

#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_viewer.h"

namespace pevra {

void addStoryHooks(HomeHooks &hooks, PevraController *controller, std::shared_ptr<QPointer<QWidget>> anchor) {
    const QPointer<PevraController> c = controller;
    hooks.openStories = [c, anchor](const QString &owner) {
        if (c && *anchor) openStories(*anchor, c, owner);
    };
    hooks.composeStory = [c, anchor] {
        if (c && *anchor) composeStory(*anchor, c);
    };
}

} // namespace pevra
