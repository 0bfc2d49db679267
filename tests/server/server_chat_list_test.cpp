// The chat list's unread counts and last messages are kept on write; after every kind of change
// they must equal what counting the messages again gives.

#include "areas/chats/chat_service.h"
#include "areas/media/media_service.h"
#include "areas/people/people_service.h"
#include "areas/secret/secret_service.h"
#include "core/db.h"
#include "core/event_hub.h"
#include "core/rate_limiter.h"
#include "server_fixture.h"

#include <functional>

using namespace pevra::server::test;
using pevra::server::Db;
namespace srv = pevra::server;

namespace {
// The list as it used to be computed: every visible message counted again.
constexpr const char *kVisibleTo =
    "m.deleted = 0 AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = cm.user_id)";

// Builds a subquery to be placed inside a statement whose outer row is chat_members under the
// alias cm; under another alias it will not resolve. It counts messages from other senders above
// the member's read mark, skipping those deleted or hidden for them. With read_id 2 and visible
// messages 1, 2, 3 from a peer it gives 1.
std::string recountUnread() {
    return std::string("(SELECT COUNT(*) FROM messages m WHERE m.chat_id = cm.chat_id AND m.sender_id <> cm.user_id "
                       "AND m.id > cm.read_id AND ") +
           kVisibleTo + ")";
}
// Needs the same outer alias cm. Unlike the unread recount it takes in the member's own messages
// and ignores the read mark. A member who can see no message gets 0 from COALESCE instead of NULL,
// so that 0 is also what last_id has to hold for an empty chat.
std::string recountLast() {
    return std::string("COALESCE((SELECT m.id FROM messages m WHERE m.chat_id = cm.chat_id AND ") + kVisibleTo +
           " ORDER BY m.id DESC LIMIT 1), 0)";
}
} // namespace

