/*
 * Joins a real API client and controller to an HTTP server with scripted answers, keeping session
 * and account state in memory. The constructor sets the routes and listens before it builds the
 * client on the server's address and the controller on the client. Handlers read the public fields
 * when a request arrives, so a test fills them before boot() or signIn() and may change them
 * later. Logins and settings changes are recorded for checking, and sendEvent() writes to the
 * event stream the client last opened.
 */
#pragma once
// A controller wired to a scripted loopback server, for screen tests and the screenshots.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <QBuffer>
#include <QHash>
#include <QImage>
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace pevra::test {

inline QJsonObject person(const QString &id, const QString &name, int color = 0, bool online = false) {
    return {{"id", id}, {"name", name}, {"username", name.toLower() + "_" + id}, {"color", color}, {"online", online}};
}

inline QJsonObject chat(const QString &id, const QJsonObject &peer, QJsonObject extra = {}) {
    // The time grows by a minute per id, so chat 11 is 60000 ms newer than chat 10. An id that is
    // not a number counts as 0.
    QJsonObject o{{"id", id}, {"peer", peer}, {"last_at", 1'700'000'000'000.0 + id.toInt() * 60'000.0},
                  {"last_kind", "text"}, {"last_body", "Привет! Как дела? 🔥"}, {"unread", 0}};
    // Extra fields win over the defaults. An object given here replaces the whole value and is not
    // merged into it.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

class UiHarness {
public:
    // services: the controller's real services where a test needs them (inert otherwise).
    explicit UiHarness(ControllerServices services = {}) {
        // The handlers keep this, so the harness must stay where it was built. Its unique_ptr
        // members rule out copying, and the declared destructor leaves it without a move.
        server->route("POST", "/api/login", [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            const QJsonObject body = QJsonDocument::fromJson(req.body).object();
            // Recorded before the error check, so refused attempts are counted too.
            logins.append(body);
            if (!loginError.isEmpty()) {
                ex->respondJson(401, {{"error", loginError}});
                return;
            }
            // The cookie opens the session, but no route here checks it: /api/me answers with the
            // same user either way.
            ex->respondJson(200, {{"user", me}}, {{"Set-Cookie", "pevra_session=abc; Path=/; HttpOnly"}});
        });
        server->route("GET", "/api/me", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"user", me}});
        });
        server->route("GET", "/api/chats", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            if (holdChats) {
                // Keeping the exchange leaves the request unanswered until releaseChats(), so a
                // test can look at the loading state.
                heldChats.append(ex);
                return;
            }
            ex->respondJson(200, {{"chats", chats}});
        });
        server->route("GET", "/api/stories", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"stories", stories}});
        });
        server->route("GET", "/api/events", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            if (!openStream) {
                ex->respondJson(503, {{"error", "later"}});
                return;
            }
            ex->sendHead(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
            // A line that begins with a colon is a comment in an event stream: the client gets
            // bytes but no event. The exchange is then kept for sendEvent(), and a reconnect
            // replaces it.
            ex->write(": open\n\n");
            stream = ex;
        });
        server->setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.method == "GET" && req.path.startsWith("/api/media/")) {
                const QString id = QString::fromUtf8(req.path.mid(int(qstrlen("/api/media/"))));
                if (media.contains(id)) {
                    ex->respond(200, pngOf(media.value(id)), {{"Content-Type", "image/png"}});
                    return;
                }
            }
            if (req.method == "PATCH" && req.path.endsWith("/settings")) {
                settings.append(qMakePair(QString::fromUtf8(req.path), QJsonDocument::fromJson(req.body).object()));
                if (!settingsError.isEmpty()) {
                    ex->respondJson(500, {{"error", settingsError}});
                    return;
                }
            }
            // Any request without a script succeeds with an empty object, including one for a
            // picture missing from media. A mistyped path therefore shows up as absent data, not
            // as an error.
            ex->respondJson(200, {});
        });
        // Checked before the client is built, so a test stops here and does not run against an
        // address nobody serves.
        if (!server->listen())
            throw std::runtime_error("test server: cannot listen");
        api = std::make_unique<PevraApi>(&session, server->baseUrl());
        controller = std::make_unique<PevraController>(api.get(), &accountState, std::move(services));
    }

    // The controller goes first, with every task it started ended, so none retries into later
    // tests; then the client and the server. The routes go before it: they may read state of the
    // test that is already gone, while a request can still arrive in the turns the disposal waits.
    ~UiHarness() {
        server->retire();
        // A destructor is noexcept by default, so an escaping exception would end the whole test
        // program. Caught here, it fails just this test.
        try {
            disposeAndSettle(*controller);
        } catch (const std::exception &e) {
            ADD_FAILURE() << "disposal threw: " << e.what() << " (" << typeid(e).name() << ")";
        } catch (...) {
            ADD_FAILURE() << "disposal threw something";
        }
    }

    void boot() {
        bool done = false;
        // The lambda captures nothing and takes pointers as parameters: those are copied into the
        // coroutine's frame, while captures would stay in the lambda object.
        auto run = [](PevraController *c, bool *flag) -> QCoro::Task<void> {
            co_await c->initialize();
            *flag = true;
        };
        auto task = run(controller.get(), &done);
        // The result is not checked, so boot() also returns when the wait gives up before
        // initialize() has finished.
        waitUntil([&] { return done; });
    }

    // Signs in through the controller and waits for the chat list.
    void signIn() {
        bool done = false;
        auto run = [](PevraController *c, bool *flag) -> QCoro::Task<void> {
            co_await c->login(QStringLiteral("demo"), QStringLiteral("0123456789"), QString(), true);
            *flag = true;
        };
        auto task = run(controller.get(), &done);
        waitUntil([&] { return done && controller->me().has_value(); });
        // Waits for the stream as well, because sendEvent() silently drops an event while none is
        // open.
        if (openStream)
            waitUntil([&] { return bool(stream); }, std::chrono::seconds(3));
    }

    void sendEvent(const QByteArray &name, const QJsonObject &data = {}) {
        if (stream)
            stream->write("event: " + name + "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n");
    }

    void releaseChats() {
        // Cleared first, so later requests are answered at once. The held ones get the chats as
        // they are now, not as they were when asked for.
        holdChats = false;
        for (auto &ex : heldChats)
            ex->respondJson(200, {{"chats", chats}});
        heldChats.clear();
    }

    static QByteArray pngOf(const QImage &image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }

    // A square picture of one colour, as a person's photo.
    static QImage photo(QColor color) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(color);
        return image;
    }

    // Members go in reverse order: the controller before the client and account state it points
    // to, those before the store, and the server last. Keep this order when adding fields.
    std::unique_ptr<HttpTestServer> server = std::make_unique<HttpTestServer>();
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accountState{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;

    QJsonObject me = person("1", "Анна Смирнова", 3, true);
    QJsonArray chats;
    QJsonArray stories;
    QHash<QString, QImage> media; // served under /api/media/<id>
    QString loginError;
    QString settingsError;
    bool holdChats = false;
    bool openStream = true; // else the stream is refused and the client keeps retrying
    QList<std::shared_ptr<HttpExchange>> heldChats;
    QList<QJsonObject> logins;
    QList<QPair<QString, QJsonObject>> settings;
    std::shared_ptr<HttpExchange> stream;
};

} // namespace pevra::test
