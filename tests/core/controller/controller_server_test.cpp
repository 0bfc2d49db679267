// Clients against the real server: chatting, a send while the server is down, the local record
// across a restart of the client object, message actions, chat settings, people and the profile.

#include "controller_server_fixture.h"
#include "core/controller/local_state.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;

// Each test signs one or more `Side` clients in, drives their controllers through awaited calls
// and compares the resulting lists with what the server should have produced. Results that an
// awaited call settles are asserted straight after it, while whatever arrives over an event stream
// is polled with `waitUntil`. Sign-in comes before `chatWithBoris`, and the chat id it returns is
// checked at once because the later steps address that chat. Tests with a table of cases run them
// in order on the same signed-in clients, so a case can start from the state the previous one
// left.
TEST_F(ControllerServerTest, TwoAccountsChat) {
    Side anna;
    Side boris;
    signIn(anna, "anna");
    signIn(boris, "boris");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    // The text is typed with two spaces at each end and Boris is expected to receive it without
    // them, so this send also checks trimming. A true result means the server confirmed the
    // message, which is why `Delivery::Sent` is asserted below without polling.
    EXPECT_TRUE(await(anna.controller->send(chatId, QStringLiteral("  Привет, Борис  "))));
    ASSERT_EQ(anna.controller->messages().size(), 1);
    EXPECT_EQ(anna.controller->messages().at(0).delivery(), Delivery::Sent);

    // Boris's stream brings the message and the chat.
    ASSERT_TRUE(waitUntil([&] { return boris.controller->messagesFor(chatId).size() == 1; }));
    EXPECT_EQ(boris.controller->messagesFor(chatId).at(0).body(), QStringLiteral("Привет, Борис"));
    // The chat list is polled separately from the message. If the chat were not listed yet, the
    // loop below would select nothing and `messages().at(0)` would have no message to read.
    ASSERT_TRUE(waitUntil([&] {
        const auto &chats = boris.controller->chats();
        return std::any_of(chats.cbegin(), chats.cend(), [&](const Chat &c) { return c.id() == chatId; });
    }));
    for (const Chat &c : boris.controller->chats()) {
        if (c.id() == chatId) {
            await(boris.controller->select(c));
        }
    }
    // Taken as a copy, since the send that follows changes the list. Passed as the third argument,
    // it becomes the message being replied to.
    const Message first = boris.controller->messages().at(0);
    EXPECT_TRUE(await(boris.controller->send(chatId, QStringLiteral("Привет!"), first)));
    ASSERT_TRUE(waitUntil([&] { return anna.controller->messages().size() == 2; }));
    EXPECT_EQ(bodies(anna.controller->messages()), (QStringList{QStringLiteral("Привет, Борис"), QStringLiteral("Привет!")}));
    // Boris quoted the id he had received, so finding the same id in Anna's copy shows that the
    // reply link went through the server intact.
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
    // The sends must start after the client has noticed the outage, so that all three meet the
    // same offline state.
    ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
    for (const char *text : {"one", "two", "three"}) {
        // False means the message was not delivered, yet it is not dropped: it stays listed as
        // `Failed` and is sent again after the reconnect.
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
        // The size is checked along with the state because `all_of` is true for an empty list. A
        // count of 3 also rules out a resend that adds a second copy to Anna's list.
        return list.size() == 3 && std::all_of(list.cbegin(), list.cend(), [](const Message &m) {
                   return m.delivery() == Delivery::Sent;
               });
    }, 20s));

    // Exact list equality covers number and order together: a repeated "two" would give four
    // entries, and a swapped pair would differ by position.
    EXPECT_EQ(storedBodies(chatId), (QStringList{"one", "two", "three"}));
}

