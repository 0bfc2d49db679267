/*
 * Drives PevraVideo through loading, playing, ending, failing and closing, mostly on a fake
 * back-end whose value the tests set by hand, and once on the Qt player with a clip made on the
 * spot. A load awaits the download, then a back-end from the factory is initialised; loading()
 * turns false on success and on failure, so the tests wait for that. Gates hold either stage open,
 * so a reload or a delete can fall in the middle. The fixture counts callbacks and downloads and
 * looks for leftover temporary files.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "test_support.h"
#include "ui/kit/design.h"
#include "ui/media/media_support.h"
#include "ui/media/pevra_video.h"
#include "ui/media/qt_video_backend.h"
#include "fake_video_backend.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

// Holds a coroutine until the test lets it go on. A signal has no memory: a wait that starts after
// open() lasts until the next one, so a test must be sure the wait has begun.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
signals:
    void opened();
};

// Opens at once, after a gate, or never (then fails at the limit).
class FakeVideo : public test::FakeVideoBackend {
    Q_OBJECT
public:
    explicit FakeVideo(Gate *gate, bool never) : gate_(gate), never_(never) {}
    // With neither a gate nor never_ set this finishes without suspending. The endless case uses
    // the limit it is given, so the test can shorten it through setInitialiseLimit.
    QCoro::Task<void> initialise(std::chrono::milliseconds limit) override {
        if (never_) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(limit);
            co_await timer;
            throw std::runtime_error("time-out");
        }
        if (gate_) {
            auto opened = qCoro(gate_, &Gate::opened);
            co_await std::move(opened);
        }
    }

private:
    // Not owned, and null when nothing is to be held back; the test keeps it alive while a wait is
    // on.
    Gate *gate_;
    bool never_;
};

// The callbacks count into the fixture, so a test can tell "once" from "at least once". A video
// made from options_ must not outlive it.
class Video : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        options_.onReady = [this] { ++ready_; };
        options_.onEnded = [this] { ++ended_; };
        options_.onProgress = [this](double p) { progress_ << p; };
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }

    PevraVideo::Download download() {
        return [this](QString, QString file) -> QCoro::Task<void> {
            // Counted before the gate and the refusal, so failed and overtaken downloads are
            // included.
            ++downloads_;
            if (downloadGate_) {
                auto opened = qCoro(downloadGate_, &Gate::opened);
                co_await std::move(opened);
            }
            // Read after the wait, so a test may still change its mind while the download is held.
            // The file made below stays empty, which is enough because the fake player does not
            // read it.
            if (refuse_) throw ApiError(404, QStringLiteral("Файл недоступен"));
            createPrivateFile(file);
        };
    }
    VideoBackendFactory fakes(Gate *initGate = nullptr, bool never = false) {
        return [this, initGate, never](const QString &) {
            auto video = std::make_unique<FakeVideo>(initGate, never);
            // Ownership passes to the caller; the QPointer left here turns null when the video
            // releases that player. The index in made_ is the order in which players were made.
            made_.append(video.get());
            return video;
        };
    }
    [[nodiscard]] QStringList tempFiles() const {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // The cast holds only for videos built with fakes(), not for one on the Qt back-end. Without a
    // back-end the result is null.
    FakeVideo *current(PevraVideo &v) { return static_cast<FakeVideo *>(v.backend()); }

    test::TempDir tmp_;
    QByteArray previous_;
    PevraVideo::Options options_;
    int ready_ = 0, ended_ = 0, downloads_ = 0;
    QList<double> progress_;
    QList<QPointer<FakeVideo>> made_;
    Gate *downloadGate_ = nullptr;
    bool refuse_ = false;
};

} // namespace

TEST(VideoEnd, FiresOnceNearTheEndAndReArms) {
    struct Step {
        qint64 position, duration;
        bool playing, fires;
    };
    const Step steps[] = {
        {0, 0, false, false},          // duration unknown
        {5000, 10000, true, false},    {5000, 10000, false, false}, // paused in the middle
        {9950, 10000, true, false},    // still playing near the end
        {9950, 10000, false, true},    // stopped 50 ms before the end: once
        {10000, 10000, false, false},  {9950, 10000, false, false},
        {5000, 10000, false, false},   // seeked back: re-armed
        {9990, 10000, false, true},    // and fires again
        {9990, 10000, true, false},    {10000, 10000, false, true}, // played again to the end
        {10000, 0, false, false},      // duration 0: never
    };
    // One detector takes all the steps, so each row depends on those before it: 9950 of 10000
    // while paused fires in one row and not two rows later, until a seek or renewed playing arms
    // it again.
    VideoEndDetector detector;
    for (const Step &s : steps)
        EXPECT_EQ(detector.update(s.position, s.duration, s.playing), s.fires) << s.position << "/" << s.duration;
    // Without a duration there is no fraction to report, and a position beyond the end counts as
    // the end: 2000 of 1000 gives 1.0, not 2.0.
    EXPECT_FALSE(videoProgress(100, 0).has_value());
    EXPECT_EQ(videoProgress(250, 1000), 0.25);
    EXPECT_EQ(videoProgress(2000, 1000), 1.0);
    // Minutes are not carried over into hours: 75 minutes and 3 seconds is 4503 s, shown as 75:03.
    EXPECT_EQ(audioTime(std::chrono::minutes(75) + 3s), QStringLiteral("75:03"));
    EXPECT_EQ(audioTime(5s), QStringLiteral("0:05"));
    EXPECT_EQ(audioTime(90s), QStringLiteral("1:30"));
}

TEST_F(Video, PlaysReportsProgressAndEndsOnce) {
    PevraVideo video(download(), QStringLiteral("v1"), options_, fakes());
    video.resize(640, 360);
    ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }));
    EXPECT_EQ(ready_, 1);
    FakeVideo *p = current(video);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->value().playing);
    EXPECT_TRUE(QFileInfo(video.file()).fileName().startsWith("pevra-video-"));
    EXPECT_TRUE(video.file().endsWith(".media"));
    EXPECT_FALSE(video.controlBar()->isHidden());

    // The position moves while the duration is unknown; nothing is reported and the slider stays
    // at its start, since no share can be worked out.
    p->set([](VideoValue &v) { v.durationMs = 0; v.positionMs = 300; });
    EXPECT_TRUE(progress_.isEmpty());
    EXPECT_EQ(video.slider()->value(), 0);
    // 2500 of 10000 ms is 0.25, and the slider counts in thousandths, hence 250.
    p->set([](VideoValue &v) { v.durationMs = 10000; v.positionMs = 2500; });
    EXPECT_EQ(progress_.back(), 0.25);
    EXPECT_EQ(video.slider()->value(), 250);
    EXPECT_EQ(video.playButton()->toolTip(), QStringLiteral("Пауза"));
    // A pause at a quarter of the video is not an end.
    p->pause();
    EXPECT_EQ(ended_, 0);
    EXPECT_EQ(video.playButton()->toolTip(), QStringLiteral("Воспроизвести"));
    // Still paused, so coming within 50 ms of the end counts as having ended; the step to 10000
    // right after must not count again.
    p->set([](VideoValue &v) { v.positionMs = 9950; });
    p->set([](VideoValue &v) { v.positionMs = 10000; });
    EXPECT_EQ(ended_, 1);
    // Imitates a drag: pressed, moved to 500 of 1000, released. That seeks to half of 10000 ms,
    // and going back this far also arms the end again.
    video.slider()->setSliderDown(true);
    emit video.slider()->sliderMoved(500);
    video.slider()->setSliderDown(false);
    EXPECT_EQ(p->value().positionMs, 5000);
    video.setPlaying(true);
    // Position and state change in one update, as a player stopping at its end would report it.
    p->set([](VideoValue &v) { v.positionMs = 9990; v.playing = false; });
    EXPECT_EQ(ended_, 2);

    // The first press mutes and the second brings the earlier volume back.
    QTest::mouseClick(video.volumeButton(), Qt::LeftButton);
    EXPECT_EQ(p->value().volume, 0);
    EXPECT_EQ(video.volumeButton()->iconName(), QStringLiteral("volume-off"));
    QTest::mouseClick(video.volumeButton(), Qt::LeftButton);
    EXPECT_EQ(p->value().volume, 1);

    // An error that comes during playback, after a successful load, also leads to the message and
    // the retry button.
    p->set([](VideoValue &v) { v.error = QStringLiteral("decoder"); });
    EXPECT_EQ(video.messageLabel()->text(), QStringLiteral("Не удалось воспроизвести это видео."));
    EXPECT_FALSE(video.retryButton()->isHidden());
}

TEST_F(Video, FailuresShowTheirTextWithRetry) {
    refuse_ = true;
    {
        // The block ends the video's life before the directory is checked again, because after the
        // retry it holds a file of its own.
        PevraVideo video(download(), QStringLiteral("gone"), options_, fakes());
        ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }));
        EXPECT_EQ(video.messageLabel()->text(), QStringLiteral("Файл недоступен"));
        EXPECT_FALSE(video.retryButton()->isHidden());
        EXPECT_TRUE(video.controlBar()->isHidden());
        EXPECT_TRUE(tempFiles().isEmpty());
        refuse_ = false;
        QTest::mouseClick(video.retryButton(), Qt::LeftButton);
        ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }));
        EXPECT_TRUE(video.error().isEmpty());
        // One refused download and the one started by the retry.
        EXPECT_EQ(downloads_, 2);
    }
    EXPECT_TRUE(tempFiles().isEmpty());

    // Initialisation that never finishes within the limit.
    const int readyBefore = ready_;
    auto *slow = new PevraVideo(download(), QStringLiteral("v"), options_, fakes(nullptr, true));
    slow->setInitialiseLimit(50ms);
    // The constructor has already begun a load under the default limit; loading again puts the 50
    // ms into effect.
    slow->reload();
    ASSERT_TRUE(test::waitUntil([&] { return !slow->loading(); }));
    EXPECT_EQ(slow->messageLabel()->text(),
              QStringLiteral("Не удалось воспроизвести видео. Формат может не поддерживаться устройством."));
    EXPECT_EQ(ready_, readyBefore);
    delete slow;
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(Video, OvertakenLoadsAndDisposalReleaseTheirFiles) {
    // Declared before the video, so it is destroyed after it and the pointer in the fake players
    // stays valid.
    Gate init;
    PevraVideo video(download(), QStringLiteral("v"), options_, fakes(&init));
    ASSERT_TRUE(test::waitUntil([&] { return made_.size() == 1; })); // initialising
    video.reload();                                                 // "Повторить" meanwhile
    EXPECT_TRUE(made_[0].isNull());                                 // the earlier player is released
    ASSERT_TRUE(test::waitUntil([&] { return made_.size() == 2; }));
    // Lets the waiting initialisation finish. Two loads were started, yet ready_ is 1 below: the
    // overtaken one reports nothing.
    init.open();
    ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }));
    EXPECT_EQ(video.backend(), made_[1].data());
    EXPECT_EQ(ready_, 1);
    // One name, the current file's, shows that the first load's file went with its player.
    EXPECT_EQ(tempFiles(), QStringList{QFileInfo(video.file()).fileName()});

    // Closed during the download: nothing shown, and the file that arrives is deleted.
    Gate download;
    downloadGate_ = &download;
    // The local gate hides the method of the same name, hence this->. The delete follows with no
    // event loop turn between, so the download is still waiting at its gate.
    auto *closing = new PevraVideo(this->download(), QStringLiteral("w"), options_, fakes());
    delete closing;
    download.open();
    // Time for the resumed download to create its file and for that file to be removed.
    test::spin(50ms);
    EXPECT_EQ(ready_, 1);
    EXPECT_EQ(tempFiles().size(), 1); // only the first video's
}

// A coroutine closure reads its captures from itself: a view that goes during the download must
// not take the running closure with it. What the download touches after its wait is static.
TEST_F(Video, ADownloadKeepsItsClosureAfterItsViewIsGone) {
    Gate gate;
    static Gate *opened = nullptr;
    // Starts at -1, so a download that never gets past its wait fails the check below just as a
    // count of 0 does.
    static int copiesAfterTheWait = -1;
    opened = &gate;
    // The captured object stands for the closure's own data: a count above zero after the wait
    // means that a copy of it was still alive.
    PevraVideo::Download download = [copies = test::LiveCopies()](QString, QString file) -> QCoro::Task<void> {
        auto wait = qCoro(opened, &Gate::opened);
        co_await std::move(wait);
        copiesAfterTheWait = test::LiveCopies::count;
        createPrivateFile(file);
    };
    delete new PevraVideo(std::move(download), QStringLiteral("w"), options_, fakes());
    gate.open();
    test::spin(50ms);
    EXPECT_GT(copiesAfterTheWait, 0);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(Video, LeavingTheForegroundPauses) {
    PevraVideo video(download(), QStringLiteral("v"), options_, fakes());
    ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }));
    ASSERT_TRUE(current(video)->value().playing);
    // The signal is emitted by hand, since no real window change happens here. Coming back to the
    // foreground must not resume playback by itself.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(current(video)->value().playing);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(current(video)->value().playing);
}

// The real player on a VP8 file made now: it opens, shows pictures and ends once.
TEST_F(Video, QtPlayerPlaysAGeneratedWebmToItsEnd) {
    // 15 frames at 15 per second make one second of video, and 320 by 180 is the 16:9 that is
    // checked at the end.
    const QString source = tmp_.file(QStringLiteral("clip.webm"));
    QProcess make;
    make.start(QStringLiteral("gst-launch-1.0"),
               {QStringLiteral("-q"), QStringLiteral("videotestsrc"), QStringLiteral("num-buffers=15"), QStringLiteral("!"),
                QStringLiteral("video/x-raw,width=320,height=180,framerate=15/1"), QStringLiteral("!"),
                QStringLiteral("vp8enc"), QStringLiteral("deadline=1"), QStringLiteral("!"), QStringLiteral("webmmux"),
                QStringLiteral("!"), QStringLiteral("filesink"), QStringLiteral("location=") + source});
    // False also when the tool cannot be started; the exit code then catches a pipeline that ran
    // but failed, for instance for want of an encoder.
    ASSERT_TRUE(make.waitForFinished(30000));
    ASSERT_EQ(make.exitCode(), 0);
    // The path is captured by value, so the closure does not depend on the test's local variable.
    PevraVideo::Download copy = [source](QString, QString file) -> QCoro::Task<void> {
        QFile::copy(source, file);
        co_return;
    };
    int frames = 0;
    PevraVideo video(copy, QStringLiteral("v"), options_, QtVideoBackend::factory());
    video.resize(640, 360);
    video.show();
    ASSERT_TRUE(test::waitUntil([&] { return !video.loading(); }, 20s)) << video.error().toStdString();
    ASSERT_TRUE(video.error().isEmpty()) << video.error().toStdString();
    // The back-end is there once loading is over, so pictures are counted from here on. The
    // counter is declared before the video and thus outlives the connection.
    QObject::connect(video.backend(), &VideoBackend::frameChanged, [&] { ++frames; });
    ASSERT_TRUE(test::waitUntil([&] { return ended_ > 0; }, 20s));
    // Gives a second end the time to show up; without it, the check for exactly one could pass too
    // early.
    test::spin(300ms);
    EXPECT_EQ(ended_, 1);
    EXPECT_GT(frames, 0);
    EXPECT_NEAR(video.backend()->value().aspectRatio, 16.0 / 9.0, 0.01);
    EXPECT_FALSE(progress_.isEmpty());
}

// The codecs the media screens need decode on the back-end the tests (and the app) run on.
TEST(MediaSupportCheck, NeededCodecsArePresent) {
    const MediaSupport support = checkMediaSupport();
    EXPECT_EQ(support.backend, QStringLiteral("gstreamer"));
    // A failure prints what is missing, so the absent codec can be read from the test's output.
    EXPECT_TRUE(support.essentials) << support.missing.join(", ").toStdString();
    for (const char *codec : {"AAC", "H.264", "VP8"}) EXPECT_TRUE(support.codecs.contains(QString::fromLatin1(codec))) << codec;
}

#include "video_test.moc"
