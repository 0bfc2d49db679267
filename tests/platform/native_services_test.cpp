/*
 * Takes the desktop services through start-up, window events, the tray menu, calls, settings and
 * notifications, and checks what they ask of the fakes. Stored settings and simulated start
 * failures are prepared before start(), because start-up acts on them; events then come from the
 * listener, the tray or the notifier's saved callback. Much of the work runs in coroutines and
 * timers, so expected results are awaited with waitUntil, while a fixed spin gives an unwanted
 * effect time to appear before its absence is checked.
 */
#include "desktop_fixture.h"

#include "pevra_application.h"
#include "ui/kit/design.h"

namespace pevra::test {
namespace {

// ---- start-up and geometry -------------------------------------------------------------------

TEST_F(DesktopTest, StoredGeometryIsClampedAndRestored) {
    // An invalid QVariant means that the key is not written. Widths end up within 760 to 2560 and
    // heights within 560 to 1600, so 5000x100 becomes 2560x560 and 500x2000 becomes 760x1600,
    // while 1000x700 passes unchanged. Maximising comes after sizing and centring, so the window
    // has a normal size to go back to.
    const struct {
        const char *name;
        QVariant width, height, maximized;
        QStringList expected;
    } cases[] = {
        {"nothing stored", {}, {}, {}, {"init", "size 1280x800", "center"}},
        {"too wide, too low", 5000.0, 100.0, false, {"init", "size 2560x560", "center"}},
        {"too narrow, too high", 500.0, 2000.0, {}, {"init", "size 760x1600", "center"}},
        {"maximised", 1000.0, 700.0, true, {"init", "size 1000x700", "center", "maximize"}},
    };
    for (const auto &c : cases) {
        // Without this a key stored by the previous row would leak into a row that stores nothing.
        QFile::remove(settingsFile);
        if (c.width.isValid()) store("pevra.window.width", c.width);
        if (c.height.isValid()) store("pevra.window.height", c.height);
        if (c.maximized.isValid()) store("pevra.window.maximized", c.maximized);
        // Assigning in place clears the log and the listeners but keeps the address, so the
        // pointer held by the services stays good.
        window = FakeWindow();
        services.reset();
        start();
        EXPECT_EQ(window.log, c.expected) << c.name;
        EXPECT_EQ(window.minimum, QSizeF(760, 560)) << c.name;
    }
}

TEST_F(DesktopTest, AResizeBurstSavesOnceAndAMaximisedWindowKeepsTheNormalSize) {
    start();
    // Start-up may ask isMaximized too, so saves are counted from here.
    const int before = window.saves;
    // Ten resizes 40 ms apart keep postponing the save for about 400 ms. The one save that follows
    // stores the last width, 900 + 9 = 909.
    for (int i = 0; i < 10; ++i) {
        window.current = QSizeF(900 + i, 700);
        listener().onWindowResize();
        spin(40ms);
    }
    EXPECT_EQ(window.saves, before) << "nothing is saved while resizes keep coming";
    ASSERT_TRUE(waitUntil([&] { return window.saves == before + 1; }));
    // A second save left over from an earlier resize would show up in this time.
    spin(600ms);
    EXPECT_EQ(window.saves, before + 1);
    EXPECT_EQ(stored("pevra.window.width").toDouble(), 909);

    // A maximised window reports the size it fills. Storing that would lose the size to return to,
    // so the flag is saved while 909x700 stays in the file instead of 1920x1080.
    window.maximized = true;
    window.current = QSizeF(1920, 1080);
    listener().onWindowMaximize();
    listener().onWindowResize();
    spin(600ms);
    EXPECT_TRUE(stored("pevra.window.maximized").toBool());
    EXPECT_EQ(stored("pevra.window.width").toDouble(), 909);
    EXPECT_EQ(stored("pevra.window.height").toDouble(), 700);
}

// ---- tray, close and quit --------------------------------------------------------------------

TEST_F(DesktopTest, TrayMenuOpensAndQuitsAndClosingHidesToTheTray) {
    start();
    ASSERT_TRUE(tray.up);
    EXPECT_EQ(tray.tooltip, "ПЕВРА");
    ASSERT_EQ(tray.items.size(), 2);
    EXPECT_EQ(tray.items[0].text, "Открыть ПЕВРА");
    EXPECT_EQ(tray.items[1].text, "Выйти из приложения");
    // With a tray the window's own close is held back, which leaves onWindowClose free to hide
    // instead.
    EXPECT_TRUE(window.preventClose);
    EXPECT_FALSE(controller->notice());

    signIn();
    // Set right before the close, so finding it in the stored record shows that closing wrote it.
    controller->drafts().set("c9", "перед закрытием");
    listener().onWindowClose();
    ASSERT_TRUE(waitUntil([&] { return !window.visible; }));
    EXPECT_FALSE(window.destroyed);
    // Hiding counts as losing focus, although no blur event was sent.
    EXPECT_FALSE(services->windowFocused());
    EXPECT_TRUE(storedRecord().value_or("").contains("перед закрытием")) << "flushed before hiding";

    // The minimised flag is what makes "restore" part of the expected sequence.
    window.minimized = true;
    window.log.clear();
    tray.click("Открыть ПЕВРА");
    EXPECT_EQ(window.log, (QStringList{"show", "restore", "focus"}));

    tray.click("Выйти из приложения");
    ASSERT_TRUE(waitUntil([&] { return window.destroyed; }));
    // The tray icon and the hold on closing must be gone by the time the window is destroyed, so
    // neither check waits.
    EXPECT_FALSE(tray.up);
    EXPECT_FALSE(window.preventClose);
}

TEST_F(DesktopTest, ClosingWithoutCloseToTrayQuits) {
    store("pevra.close-to-tray", false);
    start();
    EXPECT_FALSE(controller->closeToTray());
    listener().onWindowClose();
    ASSERT_TRUE(waitUntil([&] { return window.destroyed; }));
    EXPECT_FALSE(tray.up);

    // A second close or quit after that does nothing more.
    window.log.clear();
    listener().onWindowClose();
    // quit() must still complete for its caller here, or this await would not end.
    await(services->quit());
    EXPECT_TRUE(window.log.isEmpty());
}

TEST_F(DesktopTest, WithoutATrayClosingFlushesTheLastDraftThenQuits) {
    withTray = false;
    start();
    // A missing tray does not stop start-up; the user gets a notice instead.
    EXPECT_EQ(controller->notice(), QString::fromUtf8(kTrayNotice));
    EXPECT_FALSE(window.preventClose) << "nothing holds the window's close back";
    signIn();
    controller->drafts().set("c9", "последний черновик"); // still inside the save's debounce
    listener().onWindowClose();
    ASSERT_TRUE(waitUntil([&] { return window.destroyed; }));
    EXPECT_TRUE(storedRecord().value_or("").contains("последний черновик"));
    EXPECT_TRUE(stored("pevra.window.width").isValid()) << "geometry saved";
}

TEST_F(DesktopTest, QuittingDuringACallAsksFirst) {
    // The question appears as widgets under root, and the search below accepts visible buttons
    // only, so root needs a size and has to be shown.
    root.resize(900, 600);
    applyTheme(&root, pevraTheme(false));
    root.show();
    start();
    calls->activeCall = true;
    // Runs one round of the question. quit() cannot finish before a button is pressed, and the
    // test itself has to press it, so the task is started in the background rather than awaited.
    // The helper then finds the button by its text, clicks it and waits for the task to report
    // that it is done.
    auto answer = [&](const QString &button) {
        // Shared with the detached task, so the state stays alive even if a wait times out and the
        // helper returns first.
        auto state = std::make_shared<Background<bool>>();
        detach(runInBackground(services->quit(), state));
        QPushButton *found = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            // The visibility check passes over hidden buttons, such as one left from an earlier
            // round.
            for (auto *b : root.findChildren<QPushButton *>())
                if (b->text() == button && b->isVisible()) found = b;
            return found != nullptr;
        }));
        EXPECT_TRUE(root.findChild<QWidget *>("quitDuringCall"));
        // A picture is saved only when PEVRA_SHOTS_DIR is set, and in just one of the two rounds.
        if (const QByteArray shots = qgetenv("PEVRA_SHOTS_DIR"); !shots.isEmpty() && button == "Отмена") {
            spin(50ms);
            root.grab().save(QString::fromUtf8(shots) + "/quit-during-call.png");
        }
        if (found) found->click();
        EXPECT_TRUE(waitUntil([&] { return state->done; }));
    };
    answer("Отмена");
    EXPECT_FALSE(window.destroyed);
    EXPECT_FALSE(calls->log.contains("end"));
    EXPECT_TRUE(calls->activeCall);

    // A declined quit must not block the next one: the question has to come back, and this answer
    // both ends the call and destroys the window.
    answer("Завершить и выйти");
    EXPECT_TRUE(calls->log.contains("end"));
    EXPECT_TRUE(window.destroyed);
}

