// The side panels against the real pevra-server with two or three accounts: finding people and
// starting a chat, groups, contacts and blocking, profile editing, joining by link, the support
// chat and signing out; and, against a scripted server, the answers the real one cannot stage.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "ui/about/about_dialog.h"
#include "ui/about/join_link.h"
#include "ui/home/home.h"
#include "ui/kit/design.h"
#include "ui/panels/contact_status.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/people_panel.h"
#include "ui/panels/profile_editor.h"
#include "ui/panels/profile_panel.h"
#include "ui/panels/settings_panel.h"

#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui_harness.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
using namespace std::chrono_literals;

// Shared by the three accounts, so sign-up, the application's login and the plain clients all use
// the same one.
const QString kPassword = QStringLiteral("correct-horse-1");

// One account's application without a window. The order of the members matters: session and
// accounts use the store, and the controller holds pointers to api and accounts. Destruction runs
// from the bottom up, so each goes before what it uses. Those pointers also mean that a Side must
// stay where it is once signed in.
struct Side {
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    ~Side() {
        // Disposed while api and accounts still exist. The controller is missing if signIn() was
        // not called or ended early.
        if (controller) controller->dispose();
    }
    // Looks only at what the controller already holds and asks the server nothing, so it shows
    // whether an event has arrived.
    [[nodiscard]] bool hasChat(const QString &id) const {
        const auto &chats = controller->chats();
        return std::any_of(chats.cbegin(), chats.cend(), [&](const Chat &c) { return c.id() == id; });
    }
    [[nodiscard]] QString selectedPeer() const {
        // Empty when no chat is open, so a comparison with a real id simply fails while a test is
        // waiting.
        return controller->selected() ? controller->selected()->peer().id() : QString();
    }
};

// The application's root: layers open over it.
struct Window {
    QWidget root;
    explicit Window(int width = 1000) {
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(true));
        root.resize(width, 720);
        // Must be shown: the lookups below skip widgets that are not visible, and children of a
        // hidden window never are.
        root.show();
    }
    // Takes the first visible widget of that name. Skipping hidden ones matters because a closed
    // layer can stay in the tree until its deletion is delivered. Gives null when there is none.
    template <typename T = QWidget> T *find(const QString &name) const {
        for (T *w : root.findChildren<T *>(name))
            if (w->isVisible()) return w;
        return nullptr;
    }
    // Runs the event loop until the widget appears, and gives null after the wait runs out without
    // failing the test itself. Callers have to check the result, or pass it to tap(), which does.
    template <typename T = QWidget> T *waitFor(const QString &name) const {
        T *found = nullptr;
        waitUntil([&] { return (found = find<T>(name)) != nullptr; });
        return found;
    }
    // All tiles of a list share one object name, so the person is told by the personId property.
    // Null means that this person is not shown, which the tests use to check filtering.
    QWidget *tileOf(const QString &name, const QString &personId) const {
        for (QWidget *w : root.findChildren<QWidget *>(name))
            if (w->isVisible() && w->property("personId").toString() == personId) return w;
        return nullptr;
    }
    [[nodiscard]] bool noLayers() const {
        // Closed layers wait for a deferred deletion, which plain event processing in a test does
        // not carry out. Without this line they would still be found as children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return root.findChildren<ModalLayer *>().isEmpty();
    }
    // The assertions return from this helper only: a missing or disabled button marks the test as
    // failed, but the caller goes on with its next line.
    void click(const QString &name) const {
        auto *b = waitFor<QAbstractButton>(name);
        ASSERT_NE(b, nullptr) << name.toStdString();
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        b->click();
    }
    void tap(QWidget *w) const {
        ASSERT_NE(w, nullptr);
        // Sends a real mouse press and release near the top left corner, for tiles and rows that
        // are not buttons and have no click().
        QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(5, 5));
    }
};

void closeAll(Window &w) {
    // Only direct children are listed. Deleting a layer takes everything inside it along, so a
    // nested layer in this list would be deleted twice.
    for (ModalLayer *layer : w.root.findChildren<ModalLayer *>(Qt::FindDirectChildrenOnly))
        delete layer;
}

class PanelsServerTest : public testing::Test {
protected:
    void SetUp() override {
        // Each test starts its own server over an empty directory, so accounts, chats and blocks
        // do not carry over to the next test.
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        port = server->port();
        // The third item points to the member that receives the new account's id, so the loop
        // fills annaId, borisId and veraId as it signs them up.
        for (const auto &[login, name, id] :
             {std::tuple{"anna", "Анна", &annaId}, std::tuple{"boris", "Борис", &borisId},
              std::tuple{"vera", "Вера", &veraId}}) {
            srv::Client c(port);
            *id = QString::fromStdString(
                c.signUp(login, name, kPassword.toStdString())["id"].get<std::string>());
        }
    }