// Lists built from json values one chat at a time (ChatService::chat), by services of this
// process over the server's database: nothing kept, nothing written as text.
struct BuiltLists {
    explicit BuiltLists(const std::string &path) : db(path) {}
    // Every chat of the user, in the order the list promises.
    json of(const std::string &userId) {
        // The order here is the one the server's list is held to: pinned chats first, then the
        // latest activity, and on equal last_at the later inserted chat. Chats whose listed flag
        // is not set for this user are left out, such as a direct chat a peer has opened but not
        // yet written in.
        auto order = db.prepare("SELECT cm.chat_id FROM chat_members cm JOIN chats c ON c.id = cm.chat_id "
                                "WHERE cm.user_id = ? AND cm.listed = 1 "
                                "ORDER BY cm.pinned DESC, c.last_at DESC, c.rowid DESC");
        order.bindAll(userId);
        json chatsOf = json::array();
        while (order.step()) {
            chatsOf.push_back(chats.chat(userId, order.text(0)));
        }
        return chatsOf;
    }
    // The arguments to dump fix the bytes: no indentation, non-ASCII text left unescaped, and
    // bytes that are not valid UTF-8 replaced. With the strict default handler such a name would
    // throw instead of giving a text to compare.
    static std::string text(const json &chatsOf) {
        return json({{"chats", chatsOf}}).dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // Members are constructed in the order they are declared. ctx takes db, hub and limiter, and
    // each service takes ctx and some of the services above it, so moving a member above one it
    // depends on would hand it an object not yet constructed.
    Db db;
    srv::EventHub hub;
    srv::RateLimiter limiter{10, 300};
    srv::Context ctx{srv::Config{}, db, hub, limiter, {}, false};
    srv::PeopleService people{ctx};
    srv::MediaService media{ctx, people, nullptr};
    srv::ChatService chats{ctx, people, media};
    srv::SecretService secret{ctx, people, chats};
};

// Each test starts with anna, boris and vera signed up, an empty direct chat between anna and
// boris, and a group of all three made by anna. Changes go through the routes or straight into the
// server's database file, and the helpers then compare results from both sides.
class ChatListTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        anna = std::make_unique<User>(makeUser("anna"));
        boris = std::make_unique<User>(makeUser("boris"));
        vera = std::make_unique<User>(makeUser("vera"));
        // value() falls back to an empty id if the answer has none, and the assertion at the end
        // of SetUp turns that into a fatal failure, so no test body runs with a broken chat id.
        direct = anna->client.post("/api/chats", {{"peerId", boris->id()}}).body.value("id", "");
        Reply g = anna->client.post("/api/groups", {{"title", "Группа"}, {"members", {boris->id(), vera->id()}}});
        ASSERT_EQ(g.status, 200) << g.raw;
        group = g.body["id"];
        ASSERT_FALSE(direct.empty());
    }
    // The running server has this same file open. A Db built on this path is a second connection
    // beside the server's, which is how the tests read committed state and act as another program.
    [[nodiscard]] std::string dbPath() const { return dir_.path().toStdString() + "/pevra.db"; }

    // Takes a new client id per call, so two sends of the same text are two messages. It returns
    // the message id, or 0 if the answer's message has none. The check is EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    std::int64_t send(Client &c, const std::string &chat, const std::string &body) {
        Reply r = c.post("/api/chats/" + chat + "/messages", {{"body", body}, {"clientId", newClientId()}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["message"].value("id", 0);
    }
    void read(Client &c, const std::string &chat, std::int64_t id) {
        EXPECT_EQ(c.post("/api/chats/" + chat + "/receipt", {{"id", id}, {"kind", "read"}}).status, 200);
    }
    // With everyone false the message is hidden for the caller alone and other members still count
    // it; with true it is gone for the whole chat.
    void remove(Client &c, std::int64_t id, bool everyone) {
        EXPECT_EQ(c.post("/api/messages/delete", {{"ids", {id}}, {"everyone", everyone}}).status, 200);
    }

    // The kept columns of every membership against a recount, and each user's list against them.
    void expectKeptEqualsRecount(const std::string &step) {
        Db db(dbPath());
        // Columns 2 and 4 are the kept values, 3 and 5 their recounts, all read in one statement
        // so that both sides of a comparison come from the same state of the file.
        auto st = db.prepare("SELECT cm.chat_id, cm.user_id, cm.unread, " + recountUnread() + ", cm.last_id, " +
                             recountLast() + " FROM chat_members cm");
        int rows = 0;
        while (st.step()) {
            ++rows;
            EXPECT_EQ(st.integer(2), st.integer(3)) << step << ": unread of " << st.text(1) << " in " << st.text(0);
            EXPECT_EQ(st.integer(4), st.integer(5)) << step << ": last message of " << st.text(1) << " in "
                                                    << st.text(0);
        }
        // An empty chat_members table would pass the loop above without a single comparison.
        EXPECT_GT(rows, 0);
        // The second pass asks the server itself. Right columns alone would not show that the
        // route reports them, so the listed unread count and last text are compared with a recount
        // for that one membership.
        for (User *u : {anna.get(), boris.get(), vera.get()}) {
            const Reply list = u->client.get("/api/chats");
            ASSERT_EQ(list.status, 200);
            for (const auto &c : list.body["chats"]) {
                // The recount nested inside the body lookup still refers to the cm row of the
                // outermost FROM, so both columns speak of the one membership bound below.
                auto q = db.prepare("SELECT " + recountUnread() + ", (SELECT body FROM messages WHERE id = " +
                                    recountLast() + ") FROM chat_members cm WHERE cm.chat_id = ? AND cm.user_id = ?");
                q.bindAll(c["id"].get<std::string>(), u->id());
                // A fatal failure here leaves this function but not the test, so the steps that
                // follow are still run and checked.
                ASSERT_TRUE(q.step());
                EXPECT_EQ(c["unread"], q.integer(0)) << step << ": listed unread for " << u->user["username"];
                EXPECT_EQ(c["last_body"], q.text(1)) << step << ": listed last message for " << u->user["username"];
            }
        }
    }

    std::unique_ptr<User> anna, boris, vera;
    std::string direct, group;
};

