// Calls against the running server, with short ring and silence time-outs: ringing, acceptance,
// signal relay in order, the ends with their per-party reasons, 410 afterwards, and history.

#include "server_fixture.h"

using namespace pevra::server::test;

namespace {
// Device ids are strings chosen by the client and sent in the request body. They belong to no
// particular user here: vera also calls with kDevA, and boris calls back with kDevB.
const std::string kDevA = "caller-device-01";
const std::string kDevB = "callee-device-01";
} // namespace

// googletest builds a fresh fixture for each test and runs SetUp first, so every test starts the
// server with these time-outs and can create its own "anna" and "boris".
class CallsTest : public ServerTest {
protected:
    // The sleeps in the tests depend on these values. Heartbeats come every 300 or 400 ms, well
    // inside the 1000 ms silence limit, while the loops that send them run longer than the limit
    // they are meant to outlast.
    void SetUp() override { start({"--call-ring-ms", "1500", "--call-silence-ms", "1000"}); }

    // Opens the one-to-one chat as a and posts a first message, so the chat is not empty before
    // any call. The test about a chat without messages posts to /api/chats itself for that reason.
    std::string directChat(User &a, User &b) {
        const std::string chat = a.client.post("/api/chats", {{"peerId", b.id()}}).body["id"];
        a.client.post("/api/chats/" + chat + "/messages", {{"body", "привет"}, {"clientId", newClientId()}});
        return chat;
    }
    // Places a call from kDevA and returns its id. The status check is EXPECT because googletest's
    // ASSERT macros can't be used in a function that returns a value.
    std::string ring(User &a, const std::string &chat) {
        Reply r = a.client.post("/api/calls", {{"chat", chat}, {"video", true}, {"device", kDevA}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["call"].value("id", "");
    }
    // Builds a filter for waitFor. It captures copies, since the returned lambda outlives the call
    // and references to temporaries such as "ended" would dangle. Matching the id as well as the
    // event matters where several calls pass through one stream.
    static auto ofCall(const std::string &id, const std::string &event) {
        return [id, event](const json &d) { return d["call"]["id"] == id && d["event"] == event; };
    }
};

TEST_F(CallsTest, RingAcceptRelayAndEnd) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Client boris2 = session("boris");
    const std::string chat = directChat(anna, boris);
    // The streams are opened before the call is placed, so the waits below do not depend on events
    // being replayed.
    auto a = stream(anna.client);
    auto b1 = stream(boris.client);
    auto b2 = stream(boris2);

    Reply started = anna.client.post("/api/calls", {{"chat", chat}, {"video", true}, {"device", kDevA}});
    ASSERT_EQ(started.status, 200);
    const json call = started.body["call"];
    const std::string id = call["id"];
    EXPECT_EQ(call["state"], "ringing");
    EXPECT_EQ(call["from"]["id"], anna.id());
    EXPECT_EQ(call["to"]["id"], boris.id());
    for (auto *s : {b1.get(), b2.get()}) {
        EXPECT_TRUE(s->waitFor("call", ofCall(id, "incoming"))) << "every callee session rings";
    }
    // Two sessions of boris ring, but it is one call and is listed once.
    EXPECT_EQ(boris.client.get("/api/calls").body["calls"].size(), 1u);

    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}}).status, 200);
    // The accepting device is named to all sessions, including boris2, which rang but did not
    // answer and can tell from the id that another device took the call.
    for (auto *s : {a.get(), b1.get(), b2.get()}) {
        auto ev = s->waitFor("call", ofCall(id, "accepted"));
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->data["device"], kDevB);
        EXPECT_EQ(ev->data["call"]["state"], "active");
    }
    // A second accept of a running call is a conflict, 409. Once the call has ended, the same
    // action gets 410 instead, as checked further down.
    EXPECT_EQ(boris2.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", "other-device-0001"}}).status, 409);

    // Signals reach the other party in the order they were posted, and never the sender.
    anna.client.post("/api/calls/" + id + "/signal",
                     {{"type", "offer"}, {"data", {{"type", "offer"}, {"sdp", "v=0"}}}, {"device", kDevA}});
    // Each post returns before the next is sent, so the order is defined: the offer, then
    // candidate:0 to candidate:4.
    for (int i = 0; i < 5; ++i) {
        anna.client.post("/api/calls/" + id + "/signal",
                         {{"type", "ice"},
                          {"data", {{"candidate", "candidate:" + std::to_string(i)}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}},
                          {"device", kDevA}});
    }
    // These waits have no filter on purpose. They take the next signal whatever its type, so a
    // swapped pair fails the comparison instead of being skipped over.
    auto offer = b1->waitFor("call-signal");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->data["type"], "offer");
    EXPECT_EQ(offer->data["id"], id);
    EXPECT_EQ(offer->data["data"]["sdp"], "v=0");
    for (int i = 0; i < 5; ++i) {
        auto ice = b1->waitFor("call-signal");
        ASSERT_TRUE(ice);
        EXPECT_EQ(ice->data["data"]["candidate"], "candidate:" + std::to_string(i));
    }
    // By now b1 has received all six signals, so a short wait is enough to show that none came
    // back to the sender.
    EXPECT_FALSE(a->sees("call-signal", {}, std::chrono::milliseconds(200)));
    EXPECT_EQ(anna.client.post("/api/calls/" + id + "/signal", {{"type", "bogus"}, {"data", json::object()}}).status, 400);

    // "connected" is what starts the duration. A call that was accepted but never reported
    // connected ends with duration 0, as the next test checks.
    anna.client.post("/api/calls/" + id + "/action", {{"action", "connected"}, {"device", kDevA}});
    // Three rounds of 400 ms make 1200 ms, longer than the 1000 ms silence limit, so the call
    // survives only through the heartbeats. It also gives the history a duration of at least 1.
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        anna.client.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", kDevA}});
        boris.client.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", kDevB}});
    }
    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "end"}, {"device", kDevB}}).status, 200);
    auto ended = a->waitFor("call", ofCall(id, "ended"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->data["reason"], "ended");

    // The ended state is reported whatever the action, even for "accept" from the caller.
    for (const char *action : {"heartbeat", "accept", "end", "connected"}) {
        EXPECT_EQ(anna.client.post("/api/calls/" + id + "/action", {{"action", action}, {"device", kDevA}}).status, 410)
            << action;
    }
    EXPECT_EQ(anna.client.post("/api/calls/" + id + "/signal", {{"type", "ice"}, {"data", json::object()}}).status, 410);
    // An id that never existed gives 404, which keeps it distinct from the 410 of a call that has
    // ended.
    EXPECT_EQ(anna.client.post("/api/calls/unknown-call/action", {{"action", "heartbeat"}}).status, 404);
    EXPECT_TRUE(anna.client.get("/api/calls").body["calls"].empty());

    json history = anna.client.get("/api/calls/history").body["calls"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["outgoing"], true);
    EXPECT_EQ(history[0]["peer"]["id"], boris.id());
    EXPECT_EQ(history[0]["chat"], chat);
    EXPECT_EQ(history[0]["video"], true);
    EXPECT_GE(history[0]["duration"].get<int>(), 1);
    // Both parties see the same call in their history, with the direction seen from their own
    // side.
    EXPECT_EQ(boris.client.get("/api/calls/history").body["calls"][0]["outgoing"], false);
}