    // Returns nothing because the fatal assertions need a void function; a failed login leaves the
    // Side with a controller that is not signed in.
    void signIn(Side &side, const QString &login) {
        side.api = std::make_unique<PevraApi>(&side.session, QStringLiteral("http://127.0.0.1:%1").arg(port));
        side.controller = std::make_unique<PevraController>(side.api.get(), &side.accounts);
        await(side.controller->initialize());
        ASSERT_TRUE(await(side.controller->login(login, kPassword, QString(), true)));
        // The login alone is not enough: the tests on live changes need the connection that brings
        // events, so an event cannot be missed in the gap between the two.
        ASSERT_TRUE(waitUntil([&] { return side.controller->connection() == ConnectionState::online; }));
    }

    // A plain client of the same account, for what the screens under test do not do.
    srv::Client client(const std::string &login) {
        srv::Client c(port);
        c.signIn(login, kPassword.toStdString());
        return c;
    }

    static PanelContext contextOf(Side &side) {
        // Only the controller is set. Hooks such as onTheme and screens.startCall keep their
        // defaults unless a test fills them in.
        PanelContext context;
        context.controller = side.controller.get();
        return context;
    }

    // Declared before the server, so the process is ended first and its directory removed after
    // it.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    int port = 0;
    QString annaId, borisId, veraId;
};

TEST_F(PanelsServerTest, SearchByLoginStartsTheChatAndTheContactListFiltersLocally) {
    Side anna;
    signIn(anna, "anna");
    Window w;
    // False opens the search among all people, with the text already typed. The leading @ does not
    // hinder the match of "bor" with the login boris, and Vera is not found.
    showPeople(&w.root, contextOf(anna), false, QStringLiteral("@bor"));
    ASSERT_TRUE(waitUntil([&] { return w.tileOf("person-tile", borisId); }));
    EXPECT_EQ(w.tileOf("person-tile", veraId), nullptr);
    w.tap(w.tileOf("person-tile", borisId));
    ASSERT_TRUE(waitUntil([&] { return anna.selectedPeer() == borisId; }));
    EXPECT_TRUE(waitUntil([&] { return w.noLayers(); })) << "the panel closes on the opened chat";

    // The contact list filters the contacts it loaded by name or login, in any case.
    srv::Client annaHttp = client("anna");
    // Added through a plain client before the panel opens, because the contact list is loaded at
    // that point and afterwards only filtered.
    ASSERT_EQ(annaHttp.post("/api/contacts/" + borisId.toStdString()).status, 200);
    ASSERT_EQ(annaHttp.post("/api/contacts/" + veraId.toStdString()).status, 200);
    showPeople(&w.root, contextOf(anna), true, {});
    ASSERT_TRUE(
        waitUntil([&] { return w.tileOf("person-tile", borisId) && w.tileOf("person-tile", veraId); }));
    auto *search = w.find<QLineEdit>("people-search");
    // Mixed case in Cyrillic: it matches the name Борис, not the Latin login, and leaves Vera out.
    search->insert(QStringLiteral("бО"));
    EXPECT_TRUE(waitUntil([&] { return !w.tileOf("person-tile", veraId); }));
    EXPECT_NE(w.tileOf("person-tile", borisId), nullptr);
    search->setText(QStringLiteral("zz"));
    auto *empty = w.waitFor<QLabel>("people-empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("Ничего не найдено"));
    // The search field has the keyboard, and Escape there still closes the panel.
    EXPECT_TRUE(waitUntil([&] { return search->hasFocus(); }));
    QTest::keyClick(search, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return w.noLayers(); }));
}

TEST_F(PanelsServerTest, NewGroupWithTwoMembersAppearsLiveForThem) {
    Side anna, boris;
    // Both are online before the group exists, so Boris can learn of it only from an event.
    signIn(anna, "anna");
    signIn(boris, "boris");
    srv::Client annaHttp = client("anna");
    // The group dialog offers the contacts as members, so both must be contacts before the panel
    // loads them.
    ASSERT_EQ(annaHttp.post("/api/contacts/" + borisId.toStdString()).status, 200);
    ASSERT_EQ(annaHttp.post("/api/contacts/" + veraId.toStdString()).status, 200);
    Window w;
    showPeople(&w.root, contextOf(anna), true, {});
    w.tap(w.waitFor("create-group"));
    auto *title = w.waitFor<QLineEdit>("group-title");
    ASSERT_NE(title, nullptr);
    // A title of blanks is refused before any request.
    title->setText(QStringLiteral("   "));
    // The dialog stays open with its error, and the same one is then used again with a proper
    // title.
    w.click("dialog-create");
    auto *error = w.waitFor<QLabel>("group-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Введите название"));
    // The blanks around the title are cut and the emoji is kept, as the name below shows.
    title->setText(QStringLiteral("  Проект 🚀  "));
    for (QCheckBox *box : w.root.findChildren<QCheckBox *>("group-member"))
        box->setChecked(true);
    w.click("dialog-create");
    // The new group is opened as soon as it is created, and its id is taken from there. A group's
    // title is read through peer(), like the name of a person.
    ASSERT_TRUE(
        waitUntil([&] { return anna.controller->selected() && anna.controller->selected()->group(); }));
    const QString groupId = anna.controller->selected()->id();
    EXPECT_EQ(anna.controller->selected()->peer().name(), QStringLiteral("Проект 🚀"));
    EXPECT_TRUE(waitUntil([&] { return !w.find("group-dialog"); }));
    EXPECT_NE(w.find("people-panel"), nullptr) << "the people panel stays under the closed dialog";
    // Boris sees it live, from the event stream alone.
    EXPECT_TRUE(waitUntil([&] { return boris.hasChat(groupId); }));
    // Vera has no application running in this test, so her membership is checked in the server's
    // own list. Searching the raw reply for the id is enough, as it does not matter where in the
    // answer it stands.
    srv::Client veraHttp = client("vera");
    const srv::Reply chats = veraHttp.get("/api/chats");
    EXPECT_NE(chats.raw.find(groupId.toStdString()), std::string::npos);
}

