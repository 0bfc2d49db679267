#pragma once
// Clients of the real server for controller tests: a side is one client (its protected store,
// server client and controller); the fixture starts a server with the accounts "anna" and
// "boris" and can stop and start it again on the same port and data.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace pevra::test {

namespace srv = pevra::server::test;

inline const QString kPassword = QStringLiteral("correct-horse-1");

// One client: its protected store, its server client and its controller.
struct Side {
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;

    // The services the controller builds (inert stand-ins where empty).
    ControllerServices services;

    void open(const QString &base) {
        close();
        api = std::make_unique<PevraApi>(&session, base);
        controller = std::make_unique<PevraController>(api.get(), &accounts, services);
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

// Each test starts its own server with the accounts "anna" and "boris".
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

    // Selects the chat once it shows in the side's chat list.
    static void selectWhenListed(Side &side, const QString &chatId) {
        ASSERT_TRUE(waitUntil([&] { return chatOf(side, chatId).has_value(); }));
        await(side.controller->select(*chatOf(side, chatId)));
    }

    static std::optional<Chat> chatOf(const Side &side, const QString &chatId) {
        for (const Chat &c : side.controller->chats()) {
            if (c.id() == chatId) {
                return c;
            }
        }
        return std::nullopt;
    }

    static std::optional<Message> messageOf(const Side &side, const QString &chatId, qint64 id) {
        for (const Message &m : side.controller->messagesFor(chatId)) {
            if (m.id() == id) {
                return m;
            }
        }
        return std::nullopt;
    }

    template <typename T> static ApiError failureOf(QCoro::Task<T> task) {
        try {
            await(std::move(task));
        } catch (const ApiError &error) {
            return error;
        }
        ADD_FAILURE() << "the request succeeded";
        return ApiError(-1, QString());
    }

    // The bodies of the chat's newest page as the server stores it, oldest first.
    QStringList storedBodies(const QString &chatId, const std::string &login = "boris") {
        srv::Client reader(port);
        reader.signIn(login, kPassword.toStdString());
        const auto page = reader.get("/api/chats/" + chatId.toStdString() + "/messages");
        EXPECT_EQ(page.status, 200);
        QStringList seen;
        for (const auto &m : page.body["messages"]) {
            seen << QString::fromStdString(m.value("body", ""));
        }
        return seen;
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

} // namespace pevra::test
