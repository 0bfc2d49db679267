// The media part's geometry by kind (sizes, the album grid, the document's lines), its hit test,
// and the picture cache: one fetch and one decode per key, least recently used out first, a
// failure shown as such, no redirect followed, and a cache gone while it decodes.

#include "core/api/pevra_api.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"
#include "ui/media/media_images.h"
#include "ui/kit/design.h"
#include "ui/media/media_preview.h"

#include "../conversation/message_samples.h"

#include <QApplication>
#include <QBuffer>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace pevra;
using namespace pevra::test;
using namespace pevra::mediapreview;
using namespace std::chrono_literals;

namespace {

// Wraps the meta object in an otherwise fixed message, so the layouts under test differ just by
// kind and meta.
Message media(const QString &kind, const QJsonObject &meta) {
    return sampleMessage({1, "peer", QString(), 1'700'000'000'000, kind, {{"meta", meta}}});
}

// Ids run from m0, while videos are counted from one: videoEvery = 3 makes m2 and m5 videos. Zero
// means no videos and is tested first, which also keeps it out of the remainder.
QJsonArray albumItems(int n, int videoEvery = 0) {
    QJsonArray items;
    for (int i = 0; i < n; ++i)
        items.append(QJsonObject{{"mediaId", QStringLiteral("m%1").arg(i)},
                                 {"kind", videoEvery && (i + 1) % videoEvery == 0 ? "video" : "image"}});
    return items;
}

// Encodes a plain picture in memory, to serve as a response body or as direct input to the
// decoder. A single colour makes the drawn result easy to recognise.
QByteArray png(QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The width is the smaller of the kind's own width and maxWidth, as 320 against 250 shows for a
// picture and 270 against 200 for a voice message. The height stays the same in a narrow bubble.
TEST(MediaPreviewGeometry, SizesPerKindAndState) {
    const QFont font;
    struct Case {
        const char *what;
        QString kind;
        QJsonObject meta;
        qreal maxWidth;
        QSizeF size;
    };
    const QList<Case> cases{
        // Nothing fetched yet: a picture is loading (the spinner's box, 160 high).
        {"image loading", "image", {{"mediaId", "p"}}, 536, {320, 160}},
        {"image in a narrow bubble", "image", {{"mediaId", "p"}}, 250, {250, 160}},
        {"image without id", "image", {}, 536, {320, kPendingHeight}},
        {"video: thumbnail and the save row", "video", {{"mediaId", "v"}}, 536, {320, 160 + 2 + kSaveRowHeight}},
        {"voice", "voice", {{"mediaId", "a"}}, 536, {270, kVoiceButton + 4 + kVoiceRow2}},
        {"voice in a narrow bubble", "voice", {{"mediaId", "a"}}, 200, {200, kVoiceButton + 4 + kVoiceRow2}},
        {"album of one", "album", {{"items", albumItems(1)}}, 536, {140, 130}},
        {"album of none", "album", {{"items", QJsonArray()}}, 536, {0, 0}},
        {"other kinds draw nothing", "text", {}, 536, {0, 0}},
    };
    for (const Case &c : cases) {
        // Without a cache there is no state to ask for, so a picture with an id is laid out as
        // loading.
        const MediaPreviewLayout l = mediaPreviewLayout(media(c.kind, c.meta), c.maxWidth, font, nullptr);
        EXPECT_EQ(l.size, c.size) << c.what;
    }
    // The single picture's box by state: ready 320 by 210, loading 160, failed 120.
    EXPECT_EQ(photoBoxSize("p", MediaImages::State::Ready, 536), QSizeF(320, 210));
    EXPECT_EQ(photoBoxSize("p", MediaImages::State::Loading, 536), QSizeF(320, 160));
    EXPECT_EQ(photoBoxSize("p", MediaImages::State::Failed, 536), QSizeF(320, 120));
    // Twice the drawn box both ways: 320 by 210 becomes 640 by 420, and an album tile of 140 by
    // 130 becomes 280 by 260.
    EXPECT_EQ(photoDecodeSize(false), QSize(640, 420));
    EXPECT_EQ(photoDecodeSize(true), QSize(280, 260));
}

// Counts and widths are chosen around the points where a column is lost: 3 × 140 + 2 × 4 = 428
// still takes three tiles and 427 takes two. A width of 100, less than one tile, still gets one
// column of full-size tiles.
TEST(MediaPreviewGeometry, AlbumGridWraps) {
    const QFont font;
    struct Case {
        int items;
        qreal maxWidth;
        int perRow;
    };
    // 140 wide tiles with 4 between: 3 fit in 428, 2 in 427 and in 284, 1 in 283 or less.
    for (const Case c : {Case{7, 536, 3}, Case{7, 428, 3}, Case{7, 427, 2}, Case{5, 284, 2}, Case{3, 283, 1},
                         Case{2, 100, 1}, Case{2, 536, 3}}) {
        const MediaPreviewLayout l =
            mediaPreviewLayout(media("album", {{"items", albumItems(c.items, 3)}}), c.maxWidth, font, nullptr);
        ASSERT_EQ(l.tiles.size(), c.items);
        for (int i = 0; i < c.items; ++i) {
            // The step from tile to tile includes the gap: 140 + 4 = 144 across and 130 + 4 = 134
            // down. With three in a row, tile 4 is in column 1 of row 1, at (144, 134).
            const QRectF expected((i % c.perRow) * 144.0, (i / c.perRow) * 134.0, 140, 130);
            EXPECT_EQ(l.tiles[i].rect, expected) << c.items << " in " << c.maxWidth << ", tile " << i;
            EXPECT_EQ(l.tiles[i].video, (i + 1) % 3 == 0);
            EXPECT_EQ(l.tiles[i].mediaId, QStringLiteral("m%1").arg(i));
        }
        // A row that is not full makes the album narrower: two items where three would fit give 2
        // × 144 − 4 = 284.
        const int cols = std::min(c.items, c.perRow);
        // Rounded up, so a last row with fewer tiles counts: seven items in threes are 3 rows, 3 ×
        // 134 − 4 = 398 high. The 4 taken off is the gap after the last tile.
        const int rows = (c.items + c.perRow - 1) / c.perRow;
        EXPECT_EQ(l.size, QSizeF(cols * 144.0 - 4, rows * 134.0 - 4)) << c.items << " in " << c.maxWidth;
    }
    // An item without an id is a tile that says it is processing; odd entries are skipped.
    const MediaPreviewLayout odd = mediaPreviewLayout(
        media("album", {{"items", QJsonArray{QJsonObject{{"kind", "video"}}, 5, "x"}}}), 536, font, nullptr);
    // The number and the string are not objects and leave no tile, not even an empty place. The
    // size is asserted before tiles[0] is read.
    ASSERT_EQ(odd.tiles.size(), 1);
    EXPECT_TRUE(odd.tiles[0].mediaId.isEmpty());
    EXPECT_TRUE(odd.tiles[0].video);
}

TEST(MediaPreviewGeometry, DocumentLinesAndNames) {
    const QFont font;
    const MediaPreviewLayout shortName =
        mediaPreviewLayout(media("document", {{"mediaId", "d"}, {"name", "a.txt"}, {"size", 2'621'440}}), 536, font,
                           nullptr);
    EXPECT_EQ(shortName.nameLines, QStringList{"a.txt"});
    // 2'621'440 / 1024 / 1024 = 2.5, so sizes are counted in steps of 1024.
    EXPECT_EQ(shortName.sizeLine, "2.5 МБ · Сохранить");
    EXPECT_EQ(shortName.saveName, "a.txt");
    EXPECT_LT(shortName.size.width(), kDocumentMaxWidth) << "as narrow as its text";

    const QString longName = QString("Очень длинное имя документа ").repeated(8) + ".pdf";
    const MediaPreviewLayout longDoc =
        mediaPreviewLayout(media("document", {{"mediaId", "d"}, {"name", longName}, {"size", 100}}), 536, font,
                           nullptr);
    // The repeated name is much longer than the allowed lines can hold, so the count stops at the
    // limit and the last line carries the ellipsis.
    ASSERT_EQ(longDoc.nameLines.size(), kDocumentNameLines);
    EXPECT_TRUE(longDoc.nameLines.last().endsWith(QChar(0x2026))) << longDoc.nameLines.last().toStdString();
    EXPECT_LE(longDoc.size.width(), kDocumentMaxWidth);
    EXPECT_GT(longDoc.size.width(), shortName.size.width());
    EXPECT_GE(longDoc.size.height(), kDocumentLine * 3 + 16);
    // 100 bytes are shown as 1 КБ: a small file does not appear as zero.
    EXPECT_EQ(longDoc.sizeLine, "1 КБ · Сохранить");

    // Without a name: shown as "Файл", saved as "file"; a video without one saves as "video.mp4".
    const MediaPreviewLayout unnamed = mediaPreviewLayout(media("document", {{"mediaId", "d"}}), 536, font, nullptr);
    EXPECT_EQ(unnamed.nameLines, QStringList{"Файл"});
    EXPECT_EQ(unnamed.saveName, "file");
    EXPECT_EQ(mediaPreviewLayout(media("video", {{"mediaId", "v"}}), 536, font, nullptr).saveName, "video.mp4");

    // The lines themselves: short text stays whole, the last allowed line is cut.
    EXPECT_EQ(wrapLines("один", font, 200, 3), QStringList{"один"});
    // Empty text gives no lines at all, not one empty line.
    EXPECT_TRUE(wrapLines("", font, 200, 3).isEmpty());
    const QStringList two = wrapLines(QString("слово ").repeated(40), font, 120, 2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_TRUE(two[1].endsWith(QChar(0x2026)));
}

TEST(MediaPreviewGeometry, HitsByPart) {
    const QFont font;
    const MediaPreviewLayout album =
        mediaPreviewLayout(media("album", {{"items", albumItems(3, 2)}}), 536, font, nullptr);
    // The middle of the first tile, which is 140 by 130.
    EXPECT_EQ(mediaPreviewHit(album, {70, 65}, nullptr).part, MediaHit::Part::Photo);
    // The second tile starts at 144. With videoEvery = 2 it is the video, m1.
    const MediaHit video = mediaPreviewHit(album, {144 + 70, 65}, nullptr);
    EXPECT_EQ(video.part, MediaHit::Part::Video);
    EXPECT_EQ(video.mediaId, "m1");
    // 142 lies between the first tile's end at 140 and the second one's start at 144.
    EXPECT_EQ(mediaPreviewHit(album, {142, 65}, nullptr).part, MediaHit::Part::None) << "the gap";

    const MediaPreviewLayout clip = mediaPreviewLayout(media("video", {{"mediaId", "v"}}), 536, font, nullptr);
    EXPECT_EQ(mediaPreviewHit(clip, clip.tiles[0].rect.center(), nullptr).part, MediaHit::Part::Video);
    EXPECT_EQ(mediaPreviewHit(clip, clip.save.center(), nullptr).part, MediaHit::Part::Save);

    // Without a mediaId the box is drawn, but there is no medium that a tap could open.
    const MediaPreviewLayout pending = mediaPreviewLayout(media("image", {}), 536, font, nullptr);
    EXPECT_EQ(mediaPreviewHit(pending, {20, 10}, nullptr).part, MediaHit::Part::None) << "nothing to open";

    const MediaPreviewLayout voice = mediaPreviewLayout(media("voice", {{"mediaId", "a"}}), 536, font, nullptr);
    EXPECT_EQ(mediaPreviewHit(voice, voice.play.center(), nullptr).part, MediaHit::Part::Play);
    EXPECT_EQ(mediaPreviewHit(voice, voice.speed.center(), nullptr).part, MediaHit::Part::Speed);
    EXPECT_EQ(mediaPreviewHit(voice, voice.wave.center(), nullptr).part, MediaHit::Part::None)
        << "no seeking without a playback that has a source";
}

// ---- the cache ----

class MediaImagesTest : public testing::Test {
protected:
    // Two servers: one is the client's own origin, the other stands for a foreign one. The id "r"
    // redirects from the first to the second; other ids reach the fallback, which counts them and
    // answers with a red picture of 800 by 600, or a 404 for "missing".
    void SetUp() override {
        server.route("GET", "/api/media/r", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respond(302, {}, {{"Location", other.baseUrl().toUtf8() + "/api/media/a"}});
        });
        server.setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            const QString id = QString::fromUtf8(req.path.mid(int(qstrlen("/api/media/"))));
            // Counted before the answer is chosen, so a failing id is counted like the rest.
            ++requests[id];
            if (id == "missing") return ex->respondJson(404, {{"error", "Файл недоступен"}});
            ex->respond(200, png({800, 600}, Qt::red), {{"Content-Type", "image/png"}});
        });
        other.setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            // Just whether a cookie came along is kept; the length of the list gives the number of
            // requests.
            otherHeaders.append(req.hasHeader("cookie"));
            ex->respond(200, png({40, 40}, Qt::blue), {{"Content-Type", "image/png"}});
        });
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(other.listen());
        // Built after listen(), because the base URL contains the port, which the server has once
        // it listens.
        api = std::make_unique<PevraApi>(&session, server.baseUrl());
    }
    // Asks until the picture is no longer loading.
    MediaImages::Picture fetched(MediaImages &images, const QString &id, QSize size = {640, 420}) {
        // picture() is both the question and the trigger: its first call for a key starts the load
        // and later ones report the state. On a timeout the loop simply ends, and the caller's
        // check on the returned state fails.
        waitUntil([&] { return images.picture(id, false, size).state != MediaImages::State::Loading; });
        return images.picture(id, false, size);
    }

    HttpTestServer server, other;
    // Declared in the order they depend on one another: the session refers to the store and the
    // api to the session. Destruction runs the other way, so the api goes first.
    MemoryProtectedStore store;
    SecureSession session{store};
    std::unique_ptr<PevraApi> api;
    QHash<QString, int> requests;
    QList<bool> otherHeaders;
};

