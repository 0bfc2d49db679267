// A video story follows its player: readiness, progress and the end come from it, the image
// clock leaves it alone, and every story gets a fresh player.

#include "ui/stories/story_video.h"
#include "ui/stories/story_viewer.h"
#include "test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

class FakeVideo : public StoryVideo {
public:
    using StoryVideo::StoryVideo;
    void setPlaying(bool playing) override { this->playing = playing; }
    bool playing = false;
};

QJsonObject videoStory(const QString &id) {
    return {{"id", id}, {"owner", QJsonObject{{"id", "u1"}, {"name", "Вера"}}},
            {"media", QJsonObject{{"id", "m" + id}, {"mime", "video/mp4"}}}};
}

TEST(StoryVideoSeam, TheViewerFollowsItsPlayer) {
    QList<QPointer<FakeVideo>> made;
    setStoryVideoFactory([&](PevraApi *, const QString &, QWidget *parent) {
        auto *v = new FakeVideo(parent);
        made.append(v);
        return v;
    });
    {
        StoryViewer viewer(nullptr, {videoStory("1"), videoStory("2")}, false);
        viewer.resize(480, 850);
        viewer.show();
        ASSERT_EQ(made.size(), 1);
        EXPECT_FALSE(made[0]->playing); // not ready yet
        emit made[0]->ready();
        ASSERT_TRUE(waitUntil([&] { return viewer.playback().ready; }));
        EXPECT_TRUE(made[0]->playing);

        viewer.advance(150);
        EXPECT_EQ(viewer.progress(), 0); // the image clock leaves videos alone
        emit made[0]->progress(0.4);
        EXPECT_DOUBLE_EQ(viewer.progress(), 0.4);
        viewer.setPaused(true);
        EXPECT_FALSE(made[0]->playing);
        emit made[0]->ended(); // paused: no step
        EXPECT_EQ(viewer.index(), 0);
        viewer.setPaused(false);
        emit made[0]->ended();
        EXPECT_EQ(viewer.index(), 1);
        ASSERT_EQ(made.size(), 2);
        ASSERT_TRUE(made[0]);
        EXPECT_TRUE(made[0]->isHidden()); // going, deleted a turn later
        // A late report of the old player changes nothing.
        emit made[0]->progress(0.9);
        EXPECT_EQ(viewer.progress(), 0);
    }
    setStoryVideoFactory({});
}

} // namespace
} // namespace pevra::test
