// Secret chats against the running server: invitation, acceptance, device binding, sealed
// messages relayed unchanged, expiry that starts at reading, and closing.

#include "server_fixture.h"

using namespace pevra::server::test;

namespace {
// Both keys have 87 characters and differ in their letters, so the from_key and to_key checks
// would notice swapped sides.
const std::string kKeyA = "B" + std::string(86, 'a');
const std::string kKeyB = "B" + std::string(86, 'b');
// One device per side. Whichever device sends the invitation or the acceptance is the one later
// requests must name, so the tests keep kDevA with anna and kDevB with boris.
const std::string kDevA = std::string(43, 'A');
const std::string kDevB = std::string(43, 'B');
const std::string kChat = "0b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d";

// An empty device leaves the header out instead of sending it blank, which is how the tests
// express a request without a device.
Reply withDevice(Client &c, const std::string &path, const json &body, const std::string &device) {
    httplib::Headers h = {{"X-Pevra-Client", "web"}, {"Accept", "application/json"}};
    if (!device.empty()) {
        h.emplace("X-Pevra-Device", device);
    }
    return c.raw("POST", path, body.dump(), h);
}

// Builds a body the server accepts as long as the client id is long enough; the literal "short" is
// refused. Tests for malformed input start from this object and spoil a single field.
json sealed(const std::string &clientId) {
    return {{"kind", "secret"}, {"clientId", clientId}, {"iv", std::string(16, 'i')}, {"cipher", std::string(40, 'c')}};
}
} // namespace

class SecretTest : public ServerTest {
protected:
    // anna invites boris, who accepts on his device.
    void open(User &anna, User &boris, int timer = 15) {
        // Two steps in fixed order: the invitation binds kDevA and leaves the chat pending, the
        // acceptance binds kDevB and makes it active. A failed ASSERT returns from this helper
        // only, so the calling test runs on and its later failures may just follow from this one.
        const json invite = {{"id", kChat}, {"peerId", boris.id()}, {"timer", timer}, {"publicKey", kKeyA}};
        ASSERT_EQ(withDevice(anna.client, "/api/secret-chats", invite, kDevA).status, 200);
        ASSERT_EQ(withDevice(boris.client, "/api/chats/" + kChat + "/secret", {{"action", "accept"}, {"publicKey", kKeyB}},
                             kDevB)
                      .status,
                  200);
    }
};