TEST_F(CallsTest, EachEndingCarriesTheReasonThatFitsItsRecipient) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Client boris2 = session("boris");
    const std::string chat = directChat(anna, boris);
    auto a = stream(anna.client);
    auto b2 = stream(boris2);

    // Rejected: the caller hears "rejected", the callee's other sessions just "ended".
    std::string id = ring(anna, chat);
    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "reject"}, {"device", kDevB}}).status, 200);
    EXPECT_EQ(a->waitFor("call", ofCall(id, "ended"))->data["reason"], "rejected");
    EXPECT_EQ(b2->waitFor("call", ofCall(id, "ended"))->data["reason"], "ended");

    // Nobody answers while the caller keeps heartbeating: missed.
    id = ring(anna, chat);
    // Six rounds of 300 ms make 1800 ms, past the 1500 ms ring limit. Without the heartbeats the
    // 1000 ms silence limit would pass first, and the test would not show that ringing out alone
    // gives "missed". The last heartbeat may reach a call that is already over, so its reply is
    // not checked.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        anna.client.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", kDevA}});
    }
    auto missed = a->waitFor("call", ofCall(id, "ended"), std::chrono::seconds(3));
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->data["reason"], "missed");

    // An accepted call whose parties fall silent: disconnected.
    id = ring(anna, chat);
    // No heartbeat follows the accept, so the 1000 ms silence limit ends the call. The 4 second
    // wait is just margin.
    boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}});
    auto dropped = a->waitFor("call", ofCall(id, "ended"), std::chrono::seconds(4));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->data["reason"], "disconnected");
    EXPECT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", kDevB}}).status, 410);

    json history = anna.client.get("/api/calls/history").body["calls"];
    // Rejected, missed and dropped calls all stay in the history, not just those that were talked
    // through.
    ASSERT_EQ(history.size(), 3u);
    for (const auto &h : history) {
        EXPECT_EQ(h["duration"], 0) << "never connected";
    }
}

