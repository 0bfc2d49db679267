/*
 * Checks voice message playback from the state object up to its bubble and waveform strip, with
 * fake players and downloads that a test can hold back or fail. A VoicePlayback downloads its file
 * on the first toggle(), plays it, reports the start through listened and pauses the playback that
 * was current before. VoiceMessage is only a view of it and may be deleted while the sound goes
 * on. The fixture logs downloads, reports and players as they come, so players_[0] belongs to the
 * first playback a test makes. Several tests then count the files left in the temporary directory
 * to check who deletes them.
 */
#include "core/api/api_error.h"
#include "core/media/media_helpers.h"
#include "fake_audio_player.h"
#include "test_support.h"
#include "ui/kit/design.h"
#include "ui/media/voice_message.h"
#include "ui/media/voice_playback.h"
#include "ui/media/voice_waveform.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace pevra;
using namespace std::chrono_literals;

namespace {

// Opens when the test says so; downloads wait on it.
class Gate : public QObject {
    Q_OBJECT
public:
    // A signal is not remembered, so this wakes only downloads already waiting. A test must have
    // started toggle() and let it reach the wait before opening.
    void open() { emit opened(); }
signals:
    void opened();
};

class Voice : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
        services_.makePlayer = [this] {
            auto player = std::make_unique<test::FakeAudioPlayer>();
            // Not owned, and kept in order of creation. The pointer is good only as long as its
            // playback lives.
            players_.append(player.get());
            return player;
        };
        services_.download = [this](QString mediaId, QString file) -> QCoro::Task<void> {
            // Logged before the gate and the failure switch, so held and failed attempts count
            // too.
            downloads_ << mediaId;
            if (gated_) {
                auto opened = qCoro(&gate_, &Gate::opened);
                co_await std::move(opened);
            }
            // Thrown before the file is created; a failed download therefore brings no file of its
            // own. The switch is read after the gate, at the moment the download would end.
            if (failDownload_) throw ApiError(404, QStringLiteral("Файл недоступен"));
            createPrivateFile(file);
            co_return;
        };
        services_.listened = [this](qint64 id) { listened_ << id; };
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }

    [[nodiscard]] QStringList tempFiles() const {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    static QJsonObject meta(const QString &mediaId, double duration, QJsonValue peaks = {}, QString mime = {}) {
        QJsonObject m{{"mediaId", mediaId}, {"duration", duration}};
        // A default QJsonValue is null, so leaving out peaks leaves out the key. A value of the
        // wrong type, such as a string, is still inserted, which lets a test try malformed peaks.
        if (!peaks.isNull()) m.insert("peaks", peaks);
        if (!mime.isEmpty()) m.insert("mime", mime);
        return m;
    }
    // toggle() works both ways: on a playing message the same call pauses it. Waits until the
    // download and the start are over.
    void play(VoicePlayback &p) { test::await(p.toggle()); }

    test::TempDir tmp_;
    QByteArray previous_;
    VoiceServices services_;
    QList<test::FakeAudioPlayer *> players_;
    QStringList downloads_;
    QList<qint64> listened_;
    Gate gate_;
    bool gated_ = false;
    bool failDownload_ = false;
};

} // namespace

TEST(VoiceTables, SpeedCycleAndExtensions) {
    EXPECT_EQ(VoicePlayback::nextSpeed(1), 1.5);
    EXPECT_EQ(VoicePlayback::nextSpeed(1.5), 2);
    EXPECT_EQ(VoicePlayback::nextSpeed(2), 1);
    // A speed outside the cycle 1, 1.5, 2 falls back to 1.
    EXPECT_EQ(VoicePlayback::nextSpeed(0.75), 1);
    EXPECT_EQ(VoicePlayback::speedLabel(1), QStringLiteral("1×"));
    EXPECT_EQ(VoicePlayback::speedLabel(1.5), QStringLiteral("1,5×"));
    EXPECT_EQ(VoicePlayback::speedLabel(2), QStringLiteral("2×"));
    // Parameters after the semicolon do not matter, with or without a space, and an empty type
    // gets the m4a extension.
    const std::pair<const char *, const char *> mimes[] = {
        {"audio/ogg", "ogg"}, {"audio/ogg; codecs=opus", "ogg"}, {"audio/webm;codecs=opus", "webm"},
        {"audio/wav", "wav"}, {"audio/mp4", "m4a"}, {"", "m4a"},
    };
    for (const auto &[mime, ext] : mimes)
        EXPECT_EQ(VoicePlayback::audioExtension(QString::fromUtf8(mime)), QString::fromUtf8(ext)) << mime;
}