TEST_F(PanelsServerTest, ContactAddBlockRefusesTheirMessageAndUnblockLetsItThrough) {
    Side anna;
    signIn(anna, "anna");
    srv::Client borisHttp = client("boris");
    // Boris opens the chat before the block, so the later refusal concerns the message and not the
    // making of a chat.
    const std::string chatId = borisHttp.post("/api/chats", {{"peerId", annaId.toStdString()}}).body["id"];
    // Each call sends a new message with its own clientId, so the status tells whether Boris may
    // write at that moment.
    const auto borisSends = [&] {
        return borisHttp.post("/api/chats/" + chatId + "/messages",
                              {{"body", "привет"}, {"clientId", srv::newClientId()}});
    };
    ASSERT_EQ(borisSends().status, 200);
    Window w;
    const Person boris(QJsonObject{{"id", borisId}, {"name", "Борис"}, {"username", "boris"}});
    // The action tiles share one name and are told apart by their key. If the key is not there the
    // result is null, and tap() turns that into a failure.
    const auto action = [&](const QString &key) {
        for (QWidget *a : w.root.findChildren<QWidget *>("profile-action"))
            if (a->isVisible() && a->property("key").toString() == key) return a;
        // The cast gives both returns the same type, which a lambda without a declared return type
        // needs.
        return static_cast<QWidget *>(nullptr);
    };
    showProfile(&w.root, contextOf(anna), boris);
    // Waits until some action is shown before looking for "add" among them. Adding needs no
    // confirmation, unlike blocking and removing below.
    w.tap(w.waitFor("profile-action") ? action("add") : nullptr);
    auto *snack = w.waitFor<QLabel>("snack-bar");
    ASSERT_NE(snack, nullptr);
    EXPECT_EQ(snack->text(), QStringLiteral("Контакт добавлен"));
    // Asked from the server again, so the message on screen is not taken as proof that the contact
    // was saved.
    const QList<Person> contacts = await(anna.controller->contacts());
    ASSERT_EQ(contacts.size(), 1);
    EXPECT_EQ(contacts[0].id(), borisId);

    // Blocking asks first; dismissing sends nothing.
    w.tap(action("block"));
    auto *confirmText = w.waitFor<QLabel>("confirm-text");
    ASSERT_NE(confirmText, nullptr);
    EXPECT_EQ(w.find<QLabel>("dialog-title")->text(), QStringLiteral("Заблокировать Борис?"));
    QTest::keyClick(w.find("confirm-dialog"), Qt::Key_Escape);
    // Time for a request sent by mistake to reach the server. Without it the next message could
    // get through before a wrong block took effect.
    spin(200ms);
    EXPECT_EQ(borisSends().status, 200);
    w.tap(action("block"));
    w.click("dialog-confirm");
    // The text is part of the condition because the bar about the added contact may still be on
    // screen when the new one is due.
    ASSERT_TRUE(waitUntil([&] {
        auto *s = w.find<QLabel>("snack-bar");
        return s && s->text() == QStringLiteral("Пользователь заблокирован");
    }));
    const srv::Reply refused = borisSends();
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), "Пользователь ограничил круг тех, кто может ему писать");
    EXPECT_NE(w.find("profile-panel"), nullptr) << "the profile stays open after its actions";

    // The blocked list unblocks without reloading.
    showBlockedPeople(&w.root, anna.controller.get(), nullptr);
    // The list comes from the server, so the tile also proves that the block was stored there.
    ASSERT_TRUE(waitUntil([&] { return w.tileOf("blocked-tile", borisId); }));
    w.tileOf("blocked-tile", borisId)->findChild<QPushButton *>("unblock")->click();
    ASSERT_TRUE(waitUntil([&] { return !w.tileOf("blocked-tile", borisId); }));
    // The tile goes and the empty text comes in the open dialog.
    EXPECT_NE(w.waitFor("blocked-empty"), nullptr);
    EXPECT_EQ(w.find<QLabel>("blocked-empty")->text(), QStringLiteral("Нет заблокированных пользователей"));
    EXPECT_EQ(borisSends().status, 200);

    // Removing the contact, after its confirmation.
    changeContactStatus(&w.root, anna.controller.get(), boris, false);
    w.click("dialog-confirm");
    ASSERT_TRUE(waitUntil([&] {
        auto *s = w.find<QLabel>("snack-bar");
        return s && s->text() == QStringLiteral("Контакт удалён");
    }));
    EXPECT_TRUE(await(anna.controller->contacts()).isEmpty());
}