TEST_F(CallsTest, ACallInAChatWithoutMessagesListsItSoTheCalleeCanCallBack) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    // Fetches the chat list anew on each use, so the result reflects what the server answers at
    // that moment.
    const auto listed = [](Client &c, const std::string &id) {
        const json chats = c.get("/api/chats").body["chats"];
        for (const auto &ch : chats) {
            if (ch["id"] == id) {
                return true;
            }
        }
        return false;
    };
    // Read once before the call, so a kept list has to notice the change.
    ASSERT_FALSE(listed(boris.client, chat));
    // Opened after the chat was created and the list was read, so the "chats" event expected below
    // is tied to the call.
    auto b = stream(boris.client);

    const std::string id = ring(anna, chat);
    EXPECT_TRUE(b->sees("chats"));
    // Rejecting also frees both parties. While the call rang, calling back would be refused with
    // 409.
    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "reject"}, {"device", kDevB}}).status, 200);
    const json history = boris.client.get("/api/calls/history").body["calls"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["chat"], chat);
    // The chat id is taken from the history entry, as a client calling back would do.
    EXPECT_TRUE(listed(boris.client, history[0]["chat"])) << "the call history points at a chat missing from the list";
    EXPECT_TRUE(listed(anna.client, chat));

    // Calling back from the history.
    Reply back = boris.client.post("/api/calls", {{"chat", history[0]["chat"]}, {"video", false}, {"device", kDevB}});
    EXPECT_EQ(back.status, 200) << back.raw;
}

