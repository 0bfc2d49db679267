// Chats and messages against a running server: direct chats, sends, paging, receipts, edits,
// reactions, deletes, forwards, pins, groups, blocking and search.

#include "core/db.h"
#include "server_fixture.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

using namespace pevra::server::test;

namespace {
// The default argument is evaluated at each call, so bodies made without an explicit client id
// never count as repeats of one another.
json text(const std::string &body, const std::string &clientId = newClientId()) {
    return {{"body", body}, {"clientId", clientId}};
}
} // namespace

// Starts each test with anna and boris signed up and no chat between them. Tests act through the
// clients of their users, open streams to see announcements, and read the list or the page back to
// check what was stored.
class ChatsTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        anna = std::make_unique<User>(makeUser("anna", "Анна"));
        boris = std::make_unique<User>(makeUser("boris", "Борис"));
    }
    // Safe to call repeatedly within a test, because starting a chat with the same peer gives back
    // the one that exists. A new chat is not in the peer's list until something is sent.
    std::string direct() {
        Reply r = anna->client.post("/api/chats", {{"peerId", boris->id()}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("id", "");
    }
    // A refused send is recorded as a failure, so tests that expect a refusal post directly
    // instead of using this. The id is 0 if the answer's message carries none.
    std::int64_t send(Client &c, const std::string &chat, const std::string &body) {
        Reply r = c.post("/api/chats/" + chat + "/messages", text(body));
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["message"].value("id", 0);
    }
    // Looks the chat up in the list as that client gets it. A chat that is not listed gives a null
    // json, which tests check with is_null, so absence can be told apart from an entry with empty
    // fields.
    json chatIn(Client &c, const std::string &chat) {
        const Reply list = c.get("/api/chats");
        for (const auto &ch : list.body["chats"]) {
            if (ch["id"] == chat) {
                return ch;
            }
        }
        return json();
    }
    std::unique_ptr<User> anna;
    std::unique_ptr<User> boris;
};

TEST_F(ChatsTest, DirectChatShowsForThePeerOnlyAfterTheFirstMessage) {
    const std::string chat = direct();
    EXPECT_TRUE(std::regex_match(chat, std::regex("^[a-f0-9-]{36}$"))) << chat;
    EXPECT_EQ(direct(), chat) << "starting again returns the same chat";
    // The pair of users decides the chat, not who asks: boris starting one with anna gets the chat
    // she began.
    EXPECT_EQ(boris->client.post("/api/chats", {{"peerId", anna->id()}}).body["id"], chat);

    User vera = makeUser("vera");
    Reply v = vera.client.post("/api/chats", {{"peerId", anna->id()}});
    ASSERT_EQ(v.status, 200);
    EXPECT_TRUE(chatIn(anna->client, v.body["id"]).is_null()) << "listed for the peer before any message";
    // The first message is what lists the chat for anna. Since it comes from the other side, it
    // also counts as her one unread message.
    send(vera.client, v.body["id"], "привет");
    json listed = chatIn(anna->client, v.body["id"]);
    ASSERT_FALSE(listed.is_null());
    EXPECT_EQ(listed["peer"]["id"], vera.id());
    EXPECT_EQ(listed["unread"], 1);
    EXPECT_EQ(listed["last_body"], "привет");
    EXPECT_FALSE(listed.contains("secret"));
    EXPECT_FALSE(listed.contains("group"));

    // A chat with oneself is a bad request, an unknown peer is not found. An outsider reading a
    // chat also gets 404, not 403, so the answer does not tell them that the chat exists.
    EXPECT_EQ(anna->client.post("/api/chats", {{"peerId", anna->id()}}).status, 400);
    EXPECT_EQ(anna->client.post("/api/chats", {{"peerId", "nobody-here"}}).status, 404);
    EXPECT_EQ(vera.client.get("/api/chats/" + chat + "/messages").status, 404) << "outsiders cannot read";
}

TEST_F(ChatsTest, RepeatedClientIdReturnsTheStoredMessageWithoutAnotherEvent) {
    const std::string chat = direct();
    // The stream is opened before the send; the two looks at it below depend on the first
    // announcement having reached it.
    auto peer = stream(boris->client);
    const std::string cid = newClientId();
    // The spaces around the text are dropped before it is stored, so the body is compared without
    // them.
    Reply first = anna->client.post("/api/chats/" + chat + "/messages", text("  один  ", cid));
    ASSERT_EQ(first.status, 200) << first.raw;
    const json &m = first.body["message"];
    EXPECT_GE(m["id"].get<std::int64_t>(), 1);
    EXPECT_EQ(m["client_id"], cid);
    EXPECT_EQ(m["sender_id"], anna->id());
    EXPECT_EQ(m["chat_id"], chat);
    EXPECT_EQ(m["body"], "один");
    EXPECT_EQ(m["kind"], "text");
    EXPECT_EQ(m["author"]["id"], anna->id());

    // The outbox replays with the same clientId, possibly after the text changed locally.
    for (const char *again : {"один", "другой текст"}) {
        // The stored message comes back with status 200 and its first text, so a resend looks like
        // a success to the client and a changed text under the same id is not taken over.
        Reply r = anna->client.post("/api/chats/" + chat + "/messages", text(again, cid));
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body["message"]["id"], m["id"]);
        EXPECT_EQ(r.body["message"]["body"], "один");
    }
    // The first look uses up the event of the original send. A second match for the same id could
    // come just from one of the repeats, so the next look must find nothing.
    EXPECT_TRUE(peer->sees("message", [&](const json &d) { return d["id"] == m["id"]; }));
    EXPECT_FALSE(peer->sees("message", [&](const json &d) { return d["id"] == m["id"]; }));
    EXPECT_EQ(boris->client.get("/api/chats/" + chat + "/messages").body["messages"].size(), 1u);
}

// A send's answer and each member's event are the message exactly as reading it back shows it to
// that member: replies, captions and voice details included.
TEST_F(ChatsTest, ASendsAnswerAndEventsAreTheMessageAsStored) {
    const std::string chat = direct();
    // Sent before the streams are opened, so it serves as the target of the reply and its event
    // does not mix with those waited for below.
    const std::int64_t first = send(boris->client, chat, "первое");
    auto annaEvents = stream(anna->client);
    auto borisEvents = stream(boris->client);
    // The eight bytes are the PNG signature; what follows is no real picture. The length is given
    // explicitly so that exactly those bytes go in front of the data.
    Reply image = anna->client.upload("image", "кот.png", "image/png", std::string("\x89PNG\r\n\x1A\n", 8) + "data");
    ASSERT_EQ(image.status, 200) << image.raw;
    // "OggS" is the mark that begins an Ogg page. The padding is built by count because a literal
    // would end at its first zero byte.
    Reply voice = anna->client.upload("voice", "v.ogg", "audio/ogg", std::string("OggS") + std::string(60, '\0'));
    ASSERT_EQ(voice.status, 200) << voice.raw;
    // One body for each thing a message can carry beyond plain text: a quoted reply, a caption
    // with spaces around it, and the length of a voice message.
    const std::vector<json> bodies = {
        {{"body", "ответ"}, {"replyTo", first}},
        {{"kind", "image"}, {"mediaId", image.body["id"]}, {"body", " подпись "}},
        {{"kind", "voice"}, {"mediaId", voice.body["id"]}, {"duration", 2.5}},
    };
    // Taken by value, since each body gets a client id of its own before it is sent.
    for (json body : bodies) {
        body["clientId"] = newClientId();
        const Reply r = anna->client.post("/api/chats/" + chat + "/messages", body);
        ASSERT_EQ(r.status, 200) << r.raw;
        const json answer = r.body["message"];
        // Reads the message back through the given client, because the same message can look
        // different to each member. If it is not on the page the result is null, which cannot
        // equal the answer.
        const auto stored = [&](Client &c) {
            const Reply page = c.get("/api/chats/" + chat + "/messages");
            for (const auto &m : page.body["messages"]) {
                if (m["id"] == answer["id"]) {
                    return m;
                }
            }
            return json();
        };
        EXPECT_EQ(answer, stored(anna->client)) << body;
        const auto own = annaEvents->waitFor("message", [&](const json &d) { return d["id"] == answer["id"]; });
        ASSERT_TRUE(own) << body;
        EXPECT_EQ(own->data, answer) << body;
        // The event for boris is compared with what boris reads back, not with the answer given to
        // anna, whose view of the message may differ.
        const auto peers = borisEvents->waitFor("message", [&](const json &d) { return d["id"] == answer["id"]; });
        ASSERT_TRUE(peers) << body;
        EXPECT_EQ(peers->data, stored(boris->client)) << body;
    }
}