TEST_F(PanelsServerTest, ProfileEditUploadsThePhotoAndTheOtherAccountSeesTheNewName) {
    Side anna, boris;
    signIn(anna, "anna");
    signIn(boris, "boris");
    const QString chatId = [&] {
        // An id is enough to start a chat. It has to exist before the edit, so that Boris's list
        // holds an entry with the old name to be replaced.
        await(boris.controller->startChat(Person(QJsonObject{{"id", annaId}})));
        return boris.controller->selected()->id();
    }();
    TempDir files;
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(QColor(0x7C52CA));
    const QString photo = files.file("face.png");
    ASSERT_TRUE(picture.save(photo));
    const QString big = files.file("big.png");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over 5 MiB. The file has a size but holds no picture, so the message about the
        // size shows that the size is judged before the content.
        f.resize(5 * 1024 * 1024 + 1);
    }
    QString next;
    Window w;
    // The last argument replaces the file dialog: it answers at once with whatever next holds, so
    // each click on the photo button picks the file set just before it.
    editProfile(&w.root, anna.controller.get(), nullptr,
                [&](std::function<void(QString)> answer) { answer(next); });
    auto *name = w.waitFor<QLineEdit>("editor-name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("Анна"));

    next = big;
    w.click("editor-photo");
    auto *error = w.waitFor<QLabel>("editor-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Фото должно быть меньше 5 МБ"));
    // A refused file must not leave the button disabled, or no other photo could be chosen.
    EXPECT_TRUE(w.find<QPushButton>("editor-photo")->isEnabled());

    next = photo;
    w.click("editor-photo");
    // Both conditions are needed: the button also comes back after a refusal, as seen with the
    // large file, so only the missing error shows that the upload succeeded.
    ASSERT_TRUE(waitUntil(
        [&] { return w.find<QPushButton>("editor-photo")->isEnabled() && !w.find("editor-error"); }));
    EXPECT_TRUE(anna.controller->me()->avatar().isEmpty()) << "nothing changes before saving";

    name->setText(QStringLiteral("  Анна Смирнова  "));
    w.find<QLineEdit>("editor-status")->setText(QStringLiteral(" в отпуске "));
    w.click("dialog-save");
    // The editor closes once the save is through, so the name, status and avatar can be compared
    // right away.
    ASSERT_TRUE(waitUntil([&] { return !w.find("profile-editor"); }));
    EXPECT_EQ(anna.controller->me()->name(), QStringLiteral("Анна Смирнова"));
    // The status goes as typed; what shows is the server's version of it.
    EXPECT_EQ(anna.controller->me()->status(), QStringLiteral("в отпуске"));
    EXPECT_FALSE(anna.controller->me()->avatar().isEmpty());
    // Boris does nothing here; his list changes through the event alone. The chat is found by id,
    // as its name is the very thing that changes.
    EXPECT_TRUE(waitUntil([&] {
        for (const Chat &c : boris.controller->chats())
            if (c.id() == chatId) return c.peer().name() == QStringLiteral("Анна Смирнова");
        return false;
    }));
}

TEST_F(PanelsServerTest, JoinByTheOwnersLinkAndRefuseATrailingNewline) {
    Side boris;
    signIn(boris, "boris");
    srv::Client annaHttp = client("anna");
    // A group with no other members. Boris is outside it and can get in only with the invitation.
    const std::string groupId =
        annaHttp.post("/api/groups", {{"title", "Клуб"}, {"members", nlohmann::json::array()}}).body["id"];
    std::string token;
    const srv::Reply chats = annaHttp.get("/api/chats");
    // The token is part of the owner's chat entry, so it is taken from the list of chats.
    for (const auto &chat : chats.body["chats"])
        if (chat["id"] == groupId) token = chat["group"]["invite"];
    ASSERT_FALSE(token.empty());
    const QString link =
        QStringLiteral("http://127.0.0.1:%1/?join=%2").arg(port).arg(QString::fromStdString(token));

    Window w;
    joinGroupByLink(&w.root, boris.controller.get());
    auto *field = w.waitFor<QLineEdit>("join-link");
    ASSERT_NE(field, nullptr);
    // Three links that fail for different reasons: an encoded newline behind a good token, a good
    // token on another port and so another server, and a token of the right form that the server
    // does not know.
    for (const auto &[typed, message] :
         {std::pair{link + "%0A", QStringLiteral("Некорректное приглашение")},
          std::pair{
              QStringLiteral("http://127.0.0.1:%1/?join=%2").arg(port + 1).arg(QString::fromStdString(token)),
              QStringLiteral("Введите ссылку-приглашение вашего сервера ПЕВРА")},
          std::pair{QStringLiteral("http://127.0.0.1:%1/?join=%2").arg(port).arg(QString(20, u'z')),
                    QStringLiteral("Приглашение недействительно")}}) {
        field->setText(typed);
        w.click("dialog-join");
        // The exact text is compared because the error of the previous link can still be showing.
        // The button must be enabled again too, or the next click() would fail on it.
        ASSERT_TRUE(waitUntil([&] {
            auto *e = w.find<QLabel>("join-error");
            return e && e->text() == message && w.find<QPushButton>("dialog-join")->isEnabled();
        })) << message.toStdString();
        EXPECT_EQ(field->text(), typed) << "the link stays for correcting";
    }
    // Blanks around a pasted link are cut, unlike the encoded newline above, which is part of the
    // link itself.
    field->setText(QStringLiteral("  ") + link + QStringLiteral(" "));
    w.click("dialog-join");
    // Checked straight after the click, before the loop runs again, so the reply cannot have been
    // handled yet.
    EXPECT_FALSE(field->isEnabled()) << "busy while the request runs";
    ASSERT_TRUE(waitUntil([&] { return !w.find("join-dialog"); }));
    ASSERT_TRUE(boris.controller->selected());
    // Joining also opens the group, so the selected chat is the one Anna made.
    EXPECT_EQ(boris.controller->selected()->id(), QString::fromStdString(groupId));
}

