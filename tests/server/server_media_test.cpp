// Uploads and media: generated ids, limits, type checks, who may fetch what, thumbnails,
// poster frames, voice peaks and media messages.

#include "core/context.h"
#include "core/db.h"
#include "server_fixture.h"

#include <QBuffer>
#include <QImage>

#include <gst/gst.h>

#include <cmath>
#include <thread>
#include <regex>
#include <fstream>

using namespace pevra::server::test;

namespace {
// Returns the encoded file as bytes. A format that Qt cannot write leaves the result empty, which
// the test with BMP and TIFF checks before uploading.
std::string encoded(const QImage &img, const char *format) {
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return bytes.toStdString();
}

// One flat colour, so even a large picture compresses to a small file. Different sizes give
// different bytes, which keeps uploads within a test distinct.
std::string png(int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::red);
    return encoded(img, "PNG");
}

// A sticker-like picture: transparent around an opaque square.
QImage cutOut() {
    // The opaque square covers 16 to 47 on both axes, so pixel (2, 2) is transparent and (32, 32)
    // is opaque. The transparency test reads exactly these two.
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    for (int y = 16; y < 48; ++y) {
        for (int x = 16; x < 48; ++x) {
            img.setPixel(x, y, qRgba(0, 160, 0, 255));
        }
    }
    return img;
}

// One upload of a table of cases.
struct Upload {
    const char *what;
    std::string kind;
    std::string mime;
    std::string bytes;
};

// The smallest GIF: one pixel.
const std::string kTinyGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00"
                           "\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                           43);

// Bytes that Qt cannot read give a null image, so callers check isNull() before looking at size or
// pixels.
QImage decode(const std::string &bytes) { return QImage::fromData(QByteArray::fromStdString(bytes)); }

// Builds a mono 16-bit PCM file at 8000 samples a second. Two seconds are 16000 samples, or 32000
// bytes of sound after a 44-byte header.
std::string wav(double seconds) {
    const int rate = 8000;
    const int n = static_cast<int>(seconds * rate);
    std::string out = "RIFF";
    // Both helpers copy the number as it lies in memory, which matches the little-endian order of
    // WAV on a little-endian machine.
    auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); };
    // The size field leaves out itself and the "RIFF" before it: 44 - 8 = 36 header bytes plus the
    // sound, 32036 for two seconds.
    u32(36 + n * 2);
    out += "WAVEfmt ";
    // The format block: its length of 16, plain PCM, one channel, the sample rate, bytes per
    // second (8000 * 2), bytes per sample and bits per sample. These must agree with one another
    // and with the samples written below.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(n * 2);
    for (int i = 0; i < n; ++i) {
        // Loud first half, quiet second half, so the peaks have a shape.
        const double amp = i < n / 2 ? 20000 : 2000;
        // Goes through a signed type first, because converting a negative double straight to an
        // unsigned one is undefined.
        u16(static_cast<uint16_t>(static_cast<int16_t>(amp * std::sin(i * 0.3))));
    }
    return out;
}

// 15 test frames of 320 x 240 through `encodeAndMux` into a file; its bytes.
std::string clip(const std::string &path, const std::string &encodeAndMux = "vp8enc ! webmmux") {
    // Repeated calls of gst_init do nothing, so each clip can start with one. An empty result
    // means that no video could be made, for example because an encoder is not installed; callers
    // have to check for it.
    gst_init(nullptr, nullptr);
    GError *err = nullptr;
    const std::string description =
        "videotestsrc num-buffers=15 ! video/x-raw,width=320,height=240 ! " + encodeAndMux + " ! filesink name=out";
    GstElement *p = gst_parse_launch(description.c_str(), &err);
    if (err) {
        g_error_free(err);
        return {};
    }
    // The path is set as a property, so spaces or quotes in it need no escaping in the
    // description. The lookup returns a new reference, which is given back right after use.
    GstElement *out = gst_bin_get_by_name(GST_BIN(p), "out");
    g_object_set(out, "location", path.c_str(), nullptr);
    gst_object_unref(out);
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(p);
    // The muxer completes the file at the end of the stream, so that message has to be awaited. An
    // error or 20 seconds end the wait as well, and the file is then read as it is.
    GstMessage *msg = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg) {
        gst_message_unref(msg);
    }
    gst_object_unref(bus);
    // Going to NULL closes the file before it is read below, and an element has to be in that
    // state before its last reference goes.
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
} // namespace