TEST_F(ChatListTest, KeptCountsAndLastMessagesEqualARecountAfterEveryChange) {
    // The steps share these ids by reference: the first step fills them and later ones read, hide
    // or delete those very messages. Reordering the steps would make them act on id 0 or on
    // another state than their numbers assume.
    std::int64_t b1 = 0, b2 = 0, b3 = 0, v1 = 0, v2 = 0, a1 = 0;
    std::unique_ptr<User> gleb;
    struct Step {
        const char *name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"sends in both chats",
         [&] {
             // After this step anna has 3 unread in the direct chat. In the group boris has 3,
             // vera has 1 (a1), and anna has 0, because sending a1 moved her own read mark past v1
             // and v2.
             b1 = send(boris->client, direct, "один");
             b2 = send(boris->client, direct, "два");
             b3 = send(boris->client, direct, "три");
             v1 = send(vera->client, group, "в группе");
             v2 = send(vera->client, group, "ещё");
             a1 = send(anna->client, group, "ответ");
         }},
        {"a read up to the middle", [&] { read(anna->client, direct, b2); }},
        {"a read of the whole group", [&] { read(boris->client, group, a1); }},
        {"the last message hidden for one reader", [&] { remove(anna->client, b3, false); }},
        {"an unread message hidden", [&] {
             // b4 ends up above anna's read mark but below the newest message. Hiding it must
             // lower her unread count and leave her last message alone: b3 was hidden before, so
             // of her messages after b2 just the newest still counts, giving 1.
             const std::int64_t b4 = send(boris->client, direct, "четыре");
             send(boris->client, direct, "пять");
             remove(anna->client, b4, false);
         }},
        {"an unread message deleted for everyone", [&] { remove(vera->client, v1, true); }},
        {"the last message deleted for everyone", [&] { remove(anna->client, a1, true); }},
        {"a sender's own message moves their read mark", [&] { send(vera->client, group, "снова"); }},
        {"the last message edited",
         [&] {
             // An edit keeps the message id, so the kept last id stays as it was while the listed
             // text has to become the new one.
             const std::int64_t last = send(boris->client, direct, "до правки");
             EXPECT_EQ(boris->client.patch("/api/messages/" + std::to_string(last), {{"body", "после правки"}}).status,
                       200);
         }},
        {"a forward into both chats",
         [&] {
             // One request adds a message to two chats at once. Both memberships of boris move
             // their read marks, while anna gains one unread in each chat and vera one in the
             // group.
             EXPECT_EQ(boris->client
                           .post("/api/messages/forward",
                                 {{"ids", {b1}}, {"chats", {direct, group}}, {"clientId", newClientId()}})
                           .status,
                       200);
         }},
        {"a member joining late counts what came before",
         [&] {
             // gleb joins when the group already has messages. His membership is covered by the
             // pass over chat_members; the pass over the listed chats asks anna, boris and vera.
             gleb = std::make_unique<User>(makeUser("gleb"));
             // The invite is read as anna, who made the group. The group has to be the first chat
             // listed here, since a direct chat has no group entry to take an invite from.
             const std::string invite = anna->client.get("/api/chats").body["chats"][0]["group"].value("invite", "");
             Reply j = gleb->client.post("/api/groups/join", {{"token", invite}});
             EXPECT_EQ(j.status, 200) << j.raw;
             send(gleb->client, group, "я тут");
         }},
        {"a message removed outright",
         [&] {
             // No route is called, so the kept columns can follow only through what the database
             // does itself on a delete. The first delete takes the newest direct message, which
             // was unread for anna, so her last message falls back and her count drops. The second
             // takes v2, below the read marks of anna and boris, and must not lower their counts.
             Db db(dbPath());
             db.run("DELETE FROM messages WHERE id = (SELECT MAX(id) FROM messages WHERE chat_id = ?)", direct);
             db.run("DELETE FROM messages WHERE id = ?", v2);
         }},
        {"everything read", [&] {
             // The id lies far above any message sent here. The recount uses whatever mark the
             // server stores for it, so the comparison does not depend on how a mark beyond the
             // last message is kept.
             read(anna->client, direct, INT32_MAX);
             read(vera->client, group, INT32_MAX);
         }},
    };
    // The check runs after each step and names it, so a failure points at the first kind of change
    // that broke the columns instead of at the end state.
    for (const auto &step : steps) {
        step.run();
        expectKeptEqualsRecount(step.name);
    }
}