// The author in a new message's event is kept between sends: after every change to what the
// recipient may see of them (made through the routes or by another program writing the file),
// the event must still equal the message as read afresh.
TEST_F(ChatsTest, TheAuthorInAMessageEventFollowsEveryChangeToTheirCard) {
    // A group and not a direct chat: one of the steps has anna block boris, which in a direct chat
    // would stop her own sends, while in the group the message still goes out and can be compared.
    Reply g = anna->client.post("/api/groups", {{"title", "Группа"}, {"members", {boris->id()}}});
    ASSERT_EQ(g.status, 200) << g.raw;
    const std::string chat = g.body["id"];
    auto borisEvents = stream(boris->client);
    auto annaEvents = stream(anna->client);
    struct Step {
        const char *what;
        std::function<void()> change;
    };
    // The steps build on each other and none is undone. The status set in the second is limited to
    // contacts in the third and becomes visible to boris again in the fourth, when anna adds him.
    const std::vector<Step> steps = {
        {"nothing changed", [] {}},
        {"a new name",
         [&] { ASSERT_EQ(anna->client.patch("/api/profile", {{"name", "Анна Новая"}, {"status", "в пути"}}).status, 200); }},
        {"the status only for contacts",
         [&] {
             ASSERT_EQ(anna->client.patch("/api/privacy", {{"field", "status"}, {"mode", "contacts"}}).status, 200);
         }},
        {"the recipient made a contact", [&] { ASSERT_EQ(anna->client.post("/api/contacts/" + boris->id()).status, 200); }},
        {"the recipient blocked",
         [&] { ASSERT_EQ(anna->client.post("/api/blocked", {{"user", boris->id()}, {"blocked", true}}).status, 200); }},
        {"another program renames the author",
         [&] {
             // The server is not told of this write. The 20 ms pause gives it a moment to notice
             // the changed file before the next message is sent.
             pevra::server::Db other(dir_.path().toStdString() + "/pevra.db");
             other.run("UPDATE users SET name = 'Анна извне' WHERE id = ?", anna->id());
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }},
    };
    for (const auto &step : steps) {
        step.change();
        // The message is sent after the change and is the first to carry it, so an author card
        // kept from the previous send would show the old state here.
        const std::int64_t id = send(anna->client, chat, step.what);
        const auto stored = [&](Client &c) {
            const Reply page = c.get("/api/chats/" + chat + "/messages");
            for (const auto &m : page.body["messages"]) {
                if (m["id"] == id) {
                    return m["author"];
                }
            }
            return json();
        };
        const auto seen = borisEvents->waitFor("message", [&](const json &d) { return d["id"] == id; });
        ASSERT_TRUE(seen) << step.what;
        EXPECT_EQ(seen->data["author"], stored(boris->client)) << step.what;
        // The author's own event is checked as well: the rules limit what boris sees of anna but
        // not what she sees of herself, so the two cards may differ for one message.
        const auto own = annaEvents->waitFor("message", [&](const json &d) { return d["id"] == id; });
        ASSERT_TRUE(own) << step.what;
        EXPECT_EQ(own->data["author"], stored(anna->client)) << step.what;
    }
}

TEST_F(ChatsTest, SendRefusesBadInputWithFinalStatuses) {
    const std::string chat = direct();
    // Uploaded by boris, then used by anna in a case below: an upload belongs to the one who made
    // it, and naming someone else's is answered like naming one that does not exist, with 403.
    Reply upload = boris->client.upload("image", "b.png", "image/png", std::string("\x89PNG\r\n\x1A\n", 8) + "data");
    ASSERT_EQ(upload.status, 200);
    struct Case {
        const char *what;
        json body;
        int status;
    };
    // The bodies are built once with their own client ids, so no case can be answered as a repeat
    // of another. All are sent by anna to a chat she may post in, which leaves the body as the
    // reason for each refusal.
    const std::vector<Case> cases = {
        {"blank body", text("   "), 400},
        {"4001 characters", text(std::string(4001, 'a')), 400},
        {"no clientId", {{"body", "x"}}, 400},
        {"clientId with a slash", text("x", "abc/def"), 400},
        {"unknown kind", {{"body", "x"}, {"clientId", newClientId()}, {"kind", "poll"}}, 400},
        {"sealed body in an ordinary chat", {{"kind", "secret"}, {"clientId", newClientId()}, {"iv", "a"}, {"cipher", "b"}}, 400},
        {"someone else's upload", {{"kind", "image"}, {"clientId", newClientId()}, {"mediaId", upload.body["id"]}}, 403},
        {"unknown upload", {{"kind", "voice"}, {"clientId", newClientId()}, {"mediaId", "nope"}}, 403},
    };
    for (const auto &c : cases) {
        Reply r = anna->client.post("/api/chats/" + chat + "/messages", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
        // Each refusal must also carry a text for the user, not a status alone.
        EXPECT_FALSE(r.error().empty()) << c.what;
    }
    // 4000 UTF-16 units are fine, counted as the client counts them (an emoji is two).
    std::string emoji;
    // 2000 emoji make 4000 UTF-16 units but 8000 bytes of UTF-8 and 2000 code points. Counting
    // bytes would refuse this text, and counting code points would let the one with the extra "a"
    // through; in units that one is 4001.
    for (int i = 0; i < 2000; ++i) {
        emoji += "😀";
    }
    EXPECT_EQ(anna->client.post("/api/chats/" + chat + "/messages", text(emoji)).status, 200);
    EXPECT_EQ(anna->client.post("/api/chats/" + chat + "/messages", text(emoji + "a")).status, 400);
    // The id has the right form but belongs to no chat, so the answer is 404 and not the 400 of a
    // malformed body.
    EXPECT_EQ(anna->client.post("/api/chats/00000000-0000-4000-8000-000000000000/messages", text("x")).status, 404);
}

TEST_F(ChatsTest, TheListedLastMediaMessageCarriesItsCaptionNotALabel) {
    const std::string chat = direct();
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "data";
    struct Case {
        const char *what;
        std::string caption;
    };
    // The second case is the telling one: with no caption the list must give an empty last_body
    // and leave it to last_kind to say that it was an image.
    for (const Case &c : {Case{"with a caption", "закат"}, Case{"without one", ""}}) {
        // Each message gets an upload of its own.
        Reply upload = anna->client.upload("image", "a.png", "image/png", png);
        ASSERT_EQ(upload.status, 200);
        Reply sent = anna->client.post("/api/chats/" + chat + "/messages",
                                       {{"kind", "image"}, {"clientId", newClientId()}, {"mediaId", upload.body["id"]},
                                        {"body", c.caption}});
        ASSERT_EQ(sent.status, 200) << sent.raw;
        const json listed = chatIn(boris->client, chat);
        EXPECT_EQ(listed["last_kind"], "image") << c.what;
        EXPECT_EQ(listed["last_body"], c.caption) << c.what;
    }
}

TEST_F(ChatsTest, PagesAreContiguousAndNewestLast) {
    const std::string chat = direct();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 120; ++i) {
        // Odd numbers come from boris and even ones from anna, so pages mix both senders. ids[i]
        // is the id of message "m" plus i, which lets the checks below speak in positions.
        ids.push_back(send(i % 2 ? boris->client : anna->client, chat, "m" + std::to_string(i)));
    }
    Reply newest = anna->client.get("/api/chats/" + chat + "/messages");
    ASSERT_EQ(newest.status, 200);
    const json &page = newest.body["messages"];
    // A page holds 50 of the 120 messages. Without a cursor these are the newest, positions 70 to
    // 119, listed oldest first; hence page[i] is ids[70 + i].
    ASSERT_EQ(page.size(), 50u);
    EXPECT_EQ(newest.body["hasMore"], true);
    for (size_t i = 0; i < page.size(); ++i) {
        EXPECT_EQ(page[i]["id"], ids[70 + i]);
        if (i > 0) {
            EXPECT_GE(page[i]["created_at"].get<std::int64_t>(), page[i - 1]["created_at"].get<std::int64_t>());
        }
    }
    // "before" leaves out the id it names: before position 70 come 20 to 69, and before position
    // 20 the remaining 0 to 19. Passing the first id of a page therefore gives the page in front
    // of it, with no gap and no overlap.
    Reply older = anna->client.get("/api/chats/" + chat + "/messages?before=" + std::to_string(ids[70]));
    EXPECT_EQ(older.body["messages"].front()["id"], ids[20]);
    EXPECT_EQ(older.body["messages"].back()["id"], ids[69]);
    Reply oldest = anna->client.get("/api/chats/" + chat + "/messages?before=" + std::to_string(ids[20]));
    EXPECT_EQ(oldest.body["messages"].size(), 20u);
    EXPECT_EQ(oldest.body["hasMore"], false);

    Reply around = anna->client.get("/api/chats/" + chat + "/around?id=" + std::to_string(ids[60]));
    ASSERT_EQ(around.status, 200);
    // The page ends with the message asked for and reaches back 50 in all: from position 60 to 11,
    // since 60 - 49 = 11. Positions 0 to 10 are left, so hasMore is true.
    EXPECT_EQ(around.body["messages"].back()["id"], ids[60]);
    EXPECT_EQ(around.body["messages"].front()["id"], ids[11]);
    EXPECT_EQ(around.body["hasMore"], true);
    // Ids start at 1, so 0 is refused like a cursor that is no number.
    EXPECT_EQ(anna->client.get("/api/chats/" + chat + "/around?id=0").status, 400);
    EXPECT_EQ(anna->client.get("/api/chats/" + chat + "/messages?before=abc").status, 400);
}