TEST_F(CallsTest, BusyCalleesAndChatsThatCannotCall) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    const std::string ab = directChat(anna, boris);
    const std::string vb = directChat(vera, boris);
    auto v = stream(vera.client);

    std::string id = ring(anna, ab);
    // Nothing sends heartbeats after this accept, so vera's attempt must follow within the 1000 ms
    // silence limit to find boris busy.
    boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}});
    Reply busy = vera.client.post("/api/calls", {{"chat", vb}, {"video", false}, {"device", kDevA}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_FALSE(v->sees("call")) << "a refused call never rang";

    const std::string group = anna.client.post("/api/groups", {{"title", "Группа"}, {"members", {boris.id()}}}).body["id"];
    EXPECT_EQ(anna.client.post("/api/calls", {{"chat", group}, {"device", kDevA}}).status, 400);
    // vera is no member of this chat and gets 404. In her own chat with boris, who then blocks
    // her, the answer is 403.
    EXPECT_EQ(vera.client.post("/api/calls", {{"chat", ab}, {"device", kDevA}}).status, 404) << "not a member";
    ASSERT_EQ(boris.client.post("/api/blocked", {{"user", vera.id()}, {"blocked", true}}).status, 200);
    EXPECT_EQ(vera.client.post("/api/calls", {{"chat", vb}, {"device", kDevA}}).status, 403);
    // Only the parties see or touch a call.
    EXPECT_EQ(vera.client.post("/api/calls/" + id + "/signal", {{"type", "ice"}, {"data", json::object()}}).status, 404);
}

TEST_F(CallsTest, TurnCredentialsAreShortLivedWhenConfigured) {
    // Declared first so that the directory with the secret file lasts until the test ends, while
    // the restarted server may still need it.
    pevra::test::TempDir secretDir;
    const std::string secretFile = secretDir.path().toStdString() + "/turn.secret";
    FILE *f = std::fopen(secretFile.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("shared-turn-secret\n", f);
    // Closing flushes the buffered text to disk. It has to happen before the restart, or the
    // server could read an empty file.
    std::fclose(f);
    restart({"--turn", "turn:127.0.0.1:3478", "--turn-secret-file", secretFile});
    // The user is created after the restart, so the session belongs to the server that has the
    // TURN options.
    User anna = makeUser("anna");
    json servers = anna.client.get("/api/rtc-config").body["iceServers"];
    ASSERT_EQ(servers.size(), 1u) << "no STUN unless one is configured";
    const json turn = servers[0];
    EXPECT_EQ(turn["urls"][0], "turn:127.0.0.1:3478");
    const std::string user = turn["username"];
    // The username starts with its expiry in Unix seconds followed by a colon. From
    // "1700000000:abc" the substring is "1700000000", which stoll turns into a number.
    const auto expiry = std::stoll(user.substr(0, user.find(':')));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(expiry, now);
    // The clock is read after the reply, so even a lifetime of exactly 24 hours, 86400 seconds,
    // stays within this bound.
    EXPECT_LE(expiry, now + 24 * 3600);
    // The client must get a value other than the shared secret itself, which would let it make
    // credentials of its own.
    EXPECT_NE(turn["credential"], "shared-turn-secret");
    EXPECT_FALSE(turn["credential"].get<std::string>().empty());
}

TEST_F(CallsTest, SignalsFlowOnlyBetweenTheTwoDevicesOfAnAcceptedCall) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Client anna2 = session("anna");
    Client boris2 = session("boris");
    const std::string chat = directChat(anna, boris);
    auto a1 = stream(anna.client);
    auto a2 = stream(anna2);
    auto b1 = stream(boris.client);
    auto b2 = stream(boris2);
    // Posts a description whose inner type matches the outer one, for example "offer" with the sdp
    // "v=0 offer".
    const auto post = [&](Client &c, const std::string &id, const std::string &type, const std::string &device) {
        return c.post("/api/calls/" + id + "/signal",
                      {{"type", type}, {"data", {{"type", type}, {"sdp", "v=0 " + type}}}, {"device", device}});
    };

    const std::string id = ring(anna, chat);
    // The caller's device is the right one here. The refusal comes from the state of the call, and
    // the same post succeeds after the accept.
    EXPECT_EQ(post(anna.client, id, "offer", kDevA).status, 409) << "no description while it rings";
    EXPECT_FALSE(b1->sees("call-signal"));
    // The wait on b1 has already given a stray signal time to arrive, so the second check can be
    // shorter.
    EXPECT_FALSE(b2->sees("call-signal", {}, std::chrono::milliseconds(100)));

    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}}).status, 200);
    ASSERT_EQ(post(anna.client, id, "offer", kDevA).status, 200);
    ASSERT_EQ(post(boris.client, id, "answer", kDevB).status, 200);
    // Streams are opened per session, without a device id. The offer reaches the session that
    // accepted, and the answer reaches the one that placed the call.
    auto offer = b1->waitFor("call-signal");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->data["type"], "offer");
    auto answer = a1->waitFor("call-signal");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data["type"], "answer");
    EXPECT_FALSE(b2->sees("call-signal")) << "the callee's device that did not accept";
    EXPECT_FALSE(a2->sees("call-signal", {}, std::chrono::milliseconds(100))) << "the caller's other device";
}

TEST_F(CallsTest, OnlyTheTwoDevicesOfTheCallActOnIt) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    Client boris2 = session("boris");
    const std::string chat = directChat(anna, boris);
    const std::string id = ring(anna, chat);
    // While it rings every device of the callee may keep it alive; the caller's is known from the start.
    EXPECT_EQ(boris2.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", "ringing-device-1"}}).status, 200);
    // The caller's device was fixed as kDevA when the call was placed, so another id is refused
    // even from the caller's own session.
    EXPECT_EQ(anna.client.post("/api/calls/" + id + "/action", {{"action", "heartbeat"}, {"device", "made-up-device"}}).status, 403);
    // From here on the callee's side is bound to kDevB as well, and the ringing-time allowance for
    // other devices ends.
    ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}}).status, 200);

    struct Case {
        Client *client;
        std::string device;
        std::string action; // "signal" posts a candidate
        int status;
    };
    // The refused cases come first and the call must survive them: had a refused "end" worked, the
    // last three would get 410 instead of 200. An empty device counts as a mismatch. anna with
    // kDevB shows that a device valid for the call is still refused when it belongs to the other
    // party.
    const std::vector<Case> cases = {
        {&boris2, "callee-device-02", "heartbeat", 403},
        {&boris2, "callee-device-02", "connected", 403},
        {&boris2, "callee-device-02", "signal", 403},
        {&boris2, "callee-device-02", "end", 403},
        {&boris.client, "made-up-device", "end", 403},
        {&boris.client, "", "heartbeat", 403},
        {&anna.client, kDevB, "signal", 403},
        {&anna.client, kDevA, "heartbeat", 200},
        {&boris.client, kDevB, "connected", 200},
        {&boris.client, kDevB, "signal", 200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action + " from " + c.device);
        Reply r = c.action == "signal"
                      ? c.client->post("/api/calls/" + id + "/signal",
                                       {{"type", "ice"}, {"data", {{"candidate", "candidate:1"}}}, {"device", c.device}})
                      : c.client->post("/api/calls/" + id + "/action", {{"action", c.action}, {"device", c.device}});
        EXPECT_EQ(r.status, c.status) << r.raw;
    }
    EXPECT_EQ(anna.client.get("/api/calls").body["calls"].size(), 1u) << "the refused end left the call running";
}

