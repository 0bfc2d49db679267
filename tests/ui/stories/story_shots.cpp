// Screenshots of the story screens in both looks against a real server: pevra_story_shots <dir>

#include "story_fixture.h"

#include "core/model/readers.h"
#include "ui/home/home.h"
#include "ui/kit/layers.h"
#include "ui/stories/story_activity.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_viewer.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>

using namespace pevra;
using namespace pevra::test;

namespace {
void shot(QWidget *w, const QString &path) {
    // Turns of the event loop let layout, painting and late replies land before the picture is
    // taken.
    spin(std::chrono::milliseconds(300));
    w->grab().save(path);
}
// Screens may appear some turns after the call that opens them, so the search repeats until it
// succeeds or the wait gives up, which leaves null. An empty name takes the first child of the
// type.
template <typename T> T *find(QWidget *root, const QString &name = QString()) {
    T *found = nullptr;
    waitUntil([&] {
        found = name.isEmpty() ? root->findChild<T *>() : root->findChild<T *>(name);
        return found != nullptr;
    });
    return found;
}
void closeLayers(QWidget *root) {
    // findChildren() returns a list of its own, so dismissing a layer cannot upset the loop. The
    // turns afterwards let the layers go before the next find(), which might otherwise return an
    // old one.
    for (ModalLayer *l : root->findChildren<ModalLayer *>()) l->dismiss();
    spin(std::chrono::milliseconds(100));
}
} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(dir);
    for (const bool light : {false, true}) {
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");
        // Each look starts from a new world: a pass ends with Anna's stories viewed and Anna
        // hidden, while the first picture needs them unseen and in the strip.
        StoryWorld world;
        if (!world.start(light)) return 1;
        world.publish(world.anna, world.picture("a.png", QColor(0x2B5876), QColor(0x4E4376)),
                      storyPayload("Вечер у моря. Ветер стих, и всё стало золотым.", "contacts", {}, 24, true, true,
                                   {{"text", "Лучший вечер лета"}, {"emoji", "🔥"}, {"position", "top"},
                                    {"color", "yellow"}, {"crop", "cover"}}));
        world.publish(world.anna, world.picture("b.png", QColor(0xF7971E), QColor(0xFFD200)),
                      storyPayload("", "everyone", {}, 24, true, true, {}));
        QWidget *bw = world.boris.window.get();
        // The strip: Anna's circle unseen, then the own circle; after watching, seen.
        {
            await(world.boris.controller->initialize());
            // The stories are loaded before the home is built, so the first picture already has
            // them.
            await(world.boris.controller->refreshStories());
            auto *home = new PevraHome(world.boris.controller.get(), light, [](bool) {}, {}, nullptr, bw);
            home->setGeometry(bw->rect());
            home->show();
            shot(bw, dir + "/strip-unseen-" + look + ".png");
            // Marks each of Anna's stories viewed by direct requests, with no viewer opened. The
            // controller learns of it only through the refresh that follows.
            for (const QJsonObject &s :
                 objects(await(world.boris.api->request("/api/stories?owner=" + world.annaId))["stories"]))
                await(world.boris.api->request("/api/stories/" + s["id"].toString() + "/view", QJsonObject{}, "POST"));
            await(world.boris.controller->refreshStories());
            shot(bw, dir + "/strip-seen-" + look + ".png");
            // Deleted by hand, since its parent bw lives on: later searches and pictures of bw
            // must not meet the home screen.
            delete home;
        }
        openStories(bw, world.boris.controller.get(), world.annaId);
        auto *viewer = find<StoryViewer>(bw);
        waitUntil([&] { return viewer->playback().ready; });
        viewer->react("😍");
        // The reaction has to show in the current story before the picture, or the viewer would be
        // caught without it.
        waitUntil([&] { return !viewer->current()["reaction"].toString().isEmpty(); });
        viewer->advance(150);
        // story::tick() counts at most 150 ms a call, so one long advance would not do. With the
        // call above these make 21 steps: 21 × 150 = 3150 of 7000 ms, or 45 percent of the bar.
        for (int i = 0; i < 20; ++i) viewer->advance(150);
        viewer->setPaused(false);
        shot(bw, dir + "/viewer-" + look + ".png");
        viewer->setPaused(true);
        shot(bw, dir + "/viewer-paused-" + look + ".png");
        viewer->replyField()->setText("Очень красиво! 🔥");
        viewer->sendReply();
        // The emptied field is the sign that the reply has gone through; only then is the viewer
        // closed.
        waitUntil([&] { return viewer->replyField()->text().isEmpty(); });
        closeLayers(bw);

        QWidget *aw = world.anna.window.get();
        openStories(aw, world.anna.controller.get(), world.annaId);
        auto *own = find<StoryViewer>(aw);
        waitUntil([&] { return own->playback().ready; });
        // Paused so that the story cannot run on to the next while the two pictures are taken.
        own->setPaused(true);
        shot(aw, dir + "/viewer-own-" + look + ".png");
        own->openMenu();
        shot(aw, dir + "/viewer-menu-" + look + ".png");
        closeLayers(aw);

        // The activity screen needs a story id, taken from the first of Anna's list. first()
        // requires a list that is not empty, so this relies on the stories published above.
        showStoryActivity(aw, world.anna.controller.get(),
                          objects(await(world.anna.api->request("/api/stories?owner=" + world.annaId))["stories"])
                              .first()["id"].toString());
        auto *activity = find<StoryActivity>(aw);
        waitUntil([&] { return !activity->loading(); });
        shot(aw, dir + "/activity-viewers-" + look + ".png");
        activity->setMode(true);
        // Changing the mode loads another list, so the wait is repeated; the earlier one covered
        // the viewers only.
        waitUntil([&] { return !activity->loading(); });
        shot(aw, dir + "/activity-reactions-" + look + ".png");
        closeLayers(aw);

        composeStory(aw, world.anna.controller.get());
        auto *composer = find<StoryComposer>(aw);
        composer->choose(world.picture("c.png", QColor(0x11998E), QColor(0x38EF7D)));
        composer->overlayField()->setText("Горы зовут");
        composer->captionField()->setPlainText("Выходные в горах");
        // The entry is found by its stored value, so neither its label nor its place in the box
        // matters here.
        composer->audienceBox()->setCurrentIndex(composer->audienceBox()->findData("selected"));
        shot(aw, dir + "/composer-" + look + ".png");
        composer->chooseAudience();
        // Called only for its wait; the result is not used. The name singles out this layer from
        // others that may be open.
        find<ModalLayer>(aw, "story-audience");
        shot(aw, dir + "/audience-" + look + ".png");
        closeLayers(aw);

        // Anna is hidden first, so the list has a row to show.
        await(world.boris.api->request("/api/stories/hidden", QJsonObject{{"user", world.annaId}, {"hidden", true}},
                                       "POST"));
        showHiddenStories(bw, world.boris.controller.get());
        find<ModalLayer>(bw, "story-hidden-layer");
        shot(bw, dir + "/hidden-" + look + ".png");
        closeLayers(bw);
    }
    return 0;
}