TEST_F(ChatListTest, TheMigrationBuildsTheCountsForExistingData) {
    const std::int64_t b1 = send(boris->client, direct, "раз");
    send(boris->client, direct, "два");
    send(vera->client, group, "три");
    remove(anna->client, b1, false);
    // Take the data back to before the kept columns, as an older server left it.
    server_->stop();
    {
        // The block closes this connection before the server is started again on the same file.
        Db db(dbPath());
        // The triggers go before the columns, because SQLite refuses to drop a column that a
        // trigger still uses. Setting user_version back makes the next start see an older schema
        // and add both again, filling the columns from the messages already there.
        db.exec("DROP TRIGGER chat_list_join; DROP TRIGGER chat_list_message; DROP TRIGGER chat_list_read; "
                "DROP TRIGGER chat_list_hide; DROP TRIGGER chat_list_delete_for_all; DROP TRIGGER chat_list_remove; "
                "ALTER TABLE chat_members DROP COLUMN unread; ALTER TABLE chat_members DROP COLUMN last_id; "
                "PRAGMA user_version = 5");
    }
    start();
    // The server was started anew, so each user gets a new session. The stored user json, with the
    // ids used below, is carried over.
    for (auto *u : {&anna, &boris, &vera}) {
        *u = std::make_unique<User>(User{session((*u)->user["username"]), (*u)->user});
    }
    Db db(dbPath());
    // Fixed numbers beside the recount: boris sent anna two messages and she hid one, which leaves
    // 1; in the group vera's single message leaves boris 1.
    EXPECT_EQ(db.scalar("SELECT unread FROM chat_members WHERE chat_id = ? AND user_id = ?", direct, anna->id()), 1);
    EXPECT_EQ(db.scalar("SELECT unread FROM chat_members WHERE chat_id = ? AND user_id = ?", group, boris->id()), 1);
    expectKeptEqualsRecount("after the migration");
}

