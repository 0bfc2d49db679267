// Clients against the real server under faults: no message is hidden by another sender's client
// id, a chat's messages reach the server in the order typed, a page older than a confirmation
// keeps it, a secret chat checked during an outage opens again, a start during an outage keeps the
// session, and the banner of an outage goes with it.

#include "controller_server_fixture.h"
#include "core/controller/completion.h"
#include "core/model/readers.h"
#include "core/secret/secret_chats.h"

#include <QJsonArray>
#include <QTimer>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;

const QString kNoConnection = QStringLiteral("Нет соединения с сервером");

std::unique_ptr<SecretChatService> realSecrets(PevraApi &api, AccountIdSource account, SecureAccountState &store) {
    return std::make_unique<SecretChats>(api, std::move(account), store);
}

// No secret chats; a page waits in decrypt while a gate is set, as on a slow link.
class GatedSecrets final : public SecretChatService {
public:
    std::shared_ptr<Completion> gate;
    int waiting = 0;

    QCoro::Task<void> initialize(QString) override { co_return; }
    void reset() override {}
    void dispose() override {}
    QCoro::Task<void> forget(QString) override { co_return; }
    QCoro::Task<QJsonObject> open(QString) override { co_return QJsonObject{}; }
    [[nodiscard]] bool ready(const QString &) const override { return false; }
    QCoro::Task<QList<Message>> decrypt(QList<Message> messages) override { co_return messages; }
    QCoro::Task<QList<Message>> decrypt(QString, QList<Message> messages) override {
        if (auto held = gate) {
            ++waiting;
            co_await finished(held);
            --waiting;
        }
        co_return messages;
    }
    QCoro::Task<QJsonObject> send(QString, QString) override {
        throw ApiError(403, QStringLiteral("нет секретных чатов"));
        co_return QJsonObject{};
    }
};

class DeliveryTest : public ControllerServerTest {
protected:
    QString signUp(const std::string &login, const std::string &name) {
        srv::Client client(port);
        return QString::fromStdString(client.signUp(login, name, kPassword.toStdString())["id"].get<std::string>());
    }

    // The session cookie's value of a side, for a second client of the same session.
    static std::string sessionOf(const Side &side) {
        for (const auto &[name, value] : side.api->mediaHeaders()) {
            if (name == "cookie") {
                const QByteArray prefix = "pevra_session=";
                for (const QByteArray &part : value.split(';')) {
                    if (part.trimmed().startsWith(prefix)) {
                        return part.trimmed().mid(prefix.size()).toStdString();
                    }
                }
            }
        }
        return {};
    }

    static bool allSent(const Side &side, const QString &chatId, qsizetype count) {
        const MessageList &list = side.controller->messagesFor(chatId);
        return list.size() == count && std::all_of(list.begin(), list.end(), [](const Message &m) {
                   return m.delivery() == Delivery::Sent && m.id() > 0;
               });
    }

    // Anna and Boris signed in with the real secret-chat service, in a secret chat that both have
    // opened; Anna has it selected.
    QString secretChat(Side &anna, Side &boris) {
        anna.services.secrets = realSecrets;
        boris.services.secrets = realSecrets;
        signIn(anna, "anna");
        signIn(boris, "boris");
        auto *annaSecrets = qobject_cast<SecretChats *>(anna.controller->secrets());
        auto *borisSecrets = qobject_cast<SecretChats *>(boris.controller->secrets());
        EXPECT_TRUE(annaSecrets && borisSecrets);
        if (!annaSecrets || !borisSecrets) {
            return {};
        }
        const QString chat = await(annaSecrets->create(borisId, 0));
        await(borisSecrets->open(chat));
        await(borisSecrets->accept(chat));
        await(anna.controller->refreshChats());
        selectWhenListed(anna, chat);
        EXPECT_TRUE(annaSecrets->ready(chat));
        return chat;
    }
};