TEST_F(ControllerServerTest, LocalRecordSurvivesARestartOfTheSameAccountAndServerOnly) {
    auto anna = std::make_unique<Side>();
    signIn(*anna, "anna");
    const QString chatId = chatWithBoris(*anna);
    ASSERT_FALSE(chatId.isEmpty());
    // The draft and the message queued below are the two kinds of local state whose return is
    // checked.
    anna->controller->drafts().set(chatId, QStringLiteral("недописанное"));
    // With the server down the message cannot leave, so it has to be kept in the local record.
    server->stop();
    EXPECT_FALSE(await(anna->controller->send(chatId, "queued")));
    // Pending state has to be in the store before the client object is replaced, or the new one
    // could start from an older record.
    await(anna->controller->flushLocalState());
    restartServer();

    // The same store, a new client object: the same account on the same server gets it back.
    anna->open(base());
    // The server is running again by now: `initialize` needs its answer before `me()` is set.
    await(anna->controller->initialize());
    ASSERT_TRUE(anna->controller->me());
    EXPECT_EQ(anna->controller->drafts().value(chatId), QStringLiteral("недописанное"));
    // Delivery is deliberately not asserted, because the reconnected client may already have
    // resent the message. In either state it must be listed once.
    ASSERT_EQ(anna->controller->messagesFor(chatId).size(), 1);
    EXPECT_EQ(anna->controller->messagesFor(chatId).at(0).body(), "queued");

    // The same account under another address of the server is another origin: its record, even
    // when found under that origin's name, is not applied.
    const QString stored = anna->store.values.value(SecureAccountState::_key(accountBucket(QUrl(base()), annaId)));
    ASSERT_FALSE(stored.isEmpty());
    anna->close();
    Side elsewhere;
    // The same port under the host name localhost reaches the same server, but the different URL
    // gives a different bucket and so a different key.
    const QString otherBase = QStringLiteral("http://localhost:%1").arg(port);
    const QString otherKey = SecureAccountState::_key(accountBucket(QUrl(otherBase), annaId));
    // Planted before login so that the lookup under the new key succeeds. That leaves the origin
    // held in the record itself as the ground for refusing it.
    elsewhere.store.values.insert(otherKey, stored);
    elsewhere.open(otherBase);
    ASSERT_TRUE(await(elsewhere.controller->login("anna", kPassword, QString(), true)));
    // The login succeeds all the same: a record that cannot be applied is reported as an error and
    // does not keep the user out.
    EXPECT_EQ(elsewhere.controller->error(), QStringLiteral("Не удалось восстановить локальные черновики. Копия не удалена."));
    EXPECT_TRUE(elsewhere.controller->drafts().isEmpty());
    EXPECT_TRUE(elsewhere.controller->messagesFor(chatId).isEmpty());
    // The refused record must stay exactly as it was, as the error text promises, and not be
    // overwritten by the new client's empty state.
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


// Every message action goes to the server and shows on both sides: Anna acts on a fresh message
// of her own, and both her list and Boris's (through his event stream) end as expected.
TEST_F(ControllerServerTest, MessageActionsReachTheServerAndBothSides) {
    Side anna;
    Side boris;
    signIn(anna, "anna");
    signIn(boris, "boris");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    // Boris's list shows the chat once it holds a message.
    ASSERT_TRUE(await(anna.controller->send(chatId, QStringLiteral("привет"))));
    selectWhenListed(boris, chatId);
    // A second chat of Anna's, the target of forwards.
    srv::Client vera(port);
    const QString veraId = QString::fromStdString(vera.signUp("vera", "Vera", kPassword.toStdString())["id"].get<std::string>());
    // `startChat` leaves the new chat selected, which is how its id is obtained on the next line.
    await(anna.controller->startChat(Person(QJsonObject{{"id", veraId}})));
    const QString veraChat = anna.controller->selected()->id();
    // Had the selection stayed on Boris's chat, forwards would land in the source chat and the
    // forward case would test the wrong thing.
    ASSERT_NE(veraChat, chatId);
    selectWhenListed(anna, chatId);

    // Gives the capture-free lambdas of the table access to both clients and both chats. It holds
    // the sides by reference, so it must not outlive them.
    struct Context {
        Side &anna;
        Side &boris;
        QString chatId;
        QString veraChat;
    };
    struct Case {
        const char *name;
        // The lambdas are plain functions that return the controller's own coroutine. The message
        // is passed by value, so it does not depend on the list that the action changes.
        std::function<QCoro::Task<void>(Context &, Message)> act;
        // Holds once both sides show the result.
        std::function<bool(Context &, qint64 id)> done;
    };
    // Every case gets a fresh message, so the deletions do not disturb the others. "pin" comes
    // last because the unpin step after the loop needs a pinned message.
    const std::vector<Case> cases = {
        {"edit",
         [](Context &c, Message m) { return c.anna.controller->edit(std::move(m), QStringLiteral("исправлено")); },
         [](Context &c, qint64 id) {
             const auto mine = messageOf(c.anna, c.chatId, id);
             const auto theirs = messageOf(c.boris, c.chatId, id);
             return mine && mine->body() == QStringLiteral("исправлено") && mine->edited() && theirs &&
                    theirs->body() == QStringLiteral("исправлено");
         }},
        {"delete for me",
         [](Context &c, Message m) { return c.anna.controller->deleteMessage(std::move(m), false); },
         [](Context &c, qint64 id) { return !messageOf(c.anna, c.chatId, id) && messageOf(c.boris, c.chatId, id); }},
        {"delete for everyone",
         [](Context &c, Message m) { return c.anna.controller->deleteMessage(std::move(m), true); },
         [](Context &c, qint64 id) { return !messageOf(c.anna, c.chatId, id) && !messageOf(c.boris, c.chatId, id); }},
        {"forward",
         [](Context &c, Message m) { return c.anna.controller->forward(std::move(m), Chat(QJsonObject{{"id", c.veraChat}})); },
         [](Context &c, qint64 id) {
             // A forward makes a new message with its own id in Vera's chat and leaves the
             // original in place. The expected body "forward" is the text the loop below sends for
             // this case.
             const MessageList &copies = c.anna.controller->messagesFor(c.veraChat);
             return messageOf(c.anna, c.chatId, id) &&
                    std::any_of(copies.begin(), copies.end(), [&](const Message &m) {
                        return m.id() != id && m.body() == QStringLiteral("forward");
                    });
         }},
        {"pin",
         [](Context &c, Message m) { return c.anna.controller->pinMessage(c.chatId, m.id()); },
         [](Context &c, qint64 id) {
             // `contains` comes first because `value` for a missing key would give a default
             // message instead of showing that nothing is pinned.
             return c.anna.controller->pinned().contains(c.chatId) && c.anna.controller->pinned().value(c.chatId).id() == id;
         }},
    };
    Context context{anna, boris, chatId, veraChat};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The body is the first word of the case name: "delete for me" sends "delete", and
        // "forward" sends "forward", which that case's check looks for.
        ASSERT_TRUE(await(anna.controller->send(chatId, QString::fromUtf8(c.name).section(' ', 0, 0))));
        const Message sent = anna.controller->messagesFor(chatId).last();
        // Boris must hold the message before the action. Otherwise "delete for everyone" could
        // pass merely because it had not reached him yet.
        ASSERT_TRUE(waitUntil([&] { return messageOf(boris, chatId, sent.id()).has_value(); }));
        await(c.act(context, sent));
        EXPECT_TRUE(waitUntil([&] { return c.done(context, sent.id()); }));
    }

    // Unpinning sends null and leaves no pinned message.
    await(anna.controller->pinMessage(chatId, std::nullopt));
    EXPECT_FALSE(anna.controller->pinned().contains(chatId));

    // Refusals change nothing locally: Boris's message is neither Anna's to edit nor to delete for all.
    ASSERT_TRUE(await(boris.controller->send(chatId, QStringLiteral("от Бориса"))));
    const qint64 hisId = boris.controller->messagesFor(chatId).last().id();
    ASSERT_TRUE(waitUntil([&] { return messageOf(anna, chatId, hisId).has_value(); }));
    // A copy of Boris's message as Anna sees it. She must have received it first, or there would
    // be nothing to dereference.
    const Message his = *messageOf(anna, chatId, hisId);
    // `failureOf` hands back the error the call ended with, so the status and the text shown to
    // the user can both be compared.
    const ApiError editRefused = failureOf(anna.controller->edit(his, QStringLiteral("чужое")));
    EXPECT_EQ(editRefused.status(), 403);
    EXPECT_EQ(editRefused.message(), QStringLiteral("Изменить можно только свои текстовые сообщения"));
    const ApiError deleteRefused = failureOf(anna.controller->deleteMessage(his, true));
    EXPECT_EQ(deleteRefused.message(), QStringLiteral("Удалить для всех можно только свои сообщения"));
    // Presence is asserted before the body is read: the refused deletion must leave the message
    // listed, and the refused edit must leave its text alone.
    ASSERT_TRUE(messageOf(anna, chatId, hisId));
    EXPECT_EQ(messageOf(anna, chatId, hisId)->body(), QStringLiteral("от Бориса"));
}

