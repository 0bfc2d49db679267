/*
 * Checks that message and chat lists stay right when requests overlap, fail or finish late,
 * covering chat selection, jumps into history, paging, read receipts, list refreshes and secret
 * chats. Where the order matters, a test takes over a route with hold, begins the call with start
 * so that it can go on itself, answers the held requests in a chosen order and watches the done
 * flags. Other calls are simply awaited. A route must be in place before the call that uses it,
 * and setting it again replaces the earlier handler.
 */
#include "controller_fixture.h"

namespace pevra::test {
namespace {

using ListsTest = ControllerTest;

// Builds the body of a message page. The hasMore flag is what the controller later reports as its
// own hasMore, so it says whether older messages remain on the server.
QJsonObject page(const QJsonArray &messages, bool hasMore = false) {
    return QJsonObject{{"messages", messages}, {"hasMore", hasMore}};
}

TEST_F(ListsTest, SelectingALoadedChatShowsItAtOnce) {
    pages.insert("c1", QJsonArray{serverMessage(1, "c1", "one")});
    signIn();
    await(controller->select(Chat(chat("c1"))));
    EXPECT_EQ(controller->messages().size(), 1);
    // From here the server's answer is kept back, so the message seen right after the second
    // select can only come from the list already in memory.
    auto held = hold("GET", "/api/chats/c1/messages");
    controller->closeChat();
    auto again = start(controller->select(Chat(chat("c1"))));
    EXPECT_FALSE(controller->loadingMessages());
    EXPECT_EQ(controller->messages().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
    // The page repeats message 1 and adds message 2. The list must end with two entries and not
    // three, so a known id is not added again.
    held->at(0)->respondJson(200, page({serverMessage(1, "c1", "one"), serverMessage(2, "c1", "two")}));
    ASSERT_TRUE(waitUntil([&] { return again->done; }));
    EXPECT_EQ(controller->messages().size(), 2);
}

TEST_F(ListsTest, LateResultOfAnOvertakenSelectLeavesTheNewOneAlone) {
    signIn();
    auto heldA = hold("GET", "/api/chats/c1/messages");
    auto heldB = hold("GET", "/api/chats/c2/messages");
    auto a = start(controller->select(Chat(chat("c1"))));
    auto b = start(controller->select(Chat(chat("c2"))));
    ASSERT_TRUE(waitUntil([&] { return heldA->size() == 1 && heldB->size() == 1; }));
    // The older request is answered first, although c2 has been selected since.
    heldA->at(0)->respondJson(200, page({serverMessage(1, "c1", "a")}));
    ASSERT_TRUE(waitUntil([&] { return a->done; }));
    EXPECT_EQ(controller->selected()->id(), "c2");
    // The loading state now belongs to c2, whose page is still held, so the end of the c1 request
    // must not clear it.
    EXPECT_TRUE(controller->loadingMessages());
    EXPECT_EQ(controller->messagesFor("c1").size(), 1); // the page is kept for later
    heldB->at(0)->respondJson(200, page({serverMessage(2, "c2", "b")}));
    ASSERT_TRUE(waitUntil([&] { return b->done; }));
    EXPECT_FALSE(controller->loadingMessages());
    EXPECT_EQ(controller->messages().at(0).body(), "b");
}

TEST_F(ListsTest, FailedJumpThatOvertookASelectEndsTheLoadingState) {
    signIn();
    auto held = hold("GET", "/api/chats/c1/messages");
    auto pending = start(controller->select(Chat(chat("c1"))));
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
    EXPECT_TRUE(controller->loadingMessages());
    server.route("GET", "/api/chats/c1/around", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // The page holds message 3 but not the wanted 5. The server answers 200, and the 404
        // caught below comes from the controller finding its target absent.
        ex->respondJson(200, page({serverMessage(3, "c1", "x")}));
    });
    try {
        await(controller->jumpToMessage(Chat(chat("c1")), 5));
        // Reached only when the jump returns without throwing.
        ADD_FAILURE() << "jumped";
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.message(), QStringLiteral("Сообщение удалено или недоступно"));
    }
    // The select was overtaken, and an overtaken select leaves the loading state alone, so the
    // failed jump has to end it. Otherwise the chat would go on showing as loading.
    EXPECT_FALSE(controller->loadingMessages());
    EXPECT_FALSE(controller->historyAnchor());
    EXPECT_EQ(controller->selected()->id(), "c1");
    // The late page lets the first select finish and must not bring the loading state back.
    held->at(0)->respondJson(200, page({}));
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_FALSE(controller->loadingMessages());
}

TEST_F(ListsTest, JumpRefusals) {
    signIn();
    // Two separate grounds for refusal: a secret chat with a valid message id, and an ordinary
    // chat with id 0, which names no server message.
    for (const auto &[target, messageId] : {std::pair(chat("s1", true), qint64(5)), std::pair(chat("c1"), qint64(0))}) {
        try {
            await(controller->jumpToMessage(Chat(target), messageId));
            ADD_FAILURE() << "jumped";
        } catch (const ApiError &e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.message(), QStringLiteral("Переход недоступен"));
        }
    }
    // The refusal of id 0 is made locally, before a request goes out, even though the error
    // carries an HTTP status.
    EXPECT_TRUE(requestsTo("GET", "/api/chats/c1/around").isEmpty());
}