class MediaTest : public ServerTest {
protected:
    // A picture fetch as the toolkit's image loader does it: the cookie and nothing else.
    Reply fetch(const Client &c, const std::string &path) {
        // A separate client, so the caller's cookie and connection stay untouched. With no client
        // header sent, this also shows that a picture address needs only the session.
        Client raw(port());
        raw.setCookie(c.cookie());
        return raw.raw("GET", path, "", {});
    }
    // Each upload lies here in a file named by its id, with its thumbnail beside it under the same
    // name plus ".thumb". Tests look here to see what the HTTP answers cannot tell.
    [[nodiscard]] std::filesystem::path mediaDir() const { return std::filesystem::path(dir_.path().toStdString()) / "media"; }
    [[nodiscard]] std::string dbPath() const { return dir_.path().toStdString() + "/pevra.db"; }
    std::string uploadId(User &u, const std::string &kind, const std::string &mime, const std::string &bytes) {
        const Reply r = u.client.upload(kind, "f", mime, bytes);
        // ASSERT works only in functions that return nothing, so a failure is recorded here and
        // the test carries on; an answer without an id gives an empty one.
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("id", "");
    }
    // Each call uses a new client id, so sending the same media twice makes two messages instead
    // of a repeat of one. Returns the message id, or 0 if the answer has none.
    std::int64_t sendMedia(User &u, const std::string &chat, const std::string &mediaId) {
        const Reply r = u.client.post("/api/chats/" + chat + "/messages",
                                      {{"kind", "image"}, {"mediaId", mediaId}, {"clientId", newClientId()}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["message"].value("id", std::int64_t{0});
    }
};

// Follows one picture through three accounts: the owner, the chat partner and an outsider. Access
// is tested before and after sending, so the message alone explains the change.
TEST_F(MediaTest, UploadsAreServedOnlyToThoseWhoMaySeeThem) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    const std::string bytes = png(1200, 900);
    Reply up = anna.client.upload("image", "../../etc/passwd.png", "image/png", bytes);
    ASSERT_EQ(up.status, 200) << up.raw;
    const std::string id = up.body["id"];
    // No slash and no dot can occur, so an id is usable both in an address and as a file name.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]+")));
    EXPECT_EQ(up.body["name"], "passwd.png") << "only the last segment is kept, as a name";
    EXPECT_EQ(up.body["size"], bytes.size());
    EXPECT_EQ(up.body["mime"], "image/png");

    Reply own = fetch(anna.client, "/api/media/" + id);
    ASSERT_EQ(own.status, 200);
    // The picture comes back byte for byte, not encoded again.
    EXPECT_EQ(own.raw, bytes);
    EXPECT_EQ(own.header("Content-Type"), "image/png");
    EXPECT_EQ(own.header("X-Content-Type-Options"), "nosniff");
    // Another account gets 404 and not 403, so the answer does not reveal that the id exists.
    // Without a session it is 401.
    EXPECT_EQ(fetch(boris.client, "/api/media/" + id).status, 404);
    EXPECT_EQ(fetch(Client(port()), "/api/media/" + id).status, 401);

    // Sending it into a chat opens it to that chat's members only.
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    Reply sent = anna.client.post("/api/chats/" + chat + "/messages",
                                  {{"kind", "image"}, {"mediaId", id}, {"body", " подпись "}, {"clientId", newClientId()}});
    ASSERT_EQ(sent.status, 200) << sent.raw;
    const json meta = sent.body["message"]["meta"];
    EXPECT_EQ(meta["mediaId"], id);
    // The caption was sent with spaces around it, which the server trims.
    EXPECT_EQ(meta["caption"], "подпись");
    EXPECT_EQ(meta["name"], "passwd.png");
    EXPECT_EQ(meta["size"], bytes.size());
    EXPECT_EQ(fetch(boris.client, "/api/media/" + id).status, 200);
    EXPECT_EQ(fetch(vera.client, "/api/media/" + id).status, 404);

    Reply thumb = fetch(boris.client, "/api/media/" + id + "?thumb=1");
    ASSERT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.header("Content-Type"), "image/jpeg");
    const QImage still = decode(thumb.raw);
    ASSERT_FALSE(still.isNull());
    // 1200 x 900 shrinks by 0.4 to 480 x 360, so the proportions are kept.
    EXPECT_EQ(still.width(), 480);
    EXPECT_EQ(still.height(), 360);

    Reply media = boris.client.get("/api/chats/" + chat + "/media?type=media");
    // The picture is listed under media and not under files, which shows that the type filter
    // works in both directions.
    ASSERT_EQ(media.body["messages"].size(), 1u);
    EXPECT_EQ(boris.client.get("/api/chats/" + chat + "/media?type=files").body["messages"].size(), 0u);
}