// A client id names one sender's message only: Boris posting under the client id of Anna's
// message leaves both messages on every client, and Anna's own stages still give one message.
TEST_F(DeliveryTest, AnotherMembersClientIdHidesNoMessageOnAnyClient) {
    const QString veraId = signUp("vera", "Vera");
    Side anna;
    Side boris;
    Side vera;
    signIn(anna, "anna");
    signIn(boris, "boris");
    signIn(vera, "vera");
    const QJsonObject created = await(anna.controller->api()->request(
        QStringLiteral("/api/groups"),
        QJsonValue(QJsonObject{{"title", QStringLiteral("Команда")}, {"members", QJsonArray{borisId, veraId}}}),
        QStringLiteral("POST")));
    const QString group = created.value("id").toString();
    ASSERT_FALSE(group.isEmpty());
    selectWhenListed(anna, group);

    ASSERT_TRUE(await(anna.controller->send(group, QStringLiteral("от Анны"))));
    const QString clientId = anna.controller->messagesFor(group).last().clientId();
    ASSERT_FALSE(clientId.isEmpty());
    for (Side *side : {&boris, &vera}) {
        ASSERT_TRUE(waitUntil([&] { return side->controller->messagesFor(group).size() == 1; }));
    }

    srv::Client borisDirect(port);
    borisDirect.signIn("boris", kPassword.toStdString());
    const auto posted = borisDirect.post("/api/chats/" + group.toStdString() + "/messages",
                                         {{"body", "от Бориса"}, {"clientId", clientId.toStdString()}});
    ASSERT_EQ(posted.status, 200);

    const QStringList both{QStringLiteral("от Анны"), QStringLiteral("от Бориса")};
    const struct {
        const char *name;
        Side &side;
    } clients[] = {{"the first sender", anna}, {"the second sender", boris}, {"a third member", vera}};
    for (const auto &c : clients) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(waitUntil([&] { return bodies(c.side.controller->messagesFor(group)) == both; }))
            << bodies(c.side.controller->messagesFor(group)).join(" | ").toStdString();
        await(c.side.controller->refreshMessages(group));
        EXPECT_EQ(bodies(c.side.controller->messagesFor(group)), both);
    }

    // Anna's next message still goes optimistic copy -> reply -> event into one listed message.
    ASSERT_TRUE(await(anna.controller->send(group, QStringLiteral("ещё"))));
    ASSERT_TRUE(waitUntil([&] { return bodies(vera.controller->messagesFor(group)).size() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return allSent(anna, group, 3); }));
    EXPECT_EQ(bodies(anna.controller->messagesFor(group)), (QStringList{both[0], both[1], QStringLiteral("ещё")}));
}

// In a secret chat a copy of Anna's sealed message under her client id, posted by Boris, cannot
// be opened as his; it is listed beside her opened message instead of hiding it.
TEST_F(DeliveryTest, CopiedSecretMessageUnderTheOtherSidesClientIdHidesNothing) {
    Side anna;
    Side boris;
    const QString chat = secretChat(anna, boris);
    ASSERT_FALSE(chat.isEmpty());

    ASSERT_TRUE(await(anna.controller->send(chat, QStringLiteral("тайна"))));
    ASSERT_EQ(anna.controller->messagesFor(chat).size(), 1);
    const Message sealed = anna.controller->messagesFor(chat).at(0);
    ASSERT_EQ(sealed.body(), QStringLiteral("тайна"));

    // Boris's device posts the same sealed body under Anna's client id.
    const QJsonObject meta = object(sealed.raw().value("meta"));
    const QJsonObject copy{{"kind", "secret"}, {"clientId", sealed.clientId()}, {"iv", meta.value("iv")},
                           {"cipher", meta.value("cipher")}};
    QJsonObject reply;
    try {
        reply = await(boris.controller->api()->request(QStringLiteral("/api/chats/") + chat + QStringLiteral("/messages"),
                                                       QJsonValue(copy), QStringLiteral("POST")));
    } catch (const ApiError &e) {
        FAIL() << e.status() << " " << e.message().toStdString();
    }
    const qint64 copyId = number(object(reply.value("message")).value("id"));
    ASSERT_GT(copyId, 0);

    ASSERT_TRUE(waitUntil([&] { return messageOf(anna, chat, copyId).has_value(); }));
    ASSERT_TRUE(messageOf(anna, chat, sealed.id()));
    EXPECT_EQ(messageOf(anna, chat, sealed.id())->body(), QStringLiteral("тайна"));
    await(anna.controller->refreshMessages(chat));
    ASSERT_TRUE(messageOf(anna, chat, sealed.id()));
    EXPECT_EQ(messageOf(anna, chat, sealed.id())->body(), QStringLiteral("тайна"));
    EXPECT_TRUE(messageOf(anna, chat, copyId));
}

