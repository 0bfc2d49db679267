// What a user meets in the first hour, against the real server: search keeping its place and its
// line breaks, the devices and privacy panels in the side-panel frame, a group's profile without
// a person's actions, the profile editor's error line, the two-step switch and the support
// button under the card's texts.

#include "../account/account_side.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/about/about_dialog.h"
#include "ui/account/account_security.h"
#include "ui/account/devices_privacy.h"
#include "ui/conversation/chat_view.h"
#include "ui/kit/async.h"
#include "ui/panels/panel_kit.h"
#include "ui/panels/panels.h"
#include "ui/panels/profile_editor.h"
#include "ui/panels/profile_panel.h"
#include "ui/search/message_search.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
using namespace std::chrono_literals;
// Has to match the password that the server harness gives to the accounts it signs up, or the
// login in SetUp fails.
const QString kPassword = QStringLiteral("correct-horse-1");

// Runs a real server on a temporary directory. Anna is the user at the screen, signed in through
// Side, and Boris is a bare HTTP client who supplies what she sees.
class FirstHourServerTest : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        // This client is needed just to create the account and learn its id; Anna's session in the
        // tests comes from the login below.
        annaId = QString::fromStdString(srv::Client(server->port()).signUp("anna", "Анна")["id"].get<std::string>());
        boris.emplace(server->port());
        borisId = QString::fromStdString(boris->signUp("boris", "Борис")["id"].get<std::string>());
        side = std::make_unique<Side>(server->port());
        ASSERT_TRUE(await(side->controller->login("anna", kPassword, QString(), true)));
    }
    // Takes the windows and the controller down while the server is still running.
    void TearDown() override { side.reset(); }

    // Boris writes into his chat with Anna.
    void say(const std::string &chatId, const std::string &body) {
        const srv::Reply r = boris->post("/api/chats/" + chatId + "/messages", {{"body", body}, {"clientId", srv::newClientId()}});
        // A failure leaves just this helper, so the calling test goes on with fewer messages and
        // fails later on its counts.
        ASSERT_EQ(r.status, 200) << r.raw;
    }
    std::string chatWithAnna() {
        return boris->post("/api/chats", {{"peerId", annaId.toStdString()}}).body["id"].get<std::string>();
    }
    // The height stays at 760; tests vary the width, which decides between side panel and full
    // width.
    void resize(int width, bool light = true) {
        applyTheme(&side->window, pevraTheme(light));
        side->window.resize(width, 760);
    }
    // The search task is detached because waiting for it here would block the test while the
    // search is open. The widget is polled for instead, and null comes back if it never appears.
    MessageSearch *openSearch() {
        detach(showMessageSearch(&side->window, side->controller.get(), std::nullopt, {}));
        MessageSearch *s = nullptr;
        waitUntil([&] { return (s = side->window.findChild<MessageSearch *>()) && s->isVisible(); });
        return s;
    }
    // Relies on loading() being true as soon as the key press that starts a search returns;
    // otherwise the wait would end before the search began.
    static bool settled(const MessageSearch *s) { return waitUntil([&] { return !s->loading(); }); }

    // Members are destroyed from the bottom up: first the client side, then the server, and last
    // the directory holding its data.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    std::optional<srv::Client> boris;
    QString annaId, borisId;
    std::unique_ptr<Side> side;
};