TEST_F(MediaTest, UploadsAreCheckedBeforeTheyAreStored) {
    User anna = makeUser("anna");
    const std::string picture = png(10, 10);
    struct Case {
        const char *what;
        std::string kind;
        std::string mime;
        std::string bytes;
        int status;
    };
    // The oversized avatar starts with a valid picture, so only its size can be the reason for
    // 413. The voice file is one byte over and is not sound at all, yet 413 is expected: size is
    // judged before content. The JPEG sticker carries a JPEG signature and is refused for its
    // kind, not for a false type.
    const std::vector<Case> cases = {
        {"empty file", "document", "application/octet-stream", "", 400},
        {"unknown kind", "poster", "image/png", picture, 400},
        {"avatar over 5 MiB", "avatar", "image/png", picture + std::string(5 * 1024 * 1024, 'x'), 413},
        {"voice over 10 MiB", "voice", "audio/wav", std::string(10 * 1024 * 1024 + 1, 'x'), 413},
        {"avatar that is not a picture", "avatar", "image/png", "<html>hi</html>", 415},
        {"sticker as jpeg", "sticker", "image/jpeg", "\xFF\xD8\xFF\xE0 jpeg", 415},
        {"story of text", "story", "video/mp4", "plain text", 415},
    };
    for (const auto &c : cases) {
        // A new connection for each case, since the server may close one in the middle of an
        // upload; the session is shared through the cookie.
        Client fresh(port());
        fresh.setCookie(anna.client.cookie());
        Reply r = fresh.upload(c.kind, "f", c.mime, c.bytes);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
        EXPECT_FALSE(r.error().empty()) << c.what;
    }
    Client anon(port());
    EXPECT_EQ(anon.upload("image", "a.png", "image/png", picture).status, 401);
    // The cookie is sent but the client header is not, and the session alone is not enough for a
    // POST.
    Reply forged = anna.client.raw("POST", "/api/uploads?kind=image&name=a.png", picture, {{"Content-Type", "image/png"}});
    EXPECT_EQ(forged.status, 403);
}

TEST_F(MediaTest, UploadsOverTheLargestLimitAreTooBigNotEmpty) {
    User anna = makeUser("anna");
    // Past the largest limit the transport itself stops reading; the answer must still say why.
    for (const auto &[kind, size] : std::vector<std::pair<std::string, size_t>>{
             {"document", 100u * 1024 * 1024 + 4096}, {"voice", 10u * 1024 * 1024 + 1}}) {
        // The document is 4096 bytes past 100 MiB, the voice file one byte past 10 MiB. The second
        // stays below the largest limit, so it is read whole and refused by the rule for its kind;
        // both must give the same answer.
        Client fresh(port());
        fresh.setCookie(anna.client.cookie());
        const Reply r = fresh.upload(kind, "big.bin", "application/octet-stream", std::string(size, 'x'));
        EXPECT_EQ(r.status, 413) << kind << ": " << r.raw;
        EXPECT_EQ(r.error(), "Файл слишком большой") << kind;
    }
    // Either outcome is fine, no directory or an empty one, since the directory may be created
    // only when needed.
    const std::filesystem::path tmp = std::filesystem::path(dir_.path().toStdString()) / "media" / "tmp";
    EXPECT_TRUE(!std::filesystem::exists(tmp) || std::filesystem::is_empty(tmp)) << "a refused upload was kept";
}

// The upload claims to be HTML with a script in it. Served as a plain download of unknown type, a
// browser saves it instead of running it on the server's own address.
TEST_F(MediaTest, DocumentsAreNeverServedAsPages) {
    User anna = makeUser("anna");
    Reply up = anna.client.upload("document", "page.html", "text/html", "<script>alert(1)</script>");
    ASSERT_EQ(up.status, 200);
    Reply r = fetch(anna.client, "/api/media/" + up.body["id"].get<std::string>());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment");
    // A document has no thumbnail, and asking for one must not bring back the file itself under
    // another type.
    EXPECT_EQ(fetch(anna.client, "/api/media/" + up.body["id"].get<std::string>() + "?thumb=1").status, 404);
}

