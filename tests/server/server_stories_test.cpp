// Stories against the running server: audiences in the feed and for media, one story per upload,
// edits that keep the lifetime, views, reactions and idempotent replies, activity, hidden authors.

#include "server_fixture.h"

#include <QBuffer>
#include <QImage>

using namespace pevra::server::test;

namespace {
// A small upright picture, encoded in memory, that serves as the upload behind each story here.
std::string png() {
    QImage img(90, 160, QImage::Format_RGB32);
    img.fill(Qt::green);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return bytes.toStdString();
}

// A complete story body except for "mediaId", which the caller adds when publishing. The caption
// has spaces around it so that trimming can be checked. The audience is passed on as given, which
// lets a test send one the server does not know.
json payload(const std::string &audience, const json &selected = json::array()) {
    return {{"caption", " Море "},  {"audience", audience},     {"selected", selected},
            {"hours", 24},          {"allow_replies", true},    {"allow_reactions", true},
            {"editor", {{"text", "Привет"}, {"color", "white"}, {"position", "top"}, {"crop", "cover"}, {"emoji", ""}}}};
}

// Keeps the order of the reply, so comparing the result with a list checks the order of the
// stories as well as which ones are there.
std::vector<std::string> ids(const json &stories) {
    std::vector<std::string> out;
    for (const auto &s : stories) {
        out.push_back(s["id"]);
    }
    return out;
}
} // namespace

class StoriesTest : public ServerTest {
protected:
    // Makes a new upload on every call, because a second story on the same upload would give back
    // the first one. The body is copied before the media id is set, leaving the caller's
    // untouched. A failed ASSERT_ returns without a value, so a method that returns the id has to
    // use EXPECT_.
    std::string publish(User &u, const json &body) {
        const std::string media = u.client.upload("story", "s.png", "image/png", png()).body["id"];
        json b = body;
        b["mediaId"] = media;
        Reply r = u.client.post("/api/stories", b);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["story"].value("id", "");
    }
};

TEST_F(StoriesTest, AudiencesDecideWhoSeesAStoryAndItsMedia) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    // Anna adds Boris, and nobody adds Anna: the "contacts" audience is read from the author's
    // list. Vera is left out of it on purpose of the checks below.
    ASSERT_EQ(anna.client.post("/api/contacts/" + boris.id()).status, 200);
    auto b = stream(boris.client);
    const std::string forAll = publish(anna, payload("everyone"));
    const std::string forContacts = publish(anna, payload("contacts"));
    // Vera is named twice here; the stored selection is expected to hold her once.
    const std::string forVera = publish(anna, payload("selected", {vera.id(), vera.id()}));
    EXPECT_TRUE(b->sees("stories"));

    using V = std::vector<std::string>;
    // Stories come oldest first. Of the three, Boris gets the public one and the one for contacts,
    // Vera the public one and the one that names her, and Anna, as the author, gets them all.
    EXPECT_EQ(ids(boris.client.get("/api/stories").body["stories"]), (V{forAll, forContacts}));
    EXPECT_EQ(ids(vera.client.get("/api/stories").body["stories"]), (V{forAll, forVera}));
    EXPECT_EQ(ids(vera.client.get("/api/stories?owner=" + anna.id()).body["stories"]), (V{forAll, forVera}));
    EXPECT_EQ(ids(anna.client.get("/api/stories").body["stories"]), (V{forAll, forContacts, forVera}));

    // Index 0 is the oldest story, the one for everyone.
    const json seenByBoris = boris.client.get("/api/stories").body["stories"][0];
    EXPECT_FALSE(seenByBoris.contains("audience")) << "the audience is the author's business";
    EXPECT_FALSE(seenByBoris.contains("selected"));
    EXPECT_EQ(seenByBoris["caption"], "Море");
    EXPECT_EQ(seenByBoris["media"]["mime"], "image/png");
    // Index 2 is the story for Vera, which only the author and Vera find in their lists. The
    // author's copy does carry the audience fields.
    const json own = anna.client.get("/api/stories?owner=" + anna.id()).body["stories"][2];
    EXPECT_EQ(own["selected"], json::array({vera.id()})) << "duplicates dropped";

    // The picture follows the story's audience.
    const std::string veraMedia = own["media"]["id"];
    EXPECT_EQ(vera.client.raw("GET", "/api/media/" + veraMedia, "", {}).status, 200);
    // Only a refusal matters here, not which status it has.
    EXPECT_NE(boris.client.raw("GET", "/api/media/" + veraMedia, "", {}).status, 200);
    // A story outside one's audience is answered like one that does not exist.
    EXPECT_EQ(boris.client.post("/api/stories/" + forVera + "/view").status, 404);

    // Hidden authors leave the feed but not the author's own list.
    ASSERT_EQ(boris.client.post("/api/stories/hidden", {{"user", anna.id()}, {"hidden", true}}).status, 200);
    EXPECT_TRUE(boris.client.get("/api/stories").body["stories"].empty());
    EXPECT_EQ(boris.client.get("/api/stories/hidden").body["users"][0]["id"], anna.id());
    // Asking for the owner by id bypasses the hiding but not the audience: the two stories Boris
    // could see before are back, and the one for Vera is still absent.
    EXPECT_EQ(boris.client.get("/api/stories?owner=" + anna.id()).body["stories"].size(), 2u);

    struct Bad {
        const char *what;
        json body;
    };
    json longCaption = payload("everyone");
    longCaption["caption"] = std::string(2049, 'a');
    json badHours = payload("everyone");
    badHours["hours"] = 7;
    const Bad bad[] = {{"unknown audience", payload("friends")},
                       {"selected without people", payload("selected")},
                       {"caption too long", longCaption},
                       {"hours not offered", badHours}};
    for (const auto &c : bad) {
        EXPECT_EQ(anna.client.post("/api/stories", c.body).status, 400) << c.what;
    }
    const std::string hisUpload = boris.client.upload("story", "b.png", "image/png", png()).body["id"];
    json theirs = payload("everyone");
    theirs["mediaId"] = hisUpload;
    // The body is valid apart from the owner of the upload, so the answer is 403 and not 400.
    EXPECT_EQ(anna.client.post("/api/stories", theirs).status, 403);
}