TEST_F(FirstHourServerTest, LoadingMoreResultsKeepsTheReadersPlace) {
    const std::string chatId = chatWithAnna();
    // More than one page of results, so the first search leaves a remainder and the second page
    // brings the total to exactly 57.
    for (int i = 0; i < 57; ++i) say(chatId, "страница " + std::to_string(i));
    MessageSearch *s = openSearch();
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("страница"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(settled(s));
    ASSERT_TRUE(s->hasMore());
    auto *list = s->findChild<QScrollArea *>(QStringLiteral("search-results"));
    ASSERT_TRUE(list);
    QPushButton *more = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Repeated at every poll because the scroll range grows as results are laid out, and the
        // button sits at the end of the list.
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        more = s->findChild<QPushButton *>(QStringLiteral("search-more"));
        return more && more->isVisibleTo(s);
    }));
    // A widget receives keyboard focus just in an active window, so the window is activated before
    // focus is given.
    side->window.activateWindow();
    QApplication::setActiveWindow(&side->window);
    // Focus is the point of the setup: when a focused button is disabled or removed, Qt moves
    // focus on, and a scroll area may scroll after it.
    more->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return more->hasFocus(); }));
    const int place = list->verticalScrollBar()->value();
    // At the very top a list that jumps to its start would look the same as one that stays.
    ASSERT_GT(place, 0);
    QTest::keyClick(more, Qt::Key_Space);
    // Checked before any waiting, while the request is still on its way; the same value is checked
    // again once the results are in.
    EXPECT_EQ(list->verticalScrollBar()->value(), place) << "the list jumped while the page loads";
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(s->results().size(), 57);
    EXPECT_EQ(list->verticalScrollBar()->value(), place) << "the list jumped when the page came";
    QWidget *focus = QApplication::focusWidget();
    // Someone using the keyboard must be able to go on from the list, so focus may not leave it.
    // No focus at all fails too, as a null widget has no ancestor.
    EXPECT_TRUE(focus == list || list->isAncestorOf(focus));
}

TEST_F(FirstHourServerTest, AResultKeepsTheLineBreaksOfItsMessage) {
    const std::string chatId = chatWithAnna();
    say(chatId, "Первая строка кириллицы\nи вторая строка");
    say(chatId, "одна строка кириллицы");
    MessageSearch *s = openSearch();
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("кириллицы"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(s->results().size(), 2);
    QList<QWidget *> bodies;
    // The result widgets may appear later than the result data, so both are waited for.
    ASSERT_TRUE(waitUntil([&] { return (bodies = s->findChildren<QWidget *>(QStringLiteral("search-body"))).size() == 2; }));
    for (QWidget *body : bodies) {
        const bool twoLines = body->accessibleName().contains(QLatin1Char('\n'));
        SCOPED_TRACE(body->accessibleName().toStdString());
        // Wide enough for either text on one line: only the break makes a second one.
        EXPECT_EQ(body->heightForWidth(1000), (twoLines ? 2 : 1) * body->fontMetrics().lineSpacing());
    }
}

TEST_F(FirstHourServerTest, DevicesAndPrivacyOpenInTheSidePanelFrame) {
    const struct {
        const char *name;
        QString title;
        std::function<QCoro::Task<void>(QWidget *, PevraController *)> open;
    } panels[] = {
        {"devices-panel", QStringLiteral("Подключённые устройства"), showDevices},
        {"privacy-panel", QStringLiteral("Приватность"), showPrivacy},
    };
    // 761 is the narrowest window that still gets a 400 px side panel; below it the panel takes
    // the full width. At 700 it is therefore 700 wide.
    for (const int width : {1280, 761, 700}) {
        for (const auto &p : panels) {
            SCOPED_TRACE(std::to_string(width) + " " + p.name);
            resize(width);
            detach(p.open(&side->window, side->controller.get()));
            PanelFrame *frame = nullptr;
            ASSERT_TRUE(waitUntil([&] {
                return (frame = qobject_cast<PanelFrame *>(side->find(QString::fromLatin1(p.name)))) && frame->isVisible();
            }));
            spin(20ms);
            EXPECT_EQ(frame->panel()->width(), width < 761 ? width : 400);
            // QRect::right() is the last pixel inside, one less than left plus width: in a 761
            // window the panel starts at 361 and its right() is 760.
            EXPECT_EQ(frame->panel()->geometry().right(), width - 1);
            EXPECT_EQ(frame->panel()->height(), side->window.height());
            auto *title = frame->findChild<QLabel *>(QStringLiteral("panel-title"));
            ASSERT_TRUE(title);
            EXPECT_EQ(title->text(), p.title);
            auto *back = frame->findChild<QAbstractButton *>(QStringLiteral("panel-back"));
            ASSERT_TRUE(back && back->isVisible());
            EXPECT_EQ(back->toolTip(), QStringLiteral("Назад"));
            // Becomes null by itself when the frame is deleted, which a plain pointer would not
            // show.
            const QPointer<PanelFrame> guard(frame);
            back->click();
            EXPECT_TRUE(waitUntil([&] {
                // deleteLater() leaves an event that an ordinary pass of the loop may hold back.
                // Sending it by hand makes the deletion happen here, so the next round cannot find
                // the old frame.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return !guard;
            }));
        }
    }
}

TEST_F(FirstHourServerTest, AGroupsProfileOffersNoPersonsActions) {
    // A second session for Anna beside the one in the window, used to create the group over HTTP.
    srv::Client anna(server->port());
    anna.signIn("anna");
    const std::string groupId =
        anna.post("/api/groups", {{"title", "Клуб"}, {"members", srv::json::array({borisId.toStdString()})}})
            .body["id"]
            .get<std::string>();
    const std::string personal = chatWithAnna();
    say(personal, "Привет");
    // Both chats were made behind the controller's back, so its list is refreshed before chatById
    // looks in it.
    await(side->controller->refreshChats());
    const struct {
        std::string chatId;
        bool actions;
    } cases[] = {{groupId, false}, {personal, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chatId);
        const std::optional<Chat> chat = chatById(side->controller.get(), QString::fromStdString(c.chatId));
        ASSERT_TRUE(chat);
        await(side->controller->select(*chat));
        ChatViewHooks hooks;
        PanelContext context;
        context.controller = side->controller.get();
        // Does nothing when called, but is set so that the context offers this screen; the four
        // actions expected of a person are counted with it in place.
        context.screens.startSecretChat = [](const Person &) {};
        // Captures the context by reference. That holds because the view, which keeps the hook, is
        // deleted before this round of the loop ends.
        hooks.onProfile = [&](const Person &person) { showProfile(&side->window, context, person); };
        auto *view = new ChatView(side->controller.get(), *chat, false, hooks, nullptr, nullptr, &side->window);
        view->setGeometry(side->window.rect());
        view->show();
        auto *profile = view->findChild<QAbstractButton *>(QStringLiteral("header-profile"));
        ASSERT_TRUE(profile);
        profile->click();
        QWidget *panel = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (panel = side->find(QStringLiteral("profile-panel"))) != nullptr; }));
        const QList<QWidget *> actions = panel->findChildren<QWidget *>(QStringLiteral("profile-action"));
        EXPECT_EQ(actions.size(), c.actions ? 4 : 0);
        // Removes the profile panel, so that the next case waits for its own and does not count
        // the actions of this one.
        side->clear();
        delete view;
    }
}