TEST_F(MediaTest, VoiceMessagesCarryDurationMimeAndPeaks) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    // Two seconds of sound, loud in the first and quiet in the second, so the order of the peaks
    // can be tested as well as their range.
    Reply up = anna.client.upload("voice", "voice.wav", "audio/wav", wav(2.0));
    ASSERT_EQ(up.status, 200) << up.raw;
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    Reply sent = anna.client.post("/api/chats/" + chat + "/messages",
                                  {{"kind", "voice"}, {"mediaId", up.body["id"]}, {"duration", 2}, {"clientId", newClientId()}});
    ASSERT_EQ(sent.status, 200) << sent.raw;
    const json m = sent.body["message"];
    EXPECT_EQ(m["body"], "");
    EXPECT_EQ(m["meta"]["duration"], 2);
    EXPECT_EQ(m["meta"]["mime"], "audio/wav");
    const json peaks = m["meta"]["peaks"];
    // Checked with ASSERT because front() and back() below need a list that is not empty.
    ASSERT_GE(peaks.size(), 10u);
    ASSERT_LE(peaks.size(), 100u);
    for (const auto &p : peaks) {
        EXPECT_GE(p.get<int>(), 0);
        EXPECT_LE(p.get<int>(), 100);
    }
    EXPECT_EQ(peaks.front(), 100) << "loud start";
    // The quiet half has a tenth of the loud amplitude, 2000 against 20000. The bound of 30 leaves
    // room for how the peaks are computed.
    EXPECT_LT(peaks.back().get<int>(), 30) << "quiet end";

    // The receiver marks the message as listened to, and the sender then reads it back, so the
    // mark has to be stored with the message and visible to both.
    const std::string path = "/api/messages/" + std::to_string(m["id"].get<std::int64_t>()) + "/listened";
    EXPECT_EQ(boris.client.post(path).status, 200);
    const json seen = anna.client.get("/api/chats/" + chat + "/messages").body["messages"][0];
    EXPECT_EQ(seen["meta"]["listened"], true);
    EXPECT_EQ(boris.client.get("/api/chats/" + chat + "/media?type=voice").body["messages"].size(), 1u);
}

TEST_F(MediaTest, VideosGetAPosterFrameAndStoriesADuration) {
    User anna = makeUser("anna");
    const std::string bytes = clip(dir_.file("clip.webm").toStdString());
    // Without this check a missing encoder would look like a server that refuses videos.
    ASSERT_FALSE(bytes.empty()) << "could not make a test video";
    Reply video = anna.client.upload("video", "clip.webm", "video/webm", bytes);
    ASSERT_EQ(video.status, 200) << video.raw;
    Reply poster = fetch(anna.client, "/api/media/" + video.body["id"].get<std::string>() + "?thumb=1");
    ASSERT_EQ(poster.status, 200);
    const QImage still = decode(poster.raw);
    ASSERT_FALSE(still.isNull());
    // The clip is 320 wide, less than the 480 of a reduced picture, so it must not be enlarged.
    EXPECT_EQ(still.width(), 320);

    Reply story = anna.client.upload("story", "clip.webm", "video/webm", bytes);
    ASSERT_EQ(story.status, 200);
    ASSERT_TRUE(story.body.contains("duration"));
    // 15 frames at 30 a second last half a second. The wide tolerance allows for how the container
    // stores the length.
    EXPECT_NEAR(story.body["duration"].get<double>(), 0.5, 0.3);
}

// Each of the two refused uploads differs from the accepted one in a single respect: one is the
// owner's but of another kind, the other is of the right kind but belongs to someone else.
TEST_F(MediaTest, AvatarsMustBeOwnAvatarUploadsAndFollowTheAvatarRule) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Reply avatar = anna.client.upload("avatar", "me.png", "image/png", png(64, 64));
    Reply photo = anna.client.upload("image", "me.png", "image/png", png(64, 64));
    Reply theirs = boris.client.upload("avatar", "b.png", "image/png", png(64, 64));
    ASSERT_EQ(avatar.status, 200);
    EXPECT_EQ(anna.client.patch("/api/profile", {{"avatar_id", photo.body["id"]}}).status, 403);
    EXPECT_EQ(anna.client.patch("/api/profile", {{"avatar_id", theirs.body["id"]}}).status, 403);
    Reply set = anna.client.patch("/api/profile", {{"avatar_id", avatar.body["id"]}});
    ASSERT_EQ(set.status, 200);
    EXPECT_EQ(set.body["user"]["avatar_id"], avatar.body["id"]);

    const std::string path = "/api/media/" + avatar.body["id"].get<std::string>();
    EXPECT_EQ(fetch(boris.client, path).status, 200);
    // Hiding the avatar has to work in two places: the file itself stops being served to others,
    // and the profile no longer names its id.
    ASSERT_EQ(anna.client.patch("/api/privacy", {{"field", "avatar"}, {"mode", "nobody"}, {"selected", json::array()}}).status,
              200);
    EXPECT_EQ(fetch(boris.client, path).status, 404);
    EXPECT_FALSE(boris.client.get("/api/users/by-name?username=anna").body["user"].contains("avatar_id"));

    // Null removes the avatar, and the field is then absent from the answer instead of being null.
    Reply removed = anna.client.patch("/api/profile", {{"avatar_id", nullptr}});
    ASSERT_EQ(removed.status, 200);
    EXPECT_FALSE(removed.body["user"].contains("avatar_id"));
}

