/*
 * Feeds server events to a signed-in controller and checks the state each one leaves, the delays
 * between attempts to reopen the event stream, and how bursts of events are folded into one list
 * refresh. Some tests send events through push and then wait for the effect. Others hand them
 * straight to the controller with ControllerProbe::event and check right after the call. The tests
 * read timers and pending work through ControllerProbe.
 */
#include "controller_fixture.h"

namespace pevra::test {
namespace {

using EventsTest = ControllerTest;

// Typing events carry an absolute end time in milliseconds since the epoch, so the rows below add
// to or subtract from this.
qint64 now() {
    return QDateTime::currentMSecsSinceEpoch();
}

TEST_F(EventsTest, BackOffDoublesUpToThirtySecondsAndRestartsAfterReady) {
    signIn();
    // With this route in place each attempt to reopen the stream fails, until the route is
    // replaced further down.
    server.route("GET", "/api/events", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(503, QJsonObject{{"error", "busy"}});
    });
    endStream();
    // The delay doubles from 1 s up to a cap: after 16 s doubling would give 32 s, but 30 s is
    // expected, and the check after the loop sees 30 s once more.
    for (const int seconds : {1, 2, 4, 8, 16, 30}) {
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(waitUntil([&] { return ControllerProbe::reconnectDelayMs(*controller) > 0; }));
        EXPECT_EQ(ControllerProbe::reconnectDelayMs(*controller), seconds * 1000);
        EXPECT_EQ(controller->connection(), ConnectionState::reconnecting);
        // Runs the pending attempt now instead of sitting through the delays, 61 seconds in all.
        // The next wait depends on this ending the old delay; if the old value stayed, the wait
        // would pass at once and the comparison would see the previous delay.
        ControllerProbe::fireReconnect(*controller);
    }
    ASSERT_TRUE(waitUntil([&] { return ControllerProbe::reconnectDelayMs(*controller) > 0; }));
    EXPECT_EQ(ControllerProbe::reconnectDelayMs(*controller), 30'000);
    EXPECT_FALSE(controller->error()); // stream failures never reach the banner

    server.route("GET", "/api/events", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // Only the head is sent and the exchange is kept in stream, so the response stays open
        // with no event in it yet.
        ex->sendHead(200, {{"content-type", "text/event-stream"}});
        stream = ex;
        ++streamsOpened;
    });
    // Taken before the attempt, because the wait below must see a new stream and not one counted
    // earlier.
    const int opened = streamsOpened;
    ControllerProbe::fireReconnect(*controller);
    ASSERT_TRUE(waitUntil([&] { return streamsOpened > opened; }));
    // Gives the controller time to take in the response head. Without the pause the state could
    // still be reconnecting simply because nothing had arrived.
    spin(100ms);
    EXPECT_EQ(controller->connection(), ConnectionState::reconnecting); // open, but no "ready" yet
    push("ready");
    ASSERT_TRUE(waitUntil([&] { return controller->connection() == ConnectionState::online; }));
    endStream();
    ASSERT_TRUE(waitUntil([&] { return ControllerProbe::reconnectDelayMs(*controller) > 0; }));
    // After a ready the delay starts over at 1 s; without the restart it would still be 30 s.
    EXPECT_EQ(ControllerProbe::reconnectDelayMs(*controller), 1000);
}

TEST_F(EventsTest, ResumeReconnectsAtOnce) {
    signIn();
    // Closing without an answer makes the stream fail, which leaves a reconnect waiting for resume
    // to overtake.
    server.route("GET", "/api/events", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { ex->close(); });
    endStream();
    ASSERT_TRUE(waitUntil([&] { return ControllerProbe::reconnectDelayMs(*controller) > 0; }));
    const int opened = static_cast<int>(requestsTo("GET", "/api/events").size());
    await(controller->resume());
    // -1 is the value when no reconnect is waiting. It is read straight after the call, because
    // the route still closes each stream and the new attempt would soon put another delay in its
    // place.
    EXPECT_EQ(ControllerProbe::reconnectDelayMs(*controller), -1);
    EXPECT_TRUE(waitUntil([&] { return requestsTo("GET", "/api/events").size() > opened; }));
}

// One row of the event table. The data is a function and not a finished object, so it runs just
// before its event: times taken from now() are fresh, and a row can first set up what the event
// will act on, such as messages to delete or a draft to drop.
struct EventCase {
    const char *name;
    QString event;
    std::function<QJsonObject(EventsTest &)> data;
    std::function<void(EventsTest &)> check;
};

// The rows share one controller and build on each other. The past typing time removes the entry of
// the row before it, the user's own receipt must leave the 7 set earlier, and message 20 is added,
// edited and then stamped. The row that closes c1 comes last, since it takes away the open chat.
TEST_F(EventsTest, EachEventLeavesItsState) {
    signIn();
    const std::vector<EventCase> cases = {
        {"typing from the user's own id changes nothing", "typing",
         [](EventsTest &) { return QJsonObject{{"user", "u1"}, {"chat", "c1"}, {"until", now() + 5000}}; },
         [](EventsTest &t) { EXPECT_FALSE(t.controller->isTyping("c1")); }},
        {"typing from the peer", "typing",
         [](EventsTest &) { return QJsonObject{{"user", "p-c1"}, {"chat", "c1"}, {"until", now() + 5000}}; },
         [](EventsTest &t) { EXPECT_TRUE(t.controller->isTyping("c1")); }},
        {"typing with a past time removes the entry", "typing",
         [](EventsTest &) { return QJsonObject{{"user", "p-c1"}, {"chat", "c1"}, {"until", now() - 1}}; },
         [](EventsTest &t) { EXPECT_FALSE(t.controller->isTyping("c1")); }},
        {"receipt of the peer marks the chat and the open chat", "receipt",
         [](EventsTest &) { return QJsonObject{{"user", "p-c1"}, {"chat", "c1"}, {"read_id", 7}, {"delivered_id", "9"}}; },
         [](EventsTest &t) {
             // The event carries read_id as a number and delivered_id as text, and both must be
             // understood. The second chat stays at 0, while the selected chat has to follow the
             // list.
             EXPECT_EQ(t.controller->chats().at(0).peerRead(), 7);
             EXPECT_EQ(t.controller->chats().at(0).peerDelivered(), 9);
             EXPECT_EQ(t.controller->chats().at(1).peerRead(), 0);
             EXPECT_EQ(t.controller->selected()->peerRead(), 7);
         }},
        {"own receipt changes nothing", "receipt",
         [](EventsTest &) { return QJsonObject{{"user", "u1"}, {"chat", "c1"}, {"read_id", 99}}; },
         [](EventsTest &t) { EXPECT_EQ(t.controller->chats().at(0).peerRead(), 7); }},
        {"profile of another user only refreshes the list", "profile",
         [](EventsTest &) { return QJsonObject{{"id", "p-c1"}, {"name", "Someone"}}; },
         [](EventsTest &t) {
             EXPECT_EQ(t.controller->me()->name(), QStringLiteral("Анна"));
             EXPECT_TRUE(ControllerProbe::refreshScheduled(*t.controller));
         }},
        {"own profile replaces me", "profile",
         [](EventsTest &) { return QJsonObject{{"id", "u1"}, {"name", "Anna K."}}; },
         [](EventsTest &t) { EXPECT_EQ(t.controller->me()->name(), "Anna K."); }},
        {"message-delete removes from the chat's list", "message-delete",
         [](EventsTest &t) {
             ControllerProbe::mergeIntoChat(*t.controller, "c1", Message(t.serverMessage(11, "c1", "a")));
             ControllerProbe::mergeIntoChat(*t.controller, "c1", Message(t.serverMessage(12, "c1", "b")));
             // The ids mix a number with text. 11 goes, 13 matches neither message merged here,
             // and 12 stays for the next row, which expects it to survive a malformed ids value.
             return QJsonObject{{"chat", "c1"}, {"ids", QJsonArray{11, "13"}}};
         },
         [](EventsTest &t) {
             ASSERT_EQ(t.controller->messagesFor("c1").size(), 1);
             EXPECT_EQ(t.controller->messagesFor("c1").at(0).id(), 12);
         }},
        {"message-delete whose ids is not a list removes nothing", "message-delete",
         [](EventsTest &) { return QJsonObject{{"chat", "c1"}, {"ids", 12}}; },
         [](EventsTest &t) { EXPECT_EQ(t.controller->messagesFor("c1").size(), 1); }},
        {"message of another chat", "message",
         [](EventsTest &t) { return t.serverMessage(20, "c2", "hello"); },
         [](EventsTest &t) {
             ASSERT_EQ(t.controller->messagesFor("c2").size(), 1);
             EXPECT_EQ(t.controller->messagesFor("c2").at(0).body(), "hello");
         }},
        {"message-update takes the new version", "message-update",
         [](EventsTest &t) { return t.serverMessage(20, "c2", "hello (edited)"); },
         [](EventsTest &t) {
             ASSERT_EQ(t.controller->messagesFor("c2").size(), 1);
             EXPECT_EQ(t.controller->messagesFor("c2").at(0).body(), "hello (edited)");
         }},
        {"a message without an id is ignored", "message",
         [](EventsTest &t) { return t.serverMessage(0, "c2", "ghost"); },
         [](EventsTest &t) { EXPECT_EQ(t.controller->messagesFor("c2").size(), 1); }},
        {"secret-read stamps the message", "secret-read",
         [](EventsTest &) { return QJsonObject{{"chat", "c2"}, {"id", 20}, {"read_at", 5}}; },
         [](EventsTest &t) {
             const QJsonObject raw = t.controller->messagesFor("c2").at(0).raw();
             // The time is stored in the raw message. For expires_at, isNull holds only for a
             // stored null and not for an absent key, so the key itself has to be there.
             EXPECT_EQ(raw.value("read_at").toInt(), 5);
             EXPECT_TRUE(raw.value("expires_at").isNull());
         }},
        {"preferences go to the sticker service", "preferences",
         [](EventsTest &) { return QJsonObject{{"emoji_style", "system"}}; },
         [](EventsTest &t) { EXPECT_TRUE(t.stickers->log.contains(R"(applyPreferences {"emoji_style":"system"})")); }},
        {"call events go to the call service", "call-signal",
         [](EventsTest &) { return QJsonObject{{"id", "call1"}}; },
         [](EventsTest &t) { EXPECT_TRUE(t.calls->log.contains("handle call-signal")); }},
        {"stickers are fetched again", "stickers", [](EventsTest &) { return QJsonObject{}; },
         [](EventsTest &t) { EXPECT_EQ(t.stickers->log.count("refresh"), 2); }},
        {"secret-closed of the open chat closes it and drops its draft", "secret-closed",
         [](EventsTest &t) {
             // Gives the event a draft to drop; without it the check for a missing draft would
             // pass by itself.
             t.controller->drafts().set("c1", "unsent");
             return QJsonObject{{"chat", "c1"}};
         },
         [](EventsTest &t) {
             EXPECT_FALSE(t.controller->selected());
             EXPECT_FALSE(t.controller->drafts().contains("c1"));
             EXPECT_TRUE(t.controller->messagesFor("c1").isEmpty());
             // The selection, draft and messages are gone as soon as the event call returns, but
             // the secrets service may be told a little later, hence the wait.
             EXPECT_TRUE(waitUntil([&] { return t.secrets->log.contains("forget c1"); }));
         }},
    };
    // c1 has to be open before the loop, because the receipt row reads the selected chat and the
    // last row checks that it gets closed.
    await(controller->select(Chat(chat("c1"))));
    QList<ServerEvent> broadcast;
    QObject::connect(controller.get(), &PevraController::serverEvent, controller.get(),
            [&broadcast](const ServerEvent &e) { broadcast.append(e); });
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerProbe::event(*controller, c.event, c.data(*this));
        c.check(*this);
    }
    ControllerProbe::event(*controller, "something-new", QJsonObject{{"x", 1}});
    // The signal goes out once per event, also for events that changed nothing and for a name no
    // row uses, which accounts for the one extra.
    ASSERT_EQ(broadcast.size(), static_cast<qsizetype>(cases.size()) + 1);
    EXPECT_EQ(broadcast.last().name, "something-new");
}