TEST_F(ListsTest, HistoryModeKeepsItsWindow) {
    // The newest page holds only message 50, far from the target 10, so the window and the chat's
    // own list have nothing in common.
    pages.insert("c1", QJsonArray{serverMessage(50, "c1", "newest")});
    signIn();
    await(controller->select(Chat(chat("c1"))));
    server.route("GET", "/api/chats/c1/around", [this](const HttpRequest &r, std::shared_ptr<HttpExchange> ex) {
        EXPECT_EQ(r.query, "id=10");
        ex->respondJson(200, page({serverMessage(9, "c1", "before"), serverMessage(10, "c1", "target"),
                                   serverMessage(11, "c1", "after")},
                                  true));
    });
    await(controller->jumpToMessage(Chat(chat("c1")), 10));
    EXPECT_EQ(controller->historyAnchor(), 10);
    // The server sends 9, 10 and 11, and the window ends at the target, so 11 is left out.
    ASSERT_EQ(controller->messages().size(), 2); // the target and what is before it
    EXPECT_TRUE(controller->hasMore());

    // A new message does not enter the window; an edit of one in it does.
    push("message", serverMessage(51, "c1", "new"));
    // Sent after the new message, so once the edit is visible message 51 has been handled too, and
    // the unchanged size really shows that it was kept out.
    push("message-update", serverMessage(9, "c1", "before (edited)"));
    ASSERT_TRUE(waitUntil([&] { return controller->messages().at(0).body() == "before (edited)"; }));
    EXPECT_EQ(controller->messages().size(), 2);
    EXPECT_EQ(controller->messagesFor("c1").size(), 2); // read through the window

    // No receipts are sent from history mode.
    await(controller->markRead("c1", 10));
    EXPECT_TRUE(requestsTo("POST", "/api/chats/c1/receipt").isEmpty());

    // An older page of the window that is refused only reports, even a 401.
    server.route("GET", "/api/chats/c1/messages", [](const HttpRequest &r, std::shared_ptr<HttpExchange> ex) {
        // Paging starts from the oldest message of the window, 9, and not from 50 in the chat's
        // own list.
        EXPECT_EQ(r.query, "before=9");
        ex->respondJson(401, QJsonObject{{"error", QStringLiteral("Нужен вход")}});
    });
    await(controller->loadOlder());
    // A refused page must not sign the user out; the server's text is shown as an error and the
    // window stays.
    EXPECT_TRUE(controller->me());
    EXPECT_EQ(controller->error(), QStringLiteral("Нужен вход"));
    EXPECT_FALSE(controller->loadingOlder());

    server.route("GET", "/api/chats/c1/messages", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, page({serverMessage(50, "c1", "newest"), serverMessage(51, "c1", "new")}));
    });
    // Leaving history mode asks for the newest page, so the route was replaced first; the earlier
    // handler would answer 401 again.
    await(controller->returnToLatest());
    EXPECT_FALSE(controller->historyAnchor());
    // The edited older message came into the chat's list with its event and stays below the page.
    ASSERT_EQ(controller->messages().size(), 3);
    // The three are 9 from the edit, then 50 and 51 from the page.
    EXPECT_EQ(controller->messages().at(0).id(), 9);
    EXPECT_EQ(controller->messages().at(2).body(), "new");
}

