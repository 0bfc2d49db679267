/*
 * Exercises the home window, the sign-in screen and the sidebar as live widgets driven by a
 * controller from the test harness, and checks the pure helpers behind them with tables of cases.
 * A test scripts what the server will answer by setting harness fields such as the chats, the
 * login error or the held chat list, and then boots and signs in. It finds child widgets by object
 * name, clicks or types into them, and waits on a condition, because replies arrive through the
 * event loop. The harness also records the sign-ins and chat settings it received, so tests
 * compare both what is on screen and what was sent. Widgets are declared after their harness, so
 * reverse destruction removes them while the controller still exists.
 */
#include "ui/kit/design.h"
#include "ui/home/home.h"
#include "ui/home/login.h"
#include "ui/home/sidebar.h"

#include "ui_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpSocket>
#include <QToolButton>
#include <QWheelEvent>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;

namespace {

// Searches the whole subtree by object name. The result is null both when no child has the name
// and when the child is not a T, so tests also use it to prove that a widget was never created or
// is already gone.
template <typename T = QWidget>
T *find(QWidget *root, const QString &name) {
    return root->findChild<T *>(name);
}

// Null counts as not shown, so an absent widget and a hidden one look the same here; tests that
// need to tell them apart compare find() with nullptr. isVisible() also needs every ancestor to be
// visible, so this is false until the top-level widget has been shown.
bool shown(QWidget *w) { return w && w->isVisible(); }

// Holds the home widget inside a plain parent. There is no layout between the two, so the home
// widget has to be given its size by hand whenever the root changes.
struct Window {
    // The theme goes on the root before the home widget is built under it, and the geometry is set
    // before show(), so the first visible state already has the requested size. The harness need
    // not be booted yet, which lets a test look at the window before and after boot.
    Window(UiHarness &h, int width = 1200, int height = 800) {
        applyTheme(&root, pevraTheme(true));
        home = new PevraHome(h.controller.get(), true, [](bool) {}, {}, nullptr, &root);
        root.resize(width, height);
        home->setGeometry(root.rect());
        root.show();
    }
    // Changes the width only; the height always becomes 800, whatever the constructor was given.
    // The short spin lets pending layout and resize events run before a test reads any geometry.
    void resize(int width) {
        root.resize(width, 800);
        home->setGeometry(root.rect());
        spin(std::chrono::milliseconds(5));
    }
    QWidget root;
    // Owned by root through the Qt parent link, so it is never deleted here.
    PevraHome *home;
};

// ---- home window ----

TEST(Home, SpinnerWhileBootingThenSignInScreen) {
    UiHarness h;
    Window w(h);
    // The window exists before boot() is called, so this sees the booting state. The login screen
    // is checked against nullptr and not just for visibility: it must not have been built yet, and
    // the same holds for the sidebar until someone signs in.
    EXPECT_TRUE(shown(find(w.home, "boot-spinner")));
    EXPECT_EQ(find(w.home, "login-screen"), nullptr);
    h.boot();
    EXPECT_FALSE(shown(find(w.home, "boot-spinner")));
    EXPECT_TRUE(shown(find(w.home, "login-screen")));
    EXPECT_EQ(find(w.home, "sidebar"), nullptr);
}

TEST(Home, LayoutByWidth) {
    // The widths sit on both sides of each threshold: 760 is the last one-column width, 1100 the
    // first with a rail. In one column the sidebar takes the whole 760 while no chat is selected
    // and 0 once one is; with two panes the selection changes nothing about its width.
    const struct {
        int width;
        bool selected;
        bool oneColumn, rail;
        int sidebar;
    } cases[] = {
        {760, false, true, false, 760}, {760, true, true, false, 0},   {761, false, false, false, 285},
        {1099, true, false, false, 285}, {1100, false, false, true, 344}, {1600, true, false, true, 344},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        const HomeLayout l = HomeLayout::forWidth(c.width, c.selected);
        EXPECT_EQ(l.oneColumn, c.oneColumn);
        EXPECT_EQ(l.rail, c.rail);
        EXPECT_EQ(l.sidebarWidth, c.sidebar);
    }
}

TEST(Home, SignedInLayoutsAndConversationKey) {
    UiHarness h;
    // Set before sign-in so that the controller already has two chats when the sidebar appears.
    h.chats = QJsonArray{chat("10", person("2", "Борис")), chat("11", person("3", "Вера"))};
    Window w(h);
    h.boot();
    h.signIn();
    ASSERT_TRUE(waitUntil([&] { return shown(find(w.home, "sidebar")); }));
    EXPECT_EQ(find(w.home, "login-screen"), nullptr);

    // Here the same thresholds are checked on real geometry with no chat selected. With the rail
    // the sidebar starts at x = 76 and is 344 wide, so the welcome pane must begin at 76 + 344 =
    // 420. At 760 the sidebar fills the window, which leaves no room for the welcome pane.
    const struct {
        int width;
        bool rail;
        int sidebarX, sidebarWidth;
        bool welcome;
    } cases[] = {
        {760, false, 0, 760, false},
        {761, false, 0, 285, true},
        {1099, false, 0, 285, true},
        {1100, true, 76, 344, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        w.resize(c.width);
        EXPECT_EQ(shown(find(w.home, "rail")), c.rail);
        QWidget *sidebar = find(w.home, "sidebar");
        EXPECT_EQ(sidebar->geometry().x(), c.sidebarX);
        EXPECT_EQ(sidebar->width(), c.sidebarWidth);
        EXPECT_EQ(shown(find(w.home, "welcome")), c.welcome);
        if (c.welcome) {
            EXPECT_EQ(find(w.home, "welcome")->geometry().left(), c.sidebarX + c.sidebarWidth);
        }
        // The bottom bar only without the rail.
        EXPECT_EQ(shown(find(w.home, "bottom-bar")), !c.rail);
    }

    // Selecting a chat: the conversation takes the pane; in one column it replaces the sidebar
    // over the window-wide wallpaper.
    auto selectTask = h.controller->select(h.controller->chats().first());
    // Selection is asynchronous, so the view is awaited before its key is read. The key joins the
    // chat id with the position it was opened at, here "10:latest", and goes back to an empty
    // string when the chat is closed.
    ASSERT_TRUE(waitUntil([&] { return find(w.home, "chat-view") != nullptr; }));
    EXPECT_EQ(w.home->chatKey(), "10:latest");
    EXPECT_TRUE(shown(find(w.home, "chat-view")));
    EXPECT_FALSE(shown(find(w.home, "welcome")));
    EXPECT_FALSE(shown(find(w.home, "window-wallpaper")));
    // The pointer is remembered so that the comparison after the resize proves the same widget
    // survived the switch to one column. An equal-looking new view would have lost what the old
    // one held.
    QWidget *view = find(w.home, "chat-view");
    w.resize(700);
    EXPECT_FALSE(shown(find(w.home, "sidebar")));
    EXPECT_TRUE(shown(find(w.home, "window-wallpaper")));
    EXPECT_EQ(find(w.home, "chat-view")->geometry(), QRect(0, 0, 700, 800));
    EXPECT_EQ(find(w.home, "chat-view"), view); // kept across layouts
    h.controller->closeChat();
    ASSERT_TRUE(waitUntil([&] { return shown(find(w.home, "sidebar")); }));
    EXPECT_EQ(w.home->chatKey(), "");
}

TEST(Home, NavigationKeys) {
    UiHarness h;
    QStringList opened;
    HomeHooks hooks;
    // The contacts entry and the people search share one hook and differ only in the flag, so the
    // flag is turned into a distinct word for the log.
    hooks.showPeople = [&](bool contacts, QString) { opened << (contacts ? "contacts" : "people"); };
    hooks.showCallHistory = [&] { opened << "calls"; };
    hooks.showCapability = [&] { opened << "wallet"; };
    hooks.showSettings = [&](bool light) { opened << (light ? "settings:light" : "settings:dark"); };
    PevraHome home(h.controller.get(), true, {}, hooks);
    // Six keys give four entries: "chats" and an unknown key call no hook at all. The settings
    // hook receives the light flag the window was constructed with, which is why the last entry is
    // "settings:light".
    for (const char *key : {"chats", "contacts", "calls", "wallet", "settings", "unknown"})
        home.navigate(key);
    EXPECT_EQ(opened, (QStringList{"contacts", "calls", "wallet", "settings:light"}));
}

TEST(Home, ErrorBannerAboveSignInAndDismiss) {
    UiHarness h;
    h.loginError = "Неверный логин или пароль";
    Window w(h);
    h.boot();
    auto *login = find<LoginScreen>(w.home, "login-screen");
    // Both values pass the form's own rules (the password has exactly the minimum of 10
    // characters), so the request really goes out and the failure comes from the server and not
    // from the form.
    find<QLineEdit>(login, "login")->setText("demo_user");
    find<QLineEdit>(login, "password")->setText("0123456789");
    find<QPushButton>(login, "sign-in")->click();
    ASSERT_TRUE(waitUntil([&] { return shown(find(w.home, "error-banner")); }));
    EXPECT_EQ(find<QLabel>(w.home, "error-text")->text(), "Неверный логин или пароль");
    EXPECT_LE(find(w.home, "error-banner")->geometry().bottom(), login->geometry().top());
    find<QAbstractButton>(w.home, "error-close")->click();
    EXPECT_FALSE(shown(find(w.home, "error-banner")));
}

// ---- sign-in screen ----

TEST(Login, ValidationRules) {
    // The table fixes the rule from both sides: 3 to 24 characters, so 24 letters pass and 25
    // fail; Latin letters, digits and underscore, but no digit first and no hyphen. Surrounding
    // spaces are ignored, so "  anna_1  " is judged as "anna_1". An empty problem text means the
    // value is accepted.
    const struct {
        QString login;
        bool ok;
    } logins[] = {{"ab", false}, {"1abc", false}, {"abc", true}, {QString(24, 'a'), true}, {QString(25, 'a'), false},
                  {"  anna_1  ", true}, {"анна", false}, {"a_b", true}, {"ab-c", false}};
    for (const auto &c : logins) {
        EXPECT_EQ(LoginScreen::loginProblem(c.login).isEmpty(), c.ok) << c.login.toStdString();
        if (!c.ok) {
            EXPECT_EQ(LoginScreen::loginProblem(c.login), "Введите логин: 3–24 латинских символа");
        }
    }
    // Passwords are only measured, not trimmed: ten spaces are accepted, while nine digits are one
    // short.
    const struct {
        QString password;
        bool ok;
    } passwords[] = {{"123456789", false}, {"1234567890", true}, {QString(10, ' '), true}, {"", false}};
    for (const auto &c : passwords) {
        EXPECT_EQ(LoginScreen::passwordProblem(c.password).isEmpty(), c.ok) << c.password.toStdString();
        if (!c.ok) {
            EXPECT_EQ(LoginScreen::passwordProblem(c.password), "Не менее 10 символов");
        }
    }
}

TEST(Login, SubmitShowsMessagesAndSendsNothingWhenInvalid) {
    UiHarness h;
    h.boot();
    LoginScreen screen(h.controller.get());
    screen.resize(600, 700);
    screen.show();
    find<QLineEdit>(&screen, "login")->setText("ab");
    find<QLineEdit>(&screen, "password")->setText("short");
    // Nothing is checked while typing.
    EXPECT_FALSE(shown(find(&screen, "login-error")));
    find<QPushButton>(&screen, "sign-in")->click();
    // Gives a request that should not exist the time to reach the harness. Without this wait the
    // check for an empty list of sign-ins could pass merely because nothing had arrived yet.
    spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(shown(find(&screen, "login-error")));
    EXPECT_EQ(find<QLabel>(&screen, "password-error")->text(), "Не менее 10 символов");
    EXPECT_TRUE(h.logins.isEmpty());
}

TEST(Login, CodeFieldRevealedByCodeFailureThenSent) {
    UiHarness h;
    // This failure text is what makes the screen reveal the code field; a wrong-password failure
    // leaves it hidden, as the next test shows.
    h.loginError = "Введите код из приложения";
    h.boot();
    LoginScreen screen(h.controller.get());
    screen.resize(600, 700);
    screen.show();
    EXPECT_FALSE(screen.codeVisible());
    EXPECT_TRUE(screen.remember());
    find<QLineEdit>(&screen, "login")->setText(" anna ");
    find<QLineEdit>(&screen, "password")->setText("0123456789");
    find<QPushButton>(&screen, "sign-in")->click();
    ASSERT_TRUE(waitUntil([&] { return screen.codeVisible(); }));
    ASSERT_EQ(h.logins.size(), 1);
    // The first attempt must not carry a code, not even an empty one, because the field was hidden
    // when it was sent. The login is trimmed for the request only: the field itself still reads "
    // anna " at the end.
    EXPECT_FALSE(h.logins[0].contains("otp"));
    EXPECT_EQ(h.logins[0]["username"], "anna");
    // The form keeps its contents after a failure.
    EXPECT_EQ(find<QLineEdit>(&screen, "password")->text(), "0123456789");
    // Has to happen before the second submit, otherwise that attempt would be refused as well.
    h.loginError.clear();
    auto *code = find<QLineEdit>(&screen, "code");
    // Eight digits are typed as key events and the field stops at six, so "123456" is also what
    // the next request carries. Return in this field submits the form.
    QTest::keyClicks(code, "12345678");
    EXPECT_EQ(code->text(), "123456"); // at most 6
    QTest::keyClick(code, Qt::Key_Return);
    // The harness counts a sign-in when the request arrives, which is before the controller has
    // handled the answer. Waiting for me() too makes sure that the second attempt has succeeded
    // and not just been sent.
    ASSERT_TRUE(waitUntil([&] { return h.logins.size() == 2 && h.controller->me().has_value(); }));
    EXPECT_EQ(h.logins[1]["otp"], "123456");
    // Success clears password and code, the login stays.
    ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>(&screen, "password")->text().isEmpty(); }));
    EXPECT_TRUE(code->text().isEmpty());
    EXPECT_EQ(find<QLineEdit>(&screen, "login")->text(), " anna ");
}