TEST_F(MediaImagesTest, SameKeyIsFetchedAndDecodedOnceAtTheShownSize) {
    MediaImages images(api.get());
    int changes = 0;
    QObject::connect(&images, &MediaImages::changed, [&] { ++changes; });
    EXPECT_EQ(images.picture("p", false, {640, 420}).state, MediaImages::State::Loading);
    // The second question comes while the first load is under way and must join it, which the
    // counts below confirm.
    EXPECT_EQ(images.picture("p", false, {640, 420}).state, MediaImages::State::Loading);
    const MediaImages::Picture picture = fetched(images, "p");
    ASSERT_EQ(picture.state, MediaImages::State::Ready);
    // Covering 640 by 420 from 800 by 600 at the same aspect: 640 by 480, never more.
    EXPECT_EQ(picture.image.size(), QSize(640, 480));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(images.picture("p", false, {640, 420}).state, MediaImages::State::Ready);
    // Leaves time for a surplus request or signal to arrive before the counts are read.
    spin(100ms);
    EXPECT_EQ(requests.value("p"), 1);
    EXPECT_EQ(images.fetches(), 1);
    EXPECT_EQ(images.decodes(), 1);
    EXPECT_EQ(changes, 1);
    // Another size is another key; a thumbnail another address.
    EXPECT_EQ(fetched(images, "p", {280, 260}).image.size(), QSize(346, 260));
    // The smaller box is covered by its height: 800 × 260 / 600 = 346.67, cut to 346. That is a
    // new decode under its own key, not a copy of the larger picture.
    EXPECT_EQ(images.decodes(), 2);
    // A small picture is not scaled up.
    EXPECT_EQ(MediaImages::decode(png({50, 40}, Qt::green), {640, 420}).size(), QSize(50, 40));
}