TEST_F(ListsTest, LoadOlderNeedsAServerMessageAndKeepsWhatArrivedMeanwhile) {
    signIn();
    // Only an optimistic copy: nothing to page before.
    sendStatus = 500;
    server.route("GET", "/api/chats/c1/messages", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // The page is empty but claims that more exists, so hasMore cannot be what stops loadOlder
        // below. What stops it is that the failed copy has no server id to page before.
        ex->respondJson(200, page({}, true));
    });
    await(controller->select(Chat(chat("c1"))));
    EXPECT_FALSE(await(controller->send("c1", "pending")));
    ASSERT_TRUE(controller->hasMore());
    const int before = count("GET", "/api/chats/c1/messages");
    await(controller->loadOlder());
    // No request may go out, since there is no id to put in before.
    EXPECT_EQ(count("GET", "/api/chats/c1/messages"), before);

    // A server message to page before; the page waits on decryption while an event arrives.
    ControllerProbe::mergeIntoChat(*controller, "c1", Message(serverMessage(40, "c1", "forty")));
    server.route("GET", "/api/chats/c1/messages", [this](const HttpRequest &r, std::shared_ptr<HttpExchange> ex) {
        EXPECT_EQ(r.query, "before=40");
        ex->respondJson(200, page({serverMessage(39, "c1", "older")}, false));
    });
    // While this gate is closed the fetched page waits in decryption, which opens a gap between
    // the server's answer and the merge into the list.
    secrets->decryptGate = std::make_shared<Completion>();
    auto older = start(controller->loadOlder());
    ASSERT_TRUE(waitUntil([&] { return count("GET", "/api/chats/c1/messages") == before + 1; }));
    // Lets the answer travel from the server to the gate; the request count alone shows only that
    // the request arrived.
    spin(50ms);
    EXPECT_TRUE(controller->loadingOlder());
    push("message", serverMessage(41, "c1", "arrived meanwhile"));
    // The three are message 40, the new 41 and the unsent copy; the older page is not in yet.
    ASSERT_TRUE(waitUntil([&] { return controller->messages().size() == 3; }));
    secrets->decryptGate->finish();
    ASSERT_TRUE(waitUntil([&] { return older->done; }));
    QStringList bodies;
    for (const Message &m : controller->messages()) {
        bodies << m.body();
    }
    // The page has to be merged into the list as it is after the wait. Merging into a copy taken
    // before it would lose 41. The unsent copy stays last, behind the server messages.
    EXPECT_EQ(bodies, (QStringList{"older", "forty", "arrived meanwhile", "pending"}));
    EXPECT_FALSE(controller->hasMore());
    EXPECT_FALSE(controller->loadingOlder());
}

TEST_F(ListsTest, ReadReceipts) {
    signIn();
    auto held = hold("POST", "/api/chats/c1/receipt");
    auto first = start(controller->markRead("c1", 10));
    // The mark is set when the receipt is sent and not when it is answered, so a second call for
    // 10 finishes at once without a request.
    auto same = start(controller->markRead("c1", 10));
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1 && same->done; }));
    // A higher id goes out even though the receipt for 10 has no answer yet.
    auto higher = start(controller->markRead("c1", 12));
    ASSERT_TRUE(waitUntil([&] { return held->size() == 2; }));
    await(controller->markRead("c1", 11)); // below the last one: nothing
    EXPECT_EQ(held->size(), 2);
    // The receipt for 10 fails after 12 was sent: the mark of 12 stays.
    held->at(0)->respondJson(500, QJsonObject{{"error", "x"}});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    // A failure may only take back its own mark. Dropping the mark here would forget that 12 was
    // already sent.
    EXPECT_EQ(ControllerProbe::lastRead(*controller).value("c1"), 12);
    held->at(1)->respondJson(500, QJsonObject{{"error", "x"}});
    ASSERT_TRUE(waitUntil([&] { return higher->done; }));
    // This time the failed receipt is the latest one, so the mark is removed altogether and not
    // set back to 10, whose receipt failed as well.
    EXPECT_FALSE(ControllerProbe::lastRead(*controller).contains("c1"));
    EXPECT_FALSE(controller->error()); // receipts fail silently
    await(controller->markRead("c1", 12));
    EXPECT_EQ(held->size(), 3); // sent again after the failure
}