TEST_F(FirstHourServerTest, TheProfileEditorShowsItsErrorLineWhole) {
    QFile big(data.path() + QStringLiteral("/big.png"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // 5 × 1024 × 1024 is 5242880, and one more byte makes the smallest file over the limit. The
    // bytes are no picture, so the expected message also shows that size is judged before content.
    big.write(QByteArray(5 * 1024 * 1024 + 1, 'x'));
    big.close();
    for (const int width : {1280, 700}) {
        SCOPED_TRACE(width);
        resize(width);
        // Replaces the file dialog with a function that answers with the large file at once.
        editProfile(&side->window, side->controller.get(), nullptr,
                    [path = big.fileName()](std::function<void(QString)> chosen) { chosen(path); });
        QAbstractButton *photo = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (photo = side->find<QAbstractButton>(QStringLiteral("editor-photo"))) && photo->isVisible(); }));
        photo->click();
        QLabel *error = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (error = side->find<QLabel>(QStringLiteral("editor-error"))) && error->isVisible(); }));
        // Gives the layout and any scrolling time to settle before positions are measured.
        spin(50ms);
        EXPECT_EQ(error->text(), QStringLiteral("Фото должно быть меньше 5 МБ"));
        // heightForWidth is the height that the wrapped text needs at this width; less than that
        // would hide its last line.
        EXPECT_GE(error->height(), error->heightForWidth(error->width())) << "the line is cut";
        // And it lies in the part of the scroll area that is shown.
        auto *scroll = qobject_cast<QScrollArea *>(error->parentWidget()->parentWidget()->parentWidget());
        // Three parents up from the label are the scroll area's content, its viewport and the area
        // itself. Another container around the label would make the cast give null and stop the
        // test here.
        ASSERT_TRUE(scroll);
        // Puts the label into viewport coordinates, where scrolling is already taken into account,
        // so containment means that it can be seen whole.
        const QRect inView(error->mapTo(scroll->viewport(), QPoint(0, 0)), error->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << "at " << inView.y() << "+" << inView.height()
                                                                 << " in " << scroll->viewport()->height();
        side->clear();
    }
}