TEST_F(MediaImagesTest, TheBudgetEvictsTheLeastRecentlyUsed) {
    // Room for two decoded pictures of 640 by 480 (1.2 MB each), not three.
    const qint64 one = 640 * 480 * 4;
    // One picture takes 640 × 480 × 4 = 1'228'800 bytes, so the budget is 3'072'000. Two use
    // 2'457'600; a third would make it 3'686'400, and one has to go.
    MediaImages images(api.get(), 2 * one + one / 2);
    ASSERT_EQ(fetched(images, "a").state, MediaImages::State::Ready);
    ASSERT_EQ(fetched(images, "b").state, MediaImages::State::Ready);
    // "a" is drawn again, so "b" is now the one least recently used.
    EXPECT_EQ(images.picture("a", false, {640, 420}).state, MediaImages::State::Ready);
    ASSERT_EQ(fetched(images, "c").state, MediaImages::State::Ready);
    EXPECT_LE(images.cachedBytes(), 2 * one + one / 2);
    // peek() reports the state without starting a load, as the unchanged count of fetches below
    // shows. picture() in its place would fetch "b" again and disturb what is being checked.
    EXPECT_EQ(images.peek("a", false, {640, 420}), MediaImages::State::Ready);
    EXPECT_EQ(images.peek("c", false, {640, 420}), MediaImages::State::Ready);
    // Gone from memory, though it keeps its measured box: drawing it asks for it again.
    EXPECT_EQ(images.peek("b", false, {640, 420}), MediaImages::State::Ready);
    EXPECT_EQ(images.fetches(), 3);
    // Asking with picture() reveals the eviction: the state is back to loading and a new fetch
    // begins.
    EXPECT_EQ(images.picture("b", false, {640, 420}).state, MediaImages::State::Loading);
    ASSERT_EQ(fetched(images, "b").state, MediaImages::State::Ready);
    EXPECT_EQ(images.fetches(), 4) << "an evicted picture is fetched again";
    // The picture drawn again before "c" came in was kept at that point and has not been asked of
    // the server a second time.
    EXPECT_EQ(requests.value("a"), 1);
    EXPECT_EQ(requests.value("b"), 2);
}