TEST(Login, OtherFailureKeepsCodeHidden) {
    UiHarness h;
    h.loginError = "Неверный логин или пароль";
    h.boot();
    LoginScreen screen(h.controller.get());
    screen.show();
    find<QLineEdit>(&screen, "login")->setText("anna");
    find<QLineEdit>(&screen, "password")->setText("0123456789");
    find<QPushButton>(&screen, "sign-in")->click();
    // Both halves are needed: signingIn() is also false before the request starts, so on its own
    // it could be satisfied too early. The extra spin afterwards gives the screen a chance to
    // react, so that a code field which stays hidden means something.
    ASSERT_TRUE(waitUntil([&] { return h.logins.size() == 1 && !h.controller->signingIn(); }));
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(screen.codeVisible());
    // "Двухэтапная проверка" toggles it by hand.
    find<QPushButton>(&screen, "two-step")->click();
    EXPECT_TRUE(screen.codeVisible());
    find<QPushButton>(&screen, "two-step")->click();
    EXPECT_FALSE(screen.codeVisible());
}

TEST(Login, EnterMovesOnOrSubmits) {
    UiHarness h;
    h.boot();
    LoginScreen screen(h.controller.get());
    screen.show();
    screen.activateWindow();
    // hasFocus() is true only inside the active window, so the screen is made active before the
    // focus is set and moved.
    QApplication::setActiveWindow(&screen);
    auto *login = find<QLineEdit>(&screen, "login");
    auto *password = find<QLineEdit>(&screen, "password");
    login->setFocus();
    login->setText("anna");
    // With the password still empty, Return in the login field moves the focus and sends nothing.
    // Return in the password field then submits, which is the one sign-in counted at the end.
    QTest::keyClick(login, Qt::Key_Return);
    EXPECT_TRUE(password->hasFocus());
    EXPECT_TRUE(h.logins.isEmpty());
    password->setText("0123456789");
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return h.logins.size() == 1; }));
}