TEST_F(Voice, DownloadsOncePlaysAndReportsListenedOnEveryStart) {
    VoicePlayback p(services_, 42, meta("m1", 7.9, {}, "audio/ogg; codecs=opus"));
    // 7.9 seconds are cut to whole seconds, not rounded to 8, and the label agrees.
    EXPECT_EQ(p.duration(), 7s);
    EXPECT_EQ(p.timeText(), QStringLiteral("0:07"));
    play(p);
    ASSERT_TRUE(p.playing());
    EXPECT_FALSE(p.loading());
    EXPECT_EQ(downloads_, QStringList{"m1"});
    EXPECT_TRUE(p.file().endsWith(".ogg"));
    EXPECT_TRUE(QFileInfo(p.file()).fileName().startsWith("pevra-audio-"));
    EXPECT_EQ(players_[0]->source, p.file());
    players_[0]->advance(3000);
    EXPECT_EQ(p.timeText(), QStringLiteral("0:03"));
    play(p); // pause
    EXPECT_FALSE(p.playing());
    play(p); // resume: no second download, a second listened report
    EXPECT_EQ(downloads_.size(), 1);
    // One report from the first start and one from the resume; the pause in between adds none.
    EXPECT_EQ(listened_, (QList<qint64>{42, 42}));
    EXPECT_EQ(players_[0]->position, 3000);
}

TEST_F(Voice, PendingMessageSendsNoListenedReport) {
    // Id 0 marks a message that is still pending: it plays like the others, but there is no id to
    // report.
    VoicePlayback p(services_, 0, meta("m1", 2));
    play(p);
    EXPECT_TRUE(p.playing());
    EXPECT_TRUE(listened_.isEmpty());
}

TEST_F(Voice, SecondMessagePausesTheFirstWhichResumesWhereItWas) {
    VoicePlayback first(services_, 1, meta("a", 10));
    VoicePlayback second(services_, 2, meta("b", 10));
    play(first);
    players_[0]->advance(4000);
    play(second);
    EXPECT_FALSE(first.playing());
    EXPECT_TRUE(second.playing());
    EXPECT_EQ(VoicePlayback::current(), &second);
    // The pause keeps the position, so the first message goes on from 4000 ms instead of its
    // start.
    EXPECT_EQ(first.position(), 4000ms);
    play(first);
    EXPECT_TRUE(first.playing());
    EXPECT_FALSE(second.playing());
    EXPECT_EQ(players_[0]->position, 4000);
}

TEST_F(Voice, EndOfPlaybackResetsSoTheNextPressPlaysFromTheStart) {
    VoicePlayback p(services_, 5, meta("m", 3));
    play(p);
    // The end puts the position back to 0, and at 0 the label shows the whole length instead of
    // the time played.
    players_[0]->finish(3000);
    EXPECT_FALSE(p.playing());
    EXPECT_EQ(p.position(), 0ms);
    EXPECT_EQ(p.timeText(), QStringLiteral("0:03")); // the whole duration again
    players_[0]->calls.clear();
    play(p); // one press plays again
    EXPECT_TRUE(p.playing());
    // The source stays loaded after the end, so a single "play" is the only call logged.
    EXPECT_EQ(players_[0]->calls, QStringList{"play"});
    EXPECT_EQ(players_[0]->position, 0);
}

