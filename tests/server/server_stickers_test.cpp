// Sticker packs and preferences against the running server: the built-in catalogue and its art,
// installing and removing, packs made from the user's own uploads, sticker messages, preferences.

#include "server_fixture.h"

#include <QBuffer>
#include <QImage>

using namespace pevra::server::test;

namespace {
// Encodes a real 64x64 picture in memory, so that uploads made with it hold bytes an image decoder
// accepts. The buffer writes straight into the byte array, which is declared first and so outlives
// it.
std::string png() {
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::blue);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

// Looks a pack up by id in a list as the server returned it.
json packById(const json &packs, const std::string &id) {
    for (const auto &p : packs) {
        if (p["id"] == id) {
            return p;
        }
    }
    // A missing pack gives a null value. Indexing that temporary by key yields null again, so
    // comparing its "installed" with true or false fails the expectation instead of ending the
    // test run.
    return json();
}
} // namespace

class StickersTest : public ServerTest {};

TEST_F(StickersTest, CatalogueArtIsServedAndPacksInstallPerUser) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Client anna2 = session("anna");
    const json packs = anna.client.get("/api/stickers").body["packs"];
    // Stops here on a short list, because the first pack is taken by index further down.
    ASSERT_GE(packs.size(), 2u);
    bool sawEmoji = false;
    for (const auto &p : packs) {
        EXPECT_EQ(p["builtin"], true);
        EXPECT_EQ(p["installed"], true);
        EXPECT_FALSE(p["items"].empty());
        // One emoji pack anywhere in the catalogue is enough; the flag stays set once it has been
        // raised.
        sawEmoji = sawEmoji || p["kind"] == "emoji";
        for (const auto &item : p["items"]) {
            ASSERT_TRUE(item["id"].is_string());
            const std::string src = item["src"];
            // Searching backwards from position 0 can match only at the very start, so the result
            // is 0 exactly when the path begins with /stickers/. The path is requested next, hence
            // the assertion.
            ASSERT_EQ(src.rfind("/stickers/", 0), 0u) << src;
            // Art is fetched by the image loader, which sends only the cookie.
            Reply art = anna.client.raw("GET", src, "", {});
            ASSERT_EQ(art.status, 200) << src;
            EXPECT_EQ(art.header("Content-Type"), "image/png");
            // The status and the type say nothing about the body. Decoding it does: bytes that are
            // no picture give a null image.
            EXPECT_FALSE(QImage::fromData(QByteArray::fromStdString(art.raw)).isNull()) << src;
        }
    }
    EXPECT_TRUE(sawEmoji);
    EXPECT_EQ(anna.client.raw("GET", "/stickers/pevra-faces/missing.png", "", {}).status, 404);
    EXPECT_EQ(anna.client.raw("GET", "/stickers/../pevra.db", "", {}).status, 404);

    const std::string packId = packs[0]["id"];
    // Opened before the change, on Anna's second session, so that the event caused by the first
    // session cannot be missed.
    auto other = stream(anna2);
    Reply removed = anna.client.patch("/api/stickers/" + packId, {{"installed", false}});
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body["packs"].size(), packs.size()) << "the whole list comes back";
    EXPECT_EQ(packById(removed.body["packs"], packId)["installed"], false);
    EXPECT_TRUE(other->sees("stickers"));
    // Boris still has the pack Anna has just removed: the installed flag belongs to a user, not to
    // the pack.
    EXPECT_EQ(packById(boris.client.get("/api/stickers").body["packs"], packId)["installed"], true);
    EXPECT_EQ(anna.client.patch("/api/stickers/no-such-pack", {{"installed", true}}).status, 404);
    // A change that names no field is refused, not taken as "nothing to do".
    EXPECT_EQ(anna.client.patch("/api/stickers/" + packId, json::object()).status, 400);
}