TEST_F(MediaTest, ProbingFilesWithoutTheWantedStreamEndsAtOnceAndHoldsNoOrdinaryRequest) {
    // One shared worker: before, each of these uploads held it for up to a minute.
    restart({"--workers", "1"});
    User anna = makeUser("anna");
    const std::string videoOnly = clip(dir_.file("video-only.webm").toStdString());
    ASSERT_FALSE(videoOnly.empty()) << "could not make a test video";
    // None of these holds the stream its kind calls for: no sound in the first three, no picture
    // in the last. They are still accepted, only without a duration.
    const std::vector<Upload> cases = {
        {"43-byte GIF as a voice message", "voice", "audio/ogg", kTinyGif},
        {"video-only WebM as a voice message", "voice", "audio/webm", videoOnly},
        {"text as an audio document", "document", "audio/mpeg", "just some words, no sound"},
        {"sound only as a video", "video", "video/mp4", wav(1.0)},
    };
    // Sixteen at once, as one account can send them, and ordinary requests beside them.
    std::vector<Reply> replies(16);
    // The replies are sized beforehand and each thread writes only its own element, so no lock is
    // needed as long as the vector is not resized.
    std::vector<std::thread> uploads;
    for (size_t i = 0; i < replies.size(); ++i) {
        // The index is captured by value, because the loop changes it while the threads run. With
        // 16 uploads and 4 cases, each case is sent four times.
        uploads.emplace_back([&, i] {
            const Upload &c = cases[i % cases.size()];
            Client fresh(port());
            fresh.setCookie(anna.client.cookie());
            replies[i] = fresh.upload(c.kind, "f", c.mime, c.bytes);
        });
    }
    // Sent while the uploads are under way; with a single worker, a probe that held it would keep
    // these waiting.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(anna.client.get("/api/me").status, 200);
    }
    // The replies may be read only after every thread has finished.
    for (auto &t : uploads) {
        t.join();
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        const Upload &c = cases[i % cases.size()];
        EXPECT_EQ(replies[i].status, 200) << c.what << ": " << replies[i].raw;
        EXPECT_FALSE(replies[i].body.contains("duration")) << c.what;
    }
}

// 5700 x 5700 is 32.5 million pixels, above the limit of 25 million, and at four bytes each it
// takes about 130 MB of memory. The small file shows that the header has to be judged, not the
// upload size.
TEST_F(MediaTest, PicturesOverThePixelLimitAreRefusedBeforeDecoding) {
    User anna = makeUser("anna");
    // About 100 KB on the wire, 130 MB once decoded.
    const std::string bomb = png(5700, 5700);
    // Below 1 MiB no upload size limit can be what causes the 413.
    ASSERT_LT(bomb.size(), 1024u * 1024u);
    struct Case {
        const char *kind;
        int status;
    };
    for (const Case &c : std::vector<Case>{{"image", 413}, {"avatar", 413}, {"sticker", 413}, {"story", 413},
                                          {"document", 200}}) {
        Client fresh(port());
        fresh.setCookie(anna.client.cookie());
        const Reply r = fresh.upload(c.kind, "big.png", "image/png", bomb);
        EXPECT_EQ(r.status, c.status) << c.kind << ": " << r.raw;
        if (c.status == 413) {
            EXPECT_EQ(r.error(), "Изображение слишком большое: не больше 25 мегапикселей") << c.kind;
        } else {
            // A document is not opened as a picture, so the pixel limit does not apply, and the
            // thumbnail address returns the original bytes.
            EXPECT_EQ(fetch(anna.client, "/api/media/" + r.body.value("id", "") + "?thumb=1").raw, bomb)
                << "a document is kept, never decoded";
        }
    }
    // Three million pixels are well within the limit, so the rule does not refuse ordinary photos.
    EXPECT_EQ(anna.client.upload("image", "fine.png", "image/png", png(2000, 1500)).status, 200);
}

