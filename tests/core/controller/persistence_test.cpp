/*
 * Checks what the controller saves on the device and restores later: drafts and the outbox of
 * unsent messages, kept in one record per account. The tests run a controller against a test
 * server and an in-memory store whose log shows each write and removal. They cover the delay that
 * gathers typing into one write, a restart, a record that belongs to someone else, the order of
 * queued writes and the reporting of a failed save.
 */
#include "controller_fixture.h"

#include "core/controller/local_state.h"

namespace pevra::test {
namespace {

using PersistenceTest = ControllerTest;

// Counts the log lines that start with "write", the key and "=". The "=" keeps a longer key with
// the same beginning from being counted.
int writesOf(const MemoryProtectedStore &store, const QString &key) {
    int n = 0;
    for (const QString &line : store.log) {
        n += line.startsWith(QStringLiteral("write ") + key + QLatin1Char('=')) ? 1 : 0;
    }
    return n;
}

// A missing record gives an empty object, so the lookups that follow fail an expectation instead
// of reading an empty optional.
QJsonObject recordOf(const std::optional<QString> &text) {
    return text ? jsonOf(text->toUtf8()) : QJsonObject{};
}

TEST_F(PersistenceTest, DraftsAreSavedOncePerPause) {
    chatList.append(chat("s1", true));
    signIn();
    const QString key = recordKey();
    // Taken after sign-in, so that writes made while signing in do not count.
    const int before = writesOf(store, key);
    for (const char *text : {"h", "he", "hel", "hell", "hello"}) {
        controller->drafts().set("c1", text);
        // The gaps must stay shorter than the controller's saving delay, or a write would land in
        // the middle of the typing.
        spin(60ms);
    }
    EXPECT_EQ(writesOf(store, key), before);
    ASSERT_TRUE(waitUntil([&] { return writesOf(store, key) == before + 1; }));
    // Leaves time for a second, unwanted write to show up.
    spin(300ms);
    EXPECT_EQ(writesOf(store, key), before + 1);
    EXPECT_EQ(recordOf(storedRecord()).value("drafts").toObject().value("c1").toString(), "hello");

    controller->drafts().set("c1", "hello"); // the same text
    spin(300ms);
    EXPECT_EQ(writesOf(store, key), before + 1);

    controller->drafts().set("s1", "secret draft");
    controller->drafts().set("c1", "");
    // Both changes fall into one pause and cost one write. Clearing c1 removes its draft, and s1
    // is a secret chat, so the saved drafts end up empty.
    ASSERT_TRUE(waitUntil([&] { return writesOf(store, key) == before + 2; }));
    const QJsonObject drafts = recordOf(storedRecord()).value("drafts").toObject();
    EXPECT_TRUE(drafts.isEmpty()) << "secret drafts stay in memory only";
    EXPECT_EQ(controller->drafts().value("s1"), QString("secret draft"));
}

TEST_F(PersistenceTest, DraftsAndOutboxSurviveARestartOfTheSameAccountOnly) {
    signIn();
    controller->drafts().set("c2", QStringLiteral("черновик"));
    // The two failures differ on purpose: 503 leaves an entry that is sent again by itself, 400
    // one that is not.
    sendStatus = 503;
    EXPECT_FALSE(await(controller->send("c1", "retry me")));
    server.route("POST", "/api/chats/c2/messages", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(400, QJsonObject{{"error", QStringLiteral("Нельзя")}});
    });
    EXPECT_FALSE(await(controller->send("c2", "wait for me")));
    // Without the flush the new controller could start before the last changes reached the store.
    await(controller->flushLocalState());

    makeController(); // the application starts again with the saved session
    sendStatus = 200;
    await(controller->initialize());
    ASSERT_TRUE(controller->me());
    EXPECT_EQ(controller->drafts().value("c2"), QStringLiteral("черновик"));
    ASSERT_EQ(controller->messagesFor("c1").size(), 1);
    EXPECT_EQ(controller->messagesFor("c1").at(0).delivery(), Delivery::Failed);
    EXPECT_EQ(controller->messagesFor("c2").at(0).delivery(), Delivery::Failed);
    ASSERT_TRUE(waitUntil([&] { return stream && stream->isOpen(); }));
    // Counted before "ready" is pushed, since that event starts the resend.
    const int posts = count("POST", "/api/chats/c1/messages");
    push("ready");
    ASSERT_TRUE(waitUntil([&] { return count("POST", "/api/chats/c1/messages") == posts + 1; }));
    ASSERT_TRUE(waitUntil([&] { return controller->messagesFor("c1").at(0).delivery() == Delivery::Sent; }));
    spin(100ms);
    EXPECT_EQ(count("POST", "/api/chats/c1/messages"), posts + 1);
    EXPECT_EQ(count("POST", "/api/chats/c2/messages"), 1); // not retryable: only the first try
    // The refused message to c2 stays in the outbox after the other one was confirmed.
    EXPECT_EQ(ControllerProbe::outbox(*controller).size(), 1);