TEST(Login, BusyStateAndPasswordToggle) {
    UiHarness h;
    h.boot();
    h.holdChats = true; // sign-in stays under way until the chat list answers
    LoginScreen screen(h.controller.get());
    screen.show();
    find<QLineEdit>(&screen, "login")->setText("anna");
    find<QLineEdit>(&screen, "password")->setText("0123456789");
    find<QPushButton>(&screen, "sign-in")->click();
    // A non-empty heldChats shows that the chat request has reached the harness and is parked
    // there. From here until releaseChats() the busy state cannot end by itself, so the checks in
    // between do not race with it.
    ASSERT_TRUE(waitUntil([&] { return h.controller->signingIn() && !h.heldChats.isEmpty(); }));
    for (const char *name : {"sign-in", "create-account", "forgot-password", "qr-login"})
        EXPECT_FALSE(find<QPushButton>(&screen, name)->isEnabled()) << name;
    EXPECT_TRUE(find<QPushButton>(&screen, "two-step")->isEnabled());
    EXPECT_TRUE(shown(find(&screen, "sign-in-spinner")));
    // The button's caption is removed while the spinner is shown in its place. Switching the code
    // field by hand stays possible while the other buttons are locked.
    EXPECT_TRUE(find<QPushButton>(&screen, "sign-in")->text().isEmpty());
    auto *password = find<QLineEdit>(&screen, "password");
    // The toggle is an action and not a widget, and it is a child of the line edit, so it is
    // looked up there and not through the widget helper.
    auto *toggle = password->findChild<QAction *>("password-toggle");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(toggle->toolTip(), "Показать пароль");
    toggle->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(toggle->toolTip(), "Скрыть пароль");
    h.releaseChats();
    ASSERT_TRUE(waitUntil([&] { return !h.controller->signingIn(); }));
    EXPECT_TRUE(find<QPushButton>(&screen, "sign-in")->isEnabled());
}