TEST_F(SecretTest, InvitationAcceptanceAndWhoMayDoWhat) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    // Both streams open before the invitation, so the events it and the acceptance cause have a
    // listener.
    auto a = stream(anna.client);
    auto b = stream(boris.client);
    const json invite = {{"id", kChat}, {"peerId", boris.id()}, {"timer", 60}, {"publicKey", kKeyA}};
    ASSERT_EQ(withDevice(anna.client, "/api/secret-chats", invite, kDevA).status, 200);
    EXPECT_TRUE(b->sees("chats"));
    // The client repeats its first request exactly; a different one under the same id conflicts.
    EXPECT_EQ(withDevice(anna.client, "/api/secret-chats", invite, kDevA).status, 200);
    // Same id, peer, key and device, but timer 15 in place of 60: enough to turn the repeat into a
    // 409.
    json other = invite;
    other["timer"] = 15;
    EXPECT_EQ(withDevice(anna.client, "/api/secret-chats", other, kDevA).status, 409);

    struct Bad {
        const char *what;
        json body;
        std::string device;
        int status;
    };
    // Each row breaks one rule and keeps the rest valid. The last three use an unused id, so a
    // conflict with the open invitation cannot hide the 400. The first is kChat in capitals with
    // otherwise identical content: if ids were compared without regard to case, it would pass as a
    // repeat with 200.
    const Bad bad[] = {
        {"upper-case id", {{"id", "0B6F1C2E-8A4D-4F3B-9C1E-2D3F4A5B6C7D"}, {"peerId", boris.id()}, {"timer", 60}, {"publicKey", kKeyA}}, kDevA, 400},
        {"timer not offered", {{"id", "1b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d"}, {"peerId", boris.id()}, {"timer", 30}, {"publicKey", kKeyA}}, kDevA, 400},
        {"short key", {{"id", "1b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d"}, {"peerId", boris.id()}, {"timer", 60}, {"publicKey", "Babc"}}, kDevA, 400},
        {"no device", {{"id", "1b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d"}, {"peerId", boris.id()}, {"timer", 60}, {"publicKey", kKeyA}}, "", 400},
    };
    for (const auto &c : bad) {
        Reply r = withDevice(anna.client, "/api/secret-chats", c.body, c.device);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_FALSE(r.error().empty()) << c.what;
    }

    Reply pending = boris.client.get("/api/chats/" + kChat + "/secret");
    ASSERT_EQ(pending.status, 200);
    EXPECT_EQ(pending.body["secret"]["state"], "pending");
    EXPECT_EQ(pending.body["secret"]["initiator"], anna.id());
    EXPECT_EQ(pending.body["secret"]["from_key"], kKeyA);
    // The peer's key is absent until acceptance, then appears as to_key with kKeyB.
    EXPECT_FALSE(pending.body["secret"].contains("to_key"));
    // An outsider gets 404, the same answer as for a chat that has been closed, while a
    // participant in the wrong role gets 403 below.
    EXPECT_EQ(vera.client.get("/api/chats/" + kChat + "/secret").status, 404);

    // Sealed messages wait for acceptance; only the invited peer accepts.
    EXPECT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/messages", sealed("c1234567890123456"), kDevA).status, 409);
    // The inviter cannot accept her own invitation even from her bound device.
    EXPECT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/secret", {{"action", "accept"}, {"publicKey", kKeyA}}, kDevA).status, 403);
    EXPECT_EQ(withDevice(vera.client, "/api/chats/" + kChat + "/secret", {{"action", "accept"}, {"publicKey", kKeyB}}, kDevB).status, 404);
    ASSERT_EQ(withDevice(boris.client, "/api/chats/" + kChat + "/secret", {{"action", "accept"}, {"publicKey", kKeyB}}, kDevB).status, 200);
    EXPECT_TRUE(a->sees("secret-ready", [](const json &d) { return d["chat"] == kChat; }));
    // Cancelling belongs to the inviter and to the pending state. Boris fails on the role with
    // 403; anna has the role but comes after the acceptance, so she gets 409.
    EXPECT_EQ(withDevice(boris.client, "/api/chats/" + kChat + "/secret", {{"action", "cancel"}}, kDevB).status, 403);
    EXPECT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/secret", {{"action", "cancel"}}, kDevA).status, 409);

    Reply active = anna.client.get("/api/chats/" + kChat + "/secret");
    EXPECT_EQ(active.body["secret"]["state"], "active");
    EXPECT_EQ(active.body["secret"]["to_key"], kKeyB);
    // The chat list carries the same object.
    json listed;
    const json chats = boris.client.get("/api/chats").body["chats"];
    for (const auto &c : chats) {
        if (c["id"] == kChat) {
            listed = c;
        }
    }
    // The variable starts as null and is filled only on a match, so this also proves that the chat
    // was in the list.
    ASSERT_TRUE(listed.is_object()) << chats.dump();
    EXPECT_EQ(listed["secret"]["state"], "active");
    EXPECT_EQ(listed["peer"]["id"], anna.id());

    // A timer change tells the other side to refresh.
    ASSERT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/secret", {{"action", "timer"}, {"timer", 3600}}, kDevA).status, 200);
    EXPECT_TRUE(b->sees("secret-ready"));
    EXPECT_EQ(boris.client.get("/api/chats/" + kChat + "/secret").body["secret"]["timer"], 3600);
}