TEST_F(ChatsTest, SendingReadsTheChatUpToTheNewMessage) {
    const std::string chat = direct();
    send(anna->client, chat, "раз");
    send(anna->client, chat, "два");
    ASSERT_EQ(chatIn(boris->client, chat)["unread"], 2);
    // The reply lies above both of anna's messages, so moving the mark of boris to it clears his 2
    // unread. Anna's own mark stays where it was, and the reply is her 1 unread message.
    const auto reply = send(boris->client, chat, "ответ");
    EXPECT_EQ(chatIn(boris->client, chat)["unread"], 0);
    EXPECT_EQ(chatIn(anna->client, chat)["peer_read"], reply);
    EXPECT_EQ(chatIn(anna->client, chat)["unread"], 1) << "the peer's mark moves, not the other member's";
}

TEST_F(ChatsTest, ReadReceiptsAreMonotonicAndReachTheSender) {
    const std::string chat = direct();
    auto annaEvents = stream(anna->client);
    // A second session of the same user, to show that reading on one device also refreshes the
    // list on another.
    Client borisTwo = session("boris");
    auto borisOther = stream(borisTwo);
    const auto m1 = send(anna->client, chat, "раз");
    const auto m2 = send(anna->client, chat, "два");
    EXPECT_EQ(chatIn(boris->client, chat)["unread"], 2);

    // Marking the later message read covers the earlier one too, because the mark is a position
    // and not a list of messages.
    ASSERT_EQ(boris->client.post("/api/chats/" + chat + "/receipt", {{"id", m2}, {"kind", "read"}}).status, 200);
    auto r = annaEvents->waitFor("receipt", [&](const json &d) { return d["read_id"] == m2; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data["user"], boris->id());
    EXPECT_EQ(r->data["chat"], chat);
    // Nothing here marks the messages as delivered by a separate request; the read mark carries
    // the delivered one along.
    EXPECT_EQ(r->data["delivered_id"], m2) << "both marks, always";
    EXPECT_TRUE(borisOther->sees("chats"));
    EXPECT_EQ(chatIn(boris->client, chat)["unread"], 0);
    EXPECT_EQ(chatIn(anna->client, chat)["peer_read"], m2);

    // A lower mark changes nothing and announces nothing.
    ASSERT_EQ(boris->client.post("/api/chats/" + chat + "/receipt", {{"id", m1}, {"kind", "read"}}).status, 200);
    // The lower mark is accepted with status 200, so a late or repeated receipt is no error for
    // the client, but the sender must not hear of it and the mark must not move back.
    EXPECT_FALSE(annaEvents->sees("receipt", [&](const json &d) { return d["read_id"] == m1; }));
    EXPECT_EQ(chatIn(anna->client, chat)["peer_read"], m2);
}

TEST_F(ChatsTest, DeliveryToAStreamRaisesTheDeliveredMark) {
    const std::string chat = direct();
    auto annaEvents = stream(anna->client);
    // An open stream is all it takes: boris sends no receipt in this test, yet anna gets one,
    // because the event reaching his stream counts as delivery.
    auto borisEvents = stream(boris->client);
    const auto id = send(anna->client, chat, "дошло?");
    ASSERT_TRUE(borisEvents->sees("message", [&](const json &d) { return d["id"] == id; }));
    auto r = annaEvents->waitFor("receipt", [&](const json &d) { return d["delivered_id"] == id; });
    ASSERT_TRUE(r);
    // Delivery must not pass for reading, so the read mark in the same receipt is still 0.
    EXPECT_EQ(r->data["read_id"], 0);
    EXPECT_EQ(chatIn(anna->client, chat)["peer_delivered"], id);
}

TEST_F(ChatsTest, EditsAndReactionsFollowTheRules) {
    const std::string chat = direct();
    auto peer = stream(boris->client);
    const auto id = send(anna->client, chat, "черновик");
    const std::string path = "/api/messages/" + std::to_string(id);

    // Both refusals come before the real edit and must leave the text alone. Another's message is
    // 403 even for a member of the chat, and a blank text is 400, as it is for a new message.
    EXPECT_EQ(boris->client.patch(path, {{"body", "чужое"}}).status, 403);
    EXPECT_EQ(anna->client.patch(path, {{"body", "  "}}).status, 400);
    Reply edited = anna->client.patch(path, {{"body", "чистовик"}});
    ASSERT_EQ(edited.status, 200);
    EXPECT_EQ(edited.body["message"]["body"], "чистовик");
    EXPECT_GT(edited.body["message"]["edited_at"].get<std::int64_t>(), 0);
    EXPECT_TRUE(peer->sees("message-update", [&](const json &d) { return d["body"] == "чистовик"; }));

    // Posts a reaction to the one message of this test and returns the full list of reactions
    // after it, so each call shows the state it led to.
    auto react = [&](Client &c, const std::string &emoji) {
        Reply r = c.post(path + "/reaction", {{"emoji", emoji}});
        EXPECT_EQ(r.status, 200);
        return r.body["message"]["reactions"];
    };
    // A user has at most one reaction per message. Anna's 👍 and the 🔥 of boris make two entries;
    // his 👍 then replaces the 🔥, giving one entry with count 2; his second 👍 takes it back,
    // leaving count 1.
    react(anna->client, "👍");
    json both = react(boris->client, "🔥");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["emoji"], "👍");
    EXPECT_EQ(both[1]["emoji"], "🔥");
    json replaced = react(boris->client, "👍");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]["count"], 2);
    json removed = react(boris->client, "👍");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["count"], 1);
    // Reactions travel as updates of the message, like edits. The condition asks for a non-empty
    // list because the update from the edit above has the same id.
    EXPECT_TRUE(peer->sees("message-update", [&](const json &d) { return d["id"] == id && !d["reactions"].empty(); }));
    EXPECT_EQ(anna->client.post("/api/messages/999999/reaction", {{"emoji", "👍"}}).status, 404);
}