TEST(Login, TwoColumnsFrom820) {
    UiHarness h;
    LoginScreen screen(h.controller.get());
    screen.show();
    // 819 and 820 are the two sides of the switch. The last step goes back to 400 to show that the
    // wide layout is also left again, and one of the two brand blocks is visible at every width.
    for (const auto &[width, wide] : {std::pair{819, false}, std::pair{820, true}, std::pair{400, false}}) {
        screen.resize(width, 700);
        spin(std::chrono::milliseconds(5));
        EXPECT_EQ(screen.wide(), wide) << width;
        EXPECT_EQ(shown(find(&screen, "brand-wide")), wide) << width;
        EXPECT_EQ(shown(find(&screen, "brand-row")), !wide) << width;
    }
}

// ---- sidebar ----

TEST(Sidebar, FilterTable) {
    // Chat 2 is both archived and unread, so it tells the two filters apart: it appears under the
    // archive filter only, and the unread filter must leave it out. Chat 3 is the only group, and
    // chat 4 has a Cyrillic name with a Latin user name, so a match shows which of the two was
    // searched.
    const QList<Chat> chats = {
        Chat(chat("1", person("a", "анна"), {{"unread", 3}})),
        Chat(chat("2", person("b", "Борис"), {{"archived", true}, {"unread", 5}})),
        Chat(chat("3", person("c", "Команда"), {{"group", QJsonObject{{"id", "g"}}}})),
        Chat(chat("4", QJsonObject{{"id", "d"}, {"name", "Вера"}, {"username", "vera_k"}})),
    };
    // Search ignores case and does not trim. " vera" finds chat 4 because its name and user name
    // are searched as one text with a space between them, as in "Вера vera_k"; " вера" finds
    // nothing because no space stands before the name. "ан" inside the groups filter finds
    // "Команда" but not "анна", which is no group.
    const struct {
        const char *what;
        QString filter, search;
        QStringList ids;
    } cases[] = {
        {"all hides archived", "all", "", {"1", "3", "4"}},
        {"archive shows only archived, whatever unread", "archive", "", {"2"}},
        {"unread", "unread", "", {"1"}},
        {"personal drops groups", "personal", "", {"1", "4"}},
        {"groups", "groups", "", {"3"}},
        {"capitals find small letters", "all", "АННА", {"1"}},
        {"part of the user name", "all", "VERA_", {"4"}},
        {"leading space is kept and matched literally", "all", " vera", {"4"}},
        {"leading space that matches nothing", "all", " вера", {}},
        {"search inside a filter", "groups", "ан", {"3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList ids;
        for (const Chat &ch : sidebar::filterChats(chats, c.filter, c.search))
            ids << ch.id();
        EXPECT_EQ(ids, c.ids);
    }
}

TEST(Sidebar, ConnectionTexts) {
    EXPECT_EQ(sidebar::connectionText(ConnectionState::connecting), "Соединяемся…");
    EXPECT_EQ(sidebar::connectionText(ConnectionState::online), "На связи");
    EXPECT_EQ(sidebar::connectionText(ConnectionState::reconnecting), "Восстанавливаем соединение…");
    EXPECT_EQ(sidebar::connectionText(ConnectionState::offline), "Нет соединения");
}

TEST(Sidebar, StoryOwnersKeyedByFirstAppearance) {
    // Five stories yield two owners. The entry with an empty owner id and the one with no owner at
    // all are dropped. Owner 2 appears twice: the place in the order comes from the first story
    // and the data from the last, so owners[0] carries the newer name.
    const QList<QJsonObject> stories = {
        {{"owner", person("2", "Борис")}}, {{"owner", QJsonObject{{"id", ""}}}}, {{"owner", person("3", "Вера")}},
        {{"owner", person("2", "Борис Новый")}}, {{"id", 5}}};
    const QList<Person> owners = sidebar::storyOwners(stories);
    ASSERT_EQ(owners.size(), 2);
    EXPECT_EQ(owners[0].name(), "Борис Новый");
    EXPECT_EQ(owners[1].id(), "3");
}

TEST(Sidebar, ConnectionLineFollowsTheStream) {
    UiHarness h;
    h.chats = QJsonArray{chat("10", person("2", "Борис"))};
    h.boot();
    h.signIn();
    Sidebar sidebar(h.controller.get(), {}, false);
    sidebar.show();
    auto *text = find<QLabel>(&sidebar, "connection-text");
    // Being signed in is not enough for the online text: the line keeps saying it is connecting
    // until the stream delivers its "ready" event. The label is fetched once and reused, so the
    // text must change in place.
    EXPECT_EQ(text->text(), "Соединяемся…");
    h.sendEvent("ready");
    ASSERT_TRUE(waitUntil([&] { return text->text() == "На связи"; }));
}

TEST(Sidebar, SpinnerOnFirstLoadThenEmptyStates) {
    UiHarness h;
    // The chat list is held back so that the first load can be observed halfway, before it is
    // known whether the list is empty.
    h.holdChats = true;
    h.boot();
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    QStringList people;
    SidebarHooks hooks;
    hooks.showPeople = [&](QString q) { people << q; };
    auto *sidebar = new Sidebar(h.controller.get(), {}, false, hooks, nullptr, nullptr, &root);
    root.resize(340, 700);
    sidebar->resize(root.size());
    root.show();
    // The controller is passed as a parameter and not captured. A coroutine copies its parameters
    // into its own frame, while captures would stay in the lambda object. Running the login as a
    // task lets the test go on while the login is still waiting for the chats.
    auto run = [](PevraController *c) -> QCoro::Task<void> {
        co_await c->login("demo", "0123456789", QString(), true);
    };
    auto task = run(h.controller.get());
    ASSERT_TRUE(waitUntil([&] { return !h.heldChats.isEmpty(); }));
    spin(std::chrono::milliseconds(10));
    EXPECT_TRUE(shown(find(sidebar, "list-spinner")));
    EXPECT_FALSE(shown(find(sidebar, "empty-state")));
    h.releaseChats();
    ASSERT_TRUE(waitUntil([&] { return shown(find(sidebar, "empty-state")); }));
    EXPECT_FALSE(shown(find(sidebar, "list-spinner")));
    EXPECT_EQ(find<QLabel>(sidebar, "empty-text")->text(), "Здесь будут ваши переписки");
    EXPECT_EQ(find<QPushButton>(sidebar, "empty-action")->text(), "Новое сообщение");
    // A search without results has its own text and action. Clicking that action hands the typed
    // text to the people hook, so the user does not have to enter "zz" again.
    QTest::keyClicks(find<QLineEdit>(sidebar, "search"), "zz");
    EXPECT_EQ(find<QLabel>(sidebar, "empty-text")->text(), "Ничего не найдено");
    EXPECT_EQ(find<QPushButton>(sidebar, "empty-action")->text(), "Найти пользователя");
    find<QPushButton>(sidebar, "empty-action")->click();
    EXPECT_EQ(people, QStringList{"zz"});
}

TEST(Sidebar, ChatMenuMutesForEightHoursWithInjectedClock) {
    UiHarness h;
    const qint64 now = 1'750'000'000'000;
    h.chats = QJsonArray{chat("10", person("2", "Борис"))};
    h.boot();
    h.signIn();
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(400, 700);
    auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, nullptr, &root);
    // The fixed clock must be in place before the menu is used, because the mute time is computed
    // from it. That makes the expected value exact instead of approximate.
    sidebar->setClock([&] { return now; });
    sidebar->resize(root.size());
    root.show();

    auto menuTitles = [&]() {
        QStringList titles;
        for (const char *name : {"menu-pin", "menu-archive", "menu-mute"})
            titles << find<QPushButton>(&root, name)->text();
        return titles;
    };
    sidebar->openChatMenu(h.controller->chats().first());
    EXPECT_EQ(menuTitles(), (QStringList{"Закрепить чат", "В архив", "Без звука на 8 часов"}));
    find<QPushButton>(&root, "menu-mute")->click();
    ASSERT_TRUE(waitUntil([&] { return h.settings.size() == 1; }));
    EXPECT_EQ(h.settings[0].first, "/api/chats/10/settings");
    // Eight hours are 8 × 3600 × 1000 = 28,800,000 ms, so the request carries 1,750,028,800,000.
    // JSON numbers are doubles in Qt, and a value of this size is still represented exactly.
    EXPECT_EQ(h.settings[0].second, (QJsonObject{{"muted_until", double(now + 28'800'000)}}));

    // While that time lies ahead the menu offers to unmute and sends 0.
    const Chat muted(chat("10", person("2", "Борис"),
                          {{"muted_until", double(now + 28'800'000)}, {"pinned", true}, {"archived", true}}));
    // A closed sheet is removed by deferred deletion, which processing ordinary events may leave
    // pending. If it were still there, the lookup by name could find the old sheet's buttons
    // instead of those of the next one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the closed sheet goes
    EXPECT_EQ(root.findChild<QWidget *>("chat-menu"), nullptr);
    // The menu takes its captions from the chat it is given, not from the controller's list, so a
    // hand-made chat is enough to see all three opposite captions.
    sidebar->openChatMenu(muted);
    EXPECT_EQ(menuTitles(), (QStringList{"Открепить чат", "Вернуть из архива", "Включить уведомления"}));
    find<QPushButton>(&root, "menu-mute")->click();
    ASSERT_TRUE(waitUntil([&] { return h.settings.size() == 2; }));
    EXPECT_EQ(h.settings[1].second, (QJsonObject{{"muted_until", 0}}));

    // The helper inverts the current state: this chat is pinned and archived, so both settings
    // come out as false. Only the field that changes is included.
    EXPECT_EQ(sidebar::menuSettings(muted, "pin", now), (QJsonObject{{"pinned", false}}));
    EXPECT_EQ(sidebar::menuSettings(muted, "archive", now), (QJsonObject{{"archived", false}}));
}

TEST(Sidebar, FailedMenuRequestGoesToTheBanner) {
    UiHarness h;
    h.chats = QJsonArray{chat("10", person("2", "Борис"))};
    h.settingsError = "Чат не найден";
    h.boot();
    h.signIn();
    QWidget root;
    root.resize(400, 600);
    auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, nullptr, &root);
    root.show();
    sidebar->openChatMenu(h.controller->chats().first());
    find<QPushButton>(&root, "menu-pin")->click();
    // The click returns before the server has answered, so the refusal is awaited. It surfaces as
    // the controller's error, which is the same text the home window shows in its banner.
    ASSERT_TRUE(waitUntil([&] { return h.controller->error().has_value(); }));
    EXPECT_EQ(*h.controller->error(), "Чат не найден");
}