TEST_F(SecretTest, SealedMessagesAreRelayedAsTheyAreFromTheBoundDeviceOnly) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    open(anna, boris);
    // Opened after the handshake, so the stream is there for the message itself.
    auto b = stream(boris.client);
    const json body = sealed("client-0000000001");
    Reply sent = withDevice(anna.client, "/api/chats/" + kChat + "/messages", body, kDevA);
    ASSERT_EQ(sent.status, 200) << sent.raw;
    auto ev = b->waitFor("message");
    ASSERT_TRUE(ev);
    // The sender's reply and the event pushed to the peer must agree, so the same checks run on
    // both.
    for (const json *m : {&sent.body["message"], &ev->data}) {
        EXPECT_EQ((*m)["kind"], "secret");
        EXPECT_EQ((*m)["chat_id"], kChat);
        EXPECT_EQ((*m)["sender_id"], anna.id());
        EXPECT_EQ((*m)["client_id"], "client-0000000001");
        EXPECT_EQ((*m)["body"], "");
        // The iv and cipher move under meta next to a version number, and body stays empty. The
        // whole object is compared, so an additional key in meta would fail too.
        EXPECT_EQ((*m)["meta"], json({{"v", 1}, {"iv", body["iv"]}, {"cipher", body["cipher"]}}));
        EXPECT_TRUE((*m)["read_at"].is_null());
    }
    // A repeat is answered from the store.
    Reply again = withDevice(anna.client, "/api/chats/" + kChat + "/messages", body, kDevA);
    // The client id identifies the retry: the same one returns the stored message's id, so a
    // client that lost the first answer can send again without creating a duplicate.
    EXPECT_EQ(again.body["message"]["id"], sent.body["message"]["id"]);

    // A second session of the same account, so a refusal below comes from the device and not from
    // the user.
    Client anna2 = session("anna");
    struct Case {
        const char *what;
        Client *who;
        json body;
        std::string device;
        int status;
    };
    json plain = {{"kind", "text"}, {"clientId", "client-0000000002"}, {"body", "привет"}};
    // Valid as a sealed message except for the added body, so the 400 shows that surplus plaintext
    // is refused and not silently dropped.
    json extra = sealed("client-0000000003");
    extra["body"] = "открытый текст";
    json badIv = sealed("client-0000000004");
    badIv["iv"] = "short";
    // 41 characters: no base64url text ends with a lone character.
    json badCipher = sealed("client-0000000008");
    // 41 is 10 groups of four plus one, and that last character carries 6 bits, too few for a
    // byte. The 40 characters from sealed() pass.
    badCipher["cipher"] = std::string(41, 'c');
    // The client ids differ from each other and from the delivered message, so no row can be
    // answered as a repeat.
    const Case cases[] = {
        {"another device of the account", &anna2, sealed("client-0000000005"), kDevB, 403},
        {"no device header", &anna.client, sealed("client-0000000006"), "", 400},
        {"plaintext kind", &anna.client, plain, kDevA, 400},
        {"extra plaintext key", &anna.client, extra, kDevA, 400},
        {"malformed iv", &anna.client, badIv, kDevA, 400},
        {"cipher of a length base64url never has", &anna.client, badCipher, kDevA, 400},
        {"short client id", &anna.client, sealed("short"), kDevA, 400},
    };
    for (const auto &c : cases) {
        Reply r = withDevice(*c.who, "/api/chats/" + kChat + "/messages", c.body, c.device);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    }
    // The table compares statuses only; this checks the text the user sees, with a fresh client
    // id.
    Reply other = withDevice(anna2, "/api/chats/" + kChat + "/messages", sealed("client-0000000007"), kDevB);
    EXPECT_EQ(other.error(), "Секретный чат открыт на другом устройстве");
}