TEST_F(MediaTest, OnlyTheFormatsClientsSendAreDecoded) {
    User anna = makeUser("anna");
    const QImage picture = cutOut();
    // In each case the content differs from the declared type, and Qt or GStreamer might well be
    // able to read it. The declared type must not be what decides which decoder runs.
    const std::vector<Upload> cases = {
        {"BMP named a PNG", "image", "image/png", encoded(picture, "BMP")},
        {"TIFF named a JPEG", "image", "image/jpeg", encoded(picture, "TIFF")},
        {"motion-JPEG AVI named an MP4", "video", "video/mp4", clip(dir_.file("clip.avi").toStdString(), "jpegenc ! avimux")},
    };
    for (const auto &c : cases) {
        // An empty file means that the test machine lacks the encoder, which would make the case
        // pointless.
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        const Reply up = anna.client.upload(c.kind, "f", c.mime, c.bytes);
        ASSERT_EQ(up.status, 200) << c.what << ": " << up.raw;
        const Reply thumb = fetch(anna.client, "/api/media/" + up.body["id"].get<std::string>() + "?thumb=1");
        // Two outcomes are accepted, no thumbnail or the untouched original. Other bytes would
        // mean that the file was decoded and written anew.
        EXPECT_TRUE(thumb.status == 404 || thumb.raw == c.bytes) << c.what << ": a thumbnail was made of it";
    }
}

TEST_F(MediaTest, ThumbnailsOfTransparentPicturesKeepTheirTransparency) {
    User anna = makeUser("anna");
    struct Case {
        const char *format;
        std::string kind;
        std::string mime;
    };
    // Covers the sticker and the image kind, and a WebP source whose thumbnail must still come out
    // as PNG.
    for (const Case &c : std::vector<Case>{{"PNG", "sticker", "image/png"},
                                          {"WEBP", "sticker", "image/webp"},
                                          {"PNG", "image", "image/png"}}) {
        const std::string what = std::string(c.format) + " " + c.kind;
        const Reply up = anna.client.upload(c.kind, "s", c.mime, encoded(cutOut(), c.format));
        ASSERT_EQ(up.status, 200) << what << ": " << up.raw;
        // The sticker's poster is this address.
        const Reply poster = fetch(anna.client, "/api/media/" + up.body["id"].get<std::string>() + "?thumb=1");
        ASSERT_EQ(poster.status, 200) << what;
        EXPECT_EQ(poster.header("Content-Type"), "image/png") << what;
        const QImage still = decode(poster.raw);
        ASSERT_FALSE(still.isNull()) << what;
        // At 64 x 64 the picture is not scaled, so the pixels read below lie where cutOut() put
        // them.
        ASSERT_EQ(still.size(), QSize(64, 64)) << what;
        EXPECT_EQ(qAlpha(still.pixel(2, 2)), 0) << what << ": the transparent corner turned opaque";
        EXPECT_EQ(qAlpha(still.pixel(32, 32)), 255) << what;
        // The square was drawn with green at 160. A bound of 100 allows for lossy WebP but fails
        // if the colour is lost.
        EXPECT_GT(qGreen(still.pixel(32, 32)), 100) << what;
    }
    // Opaque pictures keep JPEG thumbnails, even when their format could hold transparency.
    QImage opaque(600, 400, QImage::Format_ARGB32);
    // The format has an alpha channel but every pixel is opaque, so the choice between PNG and
    // JPEG must look at the pixels and not at the format.
    opaque.fill(Qt::blue);
    const Reply up = anna.client.upload("image", "o.png", "image/png", encoded(opaque, "PNG"));
    ASSERT_EQ(up.status, 200);
    EXPECT_EQ(fetch(anna.client, "/api/media/" + up.body["id"].get<std::string>() + "?thumb=1").header("Content-Type"),
              "image/jpeg");
}