TEST_F(DesktopTest, TheQuitQuestionLiesAboveTheCallPanel) {
    // The root as the application builds it, with an opaque call panel over the whole window.
    PevraApplication::Parts parts;
    parts.callLayer = [] {
        auto *panel = new QWidget;
        panel->setAutoFillBackground(true);
        return panel;
    };
    PevraApplication app(std::move(parts));
    app.resize(900, 600);
    app.show();
    start();
    // start() pointed the navigator at the fixture's root. It has to lead into the application's
    // own tree before quit() looks for a place to ask.
    services->setNavigator([&app] { return app.home(); });
    calls->activeCall = true;
    auto state = std::make_shared<Background<bool>>();
    detach(runInBackground(services->quit(), state));
    QPushButton *cancel = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (auto *b : app.findChildren<QPushButton *>())
            if (b->text() == "Отмена" && b->isVisible()) cancel = b;
        return cancel != nullptr;
    }));
    // Also after the call layer was raised again by a resize.
    for (const QSize size : {QSize(900, 600), QSize(1000, 650)}) {
        // The first size is the current one and checks the original stacking; the second causes a
        // real resize.
        app.resize(size);
        spin(50ms);
        // childAt returns the topmost child at a point, so getting the button back proves that
        // nothing lies over it. The button sits deeper in the tree, hence the mapping of its
        // centre to window coordinates.
        EXPECT_EQ(app.childAt(cancel->mapTo(&app, cancel->rect().center())), cancel) << "not covered by the call panel";
    }
    if (const QByteArray shots = qgetenv("PEVRA_SHOTS_DIR"); !shots.isEmpty())
        app.grab().save(QString::fromUtf8(shots) + "/quit-above-call.png");
    // Answering lets the detached quit() end while app is still alive.
    cancel->click();
    EXPECT_TRUE(waitUntil([&] { return state->done; }));
    EXPECT_FALSE(window.destroyed);
}

