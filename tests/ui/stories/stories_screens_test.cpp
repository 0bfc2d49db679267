// The story screens against the real server: a contact watches, reacts, replies and hides; a
// stranger sees nothing; the author reads the activity, edits and deletes; the composer's checks.

#include "story_fixture.h"

#include "core/api/api_error.h"
#include "core/model/readers.h"
#include "ui/kit/layers.h"
#include "ui/stories/story_activity.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_dialogs.h"
#include "ui/stories/story_viewer.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFocusEvent>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

template <typename T> T *waitFor(QWidget *root, const QString &name = QString()) {
    T *found = nullptr;
    waitUntil([&] {
        found = name.isEmpty() ? root->findChild<T *>() : root->findChild<T *>(name);
        return found && found->isVisible();
    });
    return found;
}

// A closed layer is hidden at once and deleted a turn later.
template <typename T> bool gone(QWidget *root) {
    return waitUntil([&] {
        for (T *w : root->findChildren<T *>())
            if (w->isVisible()) return false;
        return true;
    });
}

// Rows added to an open layer show a turn later: waits for the button, then clicks it.
bool press(QWidget *within, const QString &text) {
    QPushButton *button = nullptr;
    waitUntil([&] {
        for (QPushButton *b : within->findChildren<QPushButton *>())
            if (b->text() == text && b->isVisible()) button = b;
        return button != nullptr;
    });
    if (button) button->click();
    return button != nullptr;
}

QJsonObject ownerStory(StorySide &side, const QString &owner) {
    const QJsonObject answer = await(side.api->request("/api/stories?owner=" + owner));
    const auto list = objects(answer["stories"]);
    return list.isEmpty() ? QJsonObject() : list.first();
}

bool stripHas(StorySide &side, const QString &owner) {
    await(side.controller->refreshStories());
    for (const QJsonObject &s : side.controller->stories())
        if (object(s["owner"])["id"].toString() == owner) return true;
    return false;
}

class StoryScreensTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(world.start()); }
    StoryWorld world;
};