TEST_F(SecretTest, ExpiryStartsWhenThePeerReadsAndTheJobDeletes) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    open(anna, boris, 15);
    auto a = stream(anna.client);
    auto b = stream(boris.client);
    // Sent while the timer is 15. The change to 0 has to come between the two sends, so that the
    // messages carry different timers.
    Reply first = withDevice(anna.client, "/api/chats/" + kChat + "/messages", sealed("client-0000000011"), kDevA);
    // The timer in force at sending applies, not a later one.
    ASSERT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/secret", {{"action", "timer"}, {"timer", 0}}, kDevA).status, 200);
    Reply second = withDevice(anna.client, "/api/chats/" + kChat + "/messages", sealed("client-0000000012"), kDevA);
    const auto id1 = first.body["message"]["id"].get<std::int64_t>();
    const auto id2 = second.body["message"]["id"].get<std::int64_t>();

    // The author's own read changes nothing.
    ASSERT_EQ(withDevice(anna.client, "/api/chats/" + kChat + "/receipt", {{"id", id2}, {"kind", "read"}}, kDevA).status,
              200);
    // Proving that nothing arrives means waiting out the full period, hence the short 300 ms
    // limit.
    EXPECT_FALSE(a->sees("secret-read", {}, std::chrono::milliseconds(300)));

    // Only the second message is named, yet both are expected to be read: a read receipt covers
    // the earlier messages up to the given id.
    ASSERT_EQ(withDevice(boris.client, "/api/chats/" + kChat + "/receipt", {{"id", id2}, {"kind", "read"}}, kDevB).status,
              200);
    // Author and reader both get the events, so each side can count down on its own.
    for (auto *s : {a.get(), b.get()}) {
        auto r1 = s->waitFor("secret-read", [&](const json &d) { return d["id"] == id1; });
        ASSERT_TRUE(r1);
        // The times are in milliseconds: 15 seconds give 15000. Comparing the two stored values
        // avoids any dependence on the test's clock.
        EXPECT_EQ(r1->data["expires_at"].get<std::int64_t>() - r1->data["read_at"].get<std::int64_t>(), 15000);
        auto r2 = s->waitFor("secret-read", [&](const json &d) { return d["id"] == id2; });
        ASSERT_TRUE(r2);
        // Timer 0 means the message is marked as read but gets no expiry.
        EXPECT_TRUE(r2->data["expires_at"].is_null());
    }
    json page = boris.client.get("/api/chats/" + kChat + "/messages").body["messages"];
    ASSERT_EQ(page.size(), 2u);
    // The page lists the older message first, so index 0 is the one with the 15 second timer.
    EXPECT_GT(page[0]["expires_at"].get<std::int64_t>(), 0);
    EXPECT_GT(page[0]["read_at"].get<std::int64_t>(), 0);

    // The limit has to exceed the 15 second timer and leaves about 5 seconds for the job to notice
    // the expired message.
    auto gone = b->waitFor("secret-expired", {}, std::chrono::seconds(20));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->data["chat"], kChat);
    // An exact match: the message without a timer must not be swept along.
    EXPECT_EQ(gone->data["ids"], json::array({id1}));
    // The long wait is already over on the peer's stream, so the author's event needs just a small
    // margin.
    EXPECT_TRUE(a->sees("secret-expired", {}, std::chrono::seconds(2)));
    page = anna.client.get("/api/chats/" + kChat + "/messages").body["messages"];
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["id"], id2);
}

TEST_F(SecretTest, CloseAndCancelRemoveTheChatOnBothSides) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    open(anna, boris);
    withDevice(anna.client, "/api/chats/" + kChat + "/messages", sealed("client-0000000021"), kDevA);
    // Has to be open before boris closes the chat, or anna's event could be missed.
    auto a = stream(anna.client);
    ASSERT_EQ(withDevice(boris.client, "/api/chats/" + kChat + "/secret", {{"action", "close"}}, kDevB).status, 200);
    EXPECT_TRUE(a->sees("secret-closed", [](const json &d) { return d["chat"] == kChat; }));
    // Checked through anna, who did not close the chat: it is gone for the other side as well.
    EXPECT_EQ(anna.client.get("/api/chats/" + kChat + "/secret").status, 404);
    const json left = anna.client.get("/api/chats").body["chats"];
    for (const auto &c : left) {
        EXPECT_NE(c["id"], kChat);
    }

    // A pending invitation is cancelled by its author; the peer hears of it.
    auto b = stream(boris.client);
    // A new id keeps this invitation apart from the chat just closed.
    const std::string second = "2b6f1c2e-8a4d-4f3b-9c1e-2d3f4a5b6c7d";
    ASSERT_EQ(withDevice(anna.client, "/api/secret-chats",
                         {{"id", second}, {"peerId", boris.id()}, {"timer", 0}, {"publicKey", kKeyA}}, kDevA)
                  .status,
              200);
    // Must follow the invitation with no acceptance between them, since an active chat answers
    // cancel with 409.
    ASSERT_EQ(withDevice(anna.client, "/api/chats/" + second + "/secret", {{"action", "cancel"}}, kDevA).status, 200);
    EXPECT_TRUE(b->sees("secret-closed", [&](const json &d) { return d["chat"] == second; }));
    EXPECT_EQ(boris.client.get("/api/chats/" + second + "/secret").status, 404);
}