TEST_F(PanelsServerTest, AboutOpensTheSupportChatAndClosesTheSettings) {
    Side anna;
    signIn(anna, "anna");
    Window w;
    bool themed = false;
    PanelContext context = contextOf(anna);
    // Only records a call: opening and closing the dialog over the settings must not touch the
    // theme.
    context.onTheme = [&](bool) { themed = true; };
    // True stands for the light appearance.
    showSettings(&w.root, context, true);
    auto *settings = w.waitFor<SettingsPanel>("settings-panel");
    ASSERT_NE(settings, nullptr);
    settings->activate("about");
    auto *version = w.waitFor<QLabel>("about-version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), QStringLiteral("Версия 0.4.1"));
    // Closing with the close button keeps the settings open.
    w.click("about-close");
    // Gives a wrongly scheduled close of the settings time to happen before the check.
    spin(50ms);
    EXPECT_NE(w.find("settings-panel"), nullptr);
    settings->activate("about");
    w.click("support-contact");
    // Contacting support closes both layers, the dialog and the settings below it, whereas the
    // close button above took away only the dialog.
    ASSERT_TRUE(waitUntil([&] { return w.noLayers(); }));
    ASSERT_TRUE(anna.controller->selected());
    // The setup signs up three other accounts, so the support account is one the server has by
    // itself.
    EXPECT_EQ(anna.controller->selected()->peer().username(), QStringLiteral("support"));
    EXPECT_FALSE(themed);
}

TEST_F(PanelsServerTest, SignOutFromSettingsLeavesOnlyTheSignInScreen) {
    Side anna;
    signIn(anna, "anna");
    // An open chat, so that there is a chat view to disappear after signing out.
    await(anna.controller->startChat(Person(QJsonObject{{"id", borisId}})));
    Window w(1280);
    HomeHooks hooks;
    // Must come before the hooks are moved into the home window, which can open only the panels it
    // finds in them.
    installPanels(
        hooks, anna.controller.get(), [](bool) {}, &w.root);
    auto *home = new PevraHome(
        anna.controller.get(), true, [](bool) {}, std::move(hooks), nullptr, &w.root);
    home->setGeometry(w.root.rect());
    home->show();
    // Goes the way of the home window's own navigation, through the installed hook, instead of
    // calling showSettings() directly.
    home->navigate(QStringLiteral("settings"));
    auto *settings = w.waitFor<SettingsPanel>("settings-panel");
    ASSERT_NE(settings, nullptr);
    auto *name = w.find<QLabel>("settings-name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("Анна"));
    // Declining keeps everything as it was.
    settings->activate("logout");
    w.click("dialog-cancel");
    spin(50ms);
    // Declining must keep both the account and the open panel, so the second attempt below can
    // start from the same place.
    EXPECT_TRUE(anna.controller->me());
    EXPECT_NE(w.find("settings-panel"), nullptr);
    settings->activate("logout");
    EXPECT_EQ(w.waitFor<QLabel>("confirm-text")->text(),
              QStringLiteral("Черновики этого приложения будут очищены. Сообщения на сервере сохранятся."));
    w.click("dialog-confirm");
    // Both conditions are awaited: the account ends and the layers close in separate steps, and
    // the order does not matter to the test.
    ASSERT_TRUE(waitUntil([&] { return w.noLayers() && !anna.controller->me(); }));
    EXPECT_NE(w.waitFor("login-screen"), nullptr);
    EXPECT_EQ(w.find("sidebar"), nullptr);
    EXPECT_EQ(w.find("chat-view"), nullptr);
    // Goes through all labels, but a hidden one may still hold the name; only a label that is
    // visible with it fails.
    for (QLabel *label : w.root.findChildren<QLabel *>())
        EXPECT_FALSE(label->isVisible() && label->text().contains(QStringLiteral("Анна")))
            << label->text().toStdString();
}

// ---- against a scripted server ----

TEST(PanelsScripted, AnOvertakenSearchDoesNotReplaceTheNewerResult) {
    UiHarness h;
    // Holding the exchange leaves the request unanswered, so the test decides in which order the
    // two searches get their answers.
    QList<std::pair<QByteArray, std::shared_ptr<HttpExchange>>> held;
    h.server->route("GET", "/api/users", [&](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
        held.append({req.query, ex});
    });
    h.signIn();
    Window w;
    PanelContext context;
    context.controller = h.controller.get();
    showPeople(&w.root, context, false, QStringLiteral("a&b"));
    auto *panel = w.waitFor<PeoplePanel>("people-panel");
    ASSERT_TRUE(waitUntil([&] { return held.size() == 1; }));
    EXPECT_EQ(held[0].first, QByteArray("q=a%26b")) << "the query is encoded";
    panel->findChild<QLineEdit *>("people-search")->setText(QStringLiteral("вера"));
    // The second request goes out while the first is still open, which is the overlap this test
    // needs.
    ASSERT_TRUE(waitUntil([&] { return held.size() == 2; }));
    held[1].second->respondJson(200, {{"users", QJsonArray{person("3", "Вера")}}});
    // The newer answer alone ends the loading state, although the older request is still waiting.
    ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }));
    // Two people instead of one, so a panel that took the late answer would show both a wrong
    // count and wrong ids.
    held[0].second->respondJson(200, {{"users", QJsonArray{person("2", "Стас"), person("4", "Стас 2")}}});
    // Without this pause the checks could run before the late answer arrives and would pass for
    // that reason alone.
    spin(200ms);
    ASSERT_EQ(panel->people().size(), 1);
    EXPECT_EQ(panel->people()[0].id(), QStringLiteral("3"));
    EXPECT_NE(w.tileOf("person-tile", "3"), nullptr);
}

