/*
 * Builds the small world a controller test runs in: a loopback server with default answers, and a
 * client whose services are fakes. The routes read fixture fields such as user, chatList, pages
 * and sendStatus when a request arrives, so a test can change them at any time after SetUp. SetUp
 * also makes the first controller; signIn must then open the event stream before push can write to
 * it.
 */
#include "controller_fixture.h"

#include "core/controller/local_state.h"

namespace pevra::test {

namespace {

ApiTimeouts quickTimeouts() {
    ApiTimeouts t;
    t.open = 3000ms;
    t.head = 3000ms;
    t.body = 3000ms;
    return t;
}

QList<QPair<QByteArray, QByteArray>> withCookie() {
    auto headers = jsonHeaders();
    headers.append(qMakePair(QByteArray("set-cookie"), QByteArray("sid=abc123; Path=/; HttpOnly")));
    return headers;
}

} // namespace

void ControllerTest::SetUp() {
    ASSERT_TRUE(server.listen());
    server.route("POST", "/api/login", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"user", user}}, withCookie());
    });
    server.route("GET", "/api/me", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"user", user}});
    });
    server.route("POST", "/api/logout", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{});
    });
    server.route("GET", "/api/chats", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"chats", chatList}});
    });
    server.route("GET", "/api/stories", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"stories", QJsonArray{QJsonObject{{"id", "s1"}}}}});
    });
    // Sends only the head and keeps the exchange open for push(). Each connection replaces the
    // former stream, and the counter lets a waiting test tell a new one from the old.
    server.route("GET", "/api/events", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->sendHead(200, {{"content-type", "text/event-stream"}, {"cache-control", "no-store"}});
        stream = ex;
        ++streamsOpened;
    });
    // Per-chat paths: /api/chats/<id>/messages, /pin, /receipt.
    server.setFallback([this](const HttpRequest &request, std::shared_ptr<HttpExchange> ex) {
        // The leading slash yields an empty first part: "/api/chats/c1/messages" splits into "",
        // "api", "chats", "c1" and "messages", which makes five.
        const QList<QByteArray> parts = request.path.split('/');
        if (parts.size() == 5 && parts[1] == "api" && parts[2] == "chats") {
            const QString chatId = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[3]));
            const QByteArray what = parts[4];
            if (what == "messages" && request.method == "GET") {
                ex->respondJson(200, QJsonObject{{"messages", pages.value(chatId)}, {"hasMore", false}});
                return;
            }
            if (what == "messages" && request.method == "POST") {
                const QJsonObject body = jsonOf(request.body);
                if (sendStatus != 200) {
                    ex->respondJson(sendStatus, QJsonObject{{"error", QStringLiteral("Отказ %1").arg(sendStatus)}});
                    return;
                }
                const QJsonObject message =
                    serverMessage(++nextMessageId, chatId, body.value("body").toString(), 0,
                                  body.value("clientId").toString());
                // value() returns a copy, so the longer page has to be inserted again.
                QJsonArray page = pages.value(chatId);
                page.append(message);
                pages.insert(chatId, page);
                ex->respondJson(200, QJsonObject{{"message", message}});
                return;
            }
            if (what == "pin") {
                ex->respondJson(200, QJsonObject{{"message", QJsonValue::Null}});
                return;
            }
            if (what == "receipt") {
                ex->respondJson(200, QJsonObject{});
                return;
            }
        }
        ex->respondJson(404, QJsonObject{{"error", "not found"}});
    });
    chatList = QJsonArray{chat("c1"), chat("c2")};
    makeController();
}

void ControllerTest::TearDown() {
    if (controller) {
        // Settling comes first, while the server and the store are still there for work under way;
        // a test may already have dropped its controller.
        disposeAndSettle(*controller);
    }
    controller.reset();
    api.reset();
}