TEST_F(Voice, SpeedChosenWhilePausedAppliesAtTheNextStart) {
    VoicePlayback p(services_, 5, meta("m", 3));
    // Nothing plays yet, so the playback has to remember 1.5 and hand it to the player at the
    // start.
    p.cycleSpeed();
    EXPECT_EQ(p.speedText(), QStringLiteral("1,5×"));
    play(p);
    EXPECT_EQ(players_[0]->rate, 1.5);
    p.cycleSpeed();
    EXPECT_EQ(players_[0]->rate, 2); // while playing too
}

// A coroutine closure reads its captures from itself: a playback that goes during the download
// must not take the running closure with it. What the download touches after its wait is static.
TEST_F(Voice, ADownloadKeepsItsClosureAfterItsPlaybackIsGone) {
    static Gate *opened = nullptr;
    // A value that no count can have, so an untouched variable fails the check as surely as a
    // count of 0.
    static int copiesAfterTheWait = -1;
    opened = &gate_;
    auto state = std::make_shared<test::Background<bool>>();
    {
        // A local copy, so the closure below does not stay in services_. This block ends before
        // the gate opens, and a living copy can then belong only to the running download.
        VoiceServices services = services_;
        // The capture is not used for anything but counting: LiveCopies::count read after the wait
        // tells whether a closure still exists.
        services.download = [copies = test::LiveCopies()](QString, QString file) -> QCoro::Task<void> {
            auto wait = qCoro(opened, &Gate::opened);
            co_await std::move(wait);
            copiesAfterTheWait = test::LiveCopies::count;
            createPrivateFile(file);
        };
        auto *p = new VoicePlayback(std::move(services), 1, meta("a", 3));
        test::runInBackground(p->toggle(), state);
        // Deleted while the download is waiting at the gate.
        delete p;
    }
    gate_.open();
    ASSERT_TRUE(test::waitUntil([&] { return state->done; }));
    EXPECT_GT(copiesAfterTheWait, 0);
    // The file was created after the playback was gone, so the download's remaining steps have to
    // delete it.
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(Voice, TemporaryFilesGoOnEveryPathOut) {
    // Disposed normally.
    {
        VoicePlayback p(services_, 1, meta("a", 3));
        play(p);
        // The file stays while the playback lives, as pausing and resuming need it; its destructor
        // deletes it.
        EXPECT_EQ(tempFiles().size(), 1);
    }
    EXPECT_TRUE(tempFiles().isEmpty());

    // Failed download: the message, no file, and a retry downloads again.
    failDownload_ = true;
    {
        VoicePlayback p(services_, 1, meta("a", 3));
        play(p);
        EXPECT_EQ(p.error(), QStringLiteral("Не удалось воспроизвести. Повторите."));
        EXPECT_FALSE(p.playing());
        EXPECT_TRUE(tempFiles().isEmpty());
        // The same playback tries again: the old error is cleared and a new download runs, since
        // the failed one left no file.
        failDownload_ = false;
        play(p);
        EXPECT_TRUE(p.error().isEmpty());
        EXPECT_TRUE(p.playing());
    }
    EXPECT_TRUE(tempFiles().isEmpty());

    // Disposed while downloading: the file that arrives afterwards is deleted.
    gated_ = true;
    auto *p = new VoicePlayback(services_, 1, meta("a", 3));
    auto state = std::make_shared<test::Background<bool>>();
    test::runInBackground(p->toggle(), state);
    // The background call has already run up to the gate, so the loading state shows at once.
    EXPECT_TRUE(p->loading());
    delete p;
    gate_.open();
    ASSERT_TRUE(test::waitUntil([&] { return state->done; }));
    EXPECT_TRUE(tempFiles().isEmpty());

    // Released from the conversation's registry.
    gated_ = false;
    VoicePlaybacks registry(services_);
    play(*registry.forMessage(9, meta("z", 3)));
    // The same id gives the same playback, and the empty data passed here does not replace what
    // the first call set.
    EXPECT_EQ(registry.forMessage(9, {}), registry.forMessage(9, {}));
    EXPECT_EQ(tempFiles().size(), 1);
    // Releasing a message that is playing deletes its file and also clears current(), which would
    // otherwise point to a playback that is gone.
    registry.release(9);
    EXPECT_TRUE(tempFiles().isEmpty());
    EXPECT_EQ(VoicePlayback::current(), nullptr);
}

TEST_F(Voice, PlayerFailureShowsTheTextAndPlayingAgainReusesTheSource) {
    VoicePlayback p(services_, 1, meta("a", 3));
    VoiceMessage view(&p);
    // The player exists from the time the playback is made, before any download, so it can be told
    // to fail ahead of the first start.
    players_[0]->failPlay = true;
    play(p);
    EXPECT_EQ(view.errorLabel()->text(), QStringLiteral("Не удалось воспроизвести. Повторите."));
    EXPECT_FALSE(view.errorLabel()->isHidden());
    players_[0]->failPlay = false;
    play(p);
    EXPECT_TRUE(p.playing());
    // The download had succeeded and only the player failed, so the retry uses the file already
    // there.
    EXPECT_EQ(downloads_.size(), 1);
    EXPECT_TRUE(view.errorLabel()->isHidden());
}

TEST_F(Voice, BubbleShowsTheStateAndTheMessageOutlivesIt) {
    QJsonArray peaks;
    // Ten peaks from 0 to 90 make the bubble choose the waveform over the slider.
    for (int i = 0; i < 10; ++i) peaks.append(i * 10);
    VoicePlayback withPeaks(services_, 1, meta("a", 10, peaks));
    auto *view = new VoiceMessage(&withPeaks);
    EXPECT_EQ(view->width(), kVoiceMessageWidth);
    ASSERT_NE(view->waveform(), nullptr);
    EXPECT_EQ(view->slider(), nullptr);
    EXPECT_FALSE(view->waveform()->canSeek()); // no source yet
    EXPECT_EQ(view->timeLabel()->text(), QStringLiteral("0:10"));
    EXPECT_EQ(view->playButton()->toolTip(), QStringLiteral("Прослушать голосовое"));

    QTest::mouseClick(view->playButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return withPeaks.playing(); }));
    EXPECT_EQ(view->playButton()->iconName(), QStringLiteral("pause"));
    EXPECT_EQ(view->playButton()->toolTip(), QStringLiteral("Приостановить голосовое"));
    players_[0]->advance(5000);
    // 5000 ms of a 10 second message is half.
    EXPECT_DOUBLE_EQ(view->waveform()->progress(), 0.5);
    EXPECT_EQ(view->timeLabel()->text(), QStringLiteral("0:05"));
    ASSERT_TRUE(view->waveform()->canSeek());
    // A width of 200 makes the click easy to follow: x = 50 is a quarter, and a quarter of 10
    // seconds is 2500 ms.
    view->waveform()->resize(200, 40);
    QTest::mouseClick(view->waveform(), Qt::LeftButton, {}, QPoint(50, 20));
    EXPECT_EQ(players_[0]->position, 2500);
    QTest::mouseClick(view->speedButton(), Qt::LeftButton);
    EXPECT_EQ(view->speedButton()->text(), QStringLiteral("1,5×"));

    // The row scrolls away: the voice message keeps playing.
    delete view;
    EXPECT_TRUE(withPeaks.playing());
    // Added to the 2500 ms from the click, which gives 3500, so the playback still follows its
    // player without a view.
    players_[0]->advance(1000);
    EXPECT_EQ(withPeaks.position(), 3500ms);

    // Without peaks a slider, inert while the duration is unknown.
    VoicePlayback plain(services_, 2, meta("b", 0, QJsonValue("1,2,3")));
    VoiceMessage plainView(&plain);
    ASSERT_NE(plainView.slider(), nullptr);
    EXPECT_EQ(plainView.waveform(), nullptr);
    EXPECT_FALSE(plainView.slider()->isEnabled());
    // A maximum of 1 keeps the range from being empty until the player reports the real length.
    EXPECT_EQ(plainView.slider()->maximum(), 1);
    players_[1]->durationChanged(8000);
    EXPECT_TRUE(plainView.slider()->isEnabled());
    EXPECT_EQ(plainView.slider()->maximum(), 8000);
}

