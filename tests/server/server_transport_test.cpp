// The transport under misuse: bodies refused from their declared size before they are read,
// the cap of connections per address, and event streams whose reader stopped reading.

#include "server_fixture.h"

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
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.7"));
        ASSERT_TRUE(held.back()->connected());
        // A head that never ends, one byte at a time in a real attack.
        ASSERT_TRUE(held.back()->send("GET /api/me HTTP/1.1\r\n"));
    }
    RawConnection extra(port(), "127.0.0.7");
    bool closed = false;
    extra.send("GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string refused = extra.readUntil("", std::chrono::seconds(3), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(refused.find("HTTP/1.1 200"), std::string::npos) << refused;
    // Other addresses are served as ever.
    const Reply other = rawRequest(port(), "127.0.0.8", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.status, 200);
    // A freed place can be taken again.
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Reply again = rawRequest(port(), "127.0.0.7", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(again.status, 200);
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
