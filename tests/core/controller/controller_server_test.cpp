// Two clients against the real server: chatting, a send while the server is down, and the local
// record across a restart of the client object.

#include "core/api/pevra_api.h"
#include "core/controller/local_state.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;
namespace srv = pevra::server::test;

const QString kPassword = QStringLiteral("correct-horse-1");

// One client: its protected store, its server client and its controller.
struct Side {
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;

    void open(const QString &base) {
        close();
        api = std::make_unique<PevraApi>(&session, base);
        controller = std::make_unique<PevraController>(api.get(), &accounts);
    }
    void close() {
        if (controller) {
            disposeAndSettle(*controller);
        }
        controller.reset();
        api.reset();
    }
    ~Side() { close(); }

    [[nodiscard]] bool online() const { return controller->connection() == ConnectionState::online; }
};

// The client's event stream does not yet deliver the real server's chunked stream (no "ready"
// arrives), so these stay disabled until it does.
class ControllerServerTest : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        port = server->port();
        srv::Client registrar(port);
        annaId = QString::fromStdString(registrar.signUp("anna", "Anna", kPassword.toStdString())["id"].get<std::string>());
        srv::Client other(port);
        borisId = QString::fromStdString(other.signUp("boris", "Boris", kPassword.toStdString())["id"].get<std::string>());
    }

    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    void signIn(Side &side, const QString &user) {
        side.open(base());
        ASSERT_TRUE(await(side.controller->login(user, kPassword, QString(), true)));
        ASSERT_TRUE(waitUntil([&] { return side.online(); }));
    }

    // Anna opens a chat with Boris; returns its id.
    QString chatWithBoris(Side &anna) {
        await(anna.controller->startChat(Person(QJsonObject{{"id", borisId}})));
        EXPECT_TRUE(anna.controller->selected());
        return anna.controller->selected() ? anna.controller->selected()->id() : QString();
    }

    void restartServer() {
        server = std::make_unique<srv::ServerProcess>(
            data.path().toStdString(), std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
        ASSERT_EQ(server->port(), port);
    }

    static QStringList bodies(const MessageList &messages) {
        QStringList out;
        for (const Message &m : messages) {
            out << m.body();
        }
        return out;
    }

    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    int port = 0;
    QString annaId;
    QString borisId;
};

TEST_F(ControllerServerTest, TwoAccountsChat) {
    Side anna;
    Side boris;
    signIn(anna, "anna");
    signIn(boris, "boris");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    EXPECT_TRUE(await(anna.controller->send(chatId, QStringLiteral("  Привет, Борис  "))));
    ASSERT_EQ(anna.controller->messages().size(), 1);
    EXPECT_EQ(anna.controller->messages().at(0).delivery(), Delivery::Sent);

    // Boris's stream brings the message and the chat.
    ASSERT_TRUE(waitUntil([&] { return boris.controller->messagesFor(chatId).size() == 1; }));
    EXPECT_EQ(boris.controller->messagesFor(chatId).at(0).body(), QStringLiteral("Привет, Борис"));
    ASSERT_TRUE(waitUntil([&] {
        const auto &chats = boris.controller->chats();
        return std::any_of(chats.cbegin(), chats.cend(), [&](const Chat &c) { return c.id() == chatId; });
    }));
    for (const Chat &c : boris.controller->chats()) {
        if (c.id() == chatId) {
            await(boris.controller->select(c));
        }
    }
    const Message first = boris.controller->messages().at(0);
    EXPECT_TRUE(await(boris.controller->send(chatId, QStringLiteral("Привет!"), first)));
    ASSERT_TRUE(waitUntil([&] { return anna.controller->messages().size() == 2; }));
    EXPECT_EQ(bodies(anna.controller->messages()), (QStringList{QStringLiteral("Привет, Борис"), QStringLiteral("Привет!")}));
    EXPECT_EQ(anna.controller->messages().at(1).reply().value("id").toInteger(), first.id());
    // The own message's copy from the stream did not make a second one.
    EXPECT_EQ(boris.controller->messages().size(), 2);
}

