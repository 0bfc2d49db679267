/*
 * Follows a message from send to the server's confirmation, and through the ways this can fail.
 * The controller shows an optimistic copy, saves an outbox entry, posts it and swaps the copy for
 * the server's message, which may come by the reply or by a stream event. A failure leaves the
 * entry in the outbox with a flag that says whether the next "ready" event sends it again or only
 * the repeat button does. The tests steer the server through sendStatus and own routes, or use
 * hold to keep requests unanswered while the state in between is examined.
 */
#include "controller_fixture.h"

#include <QRegularExpression>

namespace pevra::test {
namespace {

using SendingTest = ControllerTest;

TEST_F(SendingTest, WhatIsSentAndWhatIsRefusedSilently) {
    signIn();
    struct Case {
        const char *name;
        QString text;
        std::optional<QJsonObject> special;
        bool posted;
    };
    // The limit applies to the text as typed: 3,999 letters and two spaces make 4,001 and are
    // refused, though trimming would leave 3,999. A special message may have an empty text.
    const std::vector<Case> cases = {
        {"4,000 characters", QString(4000, 'a'), std::nullopt, true},
        {"4,001 characters", QString(4001, 'a'), std::nullopt, false},
        {"4,000 counted before trimming", QString(3999, 'a') + "  ", std::nullopt, false},
        {"only spaces", "   ", std::nullopt, false},
        {"a sticker with no text", "", QJsonObject{{"kind", "sticker"}, {"sticker", "st1"}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = count("POST", "/api/chats/c1/messages");
        EXPECT_EQ(await(controller->send("c1", c.text, std::nullopt, c.special)), c.posted);
        EXPECT_EQ(count("POST", "/api/chats/c1/messages"), before + (c.posted ? 1 : 0));
        // A refused text leaves no error either; the return value is the only sign.
        EXPECT_FALSE(controller->error());
    }
    const QJsonObject sticker = jsonOf(requestsTo("POST", "/api/chats/c1/messages").last().body);
    EXPECT_EQ(sticker.value("kind").toString(), "sticker");
    EXPECT_EQ(sticker.value("sticker").toString(), "st1");
    EXPECT_EQ(sticker.value("clientId").toString().size(), 16);
    EXPECT_TRUE(ControllerProbe::outbox(*controller).isEmpty());
    // An unknown chat, unlike a refused text, does set an error.
    EXPECT_FALSE(await(controller->send("nope", "hi")));
    EXPECT_EQ(controller->error(), QStringLiteral("Переписка недоступна"));
}

TEST_F(SendingTest, OptimisticCopyBecomesTheServerMessageOnce) {
    signIn();
    // Opens the chat, so that messages() below shows its list.
    await(controller->select(Chat(chat("c1"))));
    const Message quoted(serverMessage(3, "c1", "question"));
    for (const bool eventFirst : {false, true}) {
        SCOPED_TRACE(eventFirst ? "event before the reply" : "reply before the event");
        auto held = hold("POST", "/api/chats/c1/messages");
        const qsizetype before = controller->messages().size();
        auto sent = start(controller->send("c1", "  answer  ", quoted));
        // The post has reached the server and is not answered yet, so the checks that follow see
        // the state between sending and confirmation.
        ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
        ASSERT_EQ(controller->messages().size(), before + 1);
        const Message pending = controller->messages().last();
        EXPECT_EQ(pending.delivery(), Delivery::Pending);
        // The spaces around the text are trimmed both in the shown copy and in the post.
        EXPECT_EQ(pending.body(), "answer");
        EXPECT_EQ(pending.reply().value("id").toInt(), 3);
        const QJsonObject body = jsonOf(requestsTo("POST", "/api/chats/c1/messages").last().body);
        EXPECT_EQ(body.value("body").toString(), "answer");
        EXPECT_EQ(body.value("replyTo"), QJsonValue(3));
        const QString clientId = body.value("clientId").toString();
        ASSERT_TRUE(storedRecord());
        EXPECT_TRUE(storedRecord()->contains(clientId)); // saved before the post left
        // The saved entry keeps its members, its body's and its optimistic message's in order.
        static const QRegularExpression savedOrder(
            R"("chatId":"c1","data":\{"body":"answer","clientId":"[-_A-Za-z0-9]{16}","replyTo":3\},)"
            R"("retryable":true,"optimistic":\{"id":0,"client_id":"[-_A-Za-z0-9]{16}","chat_id":"c1",)"
            R"("sender_id":[^,]+,"author":\{.*?\},"body":"answer","kind":"text","created_at":\d+,"meta":\{\},)"
            R"("reply":\{"id":3,"body":"question","author":\{.*?\}\}\})");
        // Matched against the stored text itself, because parsing it into a QJsonObject would sort
        // the members and hide their order.
        EXPECT_TRUE(savedOrder.match(*storedRecord()).hasMatch()) << storedRecord()->toStdString();

        const qint64 id = ++nextMessageId;
        // Reply and event carry the same message. Its client id ties it to the optimistic copy,
        // which has no server id.
        const QJsonObject server = serverMessage(id, "c1", "answer", 0, clientId);
        if (eventFirst) {
            push("message", server);
            // The event alone has to replace the optimistic copy while the post is still
            // unanswered.
            ASSERT_TRUE(waitUntil([&] { return controller->messages().last().id() == id; }));
        }
        held->at(0)->respondJson(200, QJsonObject{{"message", server}});
        ASSERT_TRUE(waitUntil([&] { return sent->done; }));
        EXPECT_EQ(sent->value, true);
        if (!eventFirst) {
            push("message", server);
            // Nothing should change now, so there is no condition to wait for, only time for a
            // wrong second copy to appear.
            spin(50ms);
        }
        // In either order the message adds exactly one to the list.
        EXPECT_EQ(controller->messages().size(), before + 1);
        EXPECT_EQ(controller->messages().last().id(), id);
        EXPECT_EQ(controller->messages().last().delivery(), Delivery::Sent);
        EXPECT_TRUE(ControllerProbe::outbox(*controller).isEmpty());
    }
}

// Another member's message under the same client id is another message: it neither confirms the
// own outbox entry nor takes the place of the own copy, pending or failed.
TEST_F(SendingTest, AnotherSendersEqualClientIdConfirmsNothing) {
    signIn();
    await(controller->select(Chat(chat("c1"))));
    // A retryable failure leaves the own copy Failed and its entry in the outbox, which the
    // foreign message must not touch.
    sendStatus = 503;
    EXPECT_FALSE(await(controller->send("c1", "моё")));
    const QString clientId = ControllerProbe::outbox(*controller).keys().first();
    QJsonObject theirs = serverMessage(++nextMessageId, "c1", "чужое", 0, clientId);
    // The sender is the only thing that tells the two apart, as the client id is the same.
    theirs.insert("sender_id", "u2");
    push("message", theirs);
    ASSERT_TRUE(waitUntil([&] { return controller->messages().size() == 2; }));
    EXPECT_TRUE(ControllerProbe::outbox(*controller).contains(clientId));
    // Looks the message up by its body, since both share the client id. No match gives an empty
    // optional, which equals no delivery and so fails the expectation.
    const auto deliveryOf = [&](const QString &body) {
        for (const Message &m : controller->messages()) {
            if (m.body() == body) {
                return std::optional<Delivery>(m.delivery());
            }
        }
        return std::optional<Delivery>();
    };
    EXPECT_EQ(deliveryOf("моё"), Delivery::Failed);
    EXPECT_EQ(deliveryOf("чужое"), Delivery::Sent);

    // The repeat marks and confirms only the own copy.
    sendStatus = 200;
    EXPECT_TRUE(await(controller->retry(clientId)));
    EXPECT_TRUE(ControllerProbe::outbox(*controller).isEmpty());
    // The confirmed message replaces the own copy, so the count stays at two.
    ASSERT_EQ(controller->messages().size(), 2);
    EXPECT_EQ(deliveryOf("моё"), Delivery::Sent);
    EXPECT_EQ(deliveryOf("чужое"), Delivery::Sent);
}

TEST_F(SendingTest, FailuresAndWhetherTheyAreSentAgainByThemselves) {
    struct Case {
        const char *name;
        int status; // 0: the connection drops; -1: a reply without a message id
        bool retryable;
        QString banner;
    };
    // Dropped connections, 429, the 5xx answers and a success without a message id may be repeated
    // by themselves. The other 4xx answers would only be refused again, so they wait for the user.
    const std::vector<Case> cases = {
        {"503", 503, true, QStringLiteral("Отказ 503")},
        {"500", 500, true, QStringLiteral("Отказ 500")},
        {"429", 429, true, QStringLiteral("Отказ 429")},
        {"connection lost", 0, true, QStringLiteral("Нет соединения с сервером")},
        {"no message id", -1, true, QStringLiteral("Отправка не подтверждена сервером")},
        {"400", 400, false, QStringLiteral("Отказ 400")},
        {"403", 403, false, QStringLiteral("Отказ 403")},
        {"413", 413, false, QStringLiteral("Отказ 413")},
    };
    signIn();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The handler holds c by reference. Each pass installs a new handler and awaits its send
        // before going on, so the request is answered according to its own case.
        server.route("POST", "/api/chats/c2/messages", [&c](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            if (c.status == 0) {
                ex->close();
            } else if (c.status == -1) {
                // Status 200 alone confirms nothing: with id 0 the message still counts as unsent.
                ex->respondJson(200, QJsonObject{{"message", QJsonObject{{"id", 0}}}});
            } else {
                ex->respondJson(c.status, QJsonObject{{"error", QStringLiteral("Отказ %1").arg(c.status)}});
            }
        });
        EXPECT_FALSE(await(controller->send("c2", c.name)));
        EXPECT_EQ(controller->error(), c.banner);
        // Failed entries pile up from case to case, and since the outbox keeps insertion order,
        // the last key is the newest one.
        const QString clientId = ControllerProbe::outbox(*controller).keys().last();
        EXPECT_EQ(ControllerProbe::outbox(*controller).find(clientId)->value("retryable"), QJsonValue(c.retryable));
        EXPECT_EQ(controller->messagesFor("c2").last().delivery(), Delivery::Failed);
        // No failure here, not even 403, signs the user out.
        EXPECT_TRUE(controller->me());
    }

}

TEST_F(SendingTest, ReadyResendsRetryableEntriesOneAtATimeInOrder) {
    signIn();
    sendStatus = 503;
    for (const char *text : {"first", "second", "third"}) {
        EXPECT_FALSE(await(controller->send("c1", text)));
    }
    // This entry is refused for good, so it must sit out the resend below.
    server.route("POST", "/api/chats/c2/messages", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(400, QJsonObject{{"error", QStringLiteral("Нельзя")}});
    });
    EXPECT_FALSE(await(controller->send("c2", "refused")));
    ASSERT_EQ(ControllerProbe::outbox(*controller).size(), 4);

    // From here on posts to c1 wait for the test, which makes it visible whether a second one
    // starts too early.
    auto held = hold("POST", "/api/chats/c1/messages");
    push("ready");
    push("ready"); // two close "ready" events
    QStringList order;
    for (int i = 0; i < 3; ++i) {
        // The next post may come only after the previous one has been answered at the end of the
        // loop body.
        ASSERT_TRUE(waitUntil([&] { return held->size() == i + 1; }));
        spin(50ms);
        EXPECT_EQ(held->size(), i + 1); // never two at once
        const QJsonObject body = jsonOf(requestsTo("POST", "/api/chats/c1/messages").last().body);
        order << body.value("body").toString();
        held->at(i)->respondJson(200, QJsonObject{{"message", serverMessage(++nextMessageId, "c1", body.value("body").toString(),
                                                                            0, body.value("clientId").toString())}});
    }
    EXPECT_EQ(order, (QStringList{"first", "second", "third"}));
    ASSERT_TRUE(waitUntil([&] { return ControllerProbe::outbox(*controller).size() == 1; }));
    spin(100ms);
    // The second "ready" must not have sent any entry again.
    EXPECT_EQ(held->size(), 3);
    EXPECT_EQ(count("POST", "/api/chats/c2/messages"), 1); // the refused one waits for the button
    for (const Message &m : controller->messagesFor("c1")) {
        EXPECT_EQ(m.delivery(), Delivery::Sent);
    }
}

TEST_F(SendingTest, DisposalEndsTheResendsStillWaitingOnTheServer) {
    signIn();
    sendStatus = 503;
    EXPECT_FALSE(await(controller->send("c1", "first")));
    EXPECT_FALSE(await(controller->send("c1", "second")));
    auto heldPosts = hold("POST", "/api/chats/c1/messages");
    auto heldChats = hold("GET", "/api/chats");
    // Tasks that run anyway are counted first, so that the growth after "ready" can be told from
    // them.
    const int idle = controller->runningTasks();
    push("ready");
    // The resend has its answer's head and waits for the body; the chat list waits for its head.
    ASSERT_TRUE(waitUntil([&] { return heldPosts->size() == 1 && heldChats->size() == 1; }));
    heldPosts->at(0)->sendHead(200, {{"Content-Type", "application/json"}}, 100);
    // The body breaks off after the first member name, so the resend stays in the middle of
    // reading its answer.
    heldPosts->at(0)->write("{\"message\":");
    spin(50ms);
    EXPECT_GT(controller->runningTasks(), idle);

    // The count has to fall to zero, not just back to the idle value, so the controller's other
    // tasks must end as well.
    controller->dispose();
    // Ended by the disposal, well before the requests' own time-outs.
    EXPECT_TRUE(waitUntil([&] { return controller->runningTasks() == 0; }, 1s));
    // Gives a resend loop that ignored the disposal time to post the second entry.
    spin(100ms);
    EXPECT_EQ(heldPosts->size(), 1); // the second entry was never sent
}

TEST_F(SendingTest, RepeatButtonPressedTwiceSendsOnce) {
    signIn();
    // A 400 makes the entry one that is not repeated by itself, so a new post can come only from
    // retry.
    sendStatus = 400;
    EXPECT_FALSE(await(controller->send("c1", "again")));
    const QString clientId = ControllerProbe::outbox(*controller).keys().first();
    auto held = hold("POST", "/api/chats/c1/messages");
    // Started without waiting, so the second press meets an attempt that is still running and gets
    // false at once.
    auto first = start(controller->retry(clientId));
    EXPECT_FALSE(await(controller->retry(clientId)));
    EXPECT_EQ(controller->messagesFor("c1").last().delivery(), Delivery::Pending);
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
    const QJsonObject body = jsonOf(requestsTo("POST", "/api/chats/c1/messages").last().body);
    EXPECT_EQ(body.value("clientId").toString(), clientId); // every post carries the same client id
    held->at(0)->respondJson(200, QJsonObject{{"message", serverMessage(77, "c1", "again", 0, clientId)}});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(first->value, true);
    spin(50ms);
    EXPECT_EQ(held->size(), 1);
    // The entry has left the outbox after the confirmation; retry then reports success without
    // another post.
    EXPECT_TRUE(await(controller->retry(clientId))); // nothing left to send
    EXPECT_EQ(held->size(), 1);
}

// The entry must be saved before the post, otherwise a restart could lose a message whose fate is
// unknown. When saving fails, nothing is posted and the entry stays in memory.
TEST_F(SendingTest, UnsavedOutboxFailsTheSendBeforeItIsPosted) {
    signIn();
    store.failWrites = true;
    EXPECT_FALSE(await(controller->send("c1", "kept")));
    EXPECT_EQ(controller->error(),
              QStringLiteral("Не удалось сохранить очередь на устройстве. Сообщение осталось с кнопкой повтора."));
    EXPECT_EQ(count("POST", "/api/chats/c1/messages"), 0);
    EXPECT_EQ(controller->messagesFor("c1").last().delivery(), Delivery::Failed);
    const QString clientId = ControllerProbe::outbox(*controller).keys().first();
    // The message itself was not refused, so the entry stays retryable.
    EXPECT_EQ(ControllerProbe::outbox(*controller).find(clientId)->value("retryable"), QJsonValue(true));
    store.failWrites = false;
    // With the store working again, the same entry is saved, posted and confirmed.
    EXPECT_TRUE(await(controller->retry(clientId)));
}

} // namespace
} // namespace pevra::test