TEST_F(ChatsTest, DeleteForMeHidesAndDeleteForEveryoneRemoves) {
    const std::string chat = direct();
    auto annaEvents = stream(anna->client);
    auto borisEvents = stream(boris->client);
    const auto mine = send(anna->client, chat, "моё");
    const auto theirs = send(boris->client, chat, "его");

    // Deleting for everyone is for the sender's own messages here. The message must survive this
    // refusal, since the next request hides it for anna alone.
    EXPECT_EQ(anna->client.post("/api/messages/delete", {{"ids", {theirs}}, {"everyone", true}}).status, 403);

    ASSERT_EQ(anna->client.post("/api/messages/delete", {{"ids", {theirs}}, {"everyone", false}}).status, 200);
    // Hiding is announced to the user's own streams, so other devices can drop the message.
    // json{theirs} is an array with one id, the form the event uses.
    EXPECT_TRUE(annaEvents->sees("message-delete", [&](const json &d) { return d["ids"] == json{theirs}; }));
    EXPECT_FALSE(borisEvents->sees("message-delete"));
    EXPECT_EQ(anna->client.get("/api/chats/" + chat + "/messages").body["messages"].size(), 1u);
    EXPECT_EQ(boris->client.get("/api/chats/" + chat + "/messages").body["messages"].size(), 2u);
    // The hidden message is the newer one, so the list falls back to the one before it for anna,
    // while boris still has both.
    EXPECT_EQ(chatIn(anna->client, chat)["last_body"], "моё") << "the preview skips hidden messages";

    // Now the message is removed for both sides, so boris gets the event this time and is left
    // with his own message, the one anna had merely hidden.
    ASSERT_EQ(anna->client.post("/api/messages/delete", {{"ids", {mine}}, {"everyone", true}}).status, 200);
    auto ev = borisEvents->waitFor("message-delete");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data["chat"], chat);
    EXPECT_EQ(ev->data["ids"], json{mine});
    const json left = boris->client.get("/api/chats/" + chat + "/messages").body["messages"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], theirs);
}

TEST_F(ChatsTest, ForwardedCopiesArriveAsEventsWithTheAuthorsName) {
    const std::string chat = direct();
    User vera = makeUser("vera", "Вера");
    // Vera starts this chat and anna is its other member. Boris is not in it, and vera is not in
    // the chat the original comes from, which sets up the two refusals at the end.
    const std::string target = vera.client.post("/api/chats", {{"peerId", anna->id()}}).body["id"];
    const auto original = send(boris->client, chat, "пересылаемое");
    auto annaEvents = stream(anna->client);
    auto veraEvents = stream(vera.client);

    const std::string cid = newClientId();
    ASSERT_EQ(anna->client.post("/api/messages/forward", {{"ids", {original}}, {"chats", {target}}, {"clientId", cid}}).status,
              200);
    auto copy = veraEvents->waitFor("message");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->data["chat_id"], target);
    EXPECT_EQ(copy->data["body"], "пересылаемое");
    EXPECT_EQ(copy->data["sender_id"], anna->id());
    // The sender of a copy is the one who forwarded it, while the name in "forwarded" is that of
    // the original author.
    EXPECT_EQ(copy->data["forwarded"]["name"], "Борис");
    EXPECT_EQ(copy->data["client_id"], cid);
    EXPECT_TRUE(annaEvents->sees("message", [&](const json &d) { return d["chat_id"] == target; }));

    // Repeating the forward creates nothing new.
    ASSERT_EQ(anna->client.post("/api/messages/forward", {{"ids", {original}}, {"chats", {target}}, {"clientId", cid}}).status,
              200);
    // The same client id with the same messages and chats counts as a repeat: the request succeeds
    // again, but no second copy is announced.
    EXPECT_FALSE(veraEvents->sees("message"));
    // Not into chats the user is not in, nor messages the user cannot see.
    EXPECT_EQ(boris->client.post("/api/messages/forward",
                                 {{"ids", {original}}, {"chats", {target}}, {"clientId", newClientId()}})
                  .status,
              404);
    // Vera is in the target chat but not in the one the message comes from. She gets 404, the same
    // as for a message that does not exist.
    EXPECT_EQ(vera.client.post("/api/messages/forward", {{"ids", {original}}, {"chats", {target}}, {"clientId", newClientId()}})
                  .status,
              404);
}

TEST_F(ChatsTest, ForwardedCopiesNeverMeetTheSendersOwnClientIds) {
    const std::string chat = direct();
    const auto m1 = send(boris->client, chat, "первое");
    const auto m2 = send(boris->client, chat, "второе");
    // Takes the client id as given instead of drawing a new one, since this test is about ids that
    // look alike.
    const auto texts = [&](const std::string &cid, const std::string &body) {
        return json{{"kind", "text"}, {"clientId", cid}, {"body", body}};
    };
    // Gives the texts in the order of the page, oldest first, so a missing, repeated or misplaced
    // message shows up in one comparison.
    const auto bodies = [&] {
        std::vector<std::string> out;
        const json page = anna->client.get("/api/chats/" + chat + "/messages").body["messages"];
        for (const auto &m : page) {
            out.push_back(m["body"]);
        }
        return out;
    };

    // The sender's own "fwa-1" was there first: forwarding two messages under "fwa" still works.
    ASSERT_EQ(anna->client.post("/api/chats/" + chat + "/messages", texts("fwa-1", "своё")).status, 200);
    Reply forward = anna->client.post("/api/messages/forward", {{"ids", {m1, m2}}, {"chats", {chat}}, {"clientId", "fwa"}});
    EXPECT_EQ(forward.status, 200) << forward.raw;
    // Three messages were there (two from boris, one from anna) and two copies follow. Had a copy
    // been taken for the existing "fwa-1", just one would have been added.
    EXPECT_EQ(bodies(), (std::vector<std::string>{"первое", "второе", "своё", "первое", "второе"}));

    // The forward under "fwb" came first: the sender's own "fwb-1" is a message of its own.
    ASSERT_EQ(anna->client.post("/api/messages/forward", {{"ids", {m1, m2}}, {"chats", {chat}}, {"clientId", "fwb"}}).status,
              200);
    // Had the second forwarded copy taken up this id, the send would be answered with that copy.
    // The text and the absence of "forwarded" show that it was stored as a message of anna's own.
    Reply own = anna->client.post("/api/chats/" + chat + "/messages", texts("fwb-1", "ещё своё"));
    ASSERT_EQ(own.status, 200) << own.raw;
    EXPECT_EQ(own.body["message"]["body"], "ещё своё");
    EXPECT_FALSE(own.body["message"].contains("forwarded")) << own.raw;
    EXPECT_EQ(bodies().back(), "ещё своё");
    // Five from the first part, two copies under "fwb" and this last one make 8.
    EXPECT_EQ(bodies().size(), 8u);
}