// The old controller is settled and destroyed before api is replaced, because it was given a
// pointer to that object. The store, session and server stay, so the new client finds what the
// former one saved.
void ControllerTest::makeController() {
    if (controller) {
        disposeAndSettle(*controller);
        controller.reset();
    }
    api = std::make_unique<PevraApi>(&session, server.baseUrl(), quickTimeouts());
    ControllerServices services;
    services.calls = [this](PevraApi &, AccountIdSource) {
        auto fake = std::make_unique<FakeCalls>();
        // The controller's side owns the fake; this bare pointer must not be used once that
        // controller is gone.
        calls = fake.get();
        return fake;
    };
    services.stickers = [this](PevraApi &, AccountIdSource, SecureAccountState &) {
        auto fake = std::make_unique<FakeStickers>();
        stickers = fake.get();
        return fake;
    };
    services.secrets = [this](PevraApi &, AccountIdSource, SecureAccountState &) {
        auto fake = std::make_unique<FakeSecrets>();
        secrets = fake.get();
        return fake;
    };
    controller = std::make_unique<PevraController>(api.get(), &accounts, services);
}

void ControllerTest::signIn() {
    // A stream left from an earlier sign-in must not end the wait, hence the count taken first.
    // The account comes from user, whatever the login name, and the connection is not online until
    // a test pushes "ready".
    const int before = streamsOpened;
    ASSERT_TRUE(await(controller->login(QStringLiteral("anna"), QStringLiteral("pw"), QString(), true)));
    ASSERT_TRUE(waitUntil([&] { return streamsOpened > before && stream && stream->isOpen(); }));
}

QJsonObject ControllerTest::chat(const QString &id, bool secret) const {
    QJsonObject c{{"id", id}, {"peer", QJsonObject{{"id", "p-" + id}, {"name", "Peer " + id}}}};
    if (secret) {
        c.insert("secret", QJsonObject{{"state", "active"}});
    }
    return c;
}

// Without a time, created_at grows with the id: id 7 gives 1'700'000'000'007. The sender is u1
// even when another account is signed in.
QJsonObject ControllerTest::serverMessage(qint64 id, const QString &chatId, const QString &body,
                                          qint64 time, const QString &clientId) const {
    QJsonObject m{{"id", id},
                  {"chat_id", chatId},
                  {"sender_id", "u1"},
                  {"body", body},
                  {"kind", "text"},
                  {"created_at", time ? time : 1'700'000'000'000 + id}};
    if (!clientId.isEmpty()) {
        m.insert("client_id", clientId);
    }
    return m;
}

void ControllerTest::push(const QString &name, const QJsonObject &data) {
    ASSERT_TRUE(stream && stream->isOpen());
    // The blank line ends the event, and compact JSON keeps the data on one line; with no data
    // given it is {}.
    stream->write("event: " + name.toUtf8() + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n");
}

void ControllerTest::endStream() {
    if (stream) {
        stream->close();
    }
}

int ControllerTest::count(const QByteArray &method, const QByteArray &path) const {
    return static_cast<int>(requestsTo(method, path).size());
}

QList<HttpRequest> ControllerTest::requestsTo(const QByteArray &method, const QByteArray &path) const {
    QList<HttpRequest> out;
    for (const HttpRequest &r : server.requests()) {
        if (r.method == method && r.path == path) {
            out.append(r);
        }
    }
    return out;
}

// The list is shared by the route and the caller, and exchanges stay in order of arrival. Later
// requests are held too, until another route takes the path.
std::shared_ptr<QList<std::shared_ptr<HttpExchange>>> ControllerTest::hold(const QByteArray &method,
                                                                           const QByteArray &path) {
    auto held = std::make_shared<QList<std::shared_ptr<HttpExchange>>>();
    server.route(method, path, [held](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { held->append(ex); });
    return held;
}

// The key is derived from the server address and the account id, so u1 and u2 have separate
// records in one store.
QString ControllerTest::recordKey(const QString &accountId) const {
    return SecureAccountState::_key(accountBucket(QUrl(server.baseUrl()), accountId));
}

std::optional<QString> ControllerTest::storedRecord() const {
    const auto it = store.values.constFind(recordKey());
    if (it == store.values.cend()) {
        return std::nullopt;
    }
    return *it;
}

} // namespace pevra::test