TEST(Sidebar, RowsSelectAndOnlyVisibleRowsAreLaidOut) {
    UiHarness h;
    for (int i = 0; i < 500; ++i)
        h.chats.append(chat(QString::number(100 + i), person(QString::number(i), "Собеседник " + QString::number(i))));
    h.boot();
    h.signIn();
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(340, 700);
    auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, nullptr, &root);
    sidebar->resize(root.size());
    root.show();
    ASSERT_TRUE(waitUntil([&] { return sidebar->list()->chats().size() == 500; }));
    (void)sidebar->grab();
    EXPECT_GT(sidebar->list()->laidOutRows(), 0);
    EXPECT_LT(sidebar->list()->laidOutRows(), 20);
    // Tabs filter the painted list.
    find<QPushButton>(sidebar, "filter-unread")->click();
    EXPECT_EQ(sidebar->filter(), "unread");
    EXPECT_TRUE(shown(find(sidebar, "empty-state")));
    find<QPushButton>(sidebar, "filter-all")->click();
    // A click on a row selects its chat.
    ChatListView *list = sidebar->list();
    // Row rectangles are in viewport coordinates, so the click goes to the viewport and not to the
    // list widget. Ids start at 100, hence row 1 is chat "101".
    const QRect row = list->rowRect(1);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    ASSERT_TRUE(waitUntil([&] { return h.controller->selected().has_value(); }));
    EXPECT_EQ(h.controller->selected()->id(), "101");
}