// Every member's copy of a new message shows its author as the author's rules show them to that
// member: one member's view never reaches another.
TEST_F(ChatsTest, EachMemberSeesTheAuthorOfANewMessageUnderTheAuthorsRulesForThem) {
    User vera = makeUser("vera", "Вера");
    ASSERT_EQ(anna->client.patch("/api/profile", {{"status", "в отпуске"}}).status, 200);
    // Two rules that split the readers: status goes to contacts, which will be boris, and presence
    // to selected people, which is vera. Each of them may see exactly what the other may not, so a
    // card handed to the wrong reader would show.
    ASSERT_EQ(anna->client.patch("/api/privacy", {{"field", "status"}, {"mode", "contacts"}, {"selected", json::array()}})
                  .status,
              200);
    ASSERT_EQ(anna->client.patch("/api/privacy", {{"field", "presence"}, {"mode", "selected"}, {"selected", {vera.id()}}})
                  .status,
              200);
    ASSERT_EQ(anna->client.post("/api/contacts/" + boris->id()).status, 200);
    Reply created = anna->client.post("/api/groups", {{"title", "Трое"}, {"members", {boris->id(), vera.id()}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string group = created.body["id"];

    // Anna's stream does two jobs: it receives her own copy, and it makes her online, without
    // which the presence check below could not tell hidden from offline.
    auto annaEvents = stream(anna->client);
    auto borisEvents = stream(boris->client);
    auto veraEvents = stream(vera.client);
    const std::int64_t id = send(anna->client, group, "всем привет");
    json copies[3];
    // The condition also stores the event: the assignment runs when the id matches, and the comma
    // expression then yields true. The copy is compared field by field below.
    EXPECT_TRUE(annaEvents->sees("message", [&](const json &d) { return d["id"] == id && (copies[0] = d, true); }));
    EXPECT_TRUE(borisEvents->sees("message", [&](const json &d) { return d["id"] == id && (copies[1] = d, true); }));
    EXPECT_TRUE(veraEvents->sees("message", [&](const json &d) { return d["id"] == id && (copies[2] = d, true); }));
    struct Seen {
        const char *who;
        bool status;
        bool presence;
    };
    const Seen seen[] = {{"the author", true, true}, {"a contact", true, false}, {"a selected member", false, true}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(seen[i].who);
        const json &author = copies[i]["author"];
        EXPECT_EQ(author["id"], anna->id());
        EXPECT_EQ(author["name"], "Анна");
        // value() makes a missing status and an empty one the same, so a hidden status may come in
        // either form.
        EXPECT_EQ(author.value("status", ""), seen[i].status ? "в отпуске" : "");
        EXPECT_EQ(author["presence_hidden"], !seen[i].presence);
        // Hidden presence must not leak through the online flag: for boris it reads false although
        // anna is connected.
        EXPECT_EQ(author["online"], seen[i].presence);
        EXPECT_TRUE(copies[i]["reactions"].empty());
    }
}

TEST_F(ChatsTest, GroupsPinsAndJoinLinks) {
    User vera = makeUser("vera", "Вера");
    User gleb = makeUser("gleb", "Глеб");
    // Gleb lets nobody add him to groups. Creating one with him in it still succeeds; he is left
    // out, and further down he gets in by joining on his own.
    ASSERT_EQ(gleb.client.patch("/api/privacy", {{"field", "groups"}, {"mode", "nobody"}, {"selected", json::array()}}).status,
              200);
    auto veraEvents = stream(vera.client);
    Reply created = anna->client.post("/api/groups", {{"title", "  Команда  "}, {"members", {boris->id(), vera.id(), gleb.id()}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string group = created.body["id"];
    EXPECT_TRUE(std::regex_match(group, std::regex("^[a-f0-9-]{36}$")));
    EXPECT_TRUE(veraEvents->sees("chats"));

    json own = chatIn(anna->client, group);
    // A group fills the same "peer" entry of the list that a direct chat uses for the other
    // person, with its title, trimmed of spaces, and its own id.
    EXPECT_EQ(own["peer"]["name"], "Команда");
    EXPECT_EQ(own["peer"]["id"], group);
    EXPECT_EQ(own["group"]["count"], 3) << "the member who forbids groups is skipped";
    EXPECT_EQ(own["group"]["role"], "owner");
    // The invite is in the owner's entry and missing from a plain member's, so it is read here as
    // anna and used by gleb below.
    const std::string invite = own["group"]["invite"];
    EXPECT_TRUE(std::regex_match(invite, std::regex("[A-Za-z0-9_-]{24}")));
    json member = chatIn(vera.client, group);
    EXPECT_EQ(member["group"]["role"], "member");
    EXPECT_FALSE(member["group"].contains("invite"));
    EXPECT_TRUE(chatIn(gleb.client, group).is_null());

    const auto id = send(vera.client, group, "закрепи меня");
    // A member may not pin, not even their own message, but may read the pin afterwards.
    EXPECT_EQ(vera.client.post("/api/chats/" + group + "/pin", {{"messageId", id}}).status, 403);
    ASSERT_EQ(anna->client.post("/api/chats/" + group + "/pin", {{"messageId", id}}).status, 200);
    EXPECT_TRUE(veraEvents->sees("pin", [&](const json &d) { return d["chat"] == group; }));
    EXPECT_EQ(vera.client.get("/api/chats/" + group + "/pin").body["message"]["id"], id);
    // Deleting the pinned message unpins it.
    ASSERT_EQ(vera.client.post("/api/messages/delete", {{"ids", {id}}, {"everyone", true}}).status, 200);
    EXPECT_TRUE(anna->client.get("/api/chats/" + group + "/pin").body["message"].is_null());

    // Joining by the link, once.
    EXPECT_EQ(gleb.client.post("/api/groups/join", {{"token", "short"}}).status, 400);
    EXPECT_EQ(gleb.client.post("/api/groups/join", {{"token", std::string(24, 'A')}}).status, 404);
    // Joining twice gives the same answer both times. The count that follows is 4 and not 5, so
    // the second join adds no second membership.
    for (int i = 0; i < 2; ++i) {
        Reply joined = gleb.client.post("/api/groups/join", {{"token", invite}});
        ASSERT_EQ(joined.status, 200);
        EXPECT_EQ(joined.body["id"], group);
    }
    EXPECT_EQ(chatIn(anna->client, group)["group"]["count"], 4);
    EXPECT_EQ(anna->client.post("/api/groups", {{"title", "   "}}).status, 400);
    // One character over the limit of 80 is refused, and a title of spaces alone counts as empty.
    EXPECT_EQ(anna->client.post("/api/groups", {{"title", std::string(81, 'x')}}).status, 400);
}

TEST_F(ChatsTest, BlockingStopsMessagesBothWays) {
    const std::string chat = direct();
    // Sent while both may still write, to show that it is the block, not the chat, that causes the
    // refusals below.
    send(anna->client, chat, "до блокировки");
    auto annaEvents = stream(anna->client);
    auto borisEvents = stream(boris->client);
    ASSERT_EQ(boris->client.post("/api/blocked", {{"user", anna->id()}, {"blocked", true}}).status, 200);
    // Both sides are told to refresh their lists, since the block changes what each may see of the
    // other.
    EXPECT_TRUE(borisEvents->sees("chats"));
    EXPECT_TRUE(annaEvents->sees("chats"));
    EXPECT_EQ(boris->client.get("/api/blocked").body["users"][0]["id"], anna->id());

    // The two sides are refused with different texts: the one who was blocked learns just that the
    // user limits who may write, while the blocker is told of their own block.
    const Reply blocked = anna->client.post("/api/chats/" + chat + "/messages", text("после"));
    EXPECT_EQ(blocked.status, 403);
    EXPECT_EQ(blocked.error(), "Пользователь ограничил круг тех, кто может ему писать");
    const Reply blocker = boris->client.post("/api/chats/" + chat + "/messages", text("после"));
    EXPECT_EQ(blocker.status, 403);
    EXPECT_EQ(blocker.error(), "Вы заблокировали этого пользователя");
    // The blocker's presence is hidden from the blocked user.
    const Reply seen = anna->client.get("/api/users/by-name?username=boris");
    EXPECT_EQ(seen.body["user"]["presence_hidden"], true);

    // Lifting the block restores the right to write at once, with nothing else to undo.
    ASSERT_EQ(boris->client.post("/api/blocked", {{"user", anna->id()}, {"blocked", false}}).status, 200);
    EXPECT_EQ(anna->client.post("/api/chats/" + chat + "/messages", text("снова")).status, 200);
}

// A member's right to post is kept between their sends: every change to it takes effect at the
// next send, whether made through the routes or by another program writing the file.
TEST_F(ChatsTest, EveryChangeToTheRightToPostTakesEffectAtTheNextSend) {
    const std::string chat = direct();
    const std::string notTaken = "Пользователь ограничил круг тех, кто может ему писать";
    // An empty error means that the text is not checked, which is used for sends that succeed and
    // for the final 404.
    struct Step {
        const char *what;
        std::function<void()> change;
        int status;
        std::string error;
    };
    const auto privacy = [&](const char *mode) {
        ASSERT_EQ(boris->client.patch("/api/privacy", {{"field", "messages"}, {"mode", mode}}).status, 200);
    };
    const auto block = [&](Client &who, const User &whom, bool on) {
        ASSERT_EQ(who.post("/api/blocked", {{"user", whom.id()}, {"blocked", on}}).status, 200);
    };
    // Anna is the sender throughout. The steps build on each other: "contacts" refuses her until
    // boris adds her, lets her write while she is a contact and refuses her again once removed,
    // and "everyone" then opens the chat for the last step.
    const std::vector<Step> steps = {
        {"nothing changed", [] {}, 200, ""},
        {"the peer blocks the sender", [&] { block(boris->client, *anna, true); }, 403, notTaken},
        {"the peer unblocks", [&] { block(boris->client, *anna, false); }, 200, ""},
        {"the sender blocks the peer", [&] { block(anna->client, *boris, true); }, 403,
         "Вы заблокировали этого пользователя"},
        {"the sender unblocks", [&] { block(anna->client, *boris, false); }, 200, ""},
        {"the peer takes messages from nobody", [&] { privacy("nobody"); }, 403, notTaken},
        {"the peer takes them from contacts", [&] { privacy("contacts"); }, 403, notTaken},
        {"the peer adds the sender as a contact",
         [&] { ASSERT_EQ(boris->client.post("/api/contacts/" + anna->id()).status, 200); }, 200, ""},
        {"the peer removes the contact",
         [&] { ASSERT_EQ(boris->client.del("/api/contacts/" + anna->id()).status, 200); }, 403, notTaken},
        {"the peer takes them from everyone", [&] { privacy("everyone"); }, 200, ""},
        {"another program removes the sender from the chat",
         [&] {
             // This has to be the last step, since nothing puts anna back. The server does not
             // take part in the write, so the pause leaves it time to notice the change; after
             // that she is an outsider and gets 404.
             pevra::server::Db other(dir_.path().toStdString() + "/pevra.db");
             other.run("DELETE FROM chat_members WHERE chat_id = ? AND user_id = ?", chat, anna->id());
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         404, ""},
    };
    for (const auto &step : steps) {
        step.change();
        // Twice: the first send after a change must see it, the second must not forget it.
        for (int i = 0; i < 2; ++i) {
            // Each send draws a new client id. With a repeated one the server could answer with a
            // message stored earlier and the check of the right to post would prove nothing.
            const Reply r = anna->client.post("/api/chats/" + chat + "/messages", text(step.what));
            EXPECT_EQ(r.status, step.status) << step.what << " " << r.raw;
            if (!step.error.empty()) {
                EXPECT_EQ(r.error(), step.error) << step.what;
            }
        }
    }
}

TEST_F(ChatsTest, SettingsArePerUserAndOrderTheList) {
    const std::string first = direct();
    send(anna->client, first, "a");
    User vera = makeUser("vera");
    const std::string second = vera.client.post("/api/chats", {{"peerId", anna->id()}}).body["id"];
    send(vera.client, second, "b");
    // With nothing pinned the chat with the latest message leads, here vera's.
    EXPECT_EQ(anna->client.get("/api/chats").body["chats"][0]["id"], second);

    Client annaTwo = session("anna");
    auto other = stream(annaTwo);
    // The value does not fit in 32 bits, so it must be carried as a 64-bit number all the way to
    // the list.
    const std::int64_t until = 4102444800000;
    ASSERT_EQ(anna->client.patch("/api/chats/" + first + "/settings", {{"pinned", true}, {"muted_until", until}}).status, 200);
    EXPECT_TRUE(other->sees("chats"));
    const json list = anna->client.get("/api/chats").body["chats"];
    // The pin outweighs the newer message in the other chat, so the older chat moves to the front.
    EXPECT_EQ(list[0]["id"], first);
    EXPECT_EQ(list[0]["pinned"], true);
    EXPECT_EQ(list[0]["muted_until"], until);
    // Settings belong to the membership: the same chat stays unpinned for boris.
    EXPECT_EQ(chatIn(boris->client, first)["pinned"], false);
    // A request names just the settings it changes; this one sends "archived" alone.
    ASSERT_EQ(anna->client.patch("/api/chats/" + first + "/settings", {{"archived", true}}).status, 200);
    EXPECT_EQ(chatIn(anna->client, first)["archived"], true);
    EXPECT_EQ(anna->client.patch("/api/chats/" + first + "/settings", {{"muted_until", -5}}).status, 400);
}

TEST_F(ChatsTest, SearchFoldsCaseAndYoAndRespectsHiddenMessages) {
    const std::string chat = direct();
    // The two texts differ in case and in ё against е, and the query below is written in yet
    // another way, so both are found just if text and query are folded alike.
    const auto a = send(anna->client, chat, "Ёлка в ЗАЛЕ");
    const auto b = send(boris->client, chat, "елка на улице");
    send(boris->client, chat, "ничего общего");
    const auto link = send(boris->client, chat, "смотри https://example.org/x");

    // The query goes into the URL, so letters beyond ASCII, spaces and quotes must be
    // percent-encoded first.
    Reply r = anna->client.get("/api/search/messages?q=" + httplib::detail::encode_query_param("ЕЛКА"));
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.body["messages"].size(), 2u);
    EXPECT_EQ(r.body["messages"][0]["id"], b) << "newest first";
    EXPECT_EQ(r.body["messages"][1]["id"], a);
    EXPECT_EQ(r.body["messages"][0]["chat_id"], chat);
    EXPECT_EQ(r.body["messages"][0]["author"]["id"], boris->id());
    EXPECT_EQ(r.body["hasMore"], false);

    // As with message pages, "before" leaves out the id it names: of b and a, just a remains.
    Reply paged = anna->client.get("/api/search/messages?q=" + httplib::detail::encode_query_param("елка") +
                                   "&before=" + std::to_string(b));
    ASSERT_EQ(paged.body["messages"].size(), 1u);
    EXPECT_EQ(paged.body["messages"][0]["id"], a);

    // Hidden for anna alone, though boris wrote it; the search must apply the same rule as the
    // chat does and drop it for her.
    ASSERT_EQ(anna->client.post("/api/messages/delete", {{"ids", {b}}, {"everyone", false}}).status, 200);
    EXPECT_EQ(anna->client.get("/api/search/messages?q=" + httplib::detail::encode_query_param("елка")).body["messages"].size(),
              1u);
    // Outsiders find nothing in chats they are not in.
    User vera = makeUser("vera");
    EXPECT_TRUE(vera.client.get("/api/search/messages?q=" + httplib::detail::encode_query_param("елка")).body["messages"].empty());
    // Two encoded spaces: a query that is blank once trimmed is refused instead of matching
    // everything.
    EXPECT_EQ(anna->client.get("/api/search/messages?q=%20%20").status, 400);

    Reply links = anna->client.get("/api/chats/" + chat + "/media?type=links");
    ASSERT_EQ(links.body["messages"].size(), 1u);
    EXPECT_EQ(links.body["messages"][0]["id"], link);
    // A known type with nothing to show is an empty list, while an unknown type is refused.
    EXPECT_TRUE(anna->client.get("/api/chats/" + chat + "/media?type=voice").body["messages"].empty());
    EXPECT_EQ(anna->client.get("/api/chats/" + chat + "/media?type=photos").status, 400);
}

TEST_F(ChatsTest, ContactsAreOneDirectional) {
    ASSERT_EQ(anna->client.post("/api/contacts/" + boris->id()).status, 200);
    EXPECT_EQ(anna->client.get("/api/contacts").body["users"][0]["id"], boris->id());
    EXPECT_TRUE(boris->client.get("/api/contacts").body["users"].empty());
    // Oneself is refused as a bad request, an unknown user as not found, the same split as when
    // starting a chat.
    EXPECT_EQ(anna->client.post("/api/contacts/" + anna->id()).status, 400);
    EXPECT_EQ(anna->client.post("/api/contacts/nobody").status, 404);
    ASSERT_EQ(anna->client.del("/api/contacts/" + boris->id()).status, 200);
    EXPECT_TRUE(anna->client.get("/api/contacts").body["users"].empty());

    // The leading @ is not part of the username, and the beginning of the name is enough to find
    // it.
    Reply found = anna->client.get("/api/users?q=" + httplib::detail::encode_query_param("@bor"));
    ASSERT_EQ(found.body["users"].size(), 1u);
    EXPECT_EQ(found.body["users"][0]["id"], boris->id());
    // The display name is searched too, whatever its case: the query is in lower case while the
    // name begins with a capital.
    Reply byName = anna->client.get("/api/users?q=" + httplib::detail::encode_query_param("борис"));
    ASSERT_EQ(byName.body["users"].size(), 1u);
    EXPECT_TRUE(anna->client.get("/api/users?q=anna").body["users"].empty()) << "search leaves out the user";
}

TEST_F(ChatsTest, OnlyNullUnpinsAndOtherNonIdsAreRefused) {
    const std::string chat = direct();
    const auto id = send(anna->client, chat, "закреплено");
    const std::string path = "/api/chats/" + chat + "/pin";
    ASSERT_EQ(anna->client.post(path, {{"messageId", id}}).status, 200);
    struct Case {
        const char *what;
        json body;
    };
    // Every case is a body that could pass for "no id" if it were converted loosely. The missing
    // key matters most: it must not be taken for null, which unpins.
    for (const auto &c : std::vector<Case>{{"text", {{"messageId", "abc"}}},
                                           {"number as text", {{"messageId", std::to_string(id)}}},
                                           {"list", {{"messageId", {id}}}},
                                           {"object", {{"messageId", {{"id", id}}}}},
                                           {"fraction", {{"messageId", 1.5}}},
                                           {"boolean", {{"messageId", true}}},
                                           {"no key", json::object()}}) {
        const Reply r = anna->client.post(path, c.body);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_FALSE(r.error().empty()) << c.what;
        // Read as boris after each refusal, so the pin is shown to be in place for the whole chat
        // and not just in the answer to anna.
        EXPECT_EQ(boris->client.get(path).body["message"]["id"], id) << c.what << " removed the pin";
    }
    // A proper number that names no message is 404, unlike the wrong types above, which are 400.
    EXPECT_EQ(anna->client.post(path, {{"messageId", id + 1000}}).status, 404);
    ASSERT_EQ(anna->client.post(path, {{"messageId", nullptr}}).status, 200);
    EXPECT_TRUE(boris->client.get(path).body["message"].is_null());
}

TEST_F(ChatsTest, AClientIdIsKeyedByChatToo) {
    const std::string chat = direct();
    Reply created = anna->client.post("/api/groups", {{"title", "Группа"}, {"members", {boris->id()}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const std::string group = created.body["id"];
    // One id is used for sends to both chats. If repeats were looked up by sender and client id
    // alone, the second send would be answered with the direct message and never reach the group.
    const std::string cid = newClientId();
    const Reply first = anna->client.post("/api/chats/" + chat + "/messages", text("в личный", cid));
    ASSERT_EQ(first.status, 200) << first.raw;
    auto events = stream(boris->client);
    const Reply other = anna->client.post("/api/chats/" + group + "/messages", text("в группу", cid));
    ASSERT_EQ(other.status, 200) << other.raw;
    EXPECT_NE(other.body["message"]["id"], first.body["message"]["id"]);
    EXPECT_EQ(other.body["message"]["body"], "в группу");
    EXPECT_TRUE(events->sees("message", [&](const json &d) { return d["body"] == "в группу"; }));
    // Within one chat the id still de-duplicates.
    const Reply again = anna->client.post("/api/chats/" + group + "/messages", text("снова", cid));
    // The repeat inside the group gives back the group's message and not the direct one, and the
    // page below still holds that single message with its first text.
    EXPECT_EQ(again.body["message"]["id"], other.body["message"]["id"]);
    const Reply page = boris->client.get("/api/chats/" + group + "/messages");
    ASSERT_EQ(page.body["messages"].size(), 1u) << page.raw;
    EXPECT_EQ(page.body["messages"][0]["body"], "в группу");
}

TEST_F(ChatsTest, GroupTitlesRefuseControlCharactersAndDirectionOverrides) {
    // The first title is built with an explicit length of 15 bytes (4, the zero byte, 10), since
    // it would otherwise end at the zero. The others hold an escape character, a right-to-left
    // override (U+202E) and a right-to-left isolate (U+2067).
    for (const std::string &title : {std::string("Ко\0манда", 15), std::string("Команда\x1b[2J"),
                                    std::string("\xe2\x80\xae" "адноМ"), std::string("Ко\xe2\x81\xa7манда")}) {
        const Reply r = anna->client.post("/api/groups", {{"title", title}, {"members", {boris->id()}}});
        EXPECT_EQ(r.status, 400) << r.raw;
        EXPECT_FALSE(r.error().empty());
    }
    // A refused title must leave no group behind; anna has no other chat in this test, so the list
    // is empty.
    EXPECT_EQ(anna->client.get("/api/chats").body["chats"].size(), 0u);
}

TEST_F(ChatsTest, TheChatListHoldsEveryChatBeyondFiveHundred) {
    // The groups have no members besides anna and hold no messages, so their place in the list
    // comes from when they were made.
    for (int i = 0; i < 520; ++i) {
        ASSERT_EQ(anna->client.post("/api/groups", {{"title", "Группа " + std::to_string(i)}}).status, 200) << i;
    }
    const Reply list = anna->client.get("/api/chats");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["chats"].size(), 520u);
    // Newest first, so the first group made is the last one listed.
    EXPECT_EQ(list.body["chats"].back()["peer"]["name"], "Группа 0");
}

TEST_F(ChatsTest, SearchFindsPartsOfWordsAndFollowsEditsAndDeletes) {
    const std::string chat = direct();
    const auto a = send(anna->client, chat, "Переподготовка кадров");
    const auto b = send(boris->client, chat, "подготовка \"к\" зиме");
    // Returns ids in the order of the answer, newest first, so the comparisons below check order
    // as well as content.
    const auto search = [&](const std::string &q) {
        std::vector<std::int64_t> ids;
        const Reply r = anna->client.get("/api/search/messages?q=" + httplib::detail::encode_query_param(q));
        EXPECT_EQ(r.status, 200) << q;
        for (const auto &m : r.body["messages"]) {
            ids.push_back(m["id"]);
        }
        return ids;
    };
    using Ids = std::vector<std::int64_t>;
    EXPECT_EQ(search("ПОДГОТОВ"), (Ids{b, a})) << "a part inside a word";
    // Just the first text has "ка к" in it; in the other a quote stands between the space and the
    // second "к".
    EXPECT_EQ(search("ка к"), (Ids{a})) << "across words";
    EXPECT_EQ(search("\"к\""), (Ids{b})) << "quotes are text, not query syntax";
    EXPECT_EQ(search("зи"), (Ids{b})) << "shorter than the index's pieces";
    // Taken as an operator this would be a broken query; as plain text it is valid and found in
    // neither message.
    EXPECT_EQ(search("OR"), Ids{});
    // After the edit the old word must stop finding b and the new one must find it, so the index
    // has to lose the old text as well as gain the new.
    ASSERT_EQ(boris->client.patch("/api/messages/" + std::to_string(b), {{"body", "весной"}}).status, 200);
    EXPECT_EQ(search("подготовка"), (Ids{a}));
    EXPECT_EQ(search("весно"), (Ids{b}));
    ASSERT_EQ(anna->client.post("/api/messages/delete", {{"ids", {a}}, {"everyone", true}}).status, 200);
    EXPECT_EQ(search("переподготовка"), Ids{});
}

// New messages reach the search index in batches after they are stored; until then search reads
// them directly. Either way it must find the same messages, follow edits and deletes, and leave
// the index consistent with the messages.
TEST_F(ChatsTest, SearchIsTheSameBeforeAndAfterMessagesReachTheIndex) {
    const std::string dbPath = dir_.path().toStdString() + "/pevra.db";
    // Opens the file anew at each call and reads how far the index has come, as a message id.
    // Without a row it gives -1, which is below any id and so counts as nothing indexed.
    const auto indexedTo = [&] {
        pevra::server::Db db(dbPath);
        return db.scalar("SELECT indexed_to FROM search_state").value_or(-1);
    };
    const std::string chat = direct();
    const auto a = send(anna->client, chat, "Морская волна");
    const auto b = send(boris->client, chat, "волна тепла");
    // The edit may come before the message has reached the index, so the index must later take in
    // the new text and not the one first sent.
    ASSERT_EQ(boris->client.patch("/api/messages/" + std::to_string(b), {{"body", "горячая волна"}}).status, 200);
    using Ids = std::vector<std::int64_t>;
    // Without "before" the newest matches are returned; with it the results continue below that
    // id.
    const auto search = [&](const std::string &q, const std::string &before = "") {
        Ids ids;
        const Reply r = anna->client.get("/api/search/messages?q=" + httplib::detail::encode_query_param(q) +
                                         (before.empty() ? "" : "&before=" + before));
        EXPECT_EQ(r.status, 200) << q;
        for (const auto &m : r.body["messages"]) {
            ids.push_back(m["id"]);
        }
        return ids;
    };
    struct Case {
        const char *query;
        Ids found;
    };
    // The same table is run before and after indexing. "тепла" was edited away and must find
    // nothing, and "ск" is a piece of two letters from inside "Морская".
    const std::vector<Case> firstTwo = {{"ВОЛНА", {b, a}}, {"тепла", {}}, {"горяч", {b}}, {"ск", {a}}};
    for (const auto &c : firstTwo) {
        EXPECT_EQ(search(c.query), c.found) << "just sent: " << c.query;
    }

    // A new start indexes what is left over before it serves.
    restart();
    // New sessions for the restarted server; the users' data is carried over, as their ids stay
    // the same.
    anna = std::make_unique<User>(User{session("anna"), anna->user});
    boris = std::make_unique<User>(User{session("boris"), boris->user});
    ASSERT_GE(indexedTo(), b);
    for (const auto &c : firstTwo) {
        EXPECT_EQ(search(c.query), c.found) << "indexed: " << c.query;
    }

    // One more, not yet indexed: results join both sources, newest first, and page across them.
    const auto c = send(anna->client, chat, "третья волна");
    EXPECT_EQ(search("волна"), (Ids{c, b, a}));
    // Paging has to work across the border: c may still be outside the index while b and a are in
    // it, and the cursor must treat them as one sequence.
    EXPECT_EQ(search("волна", std::to_string(c)), (Ids{b, a}));
    EXPECT_EQ(search("волна", std::to_string(b)), (Ids{a}));

    // Both changes hit messages that are in the index already, so their old words must be taken
    // out of it again.
    ASSERT_EQ(anna->client.patch("/api/messages/" + std::to_string(a), {{"body", "морской бриз"}}).status, 200);
    ASSERT_EQ(boris->client.post("/api/messages/delete", {{"ids", {b}}, {"everyone", true}}).status, 200);
    EXPECT_EQ(search("волна"), (Ids{c}));
    EXPECT_EQ(search("бриз"), (Ids{a}));

    // The indexer keeps up by itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Indexing runs beside the requests, so its progress is polled every 50 ms for up to 5
    // seconds. The assertion after the loop fails if it never gets there.
    while (indexedTo() < c && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(indexedTo(), c);
    // The same questions as before c was indexed, now answered with all three messages behind the
    // mark; the results must not change.
    EXPECT_EQ(search("волна"), (Ids{c}));
    EXPECT_EQ(search("бриз"), (Ids{a}));
    EXPECT_EQ(search("морская"), Ids{});

    // The server is stopped first, so nothing writes to the index while it is checked.
    server_->stop();
    pevra::server::Db db(dbPath);
    // This is FTS5's own check. With rank 1 it also compares the index with the content it was
    // built from, and a mismatch is an SQL error, which would show up here as an exception.
    EXPECT_NO_THROW(db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"))
        << "the index no longer matches the messages";
}

TEST_F(ChatsTest, SendsArrivingTogetherAreEachStoredOnceAndAnnouncedOnce) {
    const std::string chat = direct();
    auto peer = stream(boris->client);
    constexpr int kThreads = 12;
    const std::string shared = newClientId();
    // Sized before the threads start: each thread appends to its own inner vector, and the outer
    // one is never resized while they run, so no lock is needed.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread has a client of its own and borrows just anna's cookie, so all requests come
        // from one user but over separate connections. t is captured by value because the loop
        // goes on changing it.
        threads.emplace_back([&, t] {
            Client c(port());
            c.setCookie(anna->client.cookie());
            // The same client id from every thread at once, then messages of their own.
            ids[t].push_back(c.post("/api/chats/" + chat + "/messages", text("общий", shared)).body["message"].value("id", 0));
            for (int k = 0; k < 5; ++k) {
                ids[t].push_back(c.post("/api/chats/" + chat + "/messages", text("сообщение")).body["message"].value("id", 0));
            }
        });
    }
    // The ids are read without a lock below, which is valid only after all threads have ended.
    for (auto &t : threads) {
        t.join();
    }
    std::set<std::int64_t> distinct;
    for (const auto &own : ids) {
        // Position 0 of each thread holds the answer to the shared client id: whichever request
        // came first stored the message, and the other 11 must get that same id back.
        EXPECT_EQ(own[0], ids[0][0]) << "the shared client id gave another message";
        // Skips the shared message, which may have been stored by any thread. A thread sends its
        // own five one after another, so their ids must grow.
        EXPECT_TRUE(std::is_sorted(own.begin() + 1, own.end())) << "one sender's messages out of order";
        distinct.insert(own.begin() + 1, own.end());
    }
    // 12 threads with 5 messages each make 60 ids. A lost or doubled message would make the set
    // smaller.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * 5));
    // 0 is what value() gives when an answer has no message id, so its presence would mean a
    // failed send.
    EXPECT_FALSE(distinct.count(0));
    std::set<std::int64_t> announced;
    // Collects until no message has arrived for 1.5 seconds, since a wrong extra event could come
    // after the expected number. insert() reports false for an id seen before.
    while (auto e = peer->waitFor("message", {}, std::chrono::milliseconds(1500))) {
        EXPECT_TRUE(announced.insert(e->data["id"].get<std::int64_t>()).second) << "announced twice";
    }
    // The 60 separate messages plus the shared one, 61 in all; the unread count of boris must come
    // to the same number.
    EXPECT_EQ(announced.size(), distinct.size() + 1);
    EXPECT_EQ(chatIn(boris->client, chat)["unread"], kThreads * 5 + 1);
}
