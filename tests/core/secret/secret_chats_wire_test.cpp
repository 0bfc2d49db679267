// The service over the real server client and loopback HTTP: the device header, the paths on the
// wire and the sealed bodies as the server receives them.
#include "fake_secret_server.h"

#include "core/api/pevra_api.h"
#include "core/secret/secret_chats.h"
#include "core/storage/secure_account_state.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace pevra;
using pevra::test::await;
using pevra::test::FakeSecretServer;
using pevra::test::HttpExchange;
using pevra::test::HttpRequest;
using pevra::test::HttpTestServer;

namespace {

// Answers every request from the scripted secret-chat area; the caller is known by its device.
struct WireServer {
    HttpTestServer http;
    FakeSecretServer secrets;
    QHash<QByteArray, QString> users; // device id -> user

    WireServer() {
        EXPECT_TRUE(http.listen());
        // No route is registered on this server, so each request lands here. The map is read when
        // a request arrives, so a device added after the constructor has run is still found.
        http.setFallback([this](const HttpRequest &request, std::shared_ptr<HttpExchange> exchange) {
            // An unknown or missing device header gives a null QString, which isEmpty() also
            // catches, so the request ends in a 401 before the scripted area sees it.
            const QString user = users.value(request.header("x-pevra-device"));
            if (user.isEmpty()) {
                exchange->respondJson(401, {{"error", "Нет устройства"}});
                return;
            }
            const QString path = QString::fromLatin1(request.path);
            try {
                exchange->respondJson(200, secrets.respond(user, path, QJsonDocument::fromJson(request.body).object(),
                                                           QString::fromLatin1(request.method)));
            } catch (const ApiError &error) {
                // A refusal thrown by the scripted area becomes an ordinary HTTP error reply, so
                // the client under test meets it through its own error handling and not as a C++
                // exception.
                exchange->respondJson(error.status(), {{"error", error.message()}});
            }
        });
    }
};

struct WireDevice {
    WireDevice(WireServer &server, const QString &user)
        : state(store), api(nullptr, server.http.baseUrl()), chats(api, [user] { return user; }, state) {
        // The device id is read only once initialize has finished. A request sent before the
        // insert below would get the 401 above.
        await(chats.initialize(user));
        server.users.insert(api.deviceId().value_or(QString()).toUtf8(), user);
    }
    // Members are built in declaration order and each one here is handed to a later one: store to
    // state, then api and state to chats.
    pevra::test::MemoryProtectedStore store;
    SecureAccountState state;
    PevraApi api;
    SecretChats chats;
};

} // namespace

TEST(SecretChatsOverHttp, EveryRequestCarriesTheDeviceAndMessagesRoundTrip) {
    WireServer server;
    WireDevice alice(server, "alice");
    WireDevice bob(server, "bob");

    const QString chat = await(alice.chats.create("bob", 15));
    await(bob.chats.accept(chat));
    // Alice opens the chat again after Bob has accepted; only then are both sides expected to be
    // ready.
    await(alice.chats.open(chat));
    ASSERT_TRUE(alice.chats.ready(chat));
    ASSERT_TRUE(bob.chats.ready(chat));

    const QJsonObject sent = await(alice.chats.send(chat, "по проводу"));
    const QList<Message> opened = await(bob.chats.decrypt(chat, {Message(sent)}));
    EXPECT_EQ(opened.value(0).raw().value("body").toString(), "по проводу");

    const QList<HttpRequest> &requests = server.http.requests();
    ASSERT_GE(requests.size(), 6);
    for (const HttpRequest &request : requests) {
        SCOPED_TRACE(request.target.toStdString());
        EXPECT_EQ(request.header("x-pevra-device").size(), 43);
    }
    // The send is still the last request although Bob has decrypted since, so decrypting makes no
    // request of its own.
    const HttpRequest &post = requests.last();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/chats/" + chat.toLatin1() + "/messages");
    const QJsonObject body = QJsonDocument::fromJson(post.body).object();
    // QJsonObject returns its keys sorted, hence the alphabetical list. Comparing the whole set
    // also proves that no extra member, such as the plain text, is sent.
    EXPECT_EQ(body.keys(), (QStringList{"cipher", "clientId", "iv", "kind"}));
    EXPECT_EQ(body.value("clientId").toString().size(), 16);
    // Sixteen base64url characters carry 16 * 6 = 96 bits, a 12-byte nonce.
    EXPECT_EQ(body.value("iv").toString().size(), 16);
}

TEST(SecretChatsOverHttp, ChatIdsReachTheServerAsOneEncodedSegment) {
    WireServer server;
    WireDevice alice(server, "alice");
    // Left unescaped, the slashes and dots would lead to another path, and "?" and "#" would start
    // a query and a fragment.
    const QString hostile = "a/../../b?c#d";
    server.secrets.chats.insert(hostile, QJsonObject{{"state", "pending"}, {"initiator", "bob"}, {"from_key", "k"}});
    const QJsonObject secret = await(alice.chats.open(hostile));
    EXPECT_EQ(secret.value("state").toString(), "pending");
    EXPECT_EQ(server.http.requests().last().path, "/api/chats/a%2F..%2F..%2Fb%3Fc%23d/secret");

    // After a reset the client no longer holds a device id.
    alice.chats.reset();
    EXPECT_EQ(alice.api.deviceId(), std::nullopt);
}