TEST_F(MediaTest, FileNamesKeepTwoHundredCharactersAndNothingThatReordersText) {
    User anna = makeUser("anna");
    // With 199 letters in front, the next character is the 200th and the last one kept, which puts
    // the cut right behind it.
    const std::string a199(199, 'a');
    // 250 letters of two bytes each. A limit counted in bytes would keep only 100 of them.
    std::string ya250;
    for (int i = 0; i < 250; ++i) {
        ya250 += "я";
    }
    std::string ya200;
    for (int i = 0; i < 200; ++i) {
        ya200 += "я";
    }
    struct Case {
        const char *what;
        std::string name;
        std::string kept;
    };
    // Length is counted in whole characters: the emoji takes four bytes, and two units in UTF-16,
    // yet counts once and must not be split. The invisible marks are removed and the text around
    // them closes up. Some literals are written in pieces because a hex escape would swallow a
    // following letter such as b or c.
    const std::vector<Case> cases = {
        {"cut after a two-byte letter", a199 + "яxy", a199 + "я"},
        {"cut after an emoji", a199 + "\xF0\x9F\x98\x80" + "xyz", a199 + "\xF0\x9F\x98\x80"},
        {"Cyrillic only", ya250, ya200},
        {"right-to-left override", "invoice\xE2\x80\xAEgpj.exe", "invoicegpj.exe"},
        {"isolates and embeddings", "a\xE2\x81\xA6" "b\xE2\x81\xA9" "c\xE2\x80\xAA" "d.txt", "abcd.txt"},
        {"line separator and C1 control", "one\xE2\x80\xA8two\xC2\x85three.txt", "onetwothree.txt"},
        {"ASCII controls", "tab\there\x7F.txt", "tabhere.txt"},
        {"path", "dir/sub\\name.txt", "name.txt"},
    };
    for (const auto &c : cases) {
        const Reply up = anna.client.upload("document", c.name, "text/plain", "contents");
        ASSERT_EQ(up.status, 200) << c.what << ": " << up.raw;
        EXPECT_EQ(up.body["name"], c.kept) << c.what;
    }
}

TEST_F(MediaTest, MediaDeletedForEveryoneGoesOnceNothingRefersToIt) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    const std::string withBoris = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    const std::string withVera = anna.client.post("/api/chats", {{"peerId", vera.id()}}).body["id"];
    // The sizes differ by one pixel, so the three files have different contents and none can stand
    // in for another.
    const std::string alone = uploadId(anna, "image", "image/png", png(40, 30));
    const std::string alsoWithVera = uploadId(anna, "image", "image/png", png(41, 30));
    const std::string sentTwice = uploadId(anna, "image", "image/png", png(42, 30));
    // Only these three messages are deleted. The second and third pictures are sent once more
    // below, one to another chat and one to the same chat, and those messages stay.
    std::vector<std::int64_t> deleted = {sendMedia(anna, withBoris, alone), sendMedia(anna, withBoris, alsoWithVera),
                                         sendMedia(anna, withBoris, sentTwice)};
    sendMedia(anna, withVera, alsoWithVera);
    sendMedia(anna, withBoris, sentTwice);
    // Shows that the partner could open the picture before, so the 404 below comes from the
    // deletion.
    ASSERT_EQ(fetch(boris.client, "/api/media/" + alone).status, 200);
    ASSERT_EQ(anna.client.post("/api/messages/delete", {{"ids", deleted}, {"everyone", true}}).status, 200);

    struct Case {
        const char *what;
        std::string id;
        int boris;
        int vera;
        bool kept;
    };
    for (const Case &c : std::vector<Case>{{"sent only in the deleted message", alone, 404, 404, false},
                                          {"also sent to another chat", alsoWithVera, 404, 200, true},
                                          {"sent again in the same chat", sentTwice, 200, 404, true}}) {
        // Access follows the messages that remain. The picture sent to both chats is lost to the
        // first partner and stays open to the second, while the one sent twice stays open to the
        // first.
        EXPECT_EQ(fetch(boris.client, "/api/media/" + c.id).status, c.boris) << c.what;
        EXPECT_EQ(fetch(boris.client, "/api/media/" + c.id + "?thumb=1").status, c.boris) << c.what;
        EXPECT_EQ(fetch(vera.client, "/api/media/" + c.id).status, c.vera) << c.what;
        // The owner loses the picture as well once no message holds it, so the file is really gone
        // and not merely hidden from others.
        EXPECT_EQ(fetch(anna.client, "/api/media/" + c.id).status, c.kept ? 200 : 404) << c.what;
        EXPECT_EQ(std::filesystem::exists(mediaDir() / c.id), c.kept) << c.what;
        EXPECT_EQ(std::filesystem::exists(mediaDir() / (c.id + ".thumb")), c.kept) << c.what;
    }
}