TEST_F(DesktopTest, EndCallOnTheLifecycleChannel) {
    start();
    // Uses the messenger that the services were given, so invoke() reaches their handler inside
    // the process.
    MethodChannel channel(messenger, QStringLiteral("pevra/call-lifecycle"));
    EXPECT_TRUE(await(channel.invoke("endCall")).isSuccess()) << "no call: nothing to end";
    EXPECT_FALSE(calls->log.contains("end"));
    calls->activeCall = true;
    // An unknown method is answered with success too, but it must leave the running call alone.
    EXPECT_TRUE(await(channel.invoke("other")).isSuccess());
    EXPECT_TRUE(calls->activeCall);
    EXPECT_TRUE(await(channel.invoke("endCall")).isSuccess());
    EXPECT_FALSE(calls->activeCall);
}

TEST_F(DesktopTest, SettingsHooks) {
    start();
    ASSERT_TRUE(controller->onCloseToTray());
    int changes = 0;
    QObject::connect(controller.get(), &PevraController::changed, [&] { ++changes; });
    // The first pair of parentheses fetches the hook that the services installed, the second calls
    // it with false.
    controller->onCloseToTray()(false);
    EXPECT_FALSE(controller->closeToTray());
    EXPECT_EQ(stored("pevra.close-to-tray"), false);
    // How often the signal fires does not matter, only that a listening view is told.
    EXPECT_GT(changes, 0);
    EXPECT_FALSE(controller->onOpenSettings()) << "no settings program was given";

    await(services->saveTheme(true));
    EXPECT_EQ(stored("pevra.light"), true);
}

// ---- notifications ---------------------------------------------------------------------------