TEST_F(EventsTest, TypingTickClearsExpiredEntries) {
    signIn();
    // The end lies 300 ms ahead, so the entry is live for the first check and expires well inside
    // the 3 s wait.
    ControllerProbe::event(*controller, "typing", QJsonObject{{"user", "p-c1"}, {"chat", "c1"}, {"until", now() + 300}});
    EXPECT_TRUE(controller->isTyping("c1"));
    int changes = 0;
    QObject::connect(controller.get(), &PevraController::changed, controller.get(), [&] { ++changes; });
    // Other changes (the activation's own refreshes) may come first: wait for the tick itself,
    // which drops the entry and tells the screens.
    EXPECT_TRUE(waitUntil([&] { return ControllerProbe::typingEntries(*controller) == 0 && changes > 0; }, 3s));
    EXPECT_FALSE(controller->isTyping("c1"));
}

TEST_F(EventsTest, BurstOfChatEventsGivesOneRefreshAfterTheFirst) {
    signIn();
    spin(300ms); // let the activation's own refreshes pass
    const int before = count("GET", "/api/chats");
    QElapsedTimer clock;
    clock.start();
    push("chats");
    ASSERT_TRUE(waitUntil([&] { return ControllerProbe::refreshScheduled(*controller); }));
    // This event and the next chats event come while the first refresh is still waiting, the later
    // one about 50 ms on, so they join it and start none of their own.
    push("presence");
    spin(50ms);
    push("chats");
    ASSERT_TRUE(waitUntil([&] { return count("GET", "/api/chats") > before; }));
    // The refresh waits its 250 ms; a coarse timer may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), 237);
    // Longer than the 250 ms delay, so a second refresh scheduled by the burst would have reached
    // the server before the count is checked.
    spin(400ms);
    EXPECT_EQ(count("GET", "/api/chats"), before + 1);
}

TEST_F(EventsTest, ReadyReloadsTheOpenChatAndStories) {
    signIn();
    await(controller->select(Chat(chat("c1"))));
    const int pages = count("GET", "/api/chats/c1/messages");
    push("ready");
    push("stories");
    ASSERT_TRUE(waitUntil([&] { return count("GET", "/api/chats/c1/messages") == pages + 1; }));
    // This is a total since the start of the test, unlike the page count above, so it includes a
    // request made during sign-in.
    EXPECT_TRUE(waitUntil([&] { return count("GET", "/api/stories") == 2; }));
}

} // namespace
} // namespace pevra::test