// Prepares four uploads, one that nothing uses and three held by a message, a profile and a story,
// then ages them and restarts the server. Only the first may disappear.
TEST_F(MediaTest, UploadsNothingRefersToExpireCountAgainstAShareAndPartialOnesGoAtStart) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    const std::string unsent = uploadId(anna, "image", "image/png", png(20, 20));
    const std::string sent = uploadId(anna, "image", "image/png", png(21, 20));
    sendMedia(anna, chat, sent);
    const std::string avatar = uploadId(anna, "avatar", "image/png", png(22, 20));
    ASSERT_EQ(anna.client.patch("/api/profile", {{"avatar_id", avatar}}).status, 200);
    const std::string story = uploadId(anna, "story", "image/png", png(90, 160));
    ASSERT_EQ(anna.client.post("/api/stories", {{"mediaId", story}, {"caption", ""}, {"audience", "everyone"},
                                                {"selected", json::array()}, {"hours", 24}, {"allow_replies", true},
                                                {"allow_reactions", true},
                                                {"editor", {{"text", ""}, {"color", "white"}, {"position", "top"},
                                                            {"crop", "cover"}, {"emoji", ""}}}})
                  .status,
              200);

    // The server has to be down while the database is changed directly; its next start then finds
    // the prepared state.
    server_->stop();
    {
        pevra::server::Db db(dbPath());
        // Everything so far is two days old; the share is full for anna with a fresh unsent upload,
        // and for boris with one that was sent.
        db.run("UPDATE uploads SET created_at = created_at - ?", std::int64_t{48} * 3600 * 1000);
        // Leaves 100 bytes of a 1 GiB share. The uploads of 200 and 50 bytes at the end fall on
        // either side of that.
        const std::int64_t nearlyAll = std::int64_t{1024} * 1024 * 1024 - 100;
        const std::int64_t now = pevra::server::nowMs();
        // Only a row is added, with no file behind it, so the share has to be summed from the
        // recorded sizes.
        db.run("INSERT INTO uploads(id, owner_id, kind, mime, name, size, created_at) VALUES(?,?,?,?,?,?,?)",
               "annas-big-one", anna.id(), "document", "application/octet-stream", "big", nearlyAll, now);
        db.run("INSERT INTO uploads(id, owner_id, kind, mime, name, size, created_at) VALUES(?,?,?,?,?,?,?)",
               "boriss-big-one", boris.id(), "document", "application/octet-stream", "big", nearlyAll, now);
        // This row is what makes the second upload count as sent; otherwise the two accounts are
        // in the same position.
        db.run("INSERT INTO media_chats(media_id, chat_id) VALUES(?,?)", "boriss-big-one", chat);
    }
    // A stop in the middle of uploads leaves their bodies behind.
    std::filesystem::create_directories(mediaDir() / "tmp");
    for (const char *name : {"body-cut-short", "half-processed"}) {
        std::ofstream(mediaDir() / "tmp" / name) << "partial";
    }
    start();
    // New clients, since a restarted server may listen on another port.
    Client annaAgain = session("anna");
    Client borisAgain = session("boris");

    // Opens the database anew for each look and closes it again, so the test holds no connection
    // while the server is working.
    const auto gone = [&](const std::string &id) {
        pevra::server::Db db(dbPath());
        return !db.scalar("SELECT 1 FROM uploads WHERE id = ?", id).has_value();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Old uploads may be cleared a little after the server begins to answer, hence the polling.
    // Running out of time is not reported here; the case "never sent" below fails then.
    while (!gone(unsent) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct Case {
        const char *what;
        std::string id;
        bool kept;
    };
    for (const Case &c : std::vector<Case>{{"never sent", unsent, false},
                                          {"sent", sent, true},
                                          {"profile photo", avatar, true},
                                          {"story", story, true}}) {
        EXPECT_EQ(fetch(annaAgain, "/api/media/" + c.id).status, c.kept ? 200 : 404) << c.what;
        EXPECT_EQ(std::filesystem::exists(mediaDir() / c.id), c.kept) << c.what;
    }
    EXPECT_TRUE(!std::filesystem::exists(mediaDir() / "tmp") || std::filesystem::is_empty(mediaDir() / "tmp"))
        << "partial uploads were kept";

    // 200 bytes do not fit into the 100 that are left.
    const Reply over = annaAgain.upload("document", "one-more.txt", "text/plain", std::string(200, 'x'));
    EXPECT_EQ(over.status, 413) << over.raw;
    EXPECT_EQ(over.error(), "Слишком много неотправленных файлов: отправьте их или подождите сутки");
    // 50 bytes do fit, which also shows that the refused upload used up nothing.
    EXPECT_EQ(annaAgain.upload("document", "small.txt", "text/plain", std::string(50, 'x')).status, 200)
        << "what fits in the share is taken";
    // The same size that the first account was refused: this account's large upload belongs to a
    // chat and takes nothing from its share.
    EXPECT_EQ(borisAgain.upload("document", "one-more.txt", "text/plain", std::string(200, 'x')).status, 200)
        << "sent uploads do not count";
}