TEST_F(SecretTest, TimerAndReadsComeOnlyFromTheBoundDevicesWhileAnySessionMayClose) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    open(anna, boris, 15);
    // Extra sessions of both accounts separate two questions: who is logged in, and which device
    // is bound to the chat.
    Client anna2 = session("anna");
    Client boris2 = session("boris");
    const std::string secretPath = "/api/chats/" + kChat + "/secret";
    const std::string receiptPath = "/api/chats/" + kChat + "/receipt";
    const json timer = {{"action", "timer"}, {"timer", 3600}};
    struct Case {
        const char *what;
        Client *who;
        std::string device;
    };
    // A missing header gives 403 here, unlike the 400 for sending a message. The third row uses a
    // device that is bound to this chat, but to boris, so a device counts only for its own
    // participant.
    const Case strangers[] = {
        {"the same session without a device header", &anna.client, ""},
        {"another session without a device header", &anna2, ""},
        {"another session with the peer's device", &anna2, kDevB},
        {"the peer's other session with a made-up device", &boris2, std::string(43, 'C')},
    };
    for (const auto &c : strangers) {
        Reply r = withDevice(*c.who, secretPath, timer, c.device);
        EXPECT_EQ(r.status, 403) << c.what << ": " << r.raw;
        EXPECT_EQ(r.error(), "Секретный чат открыт на другом устройстве") << c.what;
    }
    // Still the 15 given to open(), so the refusals came before any change was stored.
    EXPECT_EQ(anna.client.get(secretPath).body["secret"]["timer"], 15) << "a refused change left the timer alone";
    // Either participant may set the timer from the bound device, and the other reads the new
    // value.
    ASSERT_EQ(withDevice(boris.client, secretPath, {{"action", "timer"}, {"timer", 60}}, kDevB).status, 200);
    EXPECT_EQ(anna.client.get(secretPath).body["secret"]["timer"], 60);

    // A read starts the timers: reported by another device it changes nothing.
    Reply sent = withDevice(anna.client, "/api/chats/" + kChat + "/messages", sealed("client-0000000031"), kDevA);
    ASSERT_EQ(sent.status, 200);
    const json read = {{"id", sent.body["message"]["id"]}, {"kind", "read"}};
    // First the right session without a device, then the right account naming anna's device.
    // Delivery receipts are held to the same rule as reads.
    for (const auto &[who, device] : {std::pair{&boris.client, std::string()}, std::pair{&boris2, kDevA}}) {
        Reply r = withDevice(*who, receiptPath, read, device);
        EXPECT_EQ(r.status, 403) << device << ": " << r.raw;
        EXPECT_EQ(withDevice(*who, receiptPath, {{"id", read["id"]}, {"kind", "delivered"}}, device).status, 403);
    }
    json page = anna.client.get("/api/chats/" + kChat + "/messages").body["messages"];
    ASSERT_EQ(page.size(), 1u);
    EXPECT_TRUE(page[0]["read_at"].is_null()) << "a read from another device started the timer";
    // The same body that was refused above now succeeds, so the device alone made the difference.
    ASSERT_EQ(withDevice(boris.client, receiptPath, read, kDevB).status, 200);
    page = anna.client.get("/api/chats/" + kChat + "/messages").body["messages"];
    EXPECT_FALSE(page[0]["read_at"].is_null());

    // Ending the chat is offered on every device.
    auto a = stream(anna.client);
    // Sent from the unbound session with no device header, which was not enough to change the
    // timer or report a read.
    ASSERT_EQ(withDevice(boris2, secretPath, {{"action", "close"}}, "").status, 200);
    EXPECT_TRUE(a->sees("secret-closed", [](const json &d) { return d["chat"] == kChat; }));
    EXPECT_EQ(anna.client.get(secretPath).status, 404);
}