TEST_F(StoriesTest, PublishingTwiceEditingAndDeleting) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string media = anna.client.upload("story", "s.png", "image/png", png()).body["id"];
    json body = payload("everyone");
    body["mediaId"] = media;
    // The same body is posted twice with the same media id. The second call succeeds too and
    // returns the existing story.
    const json first = anna.client.post("/api/stories", body).body["story"];
    const json second = anna.client.post("/api/stories", body).body["story"];
    EXPECT_EQ(first["id"], second["id"]) << "one story per upload";
    const std::string id = first["id"];

    json edit = payload("contacts");
    edit["caption"] = "Новое";
    ASSERT_EQ(anna.client.patch("/api/stories/" + id, edit).status, 200);
    const json edited = anna.client.get("/api/stories?archive=1").body["stories"][0];
    EXPECT_EQ(edited["caption"], "Новое");
    EXPECT_EQ(edited["audience"], "contacts");
    EXPECT_EQ(edited["expires_at"], first["expires_at"]) << "hours of an edit are ignored";
    // Boris is not among Anna's contacts in this test, so narrowing the audience takes the story
    // out of his feed.
    EXPECT_TRUE(boris.client.get("/api/stories").body["stories"].empty());
    // These two come before the author's own deletion: afterwards the story would be gone and a
    // 404 would prove nothing about who may change it.
    EXPECT_EQ(boris.client.patch("/api/stories/" + id, edit).status, 404);
    EXPECT_EQ(boris.client.del("/api/stories/" + id).status, 404);
    ASSERT_EQ(anna.client.del("/api/stories/" + id).status, 200);
    EXPECT_TRUE(anna.client.get("/api/stories").body["stories"].empty());
}