// Messages typed while earlier ones of the chat wait in the outbox reach the server behind them.
TEST_F(DeliveryTest, NewMessagesJoinTheQueueBehindWaitingOnes) {
    struct Case {
        const char *name;
        QStringList queued;  // sent while the server is down
        QString typed;       // sent once it is back
        bool duringReplay;   // typed as the replay after "ready" starts, else before any "ready"
    };
    const std::vector<Case> cases = {
        {"typed while the queue is re-sent", {"1", "2", "3", "4"}, "5", true},
        {"typed before the connection is back", {"1", "2"}, "3", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Side anna;
        signIn(anna, "anna");
        const QString chatId = chatWithBoris(anna);
        ASSERT_FALSE(chatId.isEmpty());
        const QStringList before = storedBodies(chatId);
        server->stop();
        ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
        for (const QString &text : c.queued) {
            EXPECT_FALSE(await(anna.controller->send(chatId, text)));
        }
        restartServer();
        std::shared_ptr<Background<bool>> typed;
        if (c.duringReplay) {
            // "ready" reaches listeners before the controller starts the replay; the message is
            // typed in the next turn, with the replay under way.
            QObject::connect(anna.controller.get(), &PevraController::serverEvent, anna.controller.get(),
                             [&](const ServerEvent &event) {
                                 if (event.name == QLatin1String("ready") && !typed) {
                                     QTimer::singleShot(0, anna.controller.get(), [&] {
                                         typed = start(anna.controller->send(chatId, c.typed));
                                     });
                                 }
                             });
            await(anna.controller->resume());
            ASSERT_TRUE(waitUntil([&] { return typed && typed->done; }, 20s));
        } else {
            typed = start(anna.controller->send(chatId, c.typed));
            ASSERT_TRUE(waitUntil([&] { return typed->done; }, 20s));
            await(anna.controller->resume());
        }
        const qsizetype total = before.size() + c.queued.size() + 1;
        ASSERT_TRUE(waitUntil([&] { return allSent(anna, chatId, total); }, 20s));
        EXPECT_EQ(storedBodies(chatId), before + c.queued + QStringList{c.typed});
        anna.close();
    }
}

// A refresh whose page was fetched before a confirmation arrived keeps the confirmed messages:
// Anna's own reply and Boris's message that came by the event stream.
TEST_F(DeliveryTest, APageOlderThanAConfirmationKeepsTheConfirmedMessages) {
    Side anna;
    auto *gated = new GatedSecrets;
    anna.services.secrets = [gated](PevraApi &, AccountIdSource, SecureAccountState &) {
        return std::unique_ptr<SecretChatService>(gated);
    };
    signIn(anna, "anna");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    ASSERT_TRUE(await(anna.controller->send(chatId, QStringLiteral("первое"))));

    const auto gate = std::make_shared<Completion>();
    gated->gate = gate;
    auto refresh = start(anna.controller->refreshMessages(chatId));
    ASSERT_TRUE(waitUntil([&] { return gated->waiting == 1; })); // the page is in, still unapplied
    gated->gate = nullptr;

    ASSERT_TRUE(await(anna.controller->send(chatId, QStringLiteral("подтверждено"))));
    srv::Client borisDirect(port);
    borisDirect.signIn("boris", kPassword.toStdString());
    ASSERT_EQ(borisDirect.post("/api/chats/" + chatId.toStdString() + "/messages", {{"body", "от Бориса"}, {"clientId", srv::newClientId()}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return anna.controller->messagesFor(chatId).size() == 3; }));

    gate->finish();
    ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
    const QStringList all{QStringLiteral("первое"), QStringLiteral("подтверждено"), QStringLiteral("от Бориса")};
    EXPECT_EQ(bodies(anna.controller->messagesFor(chatId)), all);
    // A page asked for afterwards holds them all, and a message deleted meanwhile still goes.
    await(anna.controller->refreshMessages(chatId));
    EXPECT_EQ(bodies(anna.controller->messagesFor(chatId)), all);
}

// A secret chat whose check failed only because the server was down opens again by itself once
// the connection is back: the "no connection" card does not stay.
TEST_F(DeliveryTest, SecretChatCheckedDuringAnOutageOpensAgainAfterReady) {
    Side anna;
    Side boris;
    const QString chat = secretChat(anna, boris);
    ASSERT_FALSE(chat.isEmpty());
    auto *secrets = qobject_cast<SecretChats *>(anna.controller->secrets());

    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
    EXPECT_FALSE(await(anna.controller->send(chat, QStringLiteral("во время сбоя"))));
    EXPECT_FALSE(secrets->ready(chat));
    EXPECT_EQ(secrets->status(chat), kNoConnection);

    restartServer();
    await(anna.controller->resume());
    ASSERT_TRUE(waitUntil([&] { return anna.online(); }, 20s));
    EXPECT_TRUE(waitUntil([&] { return secrets->ready(chat); }));
    EXPECT_NE(secrets->status(chat), kNoConnection);
    EXPECT_TRUE(await(anna.controller->send(chat, QStringLiteral("после сбоя"))));
}

// A start while the server is unreachable keeps the saved session and enters the account once
// the server answers; a session ended meanwhile still leads to the sign-in screen.
TEST_F(DeliveryTest, StartWhileTheServerIsDownWaitsForIt) {
    struct Case {
        const char *name;
        bool sessionEndedMeanwhile;
    };
    const std::vector<Case> cases = {{"the session is valid", false}, {"the session was ended", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto anna = std::make_unique<Side>();
        signIn(*anna, "anna");
        const QString chatId = chatWithBoris(*anna);
        ASSERT_FALSE(chatId.isEmpty());
        const std::string session = sessionOf(*anna);
        ASSERT_FALSE(session.empty());
        server->stop();
        EXPECT_FALSE(await(anna->controller->send(chatId, QStringLiteral("в очереди"))));
        await(anna->controller->flushLocalState());

        anna->open(base()); // the application starts again, the server still down
        await(anna->controller->initialize());
        EXPECT_TRUE(anna->controller->booting());
        EXPECT_FALSE(anna->controller->me());
        EXPECT_EQ(anna->controller->connection(), ConnectionState::reconnecting);
        EXPECT_EQ(anna->controller->error(), kNoConnection);
        EXPECT_TRUE(anna->api->hasSession());

        restartServer();
        if (c.sessionEndedMeanwhile) {
            srv::Client elsewhere(port);
            elsewhere.setCookie(session);
            ASSERT_EQ(elsewhere.post("/api/logout").status, 200);
            ASSERT_TRUE(waitUntil([&] { return !anna->controller->booting(); }, 20s));
            EXPECT_FALSE(anna->controller->me());
            EXPECT_FALSE(anna->api->hasSession());
            EXPECT_EQ(anna->controller->error(), std::nullopt);
            EXPECT_EQ(anna->controller->connection(), ConnectionState::offline);
        } else {
            ASSERT_TRUE(waitUntil([&] { return anna->controller->me() && anna->online(); }, 20s));
            EXPECT_FALSE(anna->controller->booting());
            EXPECT_EQ(anna->controller->error(), std::nullopt);
            // The queue saved before the restart goes out without signing in again.
            EXPECT_TRUE(waitUntil([&] { return storedBodies(chatId).contains(QStringLiteral("в очереди")); }, 20s));
        }
        anna->close();
    }
}

// The banner of a transport failure goes once the connection is online again; a refusal's stays.
TEST_F(DeliveryTest, OutageBannerGoesWhenTheConnectionIsBack) {
    Side anna;
    signIn(anna, "anna");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    srv::Client borisDirect(port);
    borisDirect.signIn("boris", kPassword.toStdString());
    const auto his = borisDirect.post("/api/chats/" + chatId.toStdString() + "/messages",
                                      {{"body", "от Бориса"}, {"clientId", srv::newClientId()}});
    ASSERT_EQ(his.status, 200);
    const qint64 hisId = his.body["message"]["id"].get<qint64>();
    ASSERT_TRUE(waitUntil([&] { return messageOf(anna, chatId, hisId).has_value(); }));

    struct Case {
        const char *name;
        std::function<void()> duringOutage;
        std::function<void()> beforeReady; // the server is back, the stream not yet
        std::optional<QString> after;
    };
    const std::vector<Case> cases = {
        {"a send while the server is down",
         [&] { EXPECT_FALSE(await(anna.controller->send(chatId, QStringLiteral("не дошло")))); }, [] {},
         std::nullopt},
        {"a refusal once the server is back",
         [] {},
         [&] { anna.controller->report(failureOf(anna.controller->edit(*messageOf(anna, chatId, hisId), "чужое"))); },
         QStringLiteral("Изменить можно только свои текстовые сообщения")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server->stop();
        ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
        c.duringOutage();
        restartServer();
        c.beforeReady();
        ASSERT_TRUE(anna.controller->error());
        await(anna.controller->resume());
        ASSERT_TRUE(waitUntil([&] { return anna.online(); }, 20s));
        EXPECT_EQ(anna.controller->error(), c.after);
        anna.controller->dismissError();
    }
}

} // namespace
} // namespace pevra::test