TEST(VoiceWaveformWidget, SeeksByPointerAndOffersAccessibleSlider) {
    QList<double> seeks;
    // The callback gets the wanted position as a fraction from 0 to 1. The strip does not move its
    // own progress, which stays at 0.125 through all the seeks below.
    VoiceWaveform strip(QList<double>(48, 0.5), 0.125, Qt::white, [&](double f) { seeks << f; });
    strip.resize(400, 40);
    strip.show();
    QTest::mouseClick(&strip, Qt::LeftButton, {}, QPoint(100, 20));
    QTest::mousePress(&strip, Qt::LeftButton, {}, QPoint(10, 20));
    QTest::mouseMove(&strip, QPoint(500, 20)); // beyond the end: clamped
    ASSERT_GE(seeks.size(), 2);
    // x = 100 of 400 is 0.25. The press at 10 seeks too, so just the first and the last entries
    // are compared.
    EXPECT_DOUBLE_EQ(seeks[0], 0.25);
    EXPECT_DOUBLE_EQ(seeks.back(), 1.0);
    QTest::mouseRelease(&strip, Qt::LeftButton, {}, QPoint(500, 20));

    QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(&strip);
    ASSERT_NE(a11y, nullptr);
    EXPECT_EQ(a11y->role(), QAccessible::Slider);
    EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Позиция голосового сообщения"));
    // 12.5 % is rounded up.
    EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("13%"));
    ASSERT_NE(a11y->actionInterface(), nullptr);
    seeks.clear();
    a11y->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    a11y->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    ASSERT_EQ(seeks.size(), 2);
    // Each action is a step of 0.05 from the unchanged 0.125: up gives 0.175, and down gives 0.075
    // rather than a return to 0.125.
    EXPECT_DOUBLE_EQ(seeks[0], 0.175);
    EXPECT_DOUBLE_EQ(seeks[1], 0.075);

    // Without a callback the strip is only a picture, so it offers no actions to assistive tools.
    VoiceWaveform still(QList<double>(48, 0.5), 0.5, Qt::white);
    still.resize(400, 40);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&still)->actionInterface()->actionNames().isEmpty());
}

