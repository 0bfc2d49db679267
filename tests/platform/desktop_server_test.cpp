// Against the real server and the desktop's notification service on the private session bus:
// a message from another account raises one notification, its click opens the chat, and
// reading the chat on another device withdraws it.

#include "desktop_fakes.h"
#include "fake_notification_server.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "memory_protected_store.h"
#include "core/notify/notification_policy.h"
#include "notifications/freedesktop_notifier.h"
#include "platform/native_services.h"
#include "server_harness.h"
#include "test_support.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;
namespace srv = pevra::server::test;

const QString kPassword = QStringLiteral("correct-horse-1");

// One signed-in device with its own store, session and controller. Two sides opened with the same
// user name act as two devices of one account, which is how the phone is played below.
struct Side {
    // The order of these members matters: each is built from ones above it, and destruction in
    // reverse order removes each user before what it uses.
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    void open(const QString &base, const QString &user) {
        api = std::make_unique<PevraApi>(&session, base);
        controller = std::make_unique<PevraController>(api.get(), &accounts);
        ASSERT_TRUE(await(controller->login(user, kPassword, QString(), true)));
        // login() returning does not mean that the live connection is up, so wait until the
        // controller is online before the test relies on server events.
        ASSERT_TRUE(waitUntil([&] { return controller->connection() == ConnectionState::online; }));
    }
    ~Side() {
        // The controller is null when open() never ran or stopped early. dispose() is called here,
        // while the API and the session still exist.
        if (controller) controller->dispose();
    }
};

TEST(DesktopServer, AMessageNotifiesOnceOpensOnClickAndIsWithdrawnWhenRead) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    FakeNotificationServer notifications(QStringLiteral("fake-notifications-e2e"));
    ASSERT_TRUE(notifications.registerOnBus());

    // Declared before the server, so the directory outlives the process that works in it.
    TempDir data;
    srv::ServerProcess server(data.path().toStdString());
    srv::Client(server.port()).signUp("anna", "Анна", kPassword.toStdString());
    srv::Client(server.port()).signUp("boris", "Борис", kPassword.toStdString());
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());

    Side anna, boris, annaPhone;
    anna.open(base, "anna");
    TempDir dir;
    // The temporary QSettings writes its file at the end of the statement, before the services
    // read it.
    QSettings(dir.file("prefs.ini"), QSettings::IniFormat).setValue("pevra.notifications", true);
    FakeWindow window;
    FreedesktopNotifier notifier;
    NativeServices::Platform platform;
    platform.window = &window;
    platform.notifier = &notifier;
    platform.settingsFile = dir.file("prefs.ini");
    NativeServices services(anna.controller.get(), platform);
    await(services.initialize());
    ASSERT_TRUE(services.toastsReady());
    // The account's own preferences arrive from the server.
    ASSERT_TRUE(waitUntil([&] { return !preferenceOff(services.notificationPreferences(), "push_enabled"); }));
    // Puts Anna's window in the background before Boris writes, so focus can be no reason to
    // withhold the toast.
    window.listeners.at(0)->onWindowBlur();

    boris.open(base, "boris");
    const QList<Person> found = await(boris.controller->searchPeople("anna"));
    ASSERT_FALSE(found.isEmpty());
    await(boris.controller->startChat(found.first()));
    ASSERT_TRUE(boris.controller->selected());
    const QString chatId = boris.controller->selected()->id();
    // The chat id travels as the notification's payload, and a click with a malformed id is
    // ignored. Checking it here tells a bad id from a broken click later on.
    ASSERT_TRUE(validChatPayload(chatId));
    ASSERT_TRUE(await(boris.controller->send(chatId, "Привет, Анна")));

    ASSERT_TRUE(waitUntil([&] { return notifications.notified.size() == 1; }));
    // The wait above ends as soon as the first notification arrives; a duplicate gets this time to
    // show up.
    spin(300ms);
    ASSERT_EQ(notifications.notified.size(), 1) << "one message, one notification";
    EXPECT_EQ(notifications.notified[0].summary, "Борис");
    EXPECT_EQ(notifications.notified[0].body, "Привет, Анна");

    notifications.click(notifications.notified[0].id);
    ASSERT_TRUE(waitUntil([&] { return anna.controller->selected() && anna.controller->selected()->id() == chatId; }));
    EXPECT_TRUE(window.log.contains("show"));

    // Anna reads the chat on her phone: the server tells this session to refresh its list.
    anna.controller->closeChat();
    // The unread count has to be seen above zero first, because toasts are withdrawn when it falls
    // back to zero, not merely when a list says zero.
    ASSERT_TRUE(waitUntil([&] {
        for (const Chat &c : anna.controller->chats())
            if (c.id() == chatId) return c.unread() > 0;
        return false;
    }));
    annaPhone.open(base, "anna");
    const qint64 last = anna.controller->chats().first().raw().value("last_message").toObject().value("id").toInteger();
    // toInteger() gives 0 when the last message or its id is missing, and 1 is sent instead, so
    // the id is positive either way.
    await(annaPhone.controller->markRead(chatId, last > 0 ? last : 1));
    ASSERT_TRUE(waitUntil([&] { return notifications.closed.contains(notifications.notified[0].id); }));
}

} // namespace
} // namespace pevra::test