TEST_F(FirstHourServerTest, TwoStepVerificationIsASwitchInBothLooks) {
    for (const bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        resize(960, light);
        showAccountSecurity(&side->window, side->controller.get());
        auto *panel = side->find<AccountSecurityPanel>(QStringLiteral("account-security"));
        ASSERT_TRUE(panel);
        ASSERT_TRUE(waitUntil([&] { return !panel->loading(); }));
        // The loaded tiles are shown by the layout on the next turn of the event loop.
        QCheckBox *toggle = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (toggle = side->find<QCheckBox>(QStringLiteral("security-totp-switch"))) && toggle->isVisible(); }));
        // The account is new, so two-step verification is off, and the knob positions below depend
        // on that.
        ASSERT_FALSE(toggle->isChecked());
        // Off: a track wider than tall with the white knob at its left end.
        EXPECT_GE(toggle->width(), 40);
        // Integer arithmetic: a switch 24 high must be wider than 36.
        EXPECT_GT(toggle->width(), toggle->height() * 3 / 2);
        // Cut from the whole window and not from the switch alone, so that the colours include
        // whatever lies behind it.
        const QImage shot = side->window.grab(QRect(toggle->mapTo(&side->window, QPoint(0, 0)), toggle->size())).toImage();
        // Half the height in from the left is the centre of a round knob. For a switch of 44 × 24
        // the two samples are at x = 12 and x = 32, both at y = 12.
        const QColor knob = shot.pixelColor(toggle->height() / 2, toggle->height() / 2);
        const QColor far = shot.pixelColor(toggle->width() - toggle->height() / 2, toggle->height() / 2);
        EXPECT_GT(qGray(knob.rgb()), 240) << "the knob";
        // The knob must stand out from the track in the light look too, where both are pale.
        EXPECT_GT(qGray(knob.rgb()) - qGray(far.rgb()), 10) << "the track beside the knob";
        side->clear();
    }
}

TEST_F(FirstHourServerTest, TheSupportButtonIsCentredUnderTheCard) {
    for (const int width : {1280, 700}) {
        SCOPED_TRACE(width);
        resize(width);
        showPevraAbout(&side->window, side->controller.get());
        QWidget *card = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (card = side->find(QStringLiteral("support-card"))) && card->isVisible(); }));
        spin(30ms);
        auto *button = card->findChild<QWidget *>(QStringLiteral("support-contact"));
        ASSERT_TRUE(button);
        // geometry() counts from the parent, so this compares with the card's own rectangle as
        // long as the button is its direct child.
        const int middle = button->geometry().center().x();
        EXPECT_LE(std::abs(middle - card->rect().center().x()), 2);
        // A card 620 wide gives the full 500, one 480 wide gives 440. The 2 px of tolerance allow
        // for rounding in the layout.
        EXPECT_NEAR(button->width(), std::min(500, card->width() - 40), 2);
        // The picture of the build, not the fallback icon.
        EXPECT_FALSE(card->findChildren<QLabel *>().isEmpty());
        bool picture = false;
        // One label with a picture is enough; the other labels of the card hold text and have a
        // null pixmap.
        for (const QLabel *l : card->findChildren<QLabel *>())
            picture = picture || !l->pixmap().isNull();
        EXPECT_TRUE(picture);
        side->clear();
    }
}

} // namespace
} // namespace pevra::test