TEST_F(CallsTest, ARingingOrActiveCallMakesBothPartiesBusy) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    User gleb = makeUser("gleb");
    const std::string ab = directChat(anna, boris);
    const std::string vb = directChat(vera, boris);
    const std::string va = directChat(vera, anna);
    const std::string ag = directChat(anna, gleb);
    // This stream paces the loop: each round waits on it for the ring and for the end.
    auto b = stream(boris.client);
    auto v = stream(vera.client);

    struct Case {
        const char *what;
        bool accept;
        User *caller;
        std::string chat;
        std::string text;
    };
    // The text depends on who is busy. The first one says the other person is talking and is used
    // even while their phone merely rings. The second asks the caller to finish the current call
    // first, as when boris, in a call with anna, tries to ring vera, who is free.
    const std::vector<Case> cases = {
        {"the callee's phone still rings", false, &vera, vb, "Собеседник сейчас разговаривает"},
        {"the callee is the caller of a ringing call", false, &vera, va, "Собеседник сейчас разговаривает"},
        {"the caller's own call rings", false, &anna, ag, "Сначала завершите текущий звонок"},
        {"the callee talks", true, &vera, vb, "Собеседник сейчас разговаривает"},
        {"the caller talks", true, &boris, vb, "Сначала завершите текущий звонок"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new call from anna to boris, which also shows that the previous one
        // left both of them free.
        const std::string id = ring(anna, ab);
        // Takes this call's own "incoming" event off the stream. The later check for a second ring
        // does not compare ids, so a leftover event would make it fail.
        ASSERT_TRUE(b->waitFor("call", ofCall(id, "incoming")));
        if (c.accept) {
            ASSERT_EQ(boris.client.post("/api/calls/" + id + "/action", {{"action", "accept"}, {"device", kDevB}}).status, 200);
        }
        Reply r = c.caller->client.post("/api/calls", {{"chat", c.chat}, {"video", false}, {"device", kDevA}});
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body.value("error", ""), c.text) << r.raw;
        EXPECT_FALSE(r.body.contains("call"));
        EXPECT_FALSE(b->sees("call", [&](const json &d) { return d["event"] == "incoming"; }, std::chrono::milliseconds(150)))
            << "no second ring";
        // anna can end the call from either state, so the same step closes the cases that were
        // accepted and those still ringing.
        ASSERT_EQ(anna.client.post("/api/calls/" + id + "/action", {{"action", "end"}, {"device", kDevA}}).status, 200);
        // Waiting for the end keeps the next round from starting while this call still makes its
        // parties busy.
        ASSERT_TRUE(b->waitFor("call", ofCall(id, "ended")));
    }
    // vera was the caller in three of the refused attempts and the callee in another, so an entry
    // left by any of these would show up in her history.
    EXPECT_EQ(vera.client.get("/api/calls/history").body["calls"].size(), 0u) << "refused starts leave no call behind";
    EXPECT_FALSE(v->sees("call", {}, std::chrono::milliseconds(100)));
}

TEST_F(CallsTest, StunIsOfferedOnlyWhenConfigured) {
    User anna = makeUser("anna");
    // The server was started without ICE options, so the list is present but empty and no default
    // server is offered.
    EXPECT_TRUE(anna.client.get("/api/rtc-config").body["iceServers"].empty());
    restart({"--stun", "stun:127.0.0.1:19302"});
    User boris = makeUser("boris");
    const json servers = boris.client.get("/api/rtc-config").body["iceServers"];
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0]["urls"][0], "stun:127.0.0.1:19302");
    // A STUN entry carries just its address, unlike the TURN entry with its username and
    // credential.
    EXPECT_FALSE(servers[0].contains("credential"));
}