TEST_F(MediaImagesTest, FailuresRedirectsAndOtherOriginsAreRefused) {
    // Signed in: the client holds a session cookie for its own origin.
    server.route("POST", "/api/login", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, {{"user", QJsonObject{{"id", "1"}}}}, {{"Set-Cookie", "pevra_session=abc; Path=/; HttpOnly"}});
    });
    // The login goes through the client itself, so the cookie is stored as it would be in use.
    // Without it, the check for a missing cookie further down would prove nothing.
    await(api->request("/api/login", QJsonValue(QJsonObject{}), "POST"));
    ASSERT_TRUE(api->hasSession());

    MediaImages images(api.get());
    EXPECT_EQ(fetched(images, "missing").state, MediaImages::State::Failed);
    // Failed stays failed: no second request while scrolling over it.
    EXPECT_EQ(images.picture("missing", false, {640, 420}).state, MediaImages::State::Failed);
    EXPECT_EQ(requests.value("missing"), 1);

    // A redirect is a failure and is not followed.
    EXPECT_EQ(fetched(images, "r").state, MediaImages::State::Failed);
    // A followed redirect would reach the other server a little later, so the test waits before it
    // looks at that server's list.
    spin(100ms);
    EXPECT_TRUE(otherHeaders.isEmpty());

    // A picture at another origin is fetched without the session's cookie.
    const QUrl elsewhere(other.baseUrl() + "/api/media/x");
    waitUntil([&] { return images.picture(elsewhere, {40, 40}).state != MediaImages::State::Loading; });
    EXPECT_EQ(images.picture(elsewhere, {40, 40}).state, MediaImages::State::Ready);
    // Compares the whole list: exactly one request, and it came without a cookie.
    EXPECT_EQ(otherHeaders, QList<bool>{false});

    // An id that names no medium fails at once.
    EXPECT_EQ(images.picture("", false, {640, 420}).state, MediaImages::State::Failed);
    // As a path step, ".." would lead out of the media address, so it is refused without a loading
    // state in between.
    EXPECT_EQ(images.picture("..", false, {640, 420}).state, MediaImages::State::Failed);
}

