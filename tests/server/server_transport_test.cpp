// The transport under misuse: bodies refused from their declared size before they are read,
// the caps of connections (per address, per account's streams, all together), framing, and
// event streams whose reader stopped reading.

#include "server_fixture.h"

#include "core/http_server.h"

#include <future>

using namespace pevra::server::test;

class TransportTest : public ServerTest {};

TEST_F(TransportTest, OversizedBodiesAreRefusedFromTheirDeclaredSizeBeforeReading) {
    User anna = makeUser("anna");
    struct Case {
        const char *what;
        std::string head;
        int status;
        const char *error;
    };
    const std::string huge = std::to_string(200u * 1024 * 1024);
    const std::vector<Case> cases = {
        {"JSON over 1 MiB", "POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pevra-Client: t\r\nContent-Length: " + huge, 413,
         "Слишком большой запрос"},
        {"upload over its kind's limit",
         "POST /api/uploads?kind=voice&name=a HTTP/1.1\r\nHost: x\r\nX-Pevra-Client: t\r\nCookie: pevra_session=" +
             anna.client.cookie() + "\r\nContent-Length: " + huge,
         413, "Файл слишком большой"},
        {"upload without a session",
         "POST /api/uploads?kind=image&name=a HTTP/1.1\r\nHost: x\r\nX-Pevra-Client: t\r\nContent-Length: " + huge, 401,
         "Сеанс завершён. Войдите снова."},
    };
    for (const auto &c : cases) {
        // Only the head is sent: the answer must come without waiting for the body.
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(c.head + "\r\n\r\n")) << c.what;
        const std::string answer = conn.readUntil("\"}", std::chrono::seconds(5));
        ASSERT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << c.what << ": " << answer;
        EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << c.what;
        EXPECT_NE(answer.find(c.error), std::string::npos) << c.what << ": " << answer;
    }
    EXPECT_EQ(anna.client.get("/api/me").status, 200);
}

TEST_F(TransportTest, OneAddressCannotHoldMoreThanItsShareOfConnections) {
    restart({"--max-connections-per-address", "3"});
    std::vector<std::unique_ptr<RawConnection>> held;
    const auto hold = [&] {
        held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.7"));
        ASSERT_TRUE(held.back()->connected());
        // A head that never ends, one byte at a time in a real attack.
        ASSERT_TRUE(held.back()->send("GET /api/me HTTP/1.1\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    for (int i = 0; i < 3; ++i) {
        hold();
    }
    // Someone else behind the address is served: the longest idle connection makes room.
    const Reply newcomer = rawRequest(port(), "127.0.0.7", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(newcomer.status, 200);
    for (int i = 0; i < 3; ++i) {
        hold();
    }
    // However many it opens, the address holds no more than its share, its newest ones.
    std::vector<bool> open;
    for (auto &c : held) {
        bool closed = false;
        c->readUntil("", std::chrono::milliseconds(300), &closed);
        open.push_back(!closed);
    }
    EXPECT_EQ(open, (std::vector<bool>{false, false, false, true, true, true}));
    // Other addresses are served as ever.
    const Reply other = rawRequest(port(), "127.0.0.8", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.status, 200);
}

TEST_F(TransportTest, SignedInStreamsCountAgainstTheirAccountNotTheirAddress) {
    restart({"--max-connections-per-address", "3", "--max-streams-per-account", "4"});
    makeUser("anna");
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 5; ++i) {
        const Client s = session("anna");
        streams.push_back(std::make_unique<RawConnection>(port(), "127.0.0.9"));
        ASSERT_TRUE(streams.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session=" + s.cookie() +
                                         "\r\n\r\n"));
        const std::string got = streams.back()->readUntil("event: ready", std::chrono::seconds(5));
        ASSERT_NE(got.find("event: ready"), std::string::npos) << "stream " << i << ": " << got;
    }
    // The account's fifth stream ended its first; the others stay.
    std::vector<bool> open;
    for (auto &c : streams) {
        bool closed = false;
        c->readUntil("", std::chrono::milliseconds(300), &closed);
        open.push_back(!closed);
    }
    EXPECT_EQ(open, (std::vector<bool>{false, true, true, true, true}));
    const Reply other = rawRequest(port(), "127.0.0.9", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.status, 200);
}

TEST_F(TransportTest, NearTheDescriptorLimitIdleAnonymousConnectionsMakeRoom) {
    restart({}, 160);
    User anna = makeUser("anna");
    auto events = stream(anna.client);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port(), "127.0.1." + std::to_string(1 + i % 20)));
        ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n"));
    }
    // Answered while the idle ones are still held (the server lets an unfinished head wait 10 s).
    RawConnection newcomer(port(), "127.0.2.1");
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = newcomer.readUntil("\r\n\r\n", std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    const Reply me = anna.client.get("/api/me");
    EXPECT_EQ(me.status, 200) << me.raw;
    ASSERT_EQ(anna.client.patch("/api/account/preferences", {{"preview", false}}).status, 200);
    EXPECT_TRUE(events->sees("preferences"));
    EXPECT_FALSE(events->ended());
}