TEST_F(ListsTest, AwaitedRefreshActsOnAListFetchedAfterTheCall) {
    signIn();
    auto held = hold("GET", "/api/chats");
    auto running = start(controller->refreshChats());
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
    // Both calls arrive while a request is running. They share one further request that starts
    // after it, because the running one may have been answered without changes made just before
    // these calls.
    auto waiting = start(controller->refreshChats());
    auto alsoWaiting = start(controller->refreshChats());
    held->at(0)->respondJson(200, QJsonObject{{"chats", QJsonArray{chat("c1")}}});
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    spin(50ms);
    EXPECT_FALSE(waiting->done); // the list it would see was asked for before its call
    ASSERT_TRUE(waitUntil([&] { return held->size() == 2; }));
    // The chat named new appears only in this second answer, and both waiting calls finish with
    // it.
    held->at(1)->respondJson(200, QJsonObject{{"chats", QJsonArray{chat("c1"), chat("new")}}});
    ASSERT_TRUE(waitUntil([&] { return waiting->done && alsoWaiting->done; }));
    EXPECT_EQ(controller->chats().size(), 2);
    // Leaves time for a third request to show up, should each waiting call have asked for its own.
    spin(100ms);
    EXPECT_EQ(held->size(), 2); // one rerun for any number of calls
    EXPECT_FALSE(controller->refreshingChats());
}

TEST_F(ListsTest, StartChatOpensTheExistingChat) {
    signIn();
    server.route("POST", "/api/chats", [](const HttpRequest &r, std::shared_ptr<HttpExchange> ex) {
        EXPECT_EQ(jsonOf(r.body).value("peerId").toString(), "p-c2");
        ex->respondJson(200, QJsonObject{{"id", "c2"}});
    });
    auto held = hold("GET", "/api/chats");
    // A refresh is already under way when the chat is started, and its answer will not contain c2.
    auto running = start(controller->refreshChats());
    ASSERT_TRUE(waitUntil([&] { return held->size() == 1; }));
    auto started = start(controller->startChat(Person(QJsonObject{{"id", "p-c2"}})));
    // Waiting for the POST makes sure that c2 exists on the server before the old list is
    // delivered.
    ASSERT_TRUE(waitUntil([&] { return count("POST", "/api/chats") == 1; }));
    held->at(0)->respondJson(200, QJsonObject{{"chats", QJsonArray{chat("c1")}}});
    ASSERT_TRUE(waitUntil([&] { return held->size() == 2; }));
    // The first list lacks c2, so startChat must wait for the second one; acting on the first
    // would find no chat to open.
    EXPECT_FALSE(started->done);
    held->at(1)->respondJson(200, QJsonObject{{"chats", QJsonArray{chat("c1"), chat("c2")}}});
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    ASSERT_TRUE(controller->selected());
    EXPECT_EQ(controller->selected()->id(), "c2");
}

TEST_F(ListsTest, ExpiredSecretMessagesGoWithinASecond) {
    // The chat is in the list but is not opened at any point, so the test shows that expiry also
    // covers chats that are not on screen.
    chatList.append(chat("s1", true));
    signIn();
    // The message ends 200 ms from now, long enough to be seen before it goes. Its readable text
    // is in meta.plain, which the next checks expect as the body.
    push("message", QJsonObject{{"id", 70}, {"chat_id", "s1"}, {"kind", "secret"}, {"created_at", 1},
                                {"expires_at", QDateTime::currentMSecsSinceEpoch() + 200},
                                {"meta", QJsonObject{{"plain", "burn"}}}});
    ASSERT_TRUE(waitUntil([&] { return controller->messagesFor("s1").size() == 1; }));
    EXPECT_EQ(controller->messagesFor("s1").at(0).body(), "burn");
    EXPECT_FALSE(controller->selected());
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return controller->messagesFor("s1").isEmpty(); }, 3s));
    // At most 200 ms of life and one tick of a second make 1200 ms, which leaves 300 ms to spare.
    EXPECT_LT(clock.elapsed(), 1500);
}

