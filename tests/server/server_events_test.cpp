// The event stream: framing, keep-alive, fan-out to every session of the users concerned,
// replacement of a session's older stream, presence, and a clean stop with streams open.

#include "server_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace pevra::server::test;

// Opens event streams for several users and sessions, triggers changes through ordinary requests,
// and checks which streams hear of them and which do not. Streams are tied to a session cookie, so
// two streams of one user need two sessions to stay open side by side. Presence is observed from a
// second user who has the first as a contact. Two tests work on raw connections, to see the bytes
// as sent or to drop a connection abruptly.
class EventsTest : public ServerTest {};

TEST_F(EventsTest, StreamIsFramedAsTheClientExpects) {
    User anna = makeUser("anna");
    EventStream s(port(), anna.client.cookie());
    ASSERT_TRUE(s.ready());
    EXPECT_EQ(s.status(), 200);
    // rfind with position 0 is a prefix test, so parameters such as a charset may follow the media
    // type.
    EXPECT_EQ(s.contentType().rfind("text/event-stream", 0), 0u) << s.contentType();
    // With a one-second keep-alive, comments keep an idle stream alive; events between them
    // arrive whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    User boris = makeUser("boris");
    // value() with a default yields an empty id instead of throwing when the reply has none; the
    // message posts below then fail their status check.
    const std::string chat = boris.client.post("/api/chats", {{"peerId", anna.id()}}).body.value("id", "");
    // Each round waits for one more comment before it sends a message, so three events are
    // interleaved with the keep-alive comments. All rounds share the one deadline of 8 seconds.
    for (size_t seen = 1; seen <= 3; ++seen) {
        while (s.comments() < seen && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The wait above also ends at the deadline, so the count is checked again before going on.
        ASSERT_GE(s.comments(), seen);
        const std::string cid = newClientId();
        ASSERT_EQ(boris.client.post("/api/chats/" + chat + "/messages", {{"body", "между"}, {"clientId", cid}}).status,
                  200);
        auto m = s.waitFor("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data["client_id"], cid);
    }

    // An empty cookie names no session: the stream must be refused with 401 and never become
    // ready.
    EventStream refused(port(), "");
    EXPECT_FALSE(refused.ready(std::chrono::milliseconds(800)));
    EXPECT_EQ(refused.status(), 401);
}

TEST_F(EventsTest, EventsReachEverySessionOfTheUsersConcernedAndNobodyElse) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    User vera = makeUser("vera");
    // A second stream on the same cookie would replace the first, so each extra stream gets a
    // session of its own.
    Client anna2 = session("anna");
    Client boris2 = session("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    auto a1 = stream(anna.client);
    auto a2 = stream(anna2);
    auto b1 = stream(boris.client);
    auto b2 = stream(boris2);
    auto v1 = stream(vera.client);

    const std::string cid = newClientId();
    Reply sent = anna.client.post("/api/chats/" + chat + "/messages", {{"body", "всем"}, {"clientId", cid}});
    ASSERT_EQ(sent.status, 200);
    const auto id = sent.body["message"]["id"];
    // The sender's own two sessions are included: they get the message with the same client_id as
    // the recipient's.
    for (auto *s : {a1.get(), a2.get(), b1.get(), b2.get()}) {
        auto m = s->waitFor("message");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->data["id"], id);
        EXPECT_EQ(m->data["client_id"], cid);
        EXPECT_EQ(m->data["chat_id"], chat);
        EXPECT_EQ(m->data["sender_id"], anna.id());
    }

    // A receipt goes to the sender's sessions; the reader's other sessions refresh their list.
    ASSERT_EQ(boris.client.post("/api/chats/" + chat + "/receipt", {{"id", id}, {"kind", "read"}}).status, 200);
    const auto isRead = [&](const json &d) { return d["read_id"] == id; };
    EXPECT_TRUE(a1->sees("receipt", isRead));
    EXPECT_TRUE(a2->sees("receipt", isRead));
    EXPECT_TRUE(b2->sees("chats"));
    // b1 belongs to the session that sent the receipt, so it gets neither the list refresh nor the
    // receipt itself.
    EXPECT_FALSE(b1->sees("chats", {}, std::chrono::milliseconds(300)));
    EXPECT_FALSE(b1->sees("receipt", isRead, std::chrono::milliseconds(300)));

    // Delete for oneself: only the own sessions.
    ASSERT_EQ(anna.client.post("/api/messages/delete", {{"ids", {id}}, {"everyone", false}}).status, 200);
    EXPECT_TRUE(a1->sees("message-delete"));
    EXPECT_TRUE(a2->sees("message-delete"));
    EXPECT_FALSE(b1->sees("message-delete", {}, std::chrono::milliseconds(300)));
    EXPECT_FALSE(b2->sees("message-delete", {}, std::chrono::milliseconds(300)));

    // Own chat settings: own sessions only.
    ASSERT_EQ(anna.client.patch("/api/chats/" + chat + "/settings", {{"archived", true}}).status, 200);
    EXPECT_TRUE(a1->sees("chats"));
    EXPECT_TRUE(a2->sees("chats"));
    EXPECT_FALSE(b1->sees("chats", {}, std::chrono::milliseconds(300)));

    // The outsider saw nothing of it.
    EXPECT_FALSE(v1->sees("message", {}, std::chrono::milliseconds(200)));
    EXPECT_FALSE(v1->sees("receipt", {}, std::chrono::milliseconds(200)));
    EXPECT_FALSE(v1->sees("message-delete", {}, std::chrono::milliseconds(200)));
}

TEST_F(EventsTest, ANewStreamOfTheSameSessionReplacesTheOlderOne) {
    User anna = makeUser("anna");
    auto older = stream(anna.client);
    auto newer = stream(anna.client);
    EXPECT_TRUE(waitUntilEnded(*older));
    EXPECT_FALSE(newer->ended());
    // A change made after the older stream has ended shows that its end did not take the session's
    // newer stream with it.
    ASSERT_EQ(anna.client.patch("/api/account/preferences", {{"preview", false}}).status, 200);
    EXPECT_TRUE(newer->sees("preferences"));
}

TEST_F(EventsTest, PresenceFollowsTheFirstAndLastStream) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    // The contact is added and the watcher opened before the first stream of the other user, so
    // the change to online happens while someone is listening.
    ASSERT_EQ(boris.client.post("/api/contacts/" + anna.id()).status, 200);
    auto watcher = stream(boris.client);
    auto first = stream(anna.client);
    auto online = watcher->waitFor("presence", [&](const json &d) { return d["user"] == anna.id(); });
    ASSERT_TRUE(online);
    EXPECT_EQ(online->data["online"], true);
    EXPECT_EQ(boris.client.get("/api/users/by-name?username=anna").body["user"]["online"], true);

    first->close();
    // The filter asks for online == false as well as the user, because an online event for the
    // same user came earlier on this stream.
    auto offline = watcher->waitFor(
        "presence", [&](const json &d) { return d["user"] == anna.id() && d["online"] == false; },
        std::chrono::seconds(5));
    ASSERT_TRUE(offline);
    const json seen = boris.client.get("/api/users/by-name?username=anna").body["user"];
    EXPECT_EQ(seen["online"], false);
    EXPECT_GT(seen["last_seen"].get<std::int64_t>(), 0);
}