TEST(Sidebar, StoriesRingAndStrip) {
    UiHarness h;
    h.boot();
    h.signIn();
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(340, 700);
    auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, nullptr, &root);
    root.show();
    auto *ring = find<QAbstractButton>(sidebar, "stories-ring");
    EXPECT_EQ(ring->toolTip(), "Истории");
    EXPECT_FALSE(sidebar->storiesOpen());
    // The strip opens within the click itself, so no wait is needed. With no stories it still
    // offers the button to add one, together with the hint.
    ring->click();
    EXPECT_TRUE(sidebar->storiesOpen());
    EXPECT_NE(find(sidebar, "story-add"), nullptr);
    ASSERT_NE(find<QLabel>(sidebar, "stories-hint"), nullptr);
    EXPECT_EQ(find<QLabel>(sidebar, "stories-hint")->text(), "Истории ваших контактов\nпоявятся здесь");
}


// ---- the home window as a new user meets it ----

// A sidebar of `width` over the harness's chats, signed in, with the home window's avatar loader.
struct SidebarWindow {
    // The harness fields must be filled before this runs, since it boots and signs in itself. It
    // returns once the list holds as many chats as the harness has. Stories and pictures may still
    // be on their way then, so tests that need them wait separately.
    SidebarWindow(UiHarness &h, int width, bool light = true, bool compact = false) {
        h.boot();
        h.signIn();
        applyTheme(&root, pevraTheme(light));
        root.resize(width, 700);
        QPointer<PevraApi> api = h.api.get();
        images = new AvatarImages([api](const QString &id) { return QUrl(api->mediaUrl(id)); },
                                  [api] { return api->mediaHeaders(); }, &root);
        sidebar = new Sidebar(h.controller.get(), {}, compact, {}, nullptr, images, &root);
        sidebar->resize(root.size());
        root.show();
        waitUntil([&] { return sidebar->list()->chats().size() == h.chats.size(); });
    }
    QWidget root;
    AvatarImages *images = nullptr;
    Sidebar *sidebar = nullptr;
};

// Row and id stay in step: row r of an unfiltered list is chat 100 + r, which is what the click
// tests rely on when they expect "102" for row 2.
QJsonArray someChats(int n) {
    QJsonArray chats;
    for (int i = 0; i < n; ++i)
        chats.append(chat(QString::number(100 + i), person(QString::number(i + 2), "Собеседник " + QString::number(i))));
    return chats;
}

// Paint regions the widget received.
class PaintLog : public QObject {
public:
    explicit PaintLog(QWidget *w) { w->installEventFilter(this); }
    QRegion painted;

protected:
    // Returns false so that the widget still receives the event and paints as usual; the log only
    // listens. Regions add up over the log's lifetime, so a fresh log is made for each movement
    // that is examined.
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(e)->region();
        return false;
    }
};

TEST(Sidebar, RowsAreRedrawnWhereTheyAreHitWhenTheStoriesStripMoves) {
    UiHarness h;
    h.chats = someChats(8);
    SidebarWindow w(h, 344);
    ChatListView *list = w.sidebar->list();
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "opening" : "closing");
        const int before = list->headerHeight();
        // Created before the strip starts to move, so that repaints during the animation are
        // collected too.
        PaintLog log(list->viewport());
        w.sidebar->setStoriesOpen(open);
        // The header may grow or shrink by 90 or more, so one condition covers opening and
        // closing. It can hold before the animation is over, and the positions are compared only
        // after the following spin, when the header no longer moves.
        ASSERT_TRUE(waitUntil([&] { return std::abs(list->headerHeight() - before) >= 90; }));
        spin(std::chrono::milliseconds(250)); // the animation's end
        // The first row starts right below the header, is drawn there and is hit there.
        const QRect first = list->rowRect(0);
        EXPECT_EQ(first.top(), list->headerHeight());
        EXPECT_TRUE(log.painted.contains(first)) << "row 0 was not redrawn after the header moved";
        EXPECT_EQ(list->rowAt(first.center()), 0);
    }
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(2).center());
    ASSERT_TRUE(waitUntil([&] { return h.controller->selected().has_value(); }));
    EXPECT_EQ(h.controller->selected()->id(), "102");
}