TEST_F(ListsTest, SecretChatShowsMessagesOnlyWhenReady) {
    chatList.append(chat("s1", true));
    // The page exists on the server from the start, so an empty list later means that the
    // controller did not ask for it.
    pages.insert("s1", QJsonArray{QJsonObject{{"id", 3}, {"chat_id", "s1"}, {"kind", "secret"}, {"created_at", 1},
                                              {"meta", QJsonObject{{"plain", "hidden"}}}}});
    signIn();
    await(controller->select(Chat(chat("s1", true))));
    EXPECT_TRUE(secrets->log.contains("open s1"));
    EXPECT_FALSE(controller->loadingMessages());
    // While the chat is not ready on this device it is opened with the secrets service, but no
    // page is fetched and no loading state is left behind.
    EXPECT_TRUE(requestsTo("GET", "/api/chats/s1/messages").isEmpty());
    // The chat becomes ready on this device.
    secrets->readyChats.insert("s1");
    // The chat was marked ready just before, so this event leads the controller to fetch the page
    // it had held off.
    push("secret-ready", QJsonObject{{"chat", "s1"}});
    ASSERT_TRUE(waitUntil([&] { return controller->messages().size() == 1; }));
    EXPECT_EQ(controller->messages().at(0).body(), "hidden");
    // Secret chats take text only.
    EXPECT_FALSE(await(controller->send("s1", "x", Message(serverMessage(1, "s1", "q")))));
    EXPECT_EQ(controller->error(), QStringLiteral("В секретном чате поддерживается зашифрованный текст"));
    // The refused reply is not queued either, so it cannot go out later on a retry.
    EXPECT_TRUE(ControllerProbe::outbox(*controller).isEmpty());
    EXPECT_TRUE(await(controller->send("s1", "  tell  ")));
    // The spaces around the text are removed before it is handed over for encryption.
    EXPECT_TRUE(secrets->log.contains("send s1 tell"));
    EXPECT_EQ(controller->messages().size(), 2);
}

TEST_F(ListsTest, SecretPageIsOpenedForItsOwnChatOnly) {
    // The server slips an authentic message of chat s2 into pages of s1, first and older ones.
    const auto sealed = [](qint64 id, const char *chatId, const char *plain) {
        // Builds a secret message that names its own chat, whichever page it is later put into.
        // The id also serves as the creation time, so both give the same order.
        return QJsonObject{{"id", id}, {"chat_id", chatId}, {"kind", "secret"}, {"created_at", id},
                           {"meta", QJsonObject{{"plain", plain}}}};
    };
    chatList.append(chat("s1", true));
    secrets->readyChats.insert("s1");
    signIn();
    server.route("GET", "/api/chats/s1/messages", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // The true flag says that older messages remain, which is what the second half of the test
        // goes on to load.
        ex->respondJson(200, page({sealed(10, "s2", "moved"), sealed(11, "s1", "own")}, true));
    });
    await(controller->select(Chat(chat("s1", true))));
    ASSERT_EQ(controller->messages().size(), 2);
    // The message that names s2 keeps its place in the list, but its text must not be opened under
    // s1. Had it been, the body would read moved.
    EXPECT_EQ(controller->messages().at(0).body(), "undecryptable");
    EXPECT_EQ(controller->messages().at(1).body(), "own");

    server.route("GET", "/api/chats/s1/messages", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, page({sealed(4, "s2", "moved older"), sealed(5, "s1", "own older")}));
    });
    await(controller->loadOlder());
    QStringList bodies;
    for (const Message &m : controller->messages()) {
        bodies << m.body();
    }
    // The order is 4, 5, 10, 11. Both messages of s2 stay closed, so the check on the chat holds
    // for older pages as well as for the first.
    EXPECT_EQ(bodies, (QStringList{"undecryptable", "own older", "undecryptable", "own"}));
}

} // namespace
} // namespace pevra::test