TEST(VoiceWaveformWidget, PaintsSolidAndFaintBars) {
    // 48 bars over 480 pixels give each 10 pixels of width, so bar n starts at x = 10n. A height
    // of 0 is still drawn 3 pixels high.
    QList<double> heights(48, 0.0);
    heights[0] = 1.0;
    QImage image(480, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintVoiceWaveform(painter, image.rect(), heights, 0.5, Qt::white);
    painter.end();
    EXPECT_EQ(qAlpha(image.pixel(5, 20)), 255);  // bar 0, played
    EXPECT_EQ(qAlpha(image.pixel(5, 3)), 255);   // its full 36-pixel height
    EXPECT_EQ(qAlpha(image.pixel(5, 1)), 0);
    // Bar 24 begins exactly at 240, the played half's edge, and still counts as played.
    EXPECT_EQ(qAlpha(image.pixel(245, 20)), 255); // bar 24: still played at 0.5
    // 35 % of 255 is about 89; the tolerance of 2 allows for rounding in the blending.
    EXPECT_NEAR(qAlpha(image.pixel(255, 20)), 89, 2); // bar 25: faint (35 %)
    EXPECT_EQ(qAlpha(image.pixel(255, 15)), 0);   // only 3 pixels high
}

#include "voice_test.moc"