TEST_F(DesktopTest, SwitchingNotifications) {
    // Set before start(), because the notifier is started during initialisation. Start-up must get
    // past the exception and turn it into a notice.
    notifier.failStart = true;
    start();
    EXPECT_EQ(controller->notice(), QString::fromUtf8(kNotifierNotice));
    EXPECT_THROW(await(services->enableNotifications(true)), ApiError);
    // A failed switch stores nothing, so the next start does not take notifications for enabled.
    EXPECT_FALSE(stored("pevra.notifications").isValid());
}

TEST_F(DesktopTest, SwitchingNotificationsOffNotifiesEvenWhenTheCancelFails) {
    start();
    await(services->enableNotifications(true));
    EXPECT_EQ(stored("pevra.notifications"), true);
    await(services->enableNotifications(false));
    EXPECT_EQ(notifier.cancelled, QStringList{"*"});

    // Set only now, so that the round above could show a cancel that succeeds.
    notifier.failCancel = true;
    await(services->enableNotifications(true));
    int changes = 0;
    QObject::connect(controller.get(), &PevraController::changed, [&] { ++changes; });
    // The exception reaches the caller, yet the setting is stored as false and the controller
    // agrees. If the new state depended on the cancel, a failing service would keep notifications
    // switched on.
    EXPECT_ANY_THROW(await(services->enableNotifications(false)));
    EXPECT_EQ(stored("pevra.notifications"), false);
    EXPECT_FALSE(controller->notificationsEnabled());
    EXPECT_GT(changes, 0) << "the switch shows the stored state";
}

TEST_F(DesktopTest, EachNewMessageNotifiesOnce) {
    signInWithNotifications();
    deliver("message", message(7, kChatA));
    deliver("message", message(7, kChatA));
    ASSERT_TRUE(waitUntil([&] { return notifier.shown.size() == 1; }));
    // Gives the repeated id time to raise a second toast, if it were going to.
    spin(100ms);
    ASSERT_EQ(notifier.shown.size(), 1);
    EXPECT_EQ(notifier.shown[0].title, "Peer " + kChatA);
    EXPECT_EQ(notifier.shown[0].body, "Привет");
    EXPECT_EQ(notifier.shown[0].payload, kChatA);
    EXPECT_EQ(notifier.shown[0].id, 7);

    // 500 more ids push the first out of the seen set.
    for (int id = 1000; id < 1500; ++id) deliver("message", message(id, kChatA, "u1")); // own: no toast
    // Ids 1000 to 1499 fill the bounded set and displace 7, which then counts as new again. Own
    // messages take a place in the set but raise no toast, so the number shown goes from 1 to 2.
    deliver("message", message(7, kChatA));
    ASSERT_TRUE(waitUntil([&] { return notifier.shown.size() == 2; }));
}

TEST_F(DesktopTest, AnUnknownChatIsLookedUpOnce) {
    signInWithNotifications();
    // Signing in may have fetched the list already, so requests are counted from here.
    const int before = count("GET", "/api/chats");
    deliver("message", message(8, "9b2d1f3e-0000-4000-8000-000000000001"));
    ASSERT_TRUE(waitUntil([&] { return count("GET", "/api/chats") == before + 1; }));
    // The first id is missing from the list even after the lookup, so its message stays silent.
    // This chat is added before its message arrives, so the lookup finds it and message 9 becomes
    // the one toast.
    chatList.append(chat("9b2d1f3e-0000-4000-8000-000000000002"));
    deliver("message", message(9, "9b2d1f3e-0000-4000-8000-000000000002"));
    ASSERT_TRUE(waitUntil([&] { return notifier.shown.size() == 1; }));
    EXPECT_EQ(notifier.shown[0].id, 9);
    EXPECT_EQ(count("GET", "/api/chats"), before + 2);
}

TEST_F(DesktopTest, NoToastBeforeThePreferencesAreKnownOrWhenPushIsOff) {
    preferences = QJsonObject{{"push_enabled", false}};
    store("pevra.notifications", true);
    start();
    signIn();
    ASSERT_TRUE(waitUntil([&] { return securityFetches > 0; }));
    // The request has been answered, but the client may not have applied the reply yet. The pause
    // makes push_enabled the reason why message 7 stays silent.
    spin(100ms);
    deliver("message", message(7, kChatA));
    spin(200ms);
    EXPECT_TRUE(notifier.shown.isEmpty());
    // The event's object replaces the fetched one instead of merging with it. push_enabled is then
    // absent, which counts as on, while preview set to false reduces the toast to a general title
    // and text.
    deliver("preferences", QJsonObject{{"preview", false}});
    deliver("message", message(8, kChatA));
    ASSERT_TRUE(waitUntil([&] { return notifier.shown.size() == 1; }));
    EXPECT_EQ(notifier.shown[0].title, "ПЕВРА");
    EXPECT_EQ(notifier.shown[0].body, "Новое сообщение");
}