    // Another account on this client sees none of it.
    await(controller->logout());
    EXPECT_FALSE(store.values.contains(recordKey("u1")));
    user = QJsonObject{{"id", "u2"}, {"name", "Boris"}};
    signIn();
    EXPECT_TRUE(controller->drafts().isEmpty());
    EXPECT_TRUE(controller->messagesFor("c2").isEmpty());
}

// The record lies under the key of the account signing in, but names another owner or server
// inside. The key alone must not be enough to adopt it.
TEST_F(PersistenceTest, RecordOfAnotherAccountOrServerIsLeftUntouched) {
    struct Case {
        const char *name;
        QString owner;
        QString origin;
    };
    const std::vector<Case> cases = {
        {"another owner", "u9", server.baseUrl()},
        {"another server", "u1", "https://elsewhere.example"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        const QString foreign = QString::fromUtf8(QJsonDocument(QJsonObject{
            {"version", 1}, {"origin", c.origin}, {"owner", c.owner},
            {"drafts", QJsonObject{{"c1", "not mine"}}}, {"outbox", QJsonObject{}}}).toJson(QJsonDocument::Compact));
        // Has to be in place before sign-in, which is when the record is read.
        store.values.insert(recordKey(), foreign);
        signIn();
        EXPECT_EQ(controller->error(), QStringLiteral("Не удалось восстановить локальные черновики. Копия не удалена."));
        EXPECT_FALSE(controller->drafts().contains("c1"));
        // Refusing the record must not erase it; the first change made afterwards may.
        EXPECT_EQ(store.values.value(recordKey()), foreign);
        controller->dismissError();
        // The next save writes the current state over it.
        controller->drafts().set("c2", "mine");
        ASSERT_TRUE(waitUntil([&] { return storedRecord() != foreign; }));
        EXPECT_EQ(recordOf(storedRecord()).value("owner").toString(), "u1");
        // The store outlives the controller, so each case signs out before the next one begins.
        await(controller->logout());
    }
}

TEST_F(PersistenceTest, WriteChainKeepsOrderWhateverTheOutcome) {
    signIn();
    const QString key = recordKey();
    // The delay keeps a write unfinished long enough for the next one to queue up behind it.
    store.delay = 40ms;
    store.failWrites = true;
    controller->drafts().set("c1", "one");
    auto failing = start(controller->flushLocalState());
    controller->drafts().set("c1", "two");
    auto next = start(controller->flushLocalState());
    // The second write starts only when the first has ended, and its failure does not stop it.
    ASSERT_TRUE(waitUntil([&] { return failing->done; }));
    EXPECT_TRUE(failing->error);
    EXPECT_FALSE(next->done);
    // Switched back while the second flush is still unfinished, so that only the first one fails.
    store.failWrites = false;
    ASSERT_TRUE(waitUntil([&] { return next->done; }));
    EXPECT_FALSE(next->error);
    EXPECT_EQ(recordOf(storedRecord()).value("drafts").toObject().value("c1").toString(), "two");
    controller->drafts().set("c1", "three");
    // Not awaited here: the write has to be still under way when sign-out begins.
    auto third = start(controller->flushLocalState());
    // Sign-out removes the record only after the write still in the chain.
    await(controller->logout());
    EXPECT_TRUE(third->done);
    EXPECT_FALSE(third->error);
    QStringList tail;
    for (const QString &line : store.log) {
        if (line.contains(key)) {
            // Keeps the first word of each log line about this record, "write" or "remove".
            tail << line.section(' ', 0, 0);
        }
    }
    ASSERT_GE(tail.size(), 2);
    // If the removal overtook the write, the write would bring the record back after sign-out.
    EXPECT_EQ(tail.mid(tail.size() - 2), (QStringList{"write", "remove"}));
    EXPECT_FALSE(store.values.contains(key));
}

// Nobody awaits a save started by the delay, so its failure can reach the user only through the
// controller's error.
TEST_F(PersistenceTest, FailedDebouncedSaveIsReported) {
    signIn();
    store.failWrites = true;
    controller->drafts().set("c1", "x");
    ASSERT_TRUE(waitUntil([&] { return controller->error().has_value(); }));
    EXPECT_EQ(controller->error(), QStringLiteral("Не удалось сохранить черновики на устройстве. Проверьте свободное место."));
}

} // namespace
} // namespace pevra::test