TEST_F(MediaImagesTest, ACacheGoneWhileDecodingDropsTheResult) {
    // Atomic because the decoder sets them on a worker thread while the test reads them. The
    // decoder holds references to these locals, which is sound as long as the cache waits for its
    // worker before it is gone.
    std::atomic<bool> started = false, finished = false;
    auto images = std::make_unique<MediaImages>(api.get());
    // Set before the first picture is asked for, so the slow decoder is the one that runs.
    images->setDecoder([&](const QByteArray &bytes, QSize size) {
        started = true;
        // Long enough for the test to see `started` and destroy the cache while the decode is
        // still going on.
        std::this_thread::sleep_for(300ms);
        QImage image = MediaImages::decode(bytes, size);
        finished = true;
        return image;
    });
    bool changed = false;
    QObject::connect(images.get(), &MediaImages::changed, [&] { changed = true; });
    EXPECT_EQ(images->picture("p", false, {640, 420}).state, MediaImages::State::Loading);
    ASSERT_TRUE(waitUntil([&] { return started.load(); }));
    // Gone while the worker decodes: the end waits for it, and its answer reaches nobody.
    images.reset();
    // Reads true directly after reset(), without another wait: the destructor itself has waited
    // for the worker.
    EXPECT_TRUE(finished.load());
    // Gives an answer queued by the worker the chance to be delivered, so that `changed` staying
    // false means something.
    spin(100ms);
    EXPECT_FALSE(changed);
}