TEST(PanelsScripted, CallHistoryListsAndCallsBackOnlyAnExistingChat) {
    UiHarness h;
    // Only chat 10 exists. The second call below names chat 99, which the controller does not
    // have, so it cannot be called back.
    h.chats = QJsonArray{chat("10", person("2", "Борис"))};
    const qint64 t = 1'700'000'000'000;
    h.server->route("GET", "/api/calls/history", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, {{"calls", QJsonArray{QJsonObject{{"peer", person("2", "Борис")},
                                                               {"outgoing", true},
                                                               {"duration", 0},
                                                               {"time", double(t)},
                                                               {"video", true},
                                                               {"chat", "10"}},
                                                   QJsonObject{{"peer", person("3", "Вера")},
                                                               {"outgoing", false},
                                                               {"duration", 75},
                                                               {"time", double(t)},
                                                               {"video", false},
                                                               {"chat", "99"}}}}});
    });
    h.signIn();
    Window w;
    QList<std::pair<QString, bool>> placed;
    PanelContext context;
    context.controller = h.controller.get();
    // Records the chat and the kind of call instead of placing one. With this hook set, the panel
    // does not need the controller's call service.
    context.screens.startCall = [&](Chat chat, bool video) -> QCoro::Task<void> {
        placed.append({chat.id(), video});
        co_return;
    };
    showCallHistory(&w.root, context);
    ASSERT_TRUE(waitUntil([&] { return w.root.findChildren<QWidget *>("call-entry").size() == 2; }));
    const auto entries = w.root.findChildren<QWidget *>("call-entry");
    // A duration of 0 is shown as a call without a connection, together with the direction.
    EXPECT_EQ(entries[0]->findChild<QLabel *>("call-subtitle")->text(),
              QStringLiteral("↗ Исходящий · Без соединения"));
    // The button repeats the kind of the past call: a camera for the video call, a phone for the
    // other.
    EXPECT_EQ(entries[0]->findChild<GButton *>("call-back")->iconName(), QStringLiteral("video"));
    EXPECT_EQ(entries[1]->findChild<GButton *>("call-back")->iconName(), QStringLiteral("phone"));
    entries[0]->findChild<GButton *>("call-back")->click();
    ASSERT_TRUE(waitUntil([&] { return placed.size() == 1; }));
    EXPECT_EQ(placed[0], (std::pair<QString, bool>{"10", true}));
    entries[1]->findChild<GButton *>("call-back")->click();
    // The missing chat is reported through the controller's error, and startCall is not reached,
    // so placed keeps its single entry.
    ASSERT_TRUE(waitUntil([&] { return h.controller->error().has_value(); }));
    EXPECT_EQ(*h.controller->error(), QStringLiteral("Переписка недоступна"));
    EXPECT_EQ(placed.size(), 1);

    // Through the home window's hook the call goes to the controller's call service, which this
    // controller does not have.
    closeAll(w);
    // Cleared first, or the wait for the next error would be satisfied by the old one.
    h.controller->dismissError();
    HomeHooks hooks;
    installPanels(hooks, h.controller.get(), {}, &w.root);
    hooks.showCallHistory();
    ASSERT_TRUE(waitUntil([&] { return w.root.findChildren<QWidget *>("call-entry").size() == 2; }));
    w.root.findChildren<QWidget *>("call-entry")[0]->findChild<GButton *>("call-back")->click();
    ASSERT_TRUE(waitUntil([&] { return h.controller->error().has_value(); }));
    EXPECT_EQ(*h.controller->error(), QStringLiteral("Звонки пока недоступны в этой сборке"));
}

