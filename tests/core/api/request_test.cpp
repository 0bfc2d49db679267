/*
 * Checks the client's JSON requests from construction to close, and at the end the chain that runs
 * asynchronous steps one after another. A test scripts answers on a local server, awaits the task
 * of a request and gets either the JSON object or an API error. The error carries the HTTP status
 * when the server's answer explains the failure, and 0 when the client gave up or could not use
 * the answer. A bad base address or path is a caller's mistake and throws std::invalid_argument
 * instead. Clients borrow a session, which itself rests on a store, so these are created first and
 * outlive them.
 */
#include "api_test_support.h"

#include <QJsonArray>

#include <QTcpServer>

namespace pevra::test {
namespace {

// Expected with status 0 even after a 2xx answer: the server replied, but not with a JSON object.
const QString kBadFormat = QStringLiteral("Сервер вернул неверный формат данных. Обновите подключение.");
const QString kTimeout = QStringLiteral("Сервер не ответил. Проверьте соединение и повторите.");

TEST(PevraApiConstruction, AcceptsOnlyHttpsOrLoopbackHttp) {
    MemoryProtectedStore store;
    SecureSession session(store);
    for (const char *base : {"https://chat.example.org", "https://10.0.0.5:8443", "http://localhost:8470",
                             "http://127.0.0.1:8470", "http://[::1]:8470"})
        EXPECT_NO_THROW(PevraApi(&session, base)) << base;
    for (const char *base : {"http://chat.example.org", "http://10.0.0.5", "ftp://127.0.0.1", "127.0.0.1:80",
                             "http://user@localhost:1", ""}) {
        // Caught by hand because the message is compared too, which EXPECT_THROW does not offer.
        try {
            PevraApi api(&session, base);
            ADD_FAILURE() << base << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Only HTTPS or a loopback test server is allowed.") << base;
        }
    }
}

TEST(PevraApiUri, KeepsRequestsInsideTheApiOfTheBase) {
    MemoryProtectedStore store;
    SecureSession session(store);
    PevraApi api(&session, "https://chat.example.org:8443");
    // The port has to survive both in the full address and in the origin, and the query must stay
    // a query.
    EXPECT_EQ(api.uri("/api/chats?limit=5").toString(), "https://chat.example.org:8443/api/chats?limit=5");
    EXPECT_EQ(api.origin(), "https://chat.example.org:8443");
    // Covers a missing leading slash, a prefix that only looks like /api/, absolute and
    // scheme-relative addresses, and dot segments. %2E%2E is ".." in escaped form and is refused
    // as well. /api/./me is refused although it would resolve to a path inside the API, so the
    // rule is about the spelling and not the result.
    for (const char *path : {"api/chats", "/apichats", "https://evil.example/api/x", "//evil.example/api/x",
                             "/api/../releases/x", "/api/a/../x", "/api/media/%2E%2E/x", "/api/./me"}) {
        EXPECT_THROW((void)api.uri(path), std::invalid_argument) << path;
        // A request applies the same rule as uri, so a bad path cannot slip past by calling it
        // directly.
        EXPECT_THROW(await(api.request(path)), std::invalid_argument) << path;
    }
}

struct StatusCase {
    const char *title;
    int status;
    QByteArray body;
    int expectedStatus;
    QString expectedMessage;
};

class RequestStatusTable : public ApiFixture, public testing::WithParamInterface<StatusCase> {};

TEST_P(RequestStatusTable, MapsStatusAndBody) {
    const StatusCase &c = GetParam();
    answer("/api/x", c.status, c.body);
    auto api = makeApi();
    auto error = apiFailure(api->request("/api/x"));
    ASSERT_TRUE(error) << c.title;
    EXPECT_EQ(error->status(), c.expectedStatus) << c.title;
    EXPECT_EQ(error->message(), c.expectedMessage) << c.title;
    // The text form is the message alone, without the status.
    EXPECT_EQ(error->toString(), c.expectedMessage);
}

// A 2xx answer must hold a JSON object; a list, plain text or an empty body does not count, not
// even with 204. For other statuses the "error" field becomes the message, with the number 42
// turned into "42", while null or a body that is not JSON gives the general text with the status
// in it. The byte FF cannot occur in UTF-8, so that body must be refused and not repaired.
INSTANTIATE_TEST_SUITE_P(
    Failures, RequestStatusTable,
    testing::Values(StatusCase{"200 with a JSON list", 200, "[1,2]", 0, kBadFormat},
                    StatusCase{"200 with text", 200, "hello", 0, kBadFormat},
                    StatusCase{"200 empty", 200, "", 0, kBadFormat},
                    StatusCase{"204", 204, "", 0, kBadFormat},
                    StatusCase{"200 with bad UTF-8", 200, "{\"a\":\"\xFF\"}", 0, kBadFormat},
                    StatusCase{"500 with an error text", 500, R"({"error":"Сбой базы"})", 500, "Сбой базы"},
                    StatusCase{"502 with HTML", 502, "<html>bad gateway</html>", 502, "Ошибка сервера (502)"},
                    StatusCase{"404 with a null error", 404, R"({"error":null})", 404,
                               "Ошибка сервера (404)"},
                    StatusCase{"400 with a numeric error", 400, R"({"error":42})", 400, "42"},
                    StatusCase{"401 with an error text", 401, R"({"error":"Войдите"})", 401, "Войдите"}));

// 201 is handled like 200: the caller gets the object and does not learn the status.
TEST_F(ApiFixture, ReturnsTheObjectOfA2xxAnswer) {
    answer("/api/me", 200, R"({"user":{"id":"u1"}})");
    answer("/api/created", 201, R"({"id":5})");
    auto api = makeApi();
    EXPECT_EQ(await(api->request("/api/me")).value("user").toObject().value("id").toString(), "u1");
    EXPECT_EQ(await(api->request("/api/created")).value("id").toInt(), 5);
}

TEST_F(ApiFixture, DoesNotFollowRedirects) {
    const QList<QPair<QByteArray, QByteArray>> moved{{"Location", "/api/target"}};
    answer("/api/moved", 302, "", moved);
    answer("/api/moved-json", 301, R"({"error":"Адрес изменился"})",
           {{"Location", "/api/target"}, {"Content-Type", "application/json"}}, "POST");
    // The target would answer properly, so a client that followed the redirect would succeed and
    // fail this test.
    answer("/api/target", 200, R"({"ok":true})");
    auto api = makeApi();
    auto error = apiFailure(api->request("/api/moved"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 302);
    EXPECT_EQ(error->message(), "Ошибка сервера (302)");
    // A redirect is read like any other failure, so its JSON error text wins over the general
    // message.
    error = apiFailure(api->request("/api/moved-json", QJsonObject{}, "POST"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 301);
    EXPECT_EQ(error->message(), "Адрес изменился");
    // The errors alone would not prove that nothing was fetched behind them; the request log does.
    for (const HttpRequest &r : server.requests())
        EXPECT_NE(r.path, "/api/target");
}

TEST_F(ApiFixture, SendsTheClientHeadersAndTheJsonBody) {
    answer("/api/profile", 200, "{}", jsonHeaders(), "PATCH");
    answer("/api/ping", 200, "{}");
    auto api = makeApi();
    await(api->request("/api/profile", QJsonObject{{"name", "Вера"}}, "PATCH"));
    await(api->request("/api/ping"));
    ASSERT_EQ(server.requests().size(), 2);
    // The log keeps the order of arrival, and both requests were awaited in turn, so index 0 is
    // the PATCH and 1 the GET.
    const HttpRequest &patch = server.requests()[0];
    EXPECT_EQ(patch.method, "PATCH");
    EXPECT_EQ(patch.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(QJsonDocument::fromJson(patch.body).object().value("name").toString(), "Вера");
    const HttpRequest &get = server.requests()[1];
    EXPECT_EQ(get.header("accept"), "application/json");
    EXPECT_EQ(get.header("x-pevra-client"), "web");
    // The whole text is compared, so a change of the version or platform in the client needs a
    // change here.
    EXPECT_EQ(get.header("user-agent"), "PEVRA-Native/0.3.1 (windows)");
    // Without a body there is no content type, and without a login no cookie header, not even an
    // empty one.
    EXPECT_FALSE(get.hasHeader("content-type"));
    EXPECT_FALSE(get.hasHeader("cookie"));
    EXPECT_TRUE(get.body.isEmpty());
}

TEST_F(ApiFixture, SendsScalarJsonBodies) {
    answer("/api/echo", 200, "{}", jsonHeaders(), "POST");
    auto api = makeApi();
    await(api->request("/api/echo", QJsonValue("текст"), "POST"));
    await(api->request("/api/echo", QJsonValue(7), "POST"));
    await(api->request("/api/echo", QJsonArray({1, "a"}), "POST"));
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.requests()[0].body, QByteArray("\"текст\""));
    EXPECT_EQ(server.requests()[1].body, "7");
    EXPECT_EQ(server.requests()[2].body, "[1,\"a\"]");
}

TEST_F(ApiFixture, SendsTheDeviceHeaderOnlyWhileSet) {
    answer("/api/ping", 200, "{}");
    auto api = makeApi();
    await(api->request("/api/ping"));
    api->setDeviceId(QStringLiteral("dev-1"));
    await(api->request("/api/ping"));
    // Clearing the session also forgets the device id, so the third request must go out without
    // the header although nobody reset it explicitly.
    await(api->clearSession());
    EXPECT_FALSE(api->deviceId());
    await(api->request("/api/ping"));
    // Set and taken back with no request in between: only the value at the time of sending counts.
    api->setDeviceId(QStringLiteral("dev-2"));
    api->setDeviceId(std::nullopt);
    await(api->request("/api/ping"));
    ASSERT_EQ(server.requests().size(), 4);
    EXPECT_FALSE(server.requests()[0].hasHeader("x-pevra-device"));
    EXPECT_EQ(server.requests()[1].header("x-pevra-device"), "dev-1");
    EXPECT_FALSE(server.requests()[2].hasHeader("x-pevra-device"));
    EXPECT_FALSE(server.requests()[3].hasHeader("x-pevra-device"));
}

TEST_F(ApiFixture, BoundsTheBodyAt8MiBWhileReading) {
    // {"p":"xxx..."} padded to an exact size.
    auto bodyOf = [](qsizetype size) {
        QByteArray body = "{\"p\":\"";
        // The opening takes 6 bytes and the closing 2, so the filler is the size minus 8. That is
        // also the length of "p" expected further down.
        body += QByteArray(size - body.size() - 2, 'x');
        body += "\"}";
        return body;
    };
    answer("/api/exact", 200, bodyOf(PevraApi::kMaxResponseBytes));
    answer("/api/over", 200, bodyOf(PevraApi::kMaxResponseBytes + 1));
    // The limit holds for error answers as well. The client stops before it has a complete body,
    // so the 500 is lost and the status is 0.
    answer("/api/over-error", 500, bodyOf(PevraApi::kMaxResponseBytes + 1));
    ApiTimeouts t = fastTimeouts();
    // Bodies of this size may take longer than the fast limits allow, and a timeout would hide the
    // size check.
    t.head = t.body = 10s;
    auto api = makeApi(t);
    EXPECT_EQ(await(api->request("/api/exact")).value("p").toString().size(),
              PevraApi::kMaxResponseBytes - 8);
    for (const char *path : {"/api/over", "/api/over-error"}) {
        auto error = apiFailure(api->request(path));
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->status(), 0);
        EXPECT_EQ(error->message(), "Слишком большой ответ сервера");
    }
}

TEST_F(ApiFixture, TimesOutAStalledHeadOrBody) {
    std::shared_ptr<HttpExchange> held;
    // Keeps the exchange without writing anything, so the request hangs before the head arrives.
    server.route("GET", "/api/silent",
                 [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { held = ex; });
    server.route("GET", "/api/trickle", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // Announces 100 bytes and sends 5, which gets the client past the head and leaves it
        // waiting for the body. Both stalls must give the same message.
        ex->sendHead(200, jsonHeaders(), 100);
        ex->write("{\"a\":");
        held = ex;
    });
    auto api = makeApi();
    for (const char *path : {"/api/silent", "/api/trickle"}) {
        auto error = apiFailure(api->request(path));
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->status(), 0);
        EXPECT_EQ(error->message(), kTimeout) << path;
    }
    // The aborted requests do not keep their connections.
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(ApiFixture, ReportsARefusedConnection) {
    // Borrows a free port from the system and gives it up again, so nothing listens there. The
    // number has to be read before close, as a closed server reports port 0.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    PevraApi api(&session, QStringLiteral("http://127.0.0.1:%1").arg(port), fastTimeouts());
    auto error = apiFailure(api.request("/api/me"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->message(), "Нет соединения с сервером");
}

TEST(PevraApiTls, RefusesAnUntrustedCertificateAndAcceptsATrustedOne) {
    MemoryProtectedStore store;
    SecureSession session(store);
    HttpTestServer server(HttpTestServer::Scheme::Https);
    ASSERT_TRUE(server.listen());
    server.route("GET", "/api/me", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"ok", true}});
    });
    {
        // The refusal has to be tested before trustInThisProcess is called, since the same server
        // is accepted afterwards.
        PevraApi api(&session, server.baseUrl(), fastTimeouts());
        auto error = apiFailure(api.request("/api/me"));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->status(), 0);
        EXPECT_EQ(error->message(), "Не удалось проверить защищённое соединение");
    }
    server.trustInThisProcess();
    // A new client is made after the trust was added, so no state of the failed attempt is carried
    // over.
    PevraApi api(&session, server.baseUrl(), fastTimeouts());
    EXPECT_TRUE(await(api.request("/api/me")).value("ok").toBool());
}