TEST_F(MediaImagesTest, TheWidgetDrawsThePictureAndRoutesItsTaps) {
    QStringList photos, videos, saves;
    MediaPreviewServices services;
    services.api = api.get();
    services.showPhoto = [&](QString id) { photos << id; };
    services.showVideo = [&](QString id) { videos << id; };
    services.save = [&](QString id, QString name) { saves << id + " " + name; };
    QWidget root;
    applyTheme(&root, pevraTheme(true));

    auto *photo = new MediaPreview(services, media("image", {{"mediaId", "p"}}), &root);
    EXPECT_EQ(photo->sizeHint(), QSize(320, 160)) << "loading";
    photo->resize(photo->sizeHint());
    root.show();
    // Painting is what asks for the picture, so every round grabs the widget. The size hint grows
    // from 160 to 210 high once the picture is ready.
    ASSERT_TRUE(waitUntil([&] {
        photo->grab();
        return photo->sizeHint() == QSize(320, 210);
    }));
    // The widget takes its new size before the shot; otherwise the picture would be drawn in the
    // lower box used while loading.
    photo->resize(photo->sizeHint());
    const QImage shot = photo->grab().toImage();
    // Red is what the server sent, so the fetched picture itself is on screen and not a
    // placeholder.
    EXPECT_EQ(shot.pixelColor(shot.rect().center()), QColor(Qt::red));
    photo->tap({160, 105});
    EXPECT_EQ(photos, QStringList{"p"});

    auto *album = new MediaPreview(services, media("album", {{"items", albumItems(3, 2)}}), &root);
    // No picture has to be loaded for this: the tap is resolved from the layout alone, and m1 is
    // the video.
    album->tap(album->layout().tiles[1].rect.center());
    EXPECT_EQ(videos, QStringList{"m1"});
    // A card narrower than three tiles wraps the grid.
    EXPECT_EQ(album->sizeHint(), QSize(428, 130));
    EXPECT_TRUE(album->hasHeightForWidth());
    EXPECT_EQ(album->heightForWidth(428), 130);
    // 300 holds two tiles (284) but not three, so the third moves to a second row: 2 × 130 + 4 =
    // 264.
    EXPECT_EQ(album->heightForWidth(300), 264);
    // The layout follows the width the widget really has, not its hint: the third tile now starts
    // the second row, at y = 134.
    album->resize(300, 264);
    album->show();
    EXPECT_EQ(album->layout().tiles[2].rect.topLeft(), QPointF(0, 134));
    auto *document = new MediaPreview(services, media("document", {{"mediaId", "d"}}), &root);
    document->tap(document->layout().save.center());
    auto *clip = new MediaPreview(services, media("video", {{"mediaId", "v"}, {"name", "клип.webm"}}), &root);
    clip->tap(clip->layout().save.center());
    // The document has no name and is saved as "file"; the clip keeps the name from its meta.
    EXPECT_EQ(saves, (QStringList{"d file", "v клип.webm"}));
    // A kind without a media part still yields a widget, one of zero size, so the caller need not
    // treat it apart.
    EXPECT_EQ(mediaPreview(services, media("text", {}), &root)->sizeHint(), QSize(0, 0));
}
