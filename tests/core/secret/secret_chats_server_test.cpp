// Two accounts' devices against the real server: a secret chat from invitation to close, and a
// further device of one account that has no key.

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/secret/secret_chats.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;

const std::string kPassword = "correct-horse-1";
const QString kUndecryptable = QStringLiteral("Не удалось расшифровать сообщение на этом устройстве");
const QString kOtherDevice = QStringLiteral(
    "Ключ этого чата находится на другом устройстве. Откройте чат там, где его создали или приняли.");

// One signed-in device: its own protected store, session, server client and service.
struct Device {
    // Members are built in declaration order, not in the order written here: store, session and
    // state exist before api uses them, and account before chats, whose callback reads it. Signing
    // in takes the login name, but the service works with the account id from the reply, so
    // account is filled before initialize gets the same id.
    Device(const QString &base, const QString &login) : api(&session, base), chats(api, [this] { return account; }, state) {
        const QJsonObject reply = await(api.request(
            QStringLiteral("/api/login"),
            QJsonValue(QJsonObject{{"username", login}, {"password", QString::fromStdString(kPassword)}}),
            QStringLiteral("POST")));
        account = reply.value("user").toObject().value("id").toString();
        await(chats.initialize(*account));
    }
    ~Device() { chats.dispose(); }

    // The chat's newest page as the server gives it, opened here.
    QStringList page(const QString &chat) {
        // The bodies keep the order of the server's page. A sealed message that can't be opened
        // still yields an entry, the placeholder text, so it shows up in the list instead of
        // vanishing.
        const QJsonObject reply = await(api.request(QStringLiteral("/api/chats/") + chat + QStringLiteral("/messages")));
        QList<Message> sealed;
        for (const QJsonValue &m : reply.value("messages").toArray()) {
            sealed.append(Message(m.toObject(), Delivery::Sent));
        }
        QStringList bodies;
        for (const Message &m : await(chats.decrypt(chat, sealed))) {
            bodies << m.raw().value("body").toString();
        }
        return bodies;
    }

    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState state{store};
    PevraApi api;
    std::optional<QString> account;
    SecretChats chats;
};

class SecretChatsServerTest : public testing::Test {
protected:
    // Each test gets a server process of its own on a fresh data directory. Boris's id is kept
    // because create wants the peer's account id, not the login name.
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        srv::Client(server->port()).signUp("anna", "Anna", kPassword);
        borisId = QString::fromStdString(srv::Client(server->port()).signUp("boris", "Boris", kPassword)["id"].get<std::string>());
    }
    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server->port()); }

    // Declared before server, so it is destroyed after it and the process object never outlives
    // its directory.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    QString borisId;
};

TEST_F(SecretChatsServerTest, InvitationMessagesBothWaysCloseAndAThirdDevice) {
    Device anna(base(), "anna");
    Device boris(base(), "boris");

    // A timer of 0 means no timer, so no message expires between the checks below.
    const QString chat = await(anna.chats.create(borisId, 0));
    ASSERT_FALSE(chat.isEmpty());
    EXPECT_FALSE(anna.chats.ready(chat));
    await(boris.chats.open(chat));
    EXPECT_EQ(boris.chats.status(chat), "Приглашение в секретный чат");
    await(boris.chats.accept(chat));
    EXPECT_TRUE(boris.chats.ready(chat));
    // Nothing here passes server events to the services, so Anna's device learns of the acceptance
    // by asking. Without this second open she would stay not ready.
    await(anna.chats.open(chat));
    ASSERT_TRUE(anna.chats.ready(chat));
    EXPECT_EQ(await(anna.chats.fingerprint(chat)), await(boris.chats.fingerprint(chat)));

    await(anna.chats.send(chat, QStringLiteral("Привет, Борис")));
    await(boris.chats.send(chat, QStringLiteral("Привет, Анна")));
    const QStringList both{QStringLiteral("Привет, Борис"), QStringLiteral("Привет, Анна")};
    EXPECT_EQ(boris.page(chat), both);
    // Her own message is in the list as well: a sender can open what she sealed herself.
    EXPECT_EQ(anna.page(chat), both);

    // Another device of Anna's account has no key: it neither opens the chat nor reads it.
    {
        Device annaLaptop(base(), "anna");
        try {
            await(annaLaptop.chats.open(chat));
            ADD_FAILURE() << "opened on a third device";
        } catch (const ApiError &e) {
            EXPECT_EQ(e.status(), 403);
            EXPECT_EQ(e.message(), kOtherDevice);
        }
        EXPECT_FALSE(annaLaptop.chats.ready(chat));
        // Two placeholders for two messages: the failed open doesn't make decrypt throw or drop
        // entries.
        EXPECT_EQ(annaLaptop.page(chat), (QStringList{kUndecryptable, kUndecryptable}));
        try {
            await(annaLaptop.chats.send(chat, QStringLiteral("подмена")));
            ADD_FAILURE() << "sent from a third device";
        } catch (const ApiError &) {
        }
    }

    // Boris closes: the server drops the chat and its messages for both, so Anna's next look at
    // the chat finds nothing.
    await(boris.chats.action(chat, QStringLiteral("close")));
    EXPECT_FALSE(boris.chats.ready(chat));
    try {
        // Anna's service still held the chat as ready up to here. The 404 from this open has to
        // clear that state too, which the ready check after it confirms.
        await(anna.chats.open(chat));
        ADD_FAILURE() << "closed chat opened";
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.message(), QStringLiteral("Чат не найден"));
    }
    EXPECT_FALSE(anna.chats.ready(chat));
    try {
        // The helper asks the server before it decrypts, so this 404 comes from the message
        // request and not from missing keys.
        anna.page(chat);
        ADD_FAILURE() << "closed chat still has messages";
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 404);
    }
}

} // namespace
} // namespace pevra::test