TEST_F(TransportTest, AStreamThatStopsReadingIsClosedAndOthersKeepTheirEvents) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    // One of Boris's sessions opens a stream and then never reads from it.
    Client stalled = session("boris");
    RawConnection stuck(port(), "127.0.0.1", 4096);
    ASSERT_TRUE(stuck.send("GET /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session=" + stalled.cookie() +
                           "\r\n\r\n"));
    auto reading = stream(boris.client);

    // Far more than the queue and the socket buffers together hold.
    const std::string body(4000, 'x');
    json last;
    for (int i = 0; i < 1500; ++i) {
        Reply r = anna.client.post("/api/chats/" + chat + "/messages", {{"body", body}, {"clientId", newClientId()}});
        ASSERT_EQ(r.status, 200) << r.raw;
        last = r.body["message"]["id"];
    }
    EXPECT_TRUE(reading->sees("message", [&](const json &d) { return d["id"] == last; }, std::chrono::seconds(10)));
    bool closed = false;
    const std::string got = stuck.readUntil("", std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed) << "the stalled stream was kept open with " << got.size() << " bytes read";
    // The reading stream and the server are fine.
    EXPECT_FALSE(reading->ended());
    EXPECT_EQ(boris.client.get("/api/me").status, 200);
}

TEST_F(TransportTest, OnlyALoneChunkedCodingIsReadAndAnyOtherClosesTheConnection) {
    struct Case {
        const char *what;
        std::string framing;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"unknown coding beside a length", "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n", "{}"},
        {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "2\r\n{}\r\n0\r\n\r\n"},
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"},
        {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n"},
        {"an empty coding", "Transfer-Encoding: \r\nContent-Length: 2\r\n", "{}"},
    };
    // A second request follows on the same connection: it must never be answered.
    const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (const auto &c : cases) {
        RawConnection conn(port());
        ASSERT_TRUE(conn.send("POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pevra-Client: t\r\n" + c.framing + "\r\n" +
                              c.body + next))
            << c.what;
        bool closed = false;
        const std::string answer = conn.readUntil("", std::chrono::seconds(5), &closed);
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Ошибка запроса"), std::string::npos) << c.what << ": " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << c.what << ": " << answer;
        EXPECT_TRUE(closed) << c.what;
    }
    // A lone chunked body is read: the sign-in sees its (empty) fields.
    RawConnection chunked(port());
    ASSERT_TRUE(chunked.send("POST /api/login HTTP/1.1\r\nHost: x\r\nX-Pevra-Client: t\r\nTransfer-Encoding: Chunked\r\n"
                             "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
    const std::string read = chunked.readUntil("", std::chrono::seconds(5));
    EXPECT_EQ(read.rfind("HTTP/1.1 401 ", 0), 0u) << read;
}

TEST_F(TransportTest, HeadOfTheEventStreamSendsOnlyTheHead) {
    User anna = makeUser("anna");
    RawConnection conn(port());
    ASSERT_TRUE(conn.send("HEAD /api/events HTTP/1.1\r\nHost: x\r\nCookie: pevra_session=" + anna.client.cookie() +
                          "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = conn.readUntil("", std::chrono::seconds(5));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer;
    EXPECT_NE(answer.substr(0, headEnd).find("text/event-stream"), std::string::npos) << answer;
    // Right after the head comes the answer to the next request, not a stream.
    EXPECT_EQ(answer.find("event:"), std::string::npos) << answer;
    EXPECT_EQ(answer.compare(headEnd + 4, 9, "HTTP/1.1 "), 0) << answer;
}

namespace {
// A transport in the process, for routes of a test's own.
pevra::server::TransportConfig inProcess(const pevra::test::TempDir &dir, int workers) {
    pevra::server::TransportConfig config;
    config.ioThreads = 1;
    config.workerThreads = workers;
    config.tempDir = dir.path().toStdString() + "/tmp";
    return config;
}
} // namespace

// A route with threads of its own and a queue limit, in the process: once its requests wait past
// the limit a new one is answered 503 at once, a route on the shared workers is served meanwhile,
// and the route takes requests again once its queue is gone.
TEST(TransportQueueLimit, PastItsWaitLimitARouteRefusesAtOnceAndOtherRoutesAreServed) {
    pevra::test::TempDir dir;
    pevra::server::HttpServer server(inProcess(dir, 2));
    std::atomic<int> ran{0};
    pevra::server::RouteOptions slow;
    slow.ownWorkers = 1;
    slow.shedAfter = std::chrono::milliseconds(20);
    server.route(
        "POST", "/slow",
        [&](const pevra::server::HttpRequest &, pevra::server::HttpResponse &res) {
            ++ran;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            pevra::server::sendJson(res, 200, json::object());
        },
        slow);
    server.route("GET", "/fast", [](const pevra::server::HttpRequest &, pevra::server::HttpResponse &res) {
        pevra::server::sendJson(res, 200, json::object());
    });
    ASSERT_TRUE(server.bind());
    std::thread runner([&] { server.run(); });
    const auto post = [&] {
        httplib::Client http("127.0.0.1", server.port());
        http.set_read_timeout(10);
        auto r = http.Post("/slow", "{}", "application/json");
        return r ? r->status : 0;
    };
    // One runs, two wait behind it; when the second starts it has waited about 150 ms.
    std::vector<std::future<int>> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::async(std::launch::async, post));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        httplib::Client http("127.0.0.1", server.port());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = http.Post("/slow", "{}", "application/json");
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), "Слишком много попыток. Повторите позже.");
        EXPECT_LT(took, std::chrono::milliseconds(120)) << "the refusal waited in the queue";
        auto fast = http.Get("/fast");
        ASSERT_TRUE(fast);
        EXPECT_EQ(fast->status, 200);
    }
    for (auto &f : queued) {
        EXPECT_EQ(f.get(), 200) << "an accepted request was dropped";
    }
    EXPECT_EQ(post(), 200) << "the route stays closed after its queue is gone";
    EXPECT_EQ(ran.load(), 4);
    server.stop();
    runner.join();
}