TEST(PanelsScripted, SupportRefusesTheSupportAccountItselfWithoutAsking) {
    UiHarness h;
    h.me = person("1", "Поддержка");
    // Written with a capital letter on purpose: the comparison with the support login ignores
    // case.
    h.me.insert("username", "Support");
    int asked = 0;
    h.server->route("GET", "/api/users/by-name", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ++asked;
        ex->respondJson(200, {{"user", person("5", "Кто-то")}});
    });
    h.signIn();
    Window w;
    showPevraAbout(&w.root, h.controller.get());
    w.click("support-contact");
    auto *error = w.waitFor<QLabel>("support-error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(
        error->text(),
        QStringLiteral("@support — это ваш аккаунт. Другие пользователи смогут написать вам этой кнопкой."));
    // The own name is enough to decide, so the refusal comes before any request.
    EXPECT_EQ(asked, 0);
    // Someone else is answered with a user of another name: not found.
    h.me = person("1", "Анна");
    // A second harness with another account, because the first is signed in as support and would
    // be refused again without a lookup.
    UiHarness other;
    other.server->route("GET", "/api/users/by-name",
                        [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                            ++asked;
                            ex->respondJson(200, {{"user", person("5", "Кто-то")}});
                        });
    other.signIn();
    try {
        // await() passes on the failure of the coroutine, so reaching the next line means that the
        // wrong user was accepted.
        await(openSupportChat(other.controller.get()));
        ADD_FAILURE() << "a user of another name was taken for support";
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_EQ(e.message(), QStringLiteral("Не удалось найти @support. Повторите позже."));
    }
    // The counter is shared by both servers: 0 from the first and 1 from the second.
    EXPECT_EQ(asked, 1);
}

TEST(PanelsScripted, SettingsFollowTheAppearanceChoiceAndTheTraySwitchSnapsBack) {
    UiHarness h;
    h.signIn();
    Window w;
    QList<bool> themes;
    QList<bool> trayAsked;
    // The request is logged before the hook fails, so the test sees both what was asked and that
    // it was refused.
    h.controller->setOnCloseToTray([&](bool on) {
        trayAsked << on;
        throw ApiError(0, QStringLiteral("Трей недоступен"));
    });
    PanelContext context;
    context.controller = h.controller.get();
    context.onTheme = [&](bool light) { themes << light; };
    showSettings(&w.root, context, true);
    auto *settings = w.waitFor<SettingsPanel>("settings-panel");
    // Rows are replaced when the panel is rebuilt, so they are looked up again at each use; a
    // pointer kept across a change could belong to a deleted row.
    const auto row = [&](const QString &key) -> SettingsRow * {
        for (SettingsRow *r : w.root.findChildren<SettingsRow *>())
            if (r->isVisible() && r->property("key").toString() == key) return r;
        return nullptr;
    };
    ASSERT_NE(row("appearance"), nullptr);
    // Follows the true passed to showSettings() as the light choice.
    EXPECT_EQ(row("appearance")->value(), QStringLiteral("Светлое"));
    settings->activate("appearance");
    ASSERT_TRUE(waitUntil([&] { return row("dark"); }));
    // A real click: the row that is clicked goes with the rebuild it starts.
    QTest::mouseClick(row("dark"), Qt::LeftButton, {}, QPoint(8, 8));
    EXPECT_EQ(themes, QList<bool>{false});
    EXPECT_NE(w.find("appearance-panel"), nullptr);
    // The settings below the sub-panel take the new value at once, not only when the sub-panel
    // closes.
    EXPECT_EQ(row("appearance")->value(), QStringLiteral("Тёмное"));
    row("dark")->tap(); // called again even when already in force
    EXPECT_EQ(themes, (QList<bool>{false, false}));
    QTest::keyClick(w.find("appearance-panel"), Qt::Key_Escape);
    // Finishes the closing, so that the rows of the sub-panel are gone before the tray row is
    // looked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The tray switch asks its hook; the hook fails, the banner says so and the switch stays.
    ASSERT_TRUE(waitUntil([&] { return row("tray"); }));
    auto *toggle = row("tray")->findChild<ModelSwitch *>();
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->value());
    toggle->toggle();
    // The switch was on, so the hook is asked for off.
    EXPECT_EQ(trayAsked, QList<bool>{false});
    EXPECT_EQ(h.controller->error().value_or(QString()), QStringLiteral("Трей недоступен"));
    ASSERT_TRUE(waitUntil([&] { return row("tray"); }));
    // Read from a newly found row, since the failure may have rebuilt it. The value shows what is
    // in force, not what was asked for.
    EXPECT_TRUE(row("tray")->findChild<ModelSwitch *>()->value());

    // Without hooks the notification sub-panel holds only the notice.
    h.controller->setNotice(QStringLiteral("Не все системные функции доступны."));
    // No notification hook was set, so there is nothing to switch and only the text appears.
    settings->activate("notifications");
    auto *notice = w.waitFor<QLabel>("notifications-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(w.find("notifications-switch"), nullptr);
}