TEST(Sidebar, ThinThemedScrollbarOnlyForALongList) {
    for (const bool light : {true, false}) {
        for (const int count : {2, 60}) {
            SCOPED_TRACE(std::to_string(count) + (light ? " light" : " dark"));
            UiHarness h;
            h.chats = someChats(count);
            SidebarWindow w(h, 344, light);
            spin(std::chrono::milliseconds(20));
            QScrollBar *bar = w.sidebar->list()->verticalScrollBar();
            EXPECT_EQ(bar->isVisible(), count == 60);
            // Without a range the list still pulls to refresh: three notches up at the top.
            for (int i = 0; i < 3; ++i) {
                QWheelEvent wheel(QPointF(20, 200), QPointF(20, 200), QPoint(), QPoint(0, 120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QApplication::sendEvent(w.sidebar->list()->viewport(), &wheel);
            }
            EXPECT_TRUE(w.sidebar->storiesOpen());
            if (count == 60) {
                EXPECT_LE(bar->width(), 8); // thin, so without the classic arrow buttons
                // At the top the handle starts at the bar's top: no arrow button above it.
                const QImage shot = bar->grab().toImage();
                const QColor handle = shot.pixelColor(shot.width() / 2, 12);
                EXPECT_NE(handle.rgb(), QColor(Qt::white).rgb());
                EXPECT_LT(std::abs(qGray(handle.rgb()) - qGray(PevraColors(light).muted().rgb())), 90);
            }
        }
    }
}

TEST(Sidebar, EveryFilterIsReachableWithTheWheelAndACue) {
    for (const int width : {285, 344, 700}) {
        SCOPED_TRACE(width);
        UiHarness h;
        h.chats = someChats(2);
        SidebarWindow w(h, width);
        auto *strip = find<QAbstractScrollArea>(w.sidebar, "filter-tabs");
        ASSERT_NE(strip, nullptr);
        // Maps the tab into the viewport's coordinates and requires its whole rectangle to be
        // inside, so a tab cut off at the edge does not count as shown.
        auto fully = [&](const char *key) {
            QWidget *tab = find(w.sidebar, QStringLiteral("filter-") + key);
            const QRect inView(tab->mapTo(strip->viewport(), QPoint(0, 0)), tab->size());
            return strip->viewport()->rect().contains(inView);
        };
        auto allShown = [&] {
            for (const auto &f : sidebar::kFilters)
                if (!fully(f.first.toUtf8().constData()))
                    return false;
            return true;
        };
        // Measured and not derived from the width, because the space the captions need depends on
        // the font. The cues are then checked against this result: if everything fits, neither may
        // appear, and the wheel loop below ends before its first turn.
        const bool fits = allShown();
        EXPECT_EQ(shown(find(w.sidebar, "filter-more-right")), !fits);
        EXPECT_FALSE(shown(find(w.sidebar, "filter-more-left")));
        // The wheel (vertical notches, as a mouse gives) walks to the last tab.
        for (int i = 0; i < 20 && !fully("archive"); ++i) {
            QWheelEvent wheel(QPointF(20, 10), strip->viewport()->mapToGlobal(QPointF(20, 10)), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(strip->viewport(), &wheel);
        }
        EXPECT_TRUE(fully("archive"));
        EXPECT_FALSE(shown(find(w.sidebar, "filter-more-right")));
        EXPECT_EQ(shown(find(w.sidebar, "filter-more-left")), !fits);
        find<QPushButton>(w.sidebar, "filter-archive")->click();
        EXPECT_EQ(w.sidebar->filter(), "archive");
        // The left cue steps back to the first tab.
        if (!fits) {
            for (int i = 0; i < 10 && !fully("all"); ++i)
                find<QAbstractButton>(w.sidebar, "filter-more-left")->click();
            EXPECT_TRUE(fully("all"));
        }
    }
}

TEST(Sidebar, HoverTintsRowsTabsAndRailButtons) {
    UiHarness h;
    h.chats = someChats(4);
    SidebarWindow w(h, 344);
    ChatListView *list = w.sidebar->list();
    const PevraColors c(true);
    // Reads one pixel near the left edge, halfway down the row, where the bare row background is
    // expected. Each call grabs the viewport afresh, so it shows the hover state of that moment.
    auto rowPixel = [&](int row) { return list->viewport()->grab().toImage().pixelColor(4, list->rowRect(row).center().y()); };
    EXPECT_EQ(rowPixel(1).rgb(), c.panel().rgb());
    QTest::mouseMove(list->viewport(), list->rowRect(1).center());
    ASSERT_TRUE(waitUntil([&] { return list->hoveredRow() == 1; }));
    EXPECT_NE(rowPixel(1).rgb(), c.panel().rgb());
    EXPECT_EQ(rowPixel(2).rgb(), c.panel().rgb());
    // Sent by hand and handled synchronously, so the hovered row is already -1 when it is read on
    // the next line.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &leave);
    EXPECT_EQ(list->hoveredRow(), -1);

    // Widgets drawn by the style: the same button with and without the pointer over it.
    // Buttons drawn by the style: the same button before and after the pointer comes over it.
    auto tinted = [](QWidget *button) {
        QWidget *window = button->window();
        QTest::mouseMove(window, QPoint(window->width() - 2, window->height() / 2));
        spin(std::chrono::milliseconds(20));
        const QImage plain = button->grab().toImage();
        QTest::mouseMove(button, button->rect().center());
        spin(std::chrono::milliseconds(20));
        const QImage hovered = button->grab().toImage();
        return plain != hovered;
    };
    EXPECT_TRUE(tinted(find(w.sidebar, "filter-unread")));
    // Takes the first window off the screen before the pointer is used in the second one, which
    // needs its own harness and a width that has the rail.
    w.root.hide();
    UiHarness rail;
    rail.chats = someChats(2);
    Window home(rail, 1200);
    rail.boot();
    rail.signIn();
    ASSERT_TRUE(waitUntil([&] { return shown(find(home.home, "rail-contacts")); }));
    EXPECT_TRUE(tinted(find(home.home, "rail-contacts")));
}

TEST(Sidebar, HeldPressOpensTheMenuAndEscapeClosesIt) {
    UiHarness h;
    h.chats = someChats(3);
    SidebarWindow w(h, 344);
    ChatListView *list = w.sidebar->list();
    // Only the press is sent; the release follows after the menu has opened. The wait allows up to
    // three seconds, well beyond the half second the menu needs, so a slow machine does not fail
    // the test.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->rowRect(1).center());
    // Still held: the menu opens by itself after half a second.
    ASSERT_TRUE(waitUntil([&] { return w.root.findChild<QWidget *>("chat-menu") != nullptr; }, std::chrono::seconds(3)));
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->rowRect(1).center());
    spin(std::chrono::milliseconds(20));
    EXPECT_FALSE(h.controller->selected().has_value()); // the release selected nothing
    QWidget *sheet = w.root.findChild<QWidget *>("chat-menu");
    ASSERT_NE(sheet, nullptr);
    // All three rows are on screen inside the window.
    for (const char *row : {"menu-pin", "menu-archive", "menu-mute"}) {
        QWidget *button = find(&w.root, row);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisible()) << row;
        const QRect inWindow(button->mapTo(&w.root, QPoint(0, 0)), button->size());
        EXPECT_TRUE(w.root.rect().contains(inWindow)) << row;
    }
    // The key goes to whatever has the focus, as a real key press would, and to the sheet itself
    // if nothing has. Deferred deletions are then flushed so that the lookup shows the sheet is
    // gone, and the empty settings list shows that Escape changed nothing.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : sheet, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.root.findChild<QWidget *>("chat-menu"), nullptr);
    spin(std::chrono::milliseconds(20));
    EXPECT_TRUE(h.settings.isEmpty());

    // Released early it is a tap: no menu, the chat opens.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, list->rowRect(2).center());
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->rowRect(2).center());
    ASSERT_TRUE(waitUntil([&] { return h.controller->selected().has_value(); }));
    EXPECT_EQ(h.controller->selected()->id(), "102");
    // Longer than the half second of the held press, so a timer that had survived the release
    // would have opened the menu by now.
    spin(std::chrono::milliseconds(600));
    EXPECT_EQ(w.root.findChild<QWidget *>("chat-menu"), nullptr);
}