// The chat list is written out as text; for the same data it must say, byte for byte, what the
// list built from json values one chat at a time says (ChatService::chat, in this process over
// the server's database), and keep the order the list promises.
TEST_F(ChatListTest, TheWrittenListEqualsTheOneBuiltFromValues) {
    restart({"--attempt-limit", "100"}); // more sign-ups than the usual limit allows
    for (auto *u : {&anna, &boris, &vera}) {
        *u = std::make_unique<User>(User{session((*u)->user["username"]), (*u)->user});
    }
    // The quotes and the backslash must be escaped in JSON, while the emoji and the Cyrillic text
    // must come out as plain UTF-8.
    send(boris->client, direct, "он сказал \"да\" \\ и ушёл 🙂");
    send(vera->client, group, "в группе");
    // Peers that show different parts of themselves to anna.
    struct Peer {
        const char *login;
        std::vector<std::pair<const char *, const char *>> rules; // field, mode
        // Direction matters: it is the peer who adds anna to their own contacts, which is what a
        // rule with mode "contacts" is judged by.
        bool annaIsContact = false;
        bool blocksAnna = false;
        bool selectsAnna = false;
        bool leaves = false; // leaves anna alone in their direct chat
    };
    // Several peers are pairs that differ in one point: "friendly" and "distant" both have a
    // status rule for contacts but just the first has anna as one, and "chosen" and "passed" both
    // show bio to selected people but just the first selects her.
    const std::vector<Peer> peers = {
        {"open", {}},
        {"hidden", {{"status", "nobody"}, {"bio", "nobody"}, {"avatar", "nobody"}, {"phone", "nobody"},
                    {"presence", "nobody"}}},
        {"friendly", {{"status", "contacts"}, {"presence", "contacts"}}, true},
        {"distant", {{"status", "contacts"}, {"bio", "contacts"}}},
        {"chosen", {{"bio", "selected"}, {"presence", "selected"}}, false, false, true},
        {"passed", {{"bio", "selected"}}},
        {"blocking", {}, false, true},
        {"everyone", {{"phone", "everyone"}}},
        {"gone", {}, false, false, false, true},
    };
    // Kept in the same order as peers, so that one index serves both; the loops further down rely
    // on it.
    std::vector<std::unique_ptr<User>> others;
    for (const auto &p : peers) {
        auto u = std::make_unique<User>(makeUser(p.login, std::string("Имя ") + p.login));
        for (const auto &[field, mode] : p.rules) {
            // Sent with each rule of the peer, whatever its mode. Without anna it is an empty
            // array, not null.
            const json selected = p.selectsAnna ? json::array({anna->id()}) : json::array();
            ASSERT_EQ(u->client.patch("/api/privacy", {{"field", field}, {"mode", mode}, {"selected", selected}}).status,
                      200);
        }
        ASSERT_EQ(u->client.patch("/api/profile", {{"status", std::string("статус \"") + p.login + "\""},
                                                   {"bio", "о себе \\ " + std::string(p.login)}})
                      .status,
                  200);
        if (p.annaIsContact) {
            ASSERT_EQ(u->client.post("/api/contacts/" + anna->id()).status, 200);
        }
        const std::string chat = u->client.post("/api/chats", {{"peerId", anna->id()}}).body.value("id", "");
        ASSERT_FALSE(chat.empty()) << p.login;
        // The message makes the chat appear in anna's list. It has to be sent before the block
        // below, since a block stops messages in both directions.
        send(u->client, chat, std::string("от ") + p.login);
        if (p.blocksAnna) {
            ASSERT_EQ(u->client.post("/api/blocked", {{"user", anna->id()}, {"blocked", true}}).status, 200);
        }
        others.push_back(std::move(u));
    }
    // The direct chat is older than the peers' chats, so being listed first for anna now depends
    // on the pin alone.
    ASSERT_EQ(anna->client.patch("/api/chats/" + direct + "/settings", {{"pinned", true}, {"muted_until", 42}}).status,
              200);
    ASSERT_EQ(boris->client.patch("/api/chats/" + group + "/settings", {{"archived", true}}).status, 200);
    {
        // What the routes cannot write: avatars, phones, a non-text last message, an admin, text that
        // needs escapes or is not UTF-8, and a direct chat whose other member is gone.
        Db db(dbPath());
        // All users get an avatar and a phone, so a rule that hides one of them has a value to
        // hide.
        db.run("UPDATE users SET avatar_id = 'av-' || username, phone = '+7 900 ' || username");
        // A control character, a line break and two bytes that are invalid in UTF-8, so one name
        // needs escaping and replacement together.
        db.run("UPDATE users SET name = ? WHERE username = 'open'", std::string("упр\x01ав\nление \xff\xfe"));
        db.run("UPDATE chats SET avatar_id = 'group-avatar', title = ? WHERE id = ?", std::string("Г\"р\\у\tппа"),
               group);
        db.run("UPDATE chat_members SET role = 'admin' WHERE chat_id = ? AND user_id = ?", group, vera->id());
        db.run("UPDATE messages SET kind = 'image' WHERE id = (SELECT MAX(id) FROM messages WHERE chat_id = ?)",
               direct);
        for (size_t i = 0; i < peers.size(); ++i) {
            if (peers[i].leaves) {
                db.run("DELETE FROM chat_members WHERE user_id = ?", others[i]->id());
            }
        }
    }
    BuiltLists built(dbPath());
    // A peer who left has no chat any more and would trip the check below that the expected list
    // is not empty.
    std::vector<User *> viewers = {anna.get(), boris.get(), vera.get()};
    for (size_t i = 0; i < peers.size(); ++i) {
        if (!peers[i].leaves) {
            viewers.push_back(others[i].get());
        }
    }
    for (User *u : viewers) {
        const std::string who = u->user["username"];
        const Reply list = u->client.get("/api/chats");
        ASSERT_EQ(list.status, 200) << list.raw;
        const json expected = built.of(u->id());
        EXPECT_FALSE(expected.empty()) << who;
        // The raw answer is compared, not the parsed one, so key order, escapes and number
        // formatting count as well. Nothing is written between the request and the build, which
        // leaves both with the same data.
        EXPECT_EQ(list.raw, BuiltLists::text(expected)) << who;
    }
}