TEST(PanelsScripted, SupportOpensNothingWhenTheAccountChangedDuringTheLookup) {
    UiHarness h;
    std::shared_ptr<HttpExchange> held;
    int started = 0;
    // The lookup is left open so that the sign-out can happen between the question and its answer.
    h.server->route("GET", "/api/users/by-name",
                    [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { held = ex; });
    h.server->route("POST", "/api/chats", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // Counts attempts to open a chat; any would mean that the old account's request went on
        // after its end.
        ++started;
        ex->respondJson(200, {{"id", "10"}});
    });
    h.signIn();
    auto state = start(openSupportChat(h.controller.get()));
    // Makes sure that the request has reached the server. Signing out before that would test
    // another path.
    ASSERT_TRUE(waitUntil([&] { return bool(held); }));
    await(h.controller->logout());
    QJsonObject support = person("9", "Поддержка");
    // The answer is a proper support account, so the name check cannot be what stops the
    // coroutine; only the change of account can.
    support.insert("username", "support");
    held->respondJson(200, {{"user", support}});
    ASSERT_TRUE(waitUntil([&] { return state->done; }));
    // The client drops the answer of the ended session, or the account check refuses it.
    try {
        std::rethrow_exception(state->error);
    } catch (const ApiError &e) {
        EXPECT_TRUE(e.status() == 0 || e.status() == 401) << e.status();
    } catch (...) {
        ADD_FAILURE() << "no failure, or not an ApiError";
    }
    EXPECT_EQ(started, 0);
    EXPECT_FALSE(h.controller->selected());
}

TEST(PanelsScripted, ProfilesShowWhatIsThereAndOfferActionsOnlyForOthers) {
    UiHarness h;
    h.signIn();
    Window w;
    PanelContext context;
    context.controller = h.controller.get();
    // Information tiles have a subtitle and action tiles have a key. One helper reads whichever
    // exists, and the result keeps the order on screen.
    const auto tiles = [&](const char *name) {
        QStringList out;
        for (QWidget *t : w.root.findChildren<QWidget *>(name))
            out << (t->property("subtitle").isValid() ? t->property("subtitle").toString()
                                                      : t->property("key").toString());
        return out;
    };
    showProfile(&w.root, context, *h.controller->me());
    EXPECT_TRUE(tiles("profile-action").isEmpty()) << "the own profile shows only its information";
    // The test account has a username and no phone or other details, so only that tile is made.
    EXPECT_EQ(tiles("profile-info"), QStringList{"Имя пользователя"});
    closeAll(w);
    // The phone comes as a number too large for 32 bits and, as JSON numbers are doubles, must
    // still be shown in plain digits, without an exponent.
    showProfile(&w.root, context,
                Person(QJsonObject{{"id", "7"}, {"name", "Без всего"}, {"phone", 79001234567.0}}));
    // A person who is neither a contact nor blocked still gets all three actions, so they do not
    // depend on the present state.
    EXPECT_EQ(tiles("profile-action"), (QStringList{"add", "remove", "block"}));
    EXPECT_EQ(tiles("profile-info"), QStringList{"Телефон"});
    EXPECT_EQ(w.root.findChild<QWidget *>("profile-info")->findChild<QLabel *>("profile-info-value")->text(),
              QStringLiteral("79001234567"));
}

TEST(PanelsScripted, EveryOutsideTextIsDrawnAsPlainText) {
    UiHarness h;
    const QString markup = QStringLiteral("<b>жирный</b><img src=x>");
    // The own name carries the markup too, which brings the settings screen into the check.
    h.me = person("1", markup);
    h.me.insert("username", "anna");
    const QJsonArray hostile{QJsonObject{{"id", "2"}, {"name", markup}, {"username", "b"}}};
    // Contacts and blocked people get the same hostile list. It is captured by reference and
    // outlives the requests made in this test.
    for (const char *path : {"/api/contacts", "/api/blocked"})
        h.server->route("GET", path, [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"users", hostile}});
        });
    h.server->route("GET", "/api/calls/history", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // Only the peer and the chat are given, so the history also has to manage without
        // direction, time and duration.
        ex->respondJson(200, {{"calls", QJsonArray{QJsonObject{{"peer", hostile[0]}, {"chat", "1"}}}}});
    });
    h.signIn();
    Window w;
    PanelContext context;
    context.controller = h.controller.get();
    // All the screens are opened over each other and stay open, so one pass over the labels below
    // covers them together.
    showSettings(&w.root, context, true);
    showPeople(&w.root, context, true, {});
    showProfile(&w.root, context,
                Person(QJsonObject{{"id", "2"}, {"name", markup}, {"status", markup}, {"bio", markup}}));
    showBlockedPeople(&w.root, h.controller.get(), nullptr);
    showCallHistory(&w.root, context);
    changeContactStatus(&w.root, h.controller.get(), Person(hostile[0].toObject()), true);
    // Waits for the screens that depend on answers from the server. Checked earlier, their labels
    // would not exist and would escape the test.
    ASSERT_TRUE(waitUntil(
        [&] { return w.find("blocked-dialog") && w.find("call-history") && w.tileOf("person-tile", "2"); }));
    int shown = 0;
    for (QLabel *label : w.root.findChildren<QLabel *>()) {
        if (!label->text().contains(QStringLiteral("<b>"))) continue;
        ++shown;
        // A QLabel left at its default format guesses from the text and would render this as rich
        // text, so each label has to be set to plain.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
    // Guards the loop itself: if the screens showed no such names, nothing would be compared and
    // the test would pass without having checked a label.
    EXPECT_GE(shown, 8);
}

} // namespace
} // namespace pevra::test
