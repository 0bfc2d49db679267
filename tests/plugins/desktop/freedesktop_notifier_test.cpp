/*
 * Runs FreedesktopNotifier over a real session bus, with the fake server on a connection of its
 * own in the same process. A test that needs the server calls serve() before it starts the
 * notifier, then compares what the server recorded with what was shown. Clicks travel the other
 * way, from the server's signal to the callback given to start.
 */
#include "fake_notification_server.h"
#include "notifications/freedesktop_notifier.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

const QString kChat = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");

class NotifierTest : public testing::Test {
public:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    // The caller owns the server, and letting it go takes the name off the bus. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    std::unique_ptr<FakeNotificationServer> serve() {
        auto server = std::make_unique<FakeNotificationServer>(QStringLiteral("fake-notifications"));
        EXPECT_TRUE(server->registerOnBus());
        return server;
    }
};

TEST_F(NotifierTest, StartFailsWithoutAServer) {
    FreedesktopNotifier notifier;
    EXPECT_ANY_THROW(await(notifier.start("ПЕВРА", {})));
    // After a failed start, show has to report an error as well instead of dropping the
    // notification silently.
    EXPECT_ANY_THROW(await(notifier.show(1, "a", "b", kChat)));
}

TEST_F(NotifierTest, ShowsClicksAndWithdraws) {
    auto server = serve();
    FreedesktopNotifier notifier;
    QStringList clicks;
    await(notifier.start("ПЕВРА", [&](QString payload) { clicks << payload; }));

    await(notifier.show(5, "Анна", "<b>Привет</b> & пока", kChat));
    ASSERT_EQ(server->notified.size(), 1);
    const auto first = server->notified[0];
    EXPECT_EQ(first.app, "ПЕВРА");
    EXPECT_EQ(first.summary, "Анна");
    EXPECT_EQ(first.body, "<b>Привет</b> & пока") << "a server without markup gets the text as it is";
    // The list alternates action keys and labels, so this is one action: key "default" with its
    // label.
    EXPECT_EQ(first.actions, (QStringList{"default", "Открыть"}));

    // Another program's action and a non-default action do not open anything.
    server->click(first.id + 100);
    server->click(first.id, "other");
    server->click(first.id);
    ASSERT_TRUE(waitUntil([&] { return !clicks.isEmpty(); }));
    // The wait ends at the first click; the extra time lets a duplicate arrive before the exact
    // comparison.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(clicks, QStringList{kChat});

    // The same id replaces the notification on screen.
    await(notifier.show(5, "Анна", "ещё", kChat));
    ASSERT_EQ(server->notified.size(), 2);
    // The fake keeps a non-zero replaces id and otherwise counts up, so equal ids prove that the
    // notifier passed the earlier one.
    EXPECT_EQ(server->notified[1].id, first.id);

    await(notifier.show(6, "Борис", "тут", "7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    // Withdrawal goes by payload, not by the number given to show: the notification with the other
    // payload must stay open.
    await(notifier.cancelPayload(kChat));
    EXPECT_FALSE(server->isOpen(first.id));
    EXPECT_TRUE(server->isOpen(server->notified[2].id));
    await(notifier.cancelAll());
    EXPECT_FALSE(server->isOpen(server->notified[2].id));
}

TEST_F(NotifierTest, BodyMarkupIsEscapedWhenTheServerReadsMarkup) {
    auto server = serve();
    // Added before the notifier starts, so it is in the list whenever the notifier asks.
    server->capabilities << QStringLiteral("body-markup");
    FreedesktopNotifier notifier;
    await(notifier.start("ПЕВРА", {}));
    await(notifier.show(1, "<i>Анна</i>", "<a href=\"x\">ссылка</a> & <b>", kChat));
    ASSERT_EQ(server->notified.size(), 1);
    EXPECT_EQ(server->notified[0].body, "&lt;a href=&quot;x&quot;&gt;ссылка&lt;/a&gt; &amp; &lt;b&gt;");
    EXPECT_EQ(server->notified[0].summary, "<i>Анна</i>") << "the summary is never markup";
}

} // namespace
} // namespace pevra::test