// Lists are kept between requests and brought up to date from what changed. After every kind of
// change, made through the routes or by another program writing the file, each user's list must
// equal the one built from values, and a peer's presence must follow their streams.
TEST_F(ChatListTest, AKeptListFollowsEveryKindOfChange) {
    restart({"--attempt-limit", "100"});
    for (auto *u : {&anna, &boris, &vera}) {
        *u = std::make_unique<User>(User{session((*u)->user["username"]), (*u)->user});
    }
    auto dima = std::make_unique<User>(makeUser("dima"));
    auto gleb = std::make_unique<User>(makeUser("gleb"));
    const std::string withDima =
        dima->client.post("/api/chats", {{"peerId", anna->id()}}).body.value("id", "");
    ASSERT_FALSE(withDima.empty());
    send(dima->client, withDima, "привет");
    // gleb is in no chat until a later step, so at first he covers the empty list; after joining
    // the group his list has to gain it.
    const std::vector<User *> viewers = {anna.get(), boris.get(), vera.get(), dima.get(), gleb.get()};

    BuiltLists built(dbPath());
    // Asks for each viewer's list after each step. That also leaves every viewer with a list
    // already served, so the next step's change meets a list that may be kept, not one built for
    // the first time.
    const auto expectListsAsBuilt = [&](const std::string &step) {
        for (User *u : viewers) {
            const Reply list = u->client.get("/api/chats");
            ASSERT_EQ(list.status, 200) << step;
            EXPECT_EQ(list.raw, BuiltLists::text(built.of(u->id())))
                << step << ": the list of " << u->user["username"];
        }
    };
    const auto settings = [&](User &u, const std::string &chat, const json &body) {
        EXPECT_EQ(u.client.patch("/api/chats/" + chat + "/settings", body).status, 200);
    };
    std::int64_t last = 0;
    struct Step {
        const char *name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"nothing yet", [] {}},
        {"a message", [&] { last = send(boris->client, direct, "новое"); }},
        {"a read", [&] { read(anna->client, direct, last); }},
        {"the last message edited",
         [&] {
             EXPECT_EQ(boris->client.patch("/api/messages/" + std::to_string(last), {{"body", "исправлено"}})
                           .status,
                       200);
         }},
        {"a group message deleted for everyone",
         [&] { remove(vera->client, send(vera->client, group, "ой"), true); }},
        {"a message hidden for one", [&] { remove(anna->client, last, false); }},
        {"pinned, muted and archived",
         [&] {
             settings(*anna, direct, {{"pinned", true}, {"muted_until", 99}});
             settings(*boris, group, {{"archived", true}});
         }},
        {"a peer's profile",
         [&] {
             // boris is the peer in anna's direct chat, so her list has to change although nothing
             // in the chat itself did.
             EXPECT_EQ(
                 boris->client.patch("/api/profile", {{"name", "Борис Н."}, {"status", "в пути"}}).status,
                 200);
         }},
        {"a peer's rule",
         [&] {
             // anna is not yet among the contacts of boris, so she loses sight of his status. The
             // next two steps add and remove her, which has to show it and hide it again.
             EXPECT_EQ(boris->client
                           .patch("/api/privacy",
                                  {{"field", "status"}, {"mode", "contacts"}, {"selected", json::array()}})
                           .status,
                       200);
         }},
        {"the peer adds the viewer as a contact",
         [&] { EXPECT_EQ(boris->client.post("/api/contacts/" + anna->id()).status, 200); }},
        {"the peer removes them again",
         [&] { EXPECT_EQ(boris->client.del("/api/contacts/" + anna->id()).status, 200); }},
        {"a block",
         [&] {
             EXPECT_EQ(dima->client.post("/api/blocked", {{"user", anna->id()}, {"blocked", true}}).status,
                       200);
         }},
        {"an unblock",
         [&] {
             EXPECT_EQ(dima->client.post("/api/blocked", {{"user", anna->id()}, {"blocked", false}}).status,
                       200);
         }},
        {"a member joins",
         [&] {
             // The invite comes from the services in this process, so no request for a list
             // reaches the server between the previous check and the join.
             const std::string invite = built.chats.chat(anna->id(), group)["group"].value("invite", "");
             EXPECT_EQ(gleb->client.post("/api/groups/join", {{"token", invite}}).status, 200);
         }},
        {"a new chat",
         [&] {
             // The inner request runs first and yields the chat id; the message then makes the new
             // chat appear for anna too.
             send(vera->client,
                  vera->client.post("/api/chats", {{"peerId", anna->id()}}).body.value("id", ""), "я");
         }},
        {"a secret chat offered and accepted",
         [&] {
             const std::string id = "0b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d";
             // The device header is one letter repeated 43 times, so 'A' and 'B' act as two
             // different devices for the two sides.
             const auto withDevice = [](Client &c, const std::string &path, const json &body, char device) {
                 httplib::Headers h = {{"X-Pevra-Client", "web"},
                                       {"Accept", "application/json"},
                                       {"X-Pevra-Device", std::string(43, device)}};
                 return c.raw("POST", path, body.dump(), h).status;
             };
             EXPECT_EQ(withDevice(anna->client, "/api/secret-chats",
                                  {{"id", id},
                                   {"peerId", dima->id()},
                                   {"timer", 15},
                                   {"publicKey", "B" + std::string(86, 'a')}},
                                  'A'),
                       200);
             // Checked between the offer and the acceptance too, since each is a change of its own
             // and the state after the offer would otherwise go unseen.
             expectListsAsBuilt("a secret chat offered");
             EXPECT_EQ(withDevice(dima->client, "/api/chats/" + id + "/secret",
                                  {{"action", "accept"}, {"publicKey", "B" + std::string(86, 'b')}}, 'B'),
                       200);
         }},
        {"another program renames the group and a peer",
         [&] {
             // The server takes no part in these writes, so it has to notice by itself that the
             // file has changed. One touches a chat and the other a user, and both are shown in
             // lists.
             Db other(dbPath());
             other.run("UPDATE chats SET title = 'Снаружи' WHERE id = ?", group);
             other.run("UPDATE users SET name = 'Дима извне' WHERE id = ?", dima->id());
         }},
    };
    for (const auto &step : steps) {
        step.run();
        expectListsAsBuilt(step.name);
    }

    // Presence is no write: the list follows the peer's streams all the same.
    const auto borisOnline = [&] {
        // Reads the flag as anna sees it in her list. A missing direct chat counts as offline, so
        // the waiting loop below would end on it; the list comparison after it covers that case.
        const Reply list = anna->client.get("/api/chats");
        for (const auto &c : list.body["chats"]) {
            if (c["id"] == direct) {
                return c["peer"].value("online", false);
            }
        }
        return false;
    };
    ASSERT_FALSE(borisOnline());
    auto s = stream(boris->client);
    EXPECT_TRUE(borisOnline()) << "a stream opened";
    s.reset();
    // The server may notice a closed stream some time after it is dropped, so the list is asked
    // again every 20 ms for up to 5 seconds. The expectation after the loop decides, whichever way
    // the loop ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (borisOnline() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(borisOnline()) << "the stream closed";
    expectListsAsBuilt("after the stream");
}