TEST(Sidebar, StoryOwnersShowTheirPhotosInTheRingAndTheStrip) {
    UiHarness h;
    // The picture is stored under the id that the owner's avatar_id names, and both are set before
    // the window is made, so the avatar loader can fetch it as soon as the story is known.
    h.media.insert("face", UiHarness::photo(QColor(220, 40, 40)));
    QJsonObject boris = person("2", "Борис", 1);
    boris.insert("avatar_id", "face");
    h.stories = QJsonArray{QJsonObject{{"owner", boris}}};
    SidebarWindow w(h, 344);
    ASSERT_TRUE(waitUntil([&] { return !sidebar::storyOwners(h.controller->stories()).isEmpty(); }));
    // Accepts a range around the original (220, 40, 40), since encoding and scaling may shift the
    // colour a little.
    auto isPhoto = [](QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; };
    QWidget *ring = find(w.sidebar, "stories-ring");
    // The picture is loaded asynchronously, so the ring is grabbed again on every poll until its
    // sampled pixel turns red.
    EXPECT_TRUE(waitUntil([&] { return isPhoto(ring->grab().toImage().pixelColor(18, 18)); }));
    w.sidebar->setStoriesOpen(true);
    auto *item = find<QToolButton>(w.sidebar, "story-2");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(waitUntil([&] {
        // Looked up again on each poll because the strip may replace its buttons when the picture
        // arrives, and a pointer kept from before would then be stale.
        item = find<QToolButton>(w.sidebar, "story-2");
        return item && isPhoto(item->icon().pixmap(QSize(56, 56)).toImage().pixelColor(28, 28));
    }));
}

TEST(Sidebar, NarrowColumnFitsTheSearchHintAndFiveEqualCells) {
    UiHarness h;
    h.chats = someChats(2);
    SidebarWindow w(h, 285, true, true);
    spin(std::chrono::milliseconds(20));
    QList<QToolButton *> cells;
    for (const NavCell &cell : sidebar::kBottomBar)
        cells << find<QToolButton>(w.sidebar, "bar-" + cell.key);
    for (QToolButton *cell : cells) {
        SCOPED_TRACE(cell->text().toStdString());
        // Dividing the width into whole pixels can leave cells one pixel apart, so that much is
        // allowed. Each caption must also leave at least kBarLabelGap of its cell free.
        EXPECT_LE(std::abs(cell->width() - cells.first()->width()), 1);
        EXPECT_GE(cell->width() - cell->fontMetrics().horizontalAdvance(cell->text()), kBarLabelGap);
    }
    // The hint fits: written into the field, its end is reached without scrolling the text.
    auto *search = find<QLineEdit>(w.sidebar, "search");
    const QString hint = search->placeholderText();
    EXPECT_EQ(hint, "Имя, @логин или телефон");
    search->setText(hint);
    // Returns where the cursor is drawn, not where it would be in the unscrolled text. The repaint
    // is needed because the line edit updates its horizontal scrolling while painting.
    auto cursorX = [&](int position) {
        search->setCursorPosition(position);
        search->repaint();
        return search->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    };
    const int start = cursorX(0);
    const int end = cursorX(int(hint.size()));
    // If the field had to scroll, the end would be drawn closer to the start than the text is
    // long. A distance equal to the text's width, within two pixels, therefore means that the
    // whole hint is visible at once.
    EXPECT_NEAR(end - start, search->fontMetrics().horizontalAdvance(hint), 2);
    search->clear();
}

TEST(Login, FormTopStaysWhenMessagesAndTheCodeFieldAppear) {
    for (const int width : {700, 1280}) {
        SCOPED_TRACE(width);
        UiHarness h;
        Window w(h, width);
        h.boot();
        auto *screen = find<LoginScreen>(w.home, "login-screen");
        ASSERT_NE(screen, nullptr);
        spin(std::chrono::milliseconds(20));
        QWidget *login = find(screen, "login");
        // Read once the layout has settled: a busy machine may still have layout requests queued.
        auto top = [&] {
            int last = login->mapTo(screen, QPoint(0, 0)).y();
            // Stops when two readings in a row agree, but not before the third round, because the
            // first rounds may run before a queued layout request has been posted. Twenty rounds
            // are the limit, after which the last reading is used.
            for (int i = 0; i < 20; ++i) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QCoreApplication::processEvents();
                const int now = login->mapTo(screen, QPoint(0, 0)).y();
                if (now == last && i >= 2)
                    break;
                last = now;
            }
            return last;
        };
        const int before = top();
        EXPECT_GT(before, 100); // centred, not pinned to the top
        find<QPushButton>(screen, "sign-in")->click(); // empty fields: both messages
        spin(std::chrono::milliseconds(20));
        EXPECT_TRUE(shown(find(screen, "login-error")));
        EXPECT_EQ(top(), before);
        // Opens the code field on top of the two messages that are already showing, so the second
        // comparison covers all the extra rows together and not just the new one.
        find<QPushButton>(screen, "two-step")->click();
        spin(std::chrono::milliseconds(20));
        EXPECT_TRUE(screen->codeVisible());
        EXPECT_EQ(top(), before);
    }
}

// ---- the harness ----

// A fixture's routes read the fixture's state, which is gone by the time the harness disposes of
// the controller. A request that reaches the server only then must run none of them.
TEST(Harness, ARequestArrivingWhileItDisposesRunsNoRoute) {
    // Shared and captured by value, so the counter is still valid after the harness and its routes
    // are gone. A route that ran late would be counted and not write to a dead variable.
    auto ran = std::make_shared<int>(0);
    // Declared outside the block so that the connection stays open while the harness is being
    // disposed of.
    QTcpSocket client;
    {
        UiHarness h;
        h.signIn();
        h.server->route("GET", "/api/late", [ran](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ++*ran;
            ex->respondJson(200, {});
        });
        client.connectToHost(QHostAddress::LocalHost, h.server->port());
        ASSERT_TRUE(client.waitForConnected(5000));
        client.write("GET /api/late HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // Waiting on the client's socket does not turn the main event loop, so the request has
        // been handed to the system but the server has not read it yet. The block ends right here
        // to keep it that way until disposal begins.
        ASSERT_TRUE(client.waitForBytesWritten(5000));
    } // the server reads the request in the turns of the loop the disposal waits through
    EXPECT_EQ(*ran, 0);
}

} // namespace