TEST_F(StoriesTest, ViewsReactionsAndRepliesFeedTheAuthorsActivity) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    const std::string id = publish(anna, payload("everyone"));
    // The repeated view has to succeed without adding to the count.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(boris.client.post("/api/stories/" + id + "/view").status, 200);
    }
    ASSERT_EQ(vera.client.post("/api/stories/" + id + "/view").status, 200);
    ASSERT_EQ(anna.client.post("/api/stories/" + id + "/view").status, 200);
    const json own = anna.client.get("/api/stories?owner=" + anna.id()).body["stories"][0];
    // Four views were posted: two by Boris, one by Vera and one by Anna. Boris counts once and
    // Anna not at all, which leaves 2.
    EXPECT_EQ(own["views"], 2) << "distinct viewers, the author not counted";
    EXPECT_EQ(boris.client.get("/api/stories").body["stories"][0]["seen"], true);
    Reply viewers = anna.client.get("/api/stories/" + id + "/viewers?offset=0");
    EXPECT_EQ(viewers.body["viewers"].size(), 2u);
    EXPECT_EQ(viewers.body["hasMore"], false);
    EXPECT_EQ(boris.client.get("/api/stories/" + id + "/viewers?offset=0").status, 404);

    // One reaction per person: a new one replaces, "" removes.
    EXPECT_EQ(boris.client.post("/api/stories/" + id + "/react", {{"reaction", "🔥"}, {"clientId", newClientId()}}).status, 200);
    EXPECT_EQ(boris.client.post("/api/stories/" + id + "/react", {{"reaction", "👍"}, {"clientId", newClientId()}}).status, 200);
    EXPECT_EQ(vera.client.post("/api/stories/" + id + "/react", {{"reaction", "😍"}, {"clientId", newClientId()}}).status, 200);
    EXPECT_EQ(vera.client.post("/api/stories/" + id + "/react", {{"reaction", ""}, {"clientId", newClientId()}}).status, 200);
    // Not every emoji is a reaction; one the server does not offer is a 400.
    EXPECT_EQ(vera.client.post("/api/stories/" + id + "/react", {{"reaction", "🐱"}, {"clientId", newClientId()}}).status, 400);
    EXPECT_EQ(boris.client.get("/api/stories").body["stories"][0]["reaction"], "👍");

    // A reply is a message in the direct chat with the author, posted once per clientId.
    auto a = stream(anna.client);
    // Both attempts share this id, as a client does when it retries after losing the answer. Each
    // gets a 200, but only the first may post.
    const std::string cid = newClientId();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(boris.client.post("/api/stories/" + id + "/reply", {{"body", " Красиво! "}, {"clientId", cid}}).status, 200);
    }
    auto msg = a->waitFor("message");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->data["body"], "Красиво!");
    EXPECT_EQ(msg->data["sender_id"], boris.id());
    EXPECT_EQ(msg->data["meta"]["story"], id);
    // The first message event was taken above, so another one arriving within 300 ms could only be
    // the duplicate.
    EXPECT_FALSE(a->sees("message", {}, std::chrono::milliseconds(300))) << "the retry posted nothing";
    const std::string chat = msg->data["chat_id"];
    EXPECT_EQ(anna.client.get("/api/chats/" + chat + "/messages").body["messages"].size(), 1u);

    // The bound is 2^53 - 1, above the row ids here, so the page begins with the newest row.
    Reply act = anna.client.get("/api/stories/" + id + "/activity?before=9007199254740991");
    ASSERT_EQ(act.status, 200);
    const json rows = act.body["activity"];
    // Two rows remain, both from Boris: his reply and his current reaction. His first reaction was
    // replaced, Vera's was removed again, and views are not listed here.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["value"], "Красиво!");
    EXPECT_EQ(rows[1]["value"], "👍");
    EXPECT_GT(rows[0]["id"].get<std::int64_t>(), rows[1]["id"].get<std::int64_t>());
    // The bound is exclusive. Passing the id of the newest row drops the reply and leaves the one
    // older row, the reaction.
    const json older = anna.client.get("/api/stories/" + id + "/activity?before=" + std::to_string(rows[0]["id"].get<std::int64_t>()))
                           .body["activity"];
    EXPECT_EQ(older.size(), 1u);

    // Switches the author turned off are enforced.
    json closed = payload("everyone");
    closed["allow_replies"] = false;
    closed["allow_reactions"] = false;
    ASSERT_EQ(anna.client.patch("/api/stories/" + id, closed).status, 200);
    // The audience is still everyone, so Vera can see the story. It is the action that is refused,
    // hence 403 and not the 404 of a story she may not see.
    EXPECT_EQ(vera.client.post("/api/stories/" + id + "/reply", {{"body", "Эй"}, {"clientId", newClientId()}}).status, 403);
    EXPECT_EQ(vera.client.post("/api/stories/" + id + "/react", {{"reaction", "🔥"}, {"clientId", newClientId()}}).status, 403);
}