TEST_F(DesktopTest, ReadingTheChatWithdrawsItsToastsAndSignOutClearsAll) {
    signInWithNotifications();
    // Changes the count of the first chat on the scripted server, pushes a "chats" event and waits
    // until the controller shows the new count.
    auto setUnread = [&](int unread) {
        QJsonObject a = chat(kChatA);
        a.insert("unread", unread);
        chatList = QJsonArray{a, chat(kChatB)};
        push("chats");
        ASSERT_TRUE(waitUntil([&] {
            const auto &chats = controller->chats();
            return !chats.isEmpty() && chats.first().id() == kChatA && chats.first().unread() == unread;
        }));
    };
    deliver("message", message(7, kChatA)); // the list still says nothing is unread
    ASSERT_TRUE(waitUntil([&] { return notifier.shown.size() == 1; }));
    setUnread(0);
    // The count was 0 before as well, so the wait inside setUnread ends at once; this pause is
    // what gives the push time to arrive.
    spin(50ms);
    EXPECT_TRUE(notifier.cancelled.isEmpty()) << "a list that has not caught up withdraws nothing";
    // The rise to 1 shows that the list has caught up with message 7. It withdraws nothing by
    // itself but makes the next 0 count as reading.
    setUnread(1);
    spin(50ms);
    EXPECT_TRUE(notifier.cancelled.isEmpty());
    setUnread(0); // read here or on another device
    ASSERT_TRUE(waitUntil([&] { return notifier.cancelled == QStringList{kChatA}; }));

    await(controller->logout());
    ASSERT_TRUE(waitUntil([&] { return notifier.cancelled.contains("*"); }));
}

TEST_F(DesktopTest, AClickOpensItsChatOnlyWithAValidIdOfThisAccount) {
    // start() hands over the click callback, so notifier.onClick can be called from here on.
    start();
    // Before sign-in the click is kept and opened right after the preferences arrive.
    notifier.onClick(kChatB);
    signIn();
    ASSERT_TRUE(waitUntil([&] { return controller->selected() && controller->selected()->id() == kChatB; }));

    // A payload has to be a lower-case id of exactly 36 characters. The row with a line break
    // matters because "$" in a regular expression can also match just before a final newline.
    const struct {
        const char *name;
        QString payload;
    } ignored[] = {
        {"upper case", kChatA.toUpper()},
        {"too short", kChatA.left(35)},
        {"too long", kChatA + "0"},
        {"a line after a valid id", kChatA + "\n"},
        {"empty", ""},
    };
    for (const auto &c : ignored) {
        window.log.clear();
        await(services->openChat(c.payload));
        // An ignored payload must not even bring the window to the front.
        EXPECT_TRUE(window.log.isEmpty()) << c.name;
    }
    EXPECT_EQ(controller->selected()->id(), kChatB);

    // A chat the account does not have (another account's toast) leaves the selection alone.
    await(services->openChat("00000000-0000-4000-8000-000000000000"));
    // That id is well formed, so it passes the format check and is turned down because the account
    // has no such chat.
    EXPECT_EQ(controller->selected()->id(), kChatB);

    window.minimized = true;
    window.log.clear();
    await(services->openChat(kChatA));
    EXPECT_EQ(window.log, (QStringList{"show", "restore", "focus"}));
    EXPECT_EQ(controller->selected()->id(), kChatA);
}

TEST_F(DesktopTest, AProgramStartedByAClickOpensThatChat) {
    // A click that starts the program comes before a callback exists, so it arrives as the launch
    // payload, which is set before start(). Like an early click, it waits for the sign-in.
    notifier.launched = kChatB;
    start();
    signIn();
    ASSERT_TRUE(waitUntil([&] { return controller->selected() && controller->selected()->id() == kChatB; }));
}

} // namespace
} // namespace pevra::test