TEST_F(StoryScreensTest, AContactWatchesReactsRepliesAndHidesAStrangerSeesNothing) {
    const QJsonObject story = world.publish(
        world.anna, world.picture("sea.png", QColor(0x2B5876), QColor(0x4E4376)),
        storyPayload("Вечер у моря", "contacts", {}, 6, true, true, {{"text", "Привет"}, {"emoji", "🔥"}}));
    const QString id = story["id"].toString();
    const qint64 expires = number(ownerStory(world.anna, world.annaId)["expires_at"]);

    // Clara is not a contact: nothing in her strip and only a notice.
    EXPECT_FALSE(stripHas(world.clara, world.annaId));
    openStories(world.clara.window.get(), world.clara.controller.get(), world.annaId);
    auto *notice = waitFor<QLabel>(world.clara.window.get(), "story-notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "Нет доступных историй");
    EXPECT_FALSE(world.clara.window->findChild<StoryViewer *>());

    // Boris sees it and watches it: ready once the picture is drawn, then reported seen.
    EXPECT_TRUE(stripHas(world.boris, world.annaId));
    openStories(world.boris.window.get(), world.boris.controller.get(), world.annaId);
    auto *viewer = waitFor<StoryViewer>(world.boris.window.get());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(waitUntil([&] { return viewer->playback().ready; }));
    EXPECT_TRUE(flag(viewer->current()["seen"]));
    EXPECT_TRUE(waitUntil([&] { return flag(ownerStory(world.boris, world.annaId)["seen"]); }));

    // Every pause cause holds the progress where it is.
    const double before = viewer->progress();
    viewer->advance(150);
    const double playing = viewer->progress();
    EXPECT_NEAR(playing - before, 150.0 / 7000, 1e-9);
    viewer->setPaused(true);
    viewer->advance(150);
    EXPECT_EQ(viewer->progress(), playing);
    viewer->setPaused(false);
    QFocusEvent focusIn(QEvent::FocusIn);
    QApplication::sendEvent(viewer->replyField(), &focusIn);
    EXPECT_TRUE(viewer->playback().replyFocused);
    viewer->advance(150);
    EXPECT_EQ(viewer->progress(), playing);
    QFocusEvent focusOut(QEvent::FocusOut);
    QApplication::sendEvent(viewer->replyField(), &focusOut);
    viewer->setForeground(false);
    viewer->advance(150);
    EXPECT_EQ(viewer->progress(), playing);
    viewer->setForeground(true);
    viewer->advance(5000); // a stall costs at most 150 ms
    EXPECT_NEAR(viewer->progress(), playing + 150.0 / 7000, 1e-9);
    // Held from here on, so that a slow machine cannot let the story run out under the test.
    viewer->setPaused(true);

    // Two quick taps: the newest one decides the highlight.
    viewer->react("🔥");
    viewer->react("❤️");
    EXPECT_TRUE(waitUntil([&] { return viewer->current()["reaction"].toString() == "❤️"; }));
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(viewer->current()["reaction"].toString(), "❤️");
    viewer->react("❤️"); // the same one again removes it
    EXPECT_TRUE(waitUntil([&] { return viewer->current()["reaction"].toString().isEmpty(); }));
    viewer->react("👍");
    EXPECT_TRUE(waitUntil([&] { return viewer->current()["reaction"].toString() == "👍"; }));
    EXPECT_TRUE(waitUntil([&] { return ownerStory(world.boris, world.annaId)["reaction"].toString() == "👍"; }));

    // The reply lands in Anna's chat with Boris.
    viewer->replyField()->setText("  Красиво!  ");
    viewer->sendReply();
    EXPECT_TRUE(waitUntil([&] { return viewer->replyField()->text().isEmpty(); }));
    EXPECT_TRUE(viewer->error().isEmpty());
    EXPECT_TRUE(waitUntil([&] {
        const QJsonObject chats = await(world.anna.api->request("/api/chats"));
        for (const QJsonObject &c : objects(chats["chats"]))
            if (object(c["peer"])["id"].toString() == world.borisId && c["last_body"].toString() == "Красиво!")
                return true;
        return false;
    }));

    // Anna's activity lists the view, the reaction and the reply.
    showStoryActivity(world.anna.window.get(), world.anna.controller.get(), id);
    auto *activity = waitFor<StoryActivity>(world.anna.window.get());
    ASSERT_TRUE(activity);
    ASSERT_TRUE(waitUntil([&] { return !activity->loading() && !activity->rows().isEmpty(); }));
    EXPECT_EQ(object(activity->rows().first()["user"])["id"].toString(), world.borisId);
    activity->setMode(true);
    ASSERT_TRUE(waitUntil([&] { return !activity->loading() && activity->rows().size() == 2; }));
    QStringList values;
    for (const QJsonObject &row : activity->rows()) values << row["value"].toString();
    EXPECT_EQ(values, (QStringList{"Красиво!", "👍"}));
    EXPECT_FALSE(activity->hasMore());

    // Anna edits the caption; the lifetime stays six hours.
    composeStory(world.anna.window.get(), world.anna.controller.get(), ownerStory(world.anna, world.annaId));
    auto *composer = waitFor<StoryComposer>(world.anna.window.get());
    ASSERT_TRUE(composer);
    EXPECT_FALSE(composer->findChild<QPushButton *>("story-pick"));
    composer->captionField()->setPlainText("Новая подпись");
    composer->publish();
    ASSERT_TRUE(gone<StoryComposer>(world.anna.window.get()));
    const QJsonObject edited = ownerStory(world.anna, world.annaId);
    EXPECT_EQ(edited["caption"].toString(), "Новая подпись");
    EXPECT_EQ(number(edited["expires_at"]), expires);

    // Boris hides Anna: the viewer closes and her stories leave his strip until he shows them again.
    viewer->runAction("hide");
    auto *confirm = waitFor<ModalLayer>(world.boris.window.get(), "story-hide");
    ASSERT_TRUE(confirm);
    ASSERT_TRUE(press(confirm, "Скрыть"));
    ASSERT_TRUE(gone<StoryViewer>(world.boris.window.get()));
    EXPECT_FALSE(stripHas(world.boris, world.annaId));
    showHiddenStories(world.boris.window.get(), world.boris.controller.get());
    auto *unhide = waitFor<QPushButton>(world.boris.window.get(), "story-unhide");
    ASSERT_TRUE(unhide);
    unhide->click();
    auto *empty = waitFor<QLabel>(world.boris.window.get(), "story-hidden-empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(waitUntil([&] { return stripHas(world.boris, world.annaId); }));

    // Anna deletes her only story: the viewer closes.
    openStories(world.anna.window.get(), world.anna.controller.get(), world.annaId);
    auto *own = waitFor<StoryViewer>(world.anna.window.get());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->own());
    own->setPaused(true);
    auto *views = own->findChild<QPushButton *>("story-views");
    ASSERT_TRUE(views);
    EXPECT_EQ(views->text(), "Просмотры: 1 · Реакции и ответы");
    own->runAction("delete");
    auto *sure = waitFor<ModalLayer>(world.anna.window.get(), "story-delete");
    ASSERT_TRUE(sure);
    ASSERT_TRUE(press(sure, "Удалить"));
    ASSERT_TRUE(gone<StoryViewer>(world.anna.window.get()));
    EXPECT_TRUE(ownerStory(world.anna, world.annaId).isEmpty());
}

TEST_F(StoryScreensTest, AStoryDeletedWhileOpenMovesOn) {
    const QString first = world.publish(world.anna, world.picture("1.png", Qt::darkRed, Qt::black),
                                        storyPayload("Первая", "contacts", {}, 24, true, true, {}))["id"].toString();
    world.publish(world.anna, world.picture("2.png", Qt::darkBlue, Qt::black),
                  storyPayload("Вторая", "contacts", {}, 24, true, true, {}));
    world.publish(world.anna, world.picture("3.png", Qt::darkGreen, Qt::black),
                  storyPayload("Третья", "contacts", {}, 24, true, true, {}));
    openStories(world.boris.window.get(), world.boris.controller.get(), world.annaId);
    auto *viewer = waitFor<StoryViewer>(world.boris.window.get());
    ASSERT_TRUE(viewer);
    ASSERT_TRUE(waitUntil([&] { return viewer->playback().ready; }));
    ASSERT_EQ(viewer->current()["id"].toString(), first);
    viewer->setPaused(true);

    // The open story goes: a reaction to it finds it gone and the next one shows.
    ASSERT_EQ(await(world.anna.api->request("/api/stories/" + first, std::nullopt, "DELETE")).size(), 0);
    viewer->react("🔥");
    ASSERT_TRUE(waitUntil([&] { return viewer->stories().size() == 2; }));
    EXPECT_EQ(viewer->current()["caption"].toString(), "Вторая");
    viewer->setPaused(true);
    EXPECT_TRUE(viewer->error().isEmpty());

    // The next one goes before it is shown: its picture is refused, and the viewer moves past it.
    const QString last = viewer->stories().last()["id"].toString();
    ASSERT_EQ(await(world.anna.api->request("/api/stories/" + last, std::nullopt, "DELETE")).size(), 0);
    const QPointer<StoryViewer> open = viewer;
    viewer->stepBy(1);
    EXPECT_TRUE(waitUntil([&] { return !open || open->closing(); }));
}

TEST_F(StoryScreensTest, TheComposerChecksInOrderAndPublishesForChosenPeople) {
    // With no stories of her own, opening them starts a new one; the empty archive says so.
    openStories(world.anna.window.get(), world.anna.controller.get(), world.annaId, true);
    auto *notice = waitFor<QLabel>(world.anna.window.get(), "story-notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(), "Архив историй пуст");
    openStories(world.anna.window.get(), world.anna.controller.get(), world.annaId);
    auto *composer = waitFor<StoryComposer>(world.anna.window.get());
    ASSERT_TRUE(composer);

    composer->captionField()->setPlainText(QString(2049, 'a')); // the field keeps 2048
    composer->publish();
    EXPECT_TRUE(waitUntil([&] { return !composer->error().isEmpty(); }));
    EXPECT_EQ(composer->error(), "Выберите фото или видео");

    const QString big = world.data.file("big.png");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(StoryPublisher::kMaxBytes + 1));
    }
    composer->choose(big);
    EXPECT_EQ(composer->error(), "Выберите файл до 25 МБ");
    EXPECT_FALSE(composer->publisher());

    composer->choose(world.picture("a.png", Qt::darkGreen, Qt::black));
    ASSERT_TRUE(composer->publisher());
    // Another file gets a publisher of its own.
    composer->choose(world.picture("b.png", Qt::darkBlue, Qt::black));
    ASSERT_TRUE(composer->publisher());
    EXPECT_TRUE(composer->publisher()->filePath().endsWith("b.png"));
    EXPECT_FALSE(composer->publisher()->uploaded());

    composer->audienceBox()->setCurrentIndex(composer->audienceBox()->findData("selected"));
    composer->publish();
    EXPECT_TRUE(waitUntil([&] { return composer->error() == "Выберите хотя бы одного человека"; }));

    composer->chooseAudience();
    auto *list = waitFor<QListWidget>(world.anna.window.get(), "story-audience-list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count(), 1);
    list->item(0)->setCheckState(Qt::Checked);
    ASSERT_TRUE(press(list->window()->findChild<ModalLayer *>("story-audience"), "Выбрать"));
    EXPECT_EQ(composer->selected(), (QStringList{world.borisId}));
    EXPECT_EQ(composer->findChild<QPushButton *>("story-chosen")->text(), "Выбрано: 1 · Изменить");

    composer->captionField()->setPlainText("Для Бориса");
    composer->publish();
    ASSERT_TRUE(gone<StoryComposer>(world.anna.window.get()));
    const QJsonObject story = ownerStory(world.anna, world.annaId);
    EXPECT_EQ(story["caption"].toString(), "Для Бориса");
    EXPECT_EQ(story["audience"].toString(), "selected");
    EXPECT_TRUE(stripHas(world.boris, world.annaId));
    EXPECT_FALSE(stripHas(world.clara, world.annaId));

    // A story without audience or switches opens with contacts and both switches on.
    StoryComposer edit(world.anna.controller.get(), QJsonObject{{"id", story["id"]}});
    EXPECT_EQ(edit.audienceBox()->currentData().toString(), "contacts");
}

} // namespace
} // namespace pevra::test