TEST_F(EventsTest, ServerStopsCleanlyWithStreamsOpen) {
    User anna = makeUser("anna");
    auto s1 = stream(anna.client);
    // A separate session keeps both streams open at once; with the same cookie the second would
    // have ended the first before the stop.
    Client other = session("anna");
    auto s2 = stream(other);
    // The stop happens here with both streams still open. TearDown stops only a running server, so
    // it does not ask a second time.
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_TRUE(waitUntilEnded(*s1));
    EXPECT_TRUE(waitUntilEnded(*s2));
}

// Clients that offer gzip (Qt always does) still get plain bodies: a compressed event stream
// would sit in the compressor's buffer and never reach the client.
TEST_F(EventsTest, NothingIsCompressedEvenWhenTheClientOffersIt) {
    User anna = makeUser("anna");
    Reply me = anna.client.raw("GET", "/api/me", "", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.header("Content-Encoding"), "");

    // A plain socket shows the response exactly as sent, headers included, with no client library
    // decoding it on the way.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\naccept: text/event-stream\r\n"
                                "Accept-Encoding: gzip, deflate\r\ncookie: pevra_session=" +
                                anna.client.cookie() + "\r\n\r\n";
    // The request is short enough to expect a single send to take all of it; a partial send fails
    // the test here.
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Without a receive timeout a stream that stays silent would block recv forever. After 5
    // seconds without data recv returns -1 and the loop ends.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string seen;
    char buffer[4096];
    // The search runs over everything received so far, so a marker split between two reads, such
    // as "event: re" and "ady", is still found.
    while (seen.find("event: ready") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the server closed the connection, a negative value an error or the timeout; the
        // checks below then print what did arrive.
        if (n <= 0) break;
        seen.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_NE(seen.find("event: ready"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Content-Encoding"), std::string::npos) << seen;
}

// With a keep-alive far longer than the test, only reading the socket can tell the server that
// the client has gone.
TEST_F(EventsTest, AClosedStreamGoesOfflineAtOnceAndIsNotDeliveredTo) {
    restart({"--keepalive", "60"});
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    ASSERT_EQ(boris.client.post("/api/contacts/" + anna.id()).status, 200);
    const std::string chat = boris.client.post("/api/chats", {{"peerId", anna.id()}}).body["id"];
    auto watcher = stream(boris.client);
    {
        // The connection lives only in this block. Waiting for the online event inside it makes
        // sure the server had counted the stream before it goes away.
        RawConnection conn(port());
        ASSERT_TRUE(conn.send("GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session=" + anna.client.cookie() +
                              "\r\n\r\n"));
        ASSERT_NE(conn.readUntil("event: ready", std::chrono::seconds(5)).find("event: ready"), std::string::npos);
        ASSERT_TRUE(watcher->waitFor("presence", [&](const json &d) { return d["user"] == anna.id() && d["online"] == true; }));
    }
    // Two seconds is far below the 60-second keep-alive, so a failed keep-alive write cannot be
    // what reveals the closed connection.
    EXPECT_TRUE(watcher->waitFor(
        "presence", [&](const json &d) { return d["user"] == anna.id() && d["online"] == false; },
        std::chrono::seconds(2)));
    EXPECT_EQ(boris.client.get("/api/users/by-name?username=anna").body["user"]["online"], false);

    Reply sent = boris.client.post("/api/chats/" + chat + "/messages", {{"body", "ты тут?"}, {"clientId", newClientId()}});
    ASSERT_EQ(sent.status, 200);
    const auto id = sent.body["message"]["id"];
    // A receipt may carry no delivered_id, as a read receipt has read_id; the null default then
    // compares unequal to the id instead of throwing. A match would mean the message was counted
    // as delivered to a user with no open stream.
    EXPECT_FALSE(watcher->sees("receipt", [&](const json &d) { return d.value("delivered_id", json()) == id; },
                               std::chrono::seconds(1)));
}