// Routes are looked up by their patterns' leading text before their patterns are tried: patterns
// whose first characters are optional, repeated or alternatives still find their paths.
TEST(TransportRoutes, PatternsFindTheirPathsWhateverTheirLeadingText) {
    pevra::test::TempDir dir;
    pevra::server::HttpServer server(inProcess(dir, 1));
    const std::vector<std::string> patterns = {
        "/api/items?", "/api/items/([0-9]+)", "/(a|b)/x", "/c|/d", "/e{2}", "/f\\.txt", "/g*h", "/k+", "[/]m", "/",
    };
    for (const auto &pattern : patterns) {
        server.route("GET", pattern, [pattern](const pevra::server::HttpRequest &, pevra::server::HttpResponse &res) {
            pevra::server::sendJson(res, 200, json{{"route", pattern}});
        });
    }
    ASSERT_TRUE(server.bind());
    std::thread runner([&] { server.run(); });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/item", "/api/items?"}, {"/api/items", "/api/items?"}, {"/api/items/12", "/api/items/([0-9]+)"},
        {"/a/x", "/(a|b)/x"},         {"/b/x", "/(a|b)/x"},          {"/c", "/c|/d"},
        {"/d", "/c|/d"},              {"/ee", "/e{2}"},              {"/f.txt", "/f\\.txt"},
        {"/h", "/g*h"},               {"/ggh", "/g*h"},              {"/kkk", "/k+"},
        {"/m", "[/]m"},               {"/", "/"},                    {"/fatxt", ""},
        {"/api/itemss", ""},          {"/e", ""},
    };
    httplib::Client http("127.0.0.1", server.port());
    for (const auto &[path, route] : cases) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        if (route.empty()) {
            EXPECT_EQ(r->status, 404) << path;
        } else {
            EXPECT_EQ(r->status, 200) << path;
            EXPECT_EQ(json::parse(r->body, nullptr, false).value("route", ""), route) << path;
        }
    }
    server.stop();
    runner.join();
}