TEST_F(ControllerServerTest, ChatSettingsComeBackInTheRefreshedList) {
    Side anna;
    signIn(anna, "anna");
    const QString chatId = chatWithBoris(anna);
    ASSERT_FALSE(chatId.isEmpty());
    // An absolute time in milliseconds: 28800 s × 1000 = 28,800,000 ms, or eight hours from now.
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + 28800LL * 1000;
    struct Case {
        const char *name;
        QJsonObject settings;
        std::function<bool(const Chat &)> holds;
    };
    // Each "off" case directly follows its "on" case. Run first, "unpin" would hold on a fresh
    // chat even if the setting never reached the server.
    const std::vector<Case> cases = {
        {"pin", {{"pinned", true}}, [](const Chat &c) { return c.pinned(); }},
        {"unpin", {{"pinned", false}}, [](const Chat &c) { return !c.pinned(); }},
        {"archive", {{"archived", true}}, [](const Chat &c) { return c.archived(); }},
        {"unarchive", {{"archived", false}}, [](const Chat &c) { return !c.archived(); }},
        {"mute for 8 hours", {{"muted_until", later}}, [](const Chat &c) { return c.muted(); }},
        {"unmute", {{"muted_until", 0}}, [](const Chat &c) { return !c.muted(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        await(anna.controller->chatSetting(*chatOf(anna, chatId), c.settings));
        // chatSetting waits for the refresh, so the list already holds the server's answer.
        ASSERT_TRUE(chatOf(anna, chatId));
        // The chat is looked up again because the copy passed to `chatSetting` predates the
        // change.
        EXPECT_TRUE(c.holds(*chatOf(anna, chatId)));
    }
}

TEST_F(ControllerServerTest, PeopleSearchContactsAndProfile) {
    Side anna;
    signIn(anna, "anna");
    struct Case {
        const char *name;
        QString query;
        QStringList found; // user names
    };
    const std::vector<Case> cases = {
        {"part of the login", "bor", {"boris"}},
        {"login with @ in capitals", "@BOR", {"boris"}},
        {"part of the name", "Bori", {"boris"}},
        {"the own account is never found", "anna", {}},
        // Sent unencoded, "&" would cut the query to "Boris " and find him.
        {"spaces and & are sent encoded", "Boris & co", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList found;
        for (const Person &p : await(anna.controller->searchPeople(c.query))) {
            found << p.username();
        }
        // The whole list is compared, so an extra person in the result fails the case just as a
        // missing one does.
        EXPECT_EQ(found, c.found);
    }
    // Three spaces count as no characters once trimmed, so the query falls below the minimum of 1.
    EXPECT_EQ(failureOf(anna.controller->searchPeople(QStringLiteral("   "))).message(),
              QStringLiteral("Введите от 1 до 100 символов"));

    // The empty list beforehand shows that the contact found later comes from the request in
    // between.
    EXPECT_TRUE(await(anna.controller->contacts()).isEmpty());
    srv::Client annaDirect(port);
    annaDirect.signIn("anna", kPassword.toStdString());
    // The contact is added through a second session of the same account, past the controller, so
    // `contacts()` has to get it from the server.
    ASSERT_EQ(annaDirect.post("/api/contacts/" + borisId.toStdString()).status, 200);
    const QList<Person> contacts = await(anna.controller->contacts());
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(contacts.at(0).id(), borisId);
    EXPECT_EQ(contacts.at(0).name(), "Boris");

    // The shown profile is the server's version of the changes (trimmed), not the changes.
    await(anna.controller->saveProfile(QJsonObject{{"name", "  Анна Каренина  "}, {"bio", " о себе "}}));
    ASSERT_TRUE(anna.controller->me());
    EXPECT_EQ(anna.controller->me()->name(), QStringLiteral("Анна Каренина"));
    EXPECT_EQ(anna.controller->me()->raw().value("bio").toString(), QStringLiteral("о себе"));
    // A refusal keeps the profile shown.
    const ApiError refused = failureOf(anna.controller->saveProfile(QJsonObject{{"status", QString(101, 'x')}}));
    // The status sent was 101 characters long, one over the limit of 100.
    EXPECT_EQ(refused.status(), 400);
    EXPECT_EQ(refused.message(), QStringLiteral("Статус не длиннее 100 символов"));
    // The name saved earlier is still shown, so the rejected change was not applied to the local
    // profile ahead of the server's answer.
    EXPECT_EQ(anna.controller->me()->name(), QStringLiteral("Анна Каренина"));
}

} // namespace
} // namespace pevra::test
