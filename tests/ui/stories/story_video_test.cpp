// A video story follows its player: readiness, progress and the end come from it, the image
// clock leaves it alone, and every story gets a fresh player. The real player behind the seam
// drives the viewer from its back-end, and the composer measures a chosen video before keeping it.

#include "core/media/media_helpers.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_video.h"
#include "ui/stories/story_video_player.h"
#include "ui/stories/story_viewer.h"
#include "test_support.h"
#include "../media/fake_video_backend.h"

#include <QApplication>
#include <QCoroTimer>
#include <QFile>
#include <QImage>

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


// Opens with the duration given, or fails with the text given.
class FakeBackend : public FakeVideoBackend {
public:
    FakeBackend(qint64 durationMs, QString failure) : failure_(std::move(failure)) {
        set([&](VideoValue &v) { v.durationMs = durationMs; });
    }
    // Opens a turn later, so a later choice can overtake it.
    QCoro::Task<void> initialise(std::chrono::milliseconds) override {
        const QString failure = failure_;
        QTimer turn;
        turn.setSingleShot(true);
        turn.start(0);
        co_await turn;
        if (!failure.isEmpty()) throw std::runtime_error(failure.toStdString());
    }

private:
    QString failure_;
};

class StoryVideoPlayers : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    void TearDown() override {
        setStoryVideoFactory({});
        qputenv("TMPDIR", previous_);
    }
    // Durations by file name; a name missing from the table cannot be opened.
    VideoBackendFactory backends() {
        return [this](const QString &file) {
            const QString name = QFileInfo(file).fileName();
            auto video = std::make_unique<FakeBackend>(durations_.value(name, 10000),
                                                       durations_.contains(name) || file.startsWith(mediaTempDir())
                                                           ? QString()
                                                           : QStringLiteral("Не удалось открыть видео"));
            made_.append(video.get());
            return video;
        };
    }
    QString file(const QString &name) {
        const QString path = tmp_.file(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        return path;
    }

    test::TempDir tmp_;
    QByteArray previous_;
    QHash<QString, qint64> durations_;
    QList<QPointer<FakeBackend>> made_;
};

TEST_F(StoryVideoPlayers, PlayerProgressAndEndDriveTheViewerAndPauseFollowsIt) {
    QStringList downloaded;
    PevraVideo::Download download = [&downloaded](QString id, QString file) -> QCoro::Task<void> {
        downloaded << id;
        createPrivateFile(file);
        co_return;
    };
    setStoryVideoFactory([&](PevraApi *, const QString &id, QWidget *parent) {
        return new StoryVideoPlayer(download, id, backends(), parent);
    });
    StoryViewer viewer(nullptr, {videoStory("1"), videoStory("2")}, false);
    viewer.resize(480, 850);
    viewer.show();
    ASSERT_TRUE(waitUntil([&] { return viewer.playback().ready; }));
    ASSERT_EQ(made_.size(), 1);
    EXPECT_EQ(downloaded, QStringList{"m1"});
    EXPECT_TRUE(made_[0]->value().playing); // ready and playing: the player plays

    made_[0]->set([](VideoValue &v) { v.positionMs = 2500; });
    EXPECT_DOUBLE_EQ(viewer.progress(), 0.25);
    viewer.setPaused(true);
    EXPECT_FALSE(made_[0]->value().playing);
    viewer.setPaused(false);
    EXPECT_TRUE(made_[0]->value().playing);

    // Stopped at its end: the next story comes, with a fresh player.
    made_[0]->set([](VideoValue &v) {
        v.positionMs = 10000;
        v.playing = false;
    });
    EXPECT_EQ(viewer.index(), 1);
    ASSERT_TRUE(waitUntil([&] { return made_.size() == 2 && viewer.playback().ready; }));
    EXPECT_EQ(downloaded, (QStringList{"m1", "m2"}));
    EXPECT_TRUE(made_[1]->value().playing);
    EXPECT_EQ(viewer.progress(), 0);
}

TEST_F(StoryVideoPlayers, TheComposerMeasuresAVideoBeforeKeepingIt) {
    durations_ = {{"exact.mp4", 60000}, {"long.webm", 60100}, {"short.mp4", 5000}};
    const QString earlier = tmp_.file("earlier.png");
    QImage picture(20, 40, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    ASSERT_TRUE(picture.save(earlier));

    struct Case {
        QString name;
        QString error; // empty: kept
    };
    const Case cases[] = {
        {"exact.mp4", {}},
        {"long.webm", "Видео должно быть не длиннее 60 секунд"},
        {"broken.mp4", "Не удалось открыть видео"},
    };
    for (const Case &c : cases) {
        StoryComposer composer(nullptr, std::nullopt);
        composer.videoBackends = backends();
        composer.choose(earlier);
        ASSERT_EQ(composer.file(), earlier);
        const QString path = file(c.name);
        const int before = int(made_.size());
        composer.choose(path);
        ASSERT_TRUE(waitUntil([&] { return !composer.choosing(); })) << c.name.toStdString();
        // Measured by one player; a kept video gets a second one for its preview.
        EXPECT_EQ(made_.size(), before + (c.error.isEmpty() ? 2 : 1)) << c.name.toStdString();
        EXPECT_FALSE(made_[before]) << "the measuring player is released";
        EXPECT_EQ(composer.error(), c.error) << c.name.toStdString();
        EXPECT_EQ(composer.file(), c.error.isEmpty() ? path : earlier) << c.name.toStdString();
    }

    // A later choice overtakes a video still being measured.
    StoryComposer composer(nullptr, std::nullopt);
    composer.videoBackends = backends();
    composer.choose(file("long.webm"));
    composer.choose(earlier);
    ASSERT_TRUE(waitUntil([&] { return !composer.choosing(); }));
    EXPECT_EQ(composer.file(), earlier);
    EXPECT_EQ(composer.error(), QString());
}

} // namespace
} // namespace pevra::test