TEST_F(ControllerServerTest, SendWhileTheServerIsDownIsResentOnceInOrderAfterReady) {
    Side anna;
    signIn(anna, "anna");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());

    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
    for (const char *text : {"one", "two", "three"}) {
        EXPECT_FALSE(await(anna.controller->send(chatId, text)));
    }
    EXPECT_EQ(anna.controller->error(), QStringLiteral("Нет соединения с сервером"));
    for (const Message &m : anna.controller->messages()) {
        EXPECT_EQ(m.delivery(), Delivery::Failed);
    }

    restartServer();
    await(anna.controller->resume()); // reconnects at once instead of waiting for the back-off
    ASSERT_TRUE(waitUntil([&] {
        const auto &list = anna.controller->messages();
        return list.size() == 3 && std::all_of(list.cbegin(), list.cend(), [](const Message &m) {
                   return m.delivery() == Delivery::Sent;
               });
    }, 20s));

    srv::Client boris(port);
    boris.signIn("boris", kPassword.toStdString());
    const auto page = boris.get("/api/chats/" + chatId.toStdString() + "/messages");
    ASSERT_EQ(page.status, 200);
    QStringList seen;
    for (const auto &m : page.body["messages"]) {
        seen << QString::fromStdString(m.value("body", ""));
    }
    EXPECT_EQ(seen, (QStringList{"one", "two", "three"}));
}

TEST_F(ControllerServerTest, LocalRecordSurvivesARestartOfTheSameAccountAndServerOnly) {
    auto anna = std::make_unique<Side>();
    signIn(*anna, "anna");
    const QString chatId = chatWithBoris(*anna);
    ASSERT_FALSE(chatId.isEmpty());
    anna->controller->drafts().set(chatId, QStringLiteral("недописанное"));
    server->stop();
    EXPECT_FALSE(await(anna->controller->send(chatId, "queued")));
    await(anna->controller->flushLocalState());
    restartServer();

    // The same store, a new client object: the same account on the same server gets it back.
    anna->open(base());
    await(anna->controller->initialize());
    ASSERT_TRUE(anna->controller->me());
    EXPECT_EQ(anna->controller->drafts().value(chatId), QStringLiteral("недописанное"));
    ASSERT_EQ(anna->controller->messagesFor(chatId).size(), 1);
    EXPECT_EQ(anna->controller->messagesFor(chatId).at(0).body(), "queued");

    // The same account under another address of the server is another origin: its record, even
    // when found under that origin's name, is not applied.
    const QString stored = anna->store.values.value(SecureAccountState::_key(accountBucket(QUrl(base()), annaId)));
    ASSERT_FALSE(stored.isEmpty());
    anna->close();
    Side elsewhere;
    const QString otherBase = QStringLiteral("http://localhost:%1").arg(port);
    const QString otherKey = SecureAccountState::_key(accountBucket(QUrl(otherBase), annaId));
    elsewhere.store.values.insert(otherKey, stored);
    elsewhere.open(otherBase);
    ASSERT_TRUE(await(elsewhere.controller->login("anna", kPassword, QString(), true)));
    EXPECT_EQ(elsewhere.controller->error(), QStringLiteral("Не удалось восстановить локальные черновики. Копия не удалена."));
    EXPECT_TRUE(elsewhere.controller->drafts().isEmpty());
    EXPECT_TRUE(elsewhere.controller->messagesFor(chatId).isEmpty());
    EXPECT_EQ(elsewhere.store.values.value(otherKey), stored);
    elsewhere.close();

    // Signing out removes the record.
    anna->open(base());
    await(anna->controller->initialize());
    ASSERT_TRUE(anna->controller->me());
    ASSERT_TRUE(waitUntil([&] { return anna->online(); }));
    await(anna->controller->logout());
    EXPECT_FALSE(anna->store.values.contains(SecureAccountState::_key(accountBucket(QUrl(base()), annaId))));
}

} // namespace
} // namespace pevra::test
