// Media parts in the painted conversation list over a scripted server: the picture drawn in
// the bubble (and not fetched or decoded again when scrolled back to), the album's play badge
// and its taps, saving a document and a video, a voice message that keeps playing off-screen,
// and a missing medium.

#include "core/media/media_helpers.h"
#include "media_scene.h"
#include "ui/media/pevra_video.h"
#include "ui/media/photo_viewer.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

const QColor kLeft(0x20, 0x80, 0xe0), kRight(0xf0, 0xa0, 0x30);

// Texts older than the media message, so the list can scroll it away.
QList<Message> olderTexts(int n) {
    QList<Message> list;
    for (int i = 0; i < n; ++i)
        list.append(sampleMessage({100 + i, i % 2 ? "me" : "peer", QStringLiteral("Сообщение %1").arg(i),
                                   1'600'000'000'000 + i * 60'000}));
    return list;
}

bool near(QColor a, QColor b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QColor at(const QImage &frame, QPointF p) {
    const qreal dpr = frame.devicePixelRatio();
    return frame.pixelColor((p * dpr).toPoint());
}

class Previews : public testing::Test {
protected:
    void SetUp() override {
        previous_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", tmp_.path().toUtf8());
    }
    void TearDown() override { qputenv("TMPDIR", previous_); }
    [[nodiscard]] static QStringList tempFiles() {
        return QDir(mediaTempDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    TempDir tmp_;
    QByteArray previous_;
};

} // namespace

TEST_F(Previews, PhotoIsDrawnInTheBubbleAndScrollingBackNeitherFetchesNorDecodes) {
    MediaScene scene;
    scene.h.media.insert("p1", twoColours({800, 600}, kLeft, kRight));
    QList<Message> messages = olderTexts(40);
    const Message photo = mediaSample(1, "peer", "image", {{"mediaId", "p1"}, {"caption", "Подпись"}});
    messages.append(photo);
    scene.show(messages);
    // While it loads, the spinner's box; once decoded, the picture's.
    EXPECT_EQ(scene.mediaRect(photo).height(), mediapreview::kLoadingHeight);
    ASSERT_TRUE(scene.settle());
    ASSERT_TRUE(waitUntil([&] { return scene.mediaRect(photo).height() == mediapreview::kPhotoHeight; }));
    const QRectF r = scene.mediaRect(photo);
    EXPECT_EQ(r.width(), mediapreview::kPhotoWidth);
    QImage frame = scene.frame();
    // Covered from the middle: both halves show, each on its side.
    EXPECT_TRUE(near(at(frame, {r.left() + r.width() * 0.25, r.center().y()}), kLeft));
    EXPECT_TRUE(near(at(frame, {r.left() + r.width() * 0.75, r.center().y()}), kRight));
    // Rounded: the very corner is not the picture.
    EXPECT_FALSE(near(at(frame, r.topLeft() + QPointF(1, 1)), kLeft));

    const int decodes = scene.images()->decodes();
    scene.list->jumpTo(scene.list->extent());
    scene.frame();
    EXPECT_TRUE(scene.mediaRect(photo).isNull()) << "scrolled away";
    scene.list->jumpTo(0);
    frame = scene.frame();
    spin(100ms);
    EXPECT_EQ(scene.mediaRequests.value("p1"), 1);
    EXPECT_EQ(scene.images()->decodes(), decodes);
    EXPECT_TRUE(near(at(frame, {r.left() + r.width() * 0.25, r.center().y()}), kLeft));
}

TEST_F(Previews, AlbumShowsTheBadgeOnVideosAndTapsOpenTheViewerOrThePlayer) {
    MediaScene scene;
    scene.h.media.insert("a1", twoColours({300, 300}, kLeft, kLeft));
    scene.h.media.insert("v1", twoColours({300, 300}, kRight, kRight));
    const Message album = mediaSample(
        1, "me", "album",
        {{"items", QJsonArray{QJsonObject{{"mediaId", "a1"}, {"kind", "image"}}, QJsonObject{{"mediaId", "v1"}, {"kind", "video"}}}}});
    scene.show({album});
    ASSERT_TRUE(scene.settle());
    scene.frame();
    const QRectF r = scene.mediaRect(album);
    ASSERT_FALSE(r.isNull());
    const QRectF photoTile(r.topLeft(), QSizeF(140, 130));
    const QRectF videoTile(r.topLeft() + QPointF(144, 0), QSizeF(140, 130));
    const QImage frame = scene.frame();
    EXPECT_TRUE(near(at(frame, photoTile.center()), kLeft));
    // The video tile: its thumbnail around a dark round badge with a white play sign.
    EXPECT_TRUE(near(at(frame, videoTile.topLeft() + QPointF(20, 20)), kRight));
    const QColor badge = at(frame, videoTile.center() + QPointF(-14, 14));
    EXPECT_LT(badge.lightness(), 110) << badge.name().toStdString();
    EXPECT_EQ(scene.mediaRequests.value("v1"), 1);

    scene.click(photoTile.center());
    EXPECT_EQ(scene.photos, QStringList{"a1"});
    scene.click(videoTile.center());
    auto *video = scene.root.findChild<PevraVideo *>();
    ASSERT_TRUE(video) << "the video layer opened over the window";
    ASSERT_TRUE(waitUntil([&] { return !scene.videoFiles.isEmpty(); }));
    EXPECT_TRUE(QFileInfo(scene.videoFiles.front()).fileName().startsWith("pevra-video-"));
    EXPECT_EQ(scene.photos, QStringList{"a1"}) << "a video tile does not open the photo viewer";
}

TEST_F(Previews, DocumentAndVideoTapsSaveTheBytesUnderTheCleanedName) {
    MediaScene scene;
    const QByteArray bytes = QByteArray("%PDF-1.4 ") + QByteArray(100'000, 'x');
    scene.files.insert("d1", bytes);
    scene.files.insert("v1", QByteArray("webm bytes"));
    scene.h.media.insert("v1", twoColours({64, 64}, kLeft, kLeft));
    const Message document =
        mediaSample(1, "peer", "document", {{"mediaId", "d1"}, {"name", "a/b:c?.txt"}, {"size", bytes.size()}});
    const Message video = mediaSample(2, "peer", "video", {{"mediaId", "v1"}});
    scene.show({document, video});
    ASSERT_TRUE(scene.settle());
    scene.frame();
    const QString target = tmp_.path() + "/saved.txt";
    scene.savePath = target;
    const QRectF doc = scene.mediaRect(document);
    ASSERT_FALSE(doc.isNull());
    scene.click(doc.center());
    ASSERT_TRUE(waitUntil([&] { return !scene.bars.isEmpty(); }));
    EXPECT_EQ(scene.suggestions, QStringList{"a_b_c_.txt"});
    EXPECT_EQ(scene.bars, QStringList{"Файл сохранён"});
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), bytes);
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();

    // The video's text button; without a name it is offered as "video.mp4". Cancelled: nothing.
    scene.savePath.reset();
    scene.frame();
    const QRectF clip = scene.mediaRect(video);
    const MediaPreviewLayout layout =
        mediaPreviewLayout(video, clip.width(), scene.list->font(), scene.images());
    scene.click(clip.topLeft() + layout.save.center());
    ASSERT_TRUE(waitUntil([&] { return scene.suggestions.size() == 2; }));
    EXPECT_EQ(scene.suggestions.last(), "video.mp4");
    spin(100ms);
    EXPECT_EQ(scene.bars.size(), 1);
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(", ").toStdString();
}

TEST_F(Previews, VoiceMessageKeepsPlayingWhenItsBubbleScrollsAway) {
    MediaScene scene;
    scene.files.insert("m1", QByteArray(2000, 'a'));
    QList<Message> messages = olderTexts(40);
    const Message voice =
        mediaSample(1, "peer", "voice", {{"mediaId", "m1"}, {"duration", 30}, {"peaks", samplePeaks()}});
    messages.append(voice);
    scene.show(messages);
    scene.frame();
    const QRectF r = scene.mediaRect(voice);
    ASSERT_FALSE(r.isNull());
    const MediaPreviewLayout layout = mediaPreviewLayout(voice, r.width(), scene.list->font(), nullptr);
    scene.click(r.topLeft() + layout.play.center());
    ASSERT_TRUE(waitUntil([&] { return !scene.players.isEmpty() && scene.players.back()->playing; }));
    FakeAudioPlayer *player = scene.players.back();
    VoicePlayback *playback = scene.voices->forKey(voice.key(), voice.id(), {});
    EXPECT_TRUE(playback->playing());
    EXPECT_EQ(QFile(player->source).size(), 2000);

    // Off-screen it plays on: the player belongs to the message, not to the painted row.
    scene.list->jumpTo(scene.list->extent());
    scene.frame();
    EXPECT_TRUE(scene.mediaRect(voice).isNull());
    player->advance(10'000);
    spin(50ms);
    EXPECT_TRUE(player->playing);
    EXPECT_EQ(scene.voices->forKey(voice.key(), voice.id(), {}), playback);
    EXPECT_EQ(playback->timeText(), "0:10");
    EXPECT_EQ(scene.players.size(), 1) << "no second player for the same message";

    // Back in view, the speed button and a tap on the waveform act on the same playback.
    scene.list->jumpTo(0);
    scene.frame();
    const QRectF back = scene.mediaRect(voice);
    ASSERT_FALSE(back.isNull());
    scene.click(back.topLeft() + layout.speed.center());
    EXPECT_EQ(playback->speedText(), "1,5×");
    EXPECT_DOUBLE_EQ(player->rate, 1.5);
    scene.click(back.topLeft() + QPointF(layout.wave.left() + layout.wave.width() * 0.5, layout.wave.center().y()));
    EXPECT_EQ(player->position, 15'000);
    // A second press pauses.
    scene.click(back.topLeft() + layout.play.center());
    EXPECT_FALSE(player->playing);
    EXPECT_TRUE(waitUntil([&] { return scene.posts.contains("/api/messages/1/listened"); }));
}

TEST_F(Previews, PendingVoiceMessageHasItsOwnPlayerByClientIdAndReportsNothing) {
    MediaScene scene;
    scene.files.insert("m1", QByteArray(500, 'a'));
    const Message sent = mediaSample(1, "me", "voice", {{"mediaId", "m1"}, {"duration", 3}});
    const Message pending = sampleMessage({0, "me", QString(), 1'700'000'000'000 + 120'000, "voice",
                                           {{"meta", QJsonObject{{"mediaId", "m1"}, {"duration", 3}}}}},
                                          Delivery::Pending);
    scene.show({sent, pending});
    scene.frame();
    const QRectF r = scene.mediaRect(pending);
    ASSERT_FALSE(r.isNull());
    // Painted from the message alone: no player is made until a tap asks for one.
    EXPECT_TRUE(scene.players.isEmpty());
    EXPECT_EQ(scene.voices->size(), 0);
    const MediaPreviewLayout layout = mediaPreviewLayout(pending, r.width(), scene.list->font(), nullptr);
    scene.click(r.topLeft() + layout.play.center());
    ASSERT_TRUE(waitUntil([&] { return scene.voices->forKey("client:c0", 0, {})->playing(); }));
    EXPECT_FALSE(scene.voices->holds("id:1"));
    EXPECT_EQ(scene.players.size(), 1);
    spin(100ms);
    EXPECT_TRUE(scene.posts.filter("listened").isEmpty()) << scene.posts.join(", ").toStdString();
}

TEST_F(Previews, MissingMediumShowsTheFailureBox) {
    MediaScene scene;
    const Message missing = mediaSample(1, "peer", "image", {{"mediaId", "gone"}});
    const Message processing = mediaSample(2, "me", "image", {});
    scene.show({missing, processing});
    ASSERT_TRUE(scene.settle());
    ASSERT_TRUE(waitUntil([&] { return scene.mediaRect(missing).height() == mediapreview::kFailedHeight; }));
    EXPECT_EQ(scene.images()->peek("gone", false, photoDecodeSize(false)), MediaImages::State::Failed);
    EXPECT_EQ(scene.mediaRect(processing).height(), mediapreview::kPendingHeight);
    EXPECT_EQ(scene.mediaRequests.value("gone"), 1);
    // The failed picture still opens the viewer (which says so in its turn); the one being
    // processed has nothing to open.
    scene.click(scene.mediaRect(missing).center());
    scene.click(scene.mediaRect(processing).center());
    EXPECT_EQ(scene.photos, QStringList{"gone"});
}

TEST_F(Previews, SearchResultsGetTheSamePartsAndTheRealPhotoViewer) {
    MediaScene scene;
    scene.h.media.insert("p1", twoColours({64, 64}, kLeft, kRight));
    scene.files.insert("m1", QByteArray(500, 'a'));
    // The real photo viewer; the scene's fake player (no sound device here).
    ChatMediaHooks hooks = scene.hooks;
    hooks.showPhoto = realMediaHooks(scene.h.controller.get()).showPhoto;
    const auto preview = searchMediaPreview(scene.h.controller.get(), &scene.root, hooks);
    std::unique_ptr<QWidget> card(preview(mediaSample(1, "peer", "image", {{"mediaId", "p1"}}), nullptr));
    auto *photo = qobject_cast<MediaPreview *>(card.get());
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->layout().kind, MediaPreviewLayout::Kind::Photo);
    // A photo tap opens the photo viewer over the window.
    photo->tap(photo->layout().tiles[0].rect.center());
    EXPECT_TRUE(scene.root.findChild<PhotoViewer *>());

    // A voice result gets a player of its own on the first tap, which goes with the card.
    std::unique_ptr<QWidget> voiceCard(preview(mediaSample(2, "peer", "voice", {{"mediaId", "m1"}, {"duration", 2}}), nullptr));
    auto *voice = qobject_cast<MediaPreview *>(voiceCard.get());
    ASSERT_TRUE(voice);
    EXPECT_FALSE(voice->findChild<VoicePlaybacks *>()->holds("id:2"));
    voice->tap(voice->layout().speed.center());
    EXPECT_TRUE(voice->findChild<VoicePlaybacks *>()->holds("id:2"));
    const QPointer<VoicePlaybacks> owned = voice->findChild<VoicePlaybacks *>();
    voiceCard.reset();
    EXPECT_FALSE(owned);
}