TEST_F(StickersTest, UserPacksComeFromOwnUploadsAndTravelInMessages) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    // The uploads differ by one property each: "mine" has the right owner and kind, "his" only the
    // right kind, "picture" only the right owner. The 403 cases below rest on that.
    const std::string mine = anna.client.upload("sticker", "cat.png", "image/png", png()).body["id"];
    const std::string his = boris.client.upload("sticker", "dog.png", "image/png", png()).body["id"];
    const std::string picture = anna.client.upload("image", "photo.png", "image/png", png()).body["id"];
    ASSERT_FALSE(mine.empty());

    // All 41 entries point at Anna's own sticker upload, so neither ownership nor kind can be the
    // reason for a refusal, and the expected answer is 400, not 403.
    json tooMany = json::array();
    for (int i = 0; i < 41; ++i) {
        tooMany.push_back({{"mediaId", mine}, {"title", "cat.png"}});
    }
    struct Case {
        const char *what;
        json body;
        int status;
    };
    // Each body departs from a valid one in a single point. The extra braces around an item make
    // "items" an array holding one object.
    const Case cases[] = {
        {"someone else's upload", {{"title", "Мой"}, {"kind", "sticker"}, {"items", {{{"mediaId", his}, {"title", "dog.png"}}}}}, 403},
        {"an upload of another kind", {{"title", "Мой"}, {"kind", "sticker"}, {"items", {{{"mediaId", picture}, {"title", "p.png"}}}}}, 403},
        {"no items", {{"title", "Мой"}, {"kind", "sticker"}, {"items", json::array()}}, 400},
        {"41 items", {{"title", "Мой"}, {"kind", "sticker"}, {"items", tooMany}}, 400},
        {"blank title", {{"title", "   "}, {"kind", "sticker"}, {"items", {{{"mediaId", mine}, {"title", "cat.png"}}}}}, 400},
        {"unknown kind", {{"title", "Мой"}, {"kind", "gif"}, {"items", {{{"mediaId", mine}, {"title", "cat.png"}}}}}, 400},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(anna.client.post("/api/stickers", c.body).status, c.status) << c.what;
    }

    auto a = stream(anna.client);
    ASSERT_EQ(anna.client.post("/api/stickers", {{"title", "  Коты  "}, {"kind", "emoji"},
                                                 {"items", {{{"mediaId", mine}, {"title", "cat.png"}}}}})
                  .status,
              200);
    EXPECT_TRUE(a->sees("stickers"));
    const json packs = anna.client.get("/api/stickers").body["packs"];
    json own;
    // The refused bodies above must have left no pack behind: the loop keeps the last pack that is
    // not built in and expects it to be the one just created.
    for (const auto &p : packs) {
        if (p["builtin"] == false) {
            own = p;
        }
    }
    // Without such a pack the value is still null, and the lookups below would have nothing to
    // read.
    ASSERT_TRUE(own.is_object());
    // Sent with two spaces on either side; the stored title is trimmed.
    EXPECT_EQ(own["title"], "Коты");
    EXPECT_EQ(own["kind"], "emoji");
    EXPECT_EQ(own["installed"], true);
    // Art of a user's pack is served by the media route, not from /stickers/, and the poster is
    // the same upload asked for as a thumbnail.
    EXPECT_EQ(own["items"][0]["src"], "/api/media/" + mine);
    EXPECT_EQ(own["items"][0]["poster"], "/api/media/" + mine + "?thumb=1");
    Reply borisPacks = boris.client.get("/api/stickers");
    for (const auto &p : borisPacks.body["packs"]) {
        EXPECT_NE(p["id"], own["id"]) << "packs are listed to their owner only";
    }

    // Sending an item of the own pack carries its media, so a receiver without the pack can draw it.
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    // A message names the item of the pack, not the upload behind it; the server adds the media id
    // to the message itself.
    const std::string item = own["items"][0]["id"];
    Reply sent = anna.client.post("/api/chats/" + chat + "/messages",
                                  {{"kind", "sticker"}, {"sticker", item}, {"clientId", newClientId()}});
    ASSERT_EQ(sent.status, 200) << sent.raw;
    EXPECT_EQ(sent.body["message"]["meta"]["sticker"], item);
    EXPECT_EQ(sent.body["message"]["meta"]["mediaId"], mine);
    // The message kind is "sticker" in either case; the variant carries the kind of the pack,
    // which was created as "emoji".
    EXPECT_EQ(sent.body["message"]["meta"]["variant"], "emoji");
    // The upload is Anna's, yet Boris may fetch it once it has been sent to a chat he is in.
    EXPECT_EQ(boris.client.raw("GET", "/api/media/" + mine, "", {}).status, 200);

    // Counts on a built-in pack being last in Anna's list. Were her own pack last, this would be
    // the very item that Boris is refused below.
    const std::string builtinItem = packs.back()["items"][0]["id"];
    Reply builtin = boris.client.post("/api/chats/" + chat + "/messages",
                                      {{"kind", "sticker"}, {"sticker", builtinItem}, {"clientId", newClientId()}});
    ASSERT_EQ(builtin.status, 200) << builtin.raw;
    EXPECT_EQ(builtin.body["message"]["meta"]["sticker"], builtinItem);
    EXPECT_FALSE(builtin.body["message"]["meta"].contains("mediaId"));
    // Items of someone else's pack are not theirs to send.
    EXPECT_EQ(boris.client.post("/api/chats/" + chat + "/messages",
                                {{"kind", "sticker"}, {"sticker", item}, {"clientId", newClientId()}})
                  .status,
              400);
}

TEST_F(StickersTest, PreferencesAreAlwaysWholeInRepliesAndEvents) {
    User anna = makeUser("anna");
    Client anna2 = session("anna");
    auto other = stream(anna2);
    Reply r = anna.client.patch("/api/account/preferences", {{"sticker_animation", false}});
    ASSERT_EQ(r.status, 200);
    // Only sticker_animation was sent; the other five values are what a new account starts with.
    // Objects are compared whole, so a missing or an additional key fails as well as a wrong
    // value.
    const json expected = {{"sticker_animation", false}, {"emoji_style", "illustrated"}, {"push_enabled", true},
                           {"groups", true},            {"direct", true},                {"preview", true}};
    EXPECT_EQ(r.body["preferences"], expected);
    auto ev = other->waitFor("preferences");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, expected);
    r = anna.client.patch("/api/account/preferences", {{"emoji_style", "system"}});
    EXPECT_EQ(r.body["preferences"]["sticker_animation"], false) << "earlier changes stay";
    // Read back through another route, which shows that the change was stored and not merely
    // echoed in the reply.
    EXPECT_EQ(anna.client.get("/api/account/security").body["preferences"]["emoji_style"], "system");
}