TEST_F(ApiFixture, CloseAbortsRequestsInFlightAndRefusesNewOnes) {
    server.route("GET", "/api/silent", [](const HttpRequest &, std::shared_ptr<HttpExchange>) {});
    ApiTimeouts t = fastTimeouts();
    // Long enough that close, and not the head timeout, ends the request.
    t.head = 10s;
    auto api = makeApi(t);
    auto pending = start(api->request("/api/silent"));
    // Waits until the server has seen the request; closing earlier would not test one that is in
    // flight.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1; }));
    const int generation = api->sessionGeneration();
    api->close();
    // Closing moves the generation on, so a number taken before it no longer matches.
    EXPECT_GT(api->sessionGeneration(), generation);
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    auto error = apiErrorOf(pending);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Соединение закрыто");
    error = apiFailure(api->request("/api/silent"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->message(), "Соединение закрыто");
    // The request made after close was refused inside the client: the log still holds just the
    // first one.
    EXPECT_EQ(server.requests().size(), 1);
}

} // namespace
} // namespace pevra::test

namespace pevra::test {
namespace {

// The strings are parameters by value, so the coroutine owns its copies; the chain and the store
// are only referred to and must outlive the task.
QCoro::Task<void> chainedWrite(OrderedChain &chain, MemoryProtectedStore *store, QString key, QString value) {
    // Named: g++ 12 breaks the captures of a lambda temporary written inside a co_await.
    auto step = [store, key, value] { return store->write(key, value); };
    // The step is a local of this coroutine and so stays alive until the chain has finished with
    // it.
    co_await chain.run(step);
}

TEST(OrderedChain, RunsStepsInJoinOrderWhateverTheirDuration) {
    MemoryProtectedStore store;
    OrderedChain chain;
    // The first write is the slow one and the delay is removed for the last. Run side by side, the
    // fast write would end first and the slow one would overwrite it.
    store.writeDelay = 30ms;
    auto slow = start(chainedWrite(chain, &store, QStringLiteral("k"), QString(40, QLatin1Char('a'))));
    store.writeDelay = 0ms;
    auto failing = start(chain.run([]() -> QCoro::Task<void> {
        throw std::runtime_error("step failed");
        // Not reached, but it makes the lambda a coroutine, so the exception is kept in the task
        // and not thrown out of the call itself.
        co_return;
    }));
    auto fast = start(chainedWrite(chain, &store, QStringLiteral("k"), QString(40, QLatin1Char('b'))));
    EXPECT_FALSE(chain.idle());
    ASSERT_TRUE(waitUntil([&] { return slow->done && failing->done && fast->done; }));
    // The failure belongs to its own step: the next one still runs and reports no error. The value
    // ends as the "b" text because that write joined last.
    EXPECT_TRUE(failing->error);
    EXPECT_FALSE(fast->error);
    EXPECT_EQ(store.values.value("k"), QString(40, QLatin1Char('b')));
    EXPECT_TRUE(chain.idle());
}

} // namespace
} // namespace pevra::test
