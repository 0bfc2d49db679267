// The conversation view against a scripted server: its body states and header, the composer's
// keys and limits, read receipts, the message menu with its dialogs, and plain text throughout.

#include "core/api/api_error.h"
#include "core/calls/pevra_calls.h"
#include "ui/conversation/chat_header.h"
#include "ui/conversation/chat_view.h"
#include "ui/conversation/composer.h"
#include "ui/conversation/forward_dialog.h"
#include "ui/conversation/line_label.h"
#include "ui/conversation/message_list_view.h"
#include "ui/home/home.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"

#include "../ui_harness.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoro/QCoroTimer>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// Markup that Qt's rich text would act on: bold type and an image read from a local file. Tests
// put it in names, bodies and quotes and expect it back character for character.
const QString kHostile = QStringLiteral("<b>x</b><img src=file:///etc/passwd>");

// Takes null, so the result of find can go straight in. A false answer covers both a missing and a
// hidden widget; tests that need the widget not to exist compare find with nullptr instead.
// Visibility also needs the parents shown, which open sees to.
bool shown(const QWidget *w) {
    return w && w->isVisible();
}

// Types text as key presses (the test library's own typing takes Latin-1 only).
void typeText(QWidget *w, const QString &text) {
    // Goes by UTF-16 unit, so a character outside the basic plane would arrive as two half keys;
    // the callers type text of single units. The events are sent, not posted, so the input has
    // handled them all when this returns.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &release);
    }
}

// Builds a message of chat 10 as the server would send it. The time grows by a second per id, so
// id 5 is at 1'700'000'005'000 and the order by id is also the order by time. Values in extra are
// inserted last and replace base fields, which is how a test swaps the author.
QJsonObject message(qint64 id, const QString &sender, const QString &body, QJsonObject extra = {}) {
    QJsonObject o{{"id", id},
                  {"chat_id", "10"},
                  {"sender_id", sender},
                  {"body", body},
                  {"kind", "text"},
                  {"created_at", 1'700'000'000'000.0 + double(id) * 1000},
                  {"author", person(sender, sender == "1" ? "Анна Смирнова" : "Борис")}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// A secret-chat service whose one chat ("12") is ready; its sends wait until released.
class ReadySecrets : public SecretChatService {
public:
    QCoro::Task<void> initialize(QString) override { co_return; }
    void reset() override {}
    void dispose() override {}
    QCoro::Task<void> forget(QString) override { co_return; }
    QCoro::Task<QJsonObject> open(QString) override { co_return QJsonObject{}; }
    // Chat 12 is the secret chat that the fixture's SetUp creates, so its composer is available
    // with this service in place.
    bool ready(const QString &chatId) const override { return chatId == "12"; }
    QCoro::Task<QList<Message>> decrypt(QList<Message> messages) override { co_return messages; }
    QCoro::Task<QList<Message>> decrypt(QString, QList<Message> messages) override { co_return messages; }
    // Counts the call first, so a test can see it arrive, then checks every 5 ms whether it was
    // released. The failure flag is read after the wait, so a test can set it while the send is
    // under way. The results get ids from 901 up.
    QCoro::Task<QJsonObject> send(QString chatId, QString text) override {
        ++sends;
        while (!released)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Uses up the release, so one release lets one waiting send through and the next send
        // waits again.
        released = false;
        if (fail) throw ApiError(403, "Ключи чата не совпадают");
        co_return QJsonObject{{"id", 900 + sends},
                              {"chat_id", chatId},
                              {"sender_id", "1"},
                              {"kind", "secret"},
                              {"decrypted", true},
                              {"body", text},
                              {"created_at", 1'700'000'000'000.0}};
    }
    int sends = 0;
    bool released = false;
    bool fail = false;
};

// One request as the fixture recorded it. A body that is not a JSON object is kept as an empty
// one.
struct Request {
    QByteArray method;
    QString path;
    QJsonObject body;
};

// One window with the home page, whose conversation pane is the real view, over a scripted server
// that records every request it does not answer from a route.
class ViewFixture : public testing::Test {
protected:
    // Prepares the server before anything is opened. By index the chats are 0 for chat 10, 1 for
    // chat 11 and 2 for the secret chat 12. The handlers read the fixture's fields at the time of
    // each request, so a test can fill messages or flip a hold or fail flag after this has run.
    void SetUp() override {
        h.chats = QJsonArray{chat("10", person("2", "Борис", 1, true)), chat("11", person("3", "Вера")),
                             chat("12", person("4", "Тайный"), {{"secret", true}})};
        h.server->route("GET", "/api/chats/10/messages",
                        [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
                            // A request for an older page is noted and answered with an empty last
                            // page, so the history ends there and the loading does not go on.
                            if (req.target.contains("before=")) {
                                olderPages.append(QString::fromUtf8(req.target));
                                ex->respondJson(200, {{"messages", QJsonArray{}}, {"hasMore", false}});
                                return;
                            }
                            if (holdMessages) {
                                heldMessages.append(ex);
                                return;
                            }
                            ex->respondJson(200, {{"messages", messages}, {"hasMore", hasMore}});
                        });
        // Takes the requests that no route answers. Each is recorded before the hold flags are
        // looked at, so a held request can already be counted. A path a test gives its own route
        // is no longer recorded here.
        h.server->setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            const QJsonObject body = QJsonDocument::fromJson(req.body).object();
            requests.append({req.method, QString::fromUtf8(req.path), body});
            if (req.method == "POST" && req.path == "/api/chats/10/messages") {
                // Holding comes before failing: with both flags set the request waits and gets no
                // error.
                if (holdSends) {
                    heldSends.append(ex);
                    return;
                }
                if (failSends) {
                    ex->respondJson(400, {{"error", "Стикер недоступен"}});
                    return;
                }
                // Echoes the client id, by which the sent message and the copy already shown count
                // as one. Ids start at 100, above the ones the tests give their own messages.
                QJsonObject sent = message(nextId++, "1", body.value("body").toString(),
                                           {{"client_id", body.value("clientId")}});
                ex->respondJson(200, {{"message", sent}});
                return;
            }
            if (req.path == "/api/messages/forward" && holdForward) {
                heldForward.append(ex);
                return;
            }
            ex->respondJson(200, {});
        });
    }

    // Answers whatever a test left held, so that code waiting for a reply can finish while the
    // controller and the window still exist. The short spin delivers those answers. An exchange a
    // test has answered itself must be out of its list by now, or it would be answered twice.
    void TearDown() override {
        for (auto &ex : heldMessages)
            ex->respondJson(200, {{"messages", QJsonArray{}}});
        for (auto &ex : heldSends)
            ex->respondJson(500, {{"error", "later"}});
        for (auto &ex : heldForward)
            ex->respondJson(200, {});
        spin(20ms);
    }

    // Builds the window, signs in and waits for the chat list. Changes to the chats, or a replaced
    // controller, must come before this call, since the page takes the controller's plain pointer.
    // It opens no conversation; that is left to select.
    void open(int width = 1200, ChatViewHooks hooks = {}) {
        applyTheme(&root, pevraTheme(true));
        HomeHooks homeHooks;
        // The hooks are captured by value because views are created after open has returned, when
        // its parameter no longer exists.
        homeHooks.chatView = [this, hooks](const Chat &chat, bool compact, QWidget *parent) -> QWidget * {
            return new ChatView(h.controller.get(), chat, compact, hooks, nullptr, nullptr, parent);
        };
        home = new PevraHome(
            h.controller.get(), true, [](bool) {}, homeHooks, nullptr, &root);
        root.resize(width, 800);
        home->setGeometry(root.rect());
        root.show();
        h.boot();
        h.signIn();
        // A failed ASSERT returns from this function alone, so the calling test would go on; the
        // macro also requires the function to return void.
        ASSERT_TRUE(waitUntil([&] { return h.controller->chats().size() == h.chats.size(); }));
    }

    // Selects by position in the controller's list and waits for both the view and its first page.
    // It returns null if no view came in time. A test that holds the first page has to select by
    // hand, or this would wait for the page in vain.
    ChatView *select(int index = 0) {
        auto task = h.controller->select(h.controller->chats().at(index));
        waitUntil([&] { return view() && !h.controller->loadingMessages(); });
        return view();
    }

    // The view of the current key (one replaced a moment ago may still wait for its deletion).
    ChatView *view() const {
        if (!home) return nullptr;
        for (ChatView *v : home->findChildren<ChatView *>()) {
            // The key names the chat and the place in its history, so after a jump within the same
            // chat the old view no longer matches.
            if (v->property("chatKey").toString() == home->chatKey()) return v;
        }
        return nullptr;
    }

    // Compares the whole path but not the method, so a GET that reached the fallback is counted
    // together with a POST to the same path.
    QList<Request> requestsTo(const QString &path) const {
        QList<Request> out;
        for (const Request &r : requests) {
            if (r.path == path) out.append(r);
        }
        return out;
    }

    // In the current view, else in the window's layers; never in a view that was replaced.
    template <typename T = QWidget> T *find(const QString &name) const {
        // Looks in the open conversation first, then through the whole window, where dialogs and
        // menus live. A null result can mean that the widget exists only in a replaced view or in
        // a closing layer.
        ChatView *current = view();
        if (current) {
            if (T *w = current->findChild<T *>(name)) return w;
        }
        for (T *w : root.findChildren<T *>(name)) {
            bool stale = false;
            for (QWidget *p = w; p; p = p->parentWidget()) {
                if (auto *v = qobject_cast<ChatView *>(p); v && v != current) stale = true;
                // A layer that is on its way out counts as gone, so tests can check right after a
                // click that a menu has closed.
                if (auto *layer = qobject_cast<ModalLayer *>(p); layer && layer->closing()) stale = true;
            }
            if (!stale) return w;
        }
        return nullptr;
    }

    // Declared before the window and so destroyed after it: the widgets go first, while the
    // controller they point to is still there.
    UiHarness h;
    QWidget root;
    PevraHome *home = nullptr;
    QJsonArray messages;
    QList<Request> requests;
    bool holdMessages = false, holdSends = false, holdForward = false, hasMore = false, failSends = false;
    QStringList olderPages;
    QList<std::shared_ptr<HttpExchange>> heldMessages, heldSends, heldForward;
    qint64 nextId = 100;
};

// ---- body, header and wiring ----

TEST_F(ViewFixture, SpinnerThenEmptyCardThenTheFirstMessage) {
    // Set before the chat is opened, so the first page stays unanswered and the spinner can be
    // seen. The select helper is not used because it waits for that page.
    holdMessages = true;
    open();
    auto task = h.controller->select(h.controller->chats().at(0));
    ASSERT_TRUE(waitUntil([&] { return view() != nullptr; }));
    EXPECT_EQ(home->chatKey(), "10:latest");
    EXPECT_TRUE(shown(find("chat-spinner")));
    EXPECT_FALSE(shown(find("empty-card")));
    holdMessages = false;
    for (auto &ex : heldMessages)
        ex->respondJson(200, {{"messages", QJsonArray{}}, {"hasMore", false}});
    // Emptied so that TearDown does not answer the same exchanges a second time.
    heldMessages.clear();
    ASSERT_TRUE(waitUntil([&] { return shown(find("empty-card")); }));
    EXPECT_FALSE(shown(find("chat-spinner")));
    EXPECT_EQ(find("empty-card")->accessibleName(), "Здесь начинается ваша переписка.\nСкажите «Привет» 👋");
    EXPECT_TRUE(shown(find("chat-wallpaper")));
    EXPECT_TRUE(shown(find("composer")));
    EXPECT_EQ(find<LineLabel>("header-name")->text(), "Борис");
    EXPECT_EQ(find<LineLabel>("header-status")->text(), "в сети");
    EXPECT_EQ(find<LineLabel>("header-status")->color(), QColor::fromRgba(kOnlineStatus));
    // Without hooks only the close button stands in the wide header.
    for (const char *name : {"header-audio", "header-video", "header-search", "header-profile"})
        EXPECT_EQ(find(name), nullptr) << name;
    ASSERT_TRUE(shown(find("header-close")));

    // Typing and Enter: the message shows at once and the card gives way to the list.
    ComposerInput *input = view()->composer()->input();
    input->setFocus();
    typeText(input, "Привет");
    // Checked without a wait: the draft follows each key press.
    EXPECT_EQ(h.controller->drafts().value("10"), "Привет");
    EXPECT_TRUE(shown(find("composer-send")));
    QTest::keyClick(input, Qt::Key_Return);
    // The input is empty as soon as Enter is handled, before the server has answered.
    EXPECT_TRUE(input->toPlainText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/chats/10/messages").size() == 1; }));
    EXPECT_EQ(requestsTo("/api/chats/10/messages").at(0).body.value("body"), "Привет");
    // The count stays at 1: the copy shown at once and the server's answer are matched by client
    // id, not listed twice.
    ASSERT_TRUE(waitUntil([&] { return view()->list()->messageCount() == 1 && shown(view()->list()); }));
    EXPECT_FALSE(shown(find("empty-card")));
    EXPECT_FALSE(h.controller->drafts().contains("10"));

    // Closing from the header: the view goes, the key is empty.
    find<QAbstractButton>("header-close")->click();
    ASSERT_TRUE(waitUntil([&] { return home->chatKey().isEmpty(); }));
    ASSERT_TRUE(waitUntil([&] { return view() == nullptr; }));
}

TEST_F(ViewFixture, HistoryModeRecreatesTheViewWithTheWayBack) {
    messages = QJsonArray{message(1, "2", "первое"), message(2, "2", "второе")};
    open();
    ChatView *first = select();
    ASSERT_TRUE(first);
    EXPECT_FALSE(shown(find("return-to-latest")));
    // The route must exist before the jump, or the fallback would answer with an empty object and
    // no messages.
    h.server->route("GET", "/api/chats/10/around",
                    [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                        ex->respondJson(200, {{"messages", messages}});
                    });
    // The jump puts the target's id in the key, which goes from 10:latest to 10:1. The changed key
    // is what makes the page build a new view, so the pointer differs from the first one.
    EXPECT_NO_THROW(await(h.controller->jumpToMessage(h.controller->chats().at(0), 1)));
    ASSERT_TRUE(waitUntil([&] { return home->chatKey() == "10:1"; }));
    ASSERT_TRUE(waitUntil([&] { return view() && view() != first && shown(find("return-to-latest")); }));
    // Shown even at the bottom of the history window.
    EXPECT_TRUE(view()->atBottom());
    find<QPushButton>("return-to-latest")->click();
    ASSERT_TRUE(waitUntil([&] { return home->chatKey() == "10:latest"; }));
    ASSERT_TRUE(waitUntil([&] { return view() && !shown(find("return-to-latest")); }));
}

TEST_F(ViewFixture, HeaderButtonsFollowTheirHooksAndFailuresReachTheBanner) {
    QStringList calls;
    ChatViewHooks hooks;
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. The error
    // is then kept in the task and comes out where the task is awaited, not in the middle of the
    // button's click.
    hooks.startCall = [&calls](Chat chat, bool video) -> QCoro::Task<void> {
        calls << chat.id() + (video ? ":video" : ":audio");
        throw ApiError(409, "Звонок уже идёт");
        co_return;
    };
    hooks.showMessageSearch = [&calls](const Chat &c) { calls << "search:" + c.id(); };
    hooks.onProfile = [&calls](const Person &p) { calls << "profile:" + p.id(); };
    hooks.showSecretSettings = [&calls](const Chat &c) { calls << "secret:" + c.id(); };
    hooks.secretStatusCard = [](const Chat &, QWidget *parent) {
        auto *card = new QLabel(QStringLiteral("Ожидание собеседника"), parent);
        card->setObjectName("secret-card");
        return card;
    };
    open(1200, hooks);
    select(0);
    for (const char *name :
         {"header-audio", "header-video", "header-search", "header-profile", "header-close"})
        EXPECT_TRUE(shown(find(name))) << name;
    find<QAbstractButton>("header-audio")->click();
    find<QAbstractButton>("header-video")->click();
    find<QAbstractButton>("header-search")->click();
    find<QAbstractButton>("header-profile")->click();
    // No wait is needed before this check: each hook is entered while its button's click is
    // handled. The person passed on is the peer, number 2, and not the chat.
    EXPECT_EQ(calls, (QStringList{"10:audio", "10:video", "search:10", "profile:2"}));
    // The name and the avatar open the profile too.
    QTest::mouseClick(find("header-names"), Qt::LeftButton);
    QTest::mouseClick(find("header-avatar"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return calls.size() == 6; }));
    EXPECT_EQ(calls.mid(4), (QStringList{"profile:2", "profile:2"}));
    // The error thrown by the call hook ends up as the controller's error text, and the view goes
    // on working.
    ASSERT_TRUE(waitUntil([&] { return h.controller->error() == QStringLiteral("Звонок уже идёт"); }));
    EXPECT_TRUE(view()->composer()->isEnabled());

    // A secret chat that is not ready: the status card, no composer, no search; profile opens
    // the secret-chat settings.
    calls.clear();
    auto task = h.controller->select(h.controller->chats().at(2));
    ASSERT_TRUE(
        waitUntil([&] { return home->chatKey() == "12:latest" && view() && view()->chat().id() == "12"; }));
    // The view of a secret chat can be there before loading ends, so the state is checked after
    // both.
    waitUntil([&] { return !h.controller->loadingMessages(); });
    EXPECT_TRUE(shown(find("secret-card")));
    EXPECT_FALSE(shown(find("composer")));
    EXPECT_FALSE(shown(find("jump-to-bottom")));
    EXPECT_FALSE(shown(view()->list()));
    // The button is not built at all here, which is more than being hidden. The call button next
    // to it stays.
    EXPECT_EQ(find("header-search"), nullptr);
    EXPECT_TRUE(shown(find("header-audio")));
    find<QAbstractButton>("header-profile")->click();
    EXPECT_EQ(calls, (QStringList{"secret:12"}));
}

TEST_F(ViewFixture, CallButtonsStartCallsThroughTheCallService) {
    ControllerServices services;
    // The factory gives no call media; the call in this test is refused, so none is needed.
    services.calls = callsFactory([]() -> std::unique_ptr<CallMedia> { return nullptr; });
    // Replaced before open, because the page and the views keep the plain pointer they are given.
    // A later swap would leave them with a deleted controller.
    h.controller.reset(new PevraController(h.api.get(), &h.accountState, std::move(services)));
    h.chats.append(chat("13", person("6", "Команда"), {{"group", QJsonObject{{"count", 4}}}}));
    open();
    // The group was appended after the three chats from SetUp, so its index is 3.
    select(3);
    ASSERT_TRUE(view() && view()->chat().id() == "13");
    ASSERT_TRUE(shown(find("header-audio")));
    // The service refuses a group call; its text reaches the banner and the view stays.
    find<QAbstractButton>("header-video")->click();
    ASSERT_TRUE(waitUntil([&] {
        return h.controller->error() == QStringLiteral("Звонки доступны в обычной личной переписке");
    }));
    EXPECT_EQ(find<LineLabel>("header-status")->text(), "4 участников");
}

TEST_F(ViewFixture, CompactLayoutBackClosesThePickerFirst) {
    ChatViewHooks hooks;
    hooks.messagePicker = [](std::function<void(QString)>, bool, ChatViewHooks::StickerSend,
                             QWidget *parent) {
        auto *w = new QLabel("picker", parent);
        w->setObjectName("picker");
        return static_cast<QWidget *>(w);
    };
    open(700, hooks);
    ChatView *v = select(0);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->compact());
    EXPECT_EQ(v->header()->height(), ChatHeader::kCompactHeight);
    EXPECT_TRUE(shown(find("header-back")));
    EXPECT_FALSE(shown(find("chat-wallpaper"))); // the window's own shows through
    find<QAbstractButton>("composer-smile")->click();
    ASSERT_TRUE(v->pickerOpen());
    EXPECT_TRUE(shown(find("picker")));
    // The result says whether the view used the request. The first call closes the picker and
    // keeps the chat, the second leaves the chat, and both return true.
    EXPECT_TRUE(v->back());
    EXPECT_FALSE(v->pickerOpen());
    // Gives a wrongly started deselection time to happen before the check that the chat is still
    // selected.
    spin(20ms);
    EXPECT_TRUE(h.controller->selected().has_value());
    EXPECT_TRUE(v->back());
    ASSERT_TRUE(waitUntil([&] { return !h.controller->selected().has_value(); }));

    // A wider window turns the kept view into the wide layout; back requests then pass.
    ChatView *again = select(0);
    root.resize(1200, 800);
    home->setGeometry(root.rect());
    spin(20ms);
    // The same pointer shows that the resize changed the layout in place, so the view's state is
    // not lost.
    EXPECT_EQ(view(), again);
    EXPECT_FALSE(again->compact());
    EXPECT_EQ(again->header()->height(), ChatHeader::kWideHeight);
    EXPECT_FALSE(again->back());
}

TEST_F(ViewFixture, ScrollingHoldsTheViewportFollowsTheNewestAndLoadsOlderPages) {
    // Every third message is the user's own: 3, 6, 9 and so on. Sixty of them make the list much
    // taller than the window, as the scroll checks need.
    for (int i = 1; i <= 60; ++i)
        messages.append(message(i, i % 3 ? "2" : "1", QStringLiteral("сообщение %1").arg(i)));
    hasMore = true;
    open();
    ChatView *v = select(0);
    MessageListView *list = v->list();
    // The extent is how far the list can scroll. Positions are counted from the newest message at
    // 0 upwards, so a larger position means older messages.
    ASSERT_TRUE(waitUntil([&] { return list->extent() > 1000; }));
    EXPECT_TRUE(v->atBottom());
    EXPECT_FALSE(shown(find("jump-to-bottom")));

    // Scrolled up by 61: a new message below leaves the reader on the same messages.
    list->jumpTo(61);
    spin(30ms);
    ASSERT_NEAR(list->position(), 61, 0.5);
    EXPECT_TRUE(v->atBottom()); // below 70 still counts as the bottom
    const qreal e0 = list->extent();
    h.sendEvent("message", message(61, "2", "новое"));
    ASSERT_TRUE(waitUntil([&] { return list->extent() > e0; }));
    ASSERT_TRUE(waitUntil([&] { return list->position() > 61; }));
    // The position must grow by exactly the height that was added below. If the new bubble adds
    // 40, the position goes from 61 to 101 and the same messages stay in sight.
    EXPECT_NEAR(list->position(), 61 + (list->extent() - e0), 1);

    // Within 60 of the bottom the list stays at its place from the bottom: the new one shows.
    list->jumpTo(60);
    spin(30ms);
    const qreal e1 = list->extent();
    h.sendEvent("message", message(62, "2", "ещё новее"));
    ASSERT_TRUE(waitUntil([&] { return list->extent() > e1; }));
    spin(50ms);
    // At 60 the position stays as it was, so the content moves up and the new message comes into
    // view. One unit higher, at 61, the list held its messages instead; that is the border this
    // test pins down.
    EXPECT_NEAR(list->position(), 60, 1);

    // Further up the round button shows and takes the list back to the newest message.
    list->jumpTo(150);
    ASSERT_TRUE(waitUntil([&] { return !v->atBottom(); }));
    EXPECT_TRUE(shown(find("jump-to-bottom")));
    find<QAbstractButton>("jump-to-bottom")->click();
    ASSERT_TRUE(waitUntil([&] { return v->atBottom() && list->position() < 1; }));
    EXPECT_FALSE(shown(find("jump-to-bottom")));

    // Near the top the next older page is asked for, once.
    EXPECT_TRUE(olderPages.isEmpty());
    // A place 100 short of the oldest end is near enough to ask for more.
    list->jumpTo(list->extent() - 100);
    ASSERT_TRUE(waitUntil([&] { return !olderPages.isEmpty(); }));
    // The page is asked for by the oldest id already loaded, which is 1.
    EXPECT_TRUE(olderPages.first().endsWith("before=1")) << olderPages.first().toStdString();
    spin(50ms);
    // Still one after the extra 50 ms, although the list stays near the top: the empty reply said
    // there are no more pages.
    EXPECT_EQ(olderPages.size(), 1);
}

TEST_F(ViewFixture, ALookChangeRecoloursTheOpenView) {
    open();
    select(1);
    // This peer is not online, so the status has the muted colour, which differs between the looks
    // and shows whether the change arrived.
    ASSERT_EQ(find<LineLabel>("header-status")->color(), PevraColors(true).muted());
    // Both steps are made, as a change of look concerns the window's theme and the page's own
    // light flag.
    applyTheme(&root, pevraTheme(false));
    home->setLight(false);
    ASSERT_TRUE(
        waitUntil([&] { return find<LineLabel>("header-status")->color() == PevraColors(false).muted(); }));
    EXPECT_EQ(find<LineLabel>("header-name")->text(), "Вера");
}

TEST_F(ViewFixture, PickerInsertsEmojiAndClosesOnlyForAnAcceptedSticker) {
    std::function<void(QString)> onEmoji;
    ChatViewHooks::StickerSend onSticker;
    bool stickersAllowed = false;
    ChatViewHooks hooks;
    hooks.messagePicker = [&](std::function<void(QString)> emoji, bool allowStickers,
                              ChatViewHooks::StickerSend sticker, QWidget *parent) {
        onEmoji = std::move(emoji);
        onSticker = std::move(sticker);
        stickersAllowed = allowStickers;
        return new QLabel("picker", parent);
    };
    open(1200, hooks);
    ChatView *v = select(0);
    find<QAbstractButton>("composer-smile")->click();
    ASSERT_TRUE(v->pickerOpen());
    EXPECT_TRUE(shown(find("picker-popup")));
    EXPECT_TRUE(stickersAllowed);
    EXPECT_LE(find("picker-popup")->width(), ChatView::kPickerMaxWidth);
    // The popup has to end above the composer, so it does not cover the text being written.
    EXPECT_LE(find("picker-popup")->geometry().bottom(), v->composer()->geometry().top());

    // An empty input takes the emoji at the start; a selected word is replaced by it.
    ComposerInput *input = v->composer()->input();
    onEmoji("😀");
    EXPECT_EQ(input->toPlainText(), "😀");
    input->setPlainText("мир привет");
    QTextCursor word = input->textCursor();
    // Sets the anchor at 0 and moves the cursor to 3, which selects the three letters of the first
    // word and leaves the space after it.
    word.setPosition(0);
    word.setPosition(3, QTextCursor::KeepAnchor);
    input->setTextCursor(word);
    onEmoji("🔥");
    EXPECT_EQ(input->toPlainText(), "🔥 привет");
    // The cursor stands after the emoji, which takes two UTF-16 units, so the position is 2 and
    // not 1.
    EXPECT_EQ(input->textCursor().position(), QStringLiteral("🔥").size());
    EXPECT_TRUE(v->pickerOpen());

    // A refused sticker leaves the picker open; an accepted one closes it.
    failSends = true;
    auto refused = start(onSticker("st-1"));
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/chats/10/messages").size() == 1; }));
    // The request has been recorded but its refusal may still be on the way; the pause lets it
    // arrive before the picker is checked and before the flag is turned back.
    spin(50ms);
    EXPECT_TRUE(v->pickerOpen());
    EXPECT_EQ(requestsTo("/api/chats/10/messages").at(0).body.value("sticker"), "st-1");
    EXPECT_EQ(requestsTo("/api/chats/10/messages").at(0).body.value("kind"), "sticker");
    failSends = false;
    auto accepted = start(onSticker("st-2"));
    // Waits for the task as well as the picker, so no send is still running when the test's local
    // variables go.
    ASSERT_TRUE(waitUntil([&] { return !v->pickerOpen() && accepted->done; }));
    EXPECT_TRUE(refused->done);
    EXPECT_FALSE(shown(find("picker-popup")));
}

TEST_F(ViewFixture, PickingAnEmojiGivesTheKeyboardBackToTheInput) {
    std::function<void(QString)> onEmoji;
    ChatViewHooks hooks;
    hooks.messagePicker = [&](std::function<void(QString)> emoji, bool, ChatViewHooks::StickerSend,
                              QWidget *parent) {
        onEmoji = std::move(emoji);
        // A focusable picker, like the browser's search field and grid.
        auto *picker = new QLineEdit(parent);
        picker->setObjectName("fake-picker");
        return picker;
    };
    open(1200, hooks);
    ChatView *v = select(0);
    find<QAbstractButton>("composer-smile")->click();
    ASSERT_TRUE(v->pickerOpen());
    auto *picker = find<QLineEdit>("fake-picker");
    ASSERT_NE(picker, nullptr);
    picker->setFocus();
    // The picker must really hold the focus first, or the later check would pass without anything
    // having moved it.
    ASSERT_TRUE(waitUntil([&] { return picker->hasFocus(); }));
    onEmoji("😀");
    ComposerInput *input = v->composer()->input();
    EXPECT_EQ(input->toPlainText(), "😀");
    EXPECT_TRUE(waitUntil([&] { return input->hasFocus(); }));
    EXPECT_TRUE(v->pickerOpen());
    // The keys go to whichever widget has the focus, not to the input by name, so the text proves
    // where typing ends up.
    QTest::keyClicks(QApplication::focusWidget(), "ok");
    EXPECT_EQ(input->toPlainText(), "😀ok") << "typing goes on in the input";
}

TEST_F(ViewFixture, SecretChatSendWaitsAndKeepsTheTextUntilTheServerHasIt) {
    ReadySecrets *secrets = nullptr;
    ControllerServices services;
    // The controller owns the service; the plain pointer is kept so the test can steer it. The
    // factory runs for the controller built below, and the pointer must not be used once that
    // controller is gone.
    services.secrets = [&secrets](PevraApi &, AccountIdSource, SecureAccountState &) {
        auto s = std::make_unique<ReadySecrets>();
        secrets = s.get();
        return std::unique_ptr<SecretChatService>(std::move(s));
    };
    h.controller.reset(new PevraController(h.api.get(), &h.accountState, std::move(services)));
    int attachments = 0;
    ChatViewHooks hooks;
    hooks.chooseAttachment = [&attachments](const Chat &) { ++attachments; };
    open(1200, hooks);
    ChatView *v = select(2);
    ASSERT_TRUE(v && v->chat().secret());
    ASSERT_TRUE(shown(find("composer")));
    // Attach and microphone are shown but do nothing here.
    find<QAbstractButton>("composer-attach")->click();
    EXPECT_TRUE(shown(find("composer-mic")));
    // The hook is set, yet the click did not reach it: the button of a secret chat is inert by
    // rule and not for want of a hook.
    EXPECT_EQ(attachments, 0);

    ComposerInput *input = v->composer()->input();
    typeText(input, "тайна");
    QTest::keyClick(input, Qt::Key_Return);
    QTest::keyClick(input, Qt::Key_Return); // a second Enter while the first waits sends nothing
    ASSERT_TRUE(waitUntil([&] { return secrets->sends == 1; }));
    // Leaves time for a second send to start, so that the count of 1 means the second Enter was
    // really ignored.
    spin(30ms);
    EXPECT_EQ(secrets->sends, 1);
    EXPECT_EQ(input->toPlainText(), "тайна");
    // A failure leaves the text and says why.
    secrets->fail = true;
    // The failure is set before the release, because the service reads it as soon as it is let go.
    // The service then clears the release itself, so the next send waits again.
    secrets->released = true;
    ASSERT_TRUE(
        waitUntil([&] { return h.controller->error() == QStringLiteral("Ключи чата не совпадают"); }));
    EXPECT_EQ(input->toPlainText(), "тайна");
    // Success clears it.
    secrets->fail = false;
    QTest::keyClick(input, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return secrets->sends == 2; }));
    // The second send is still waiting here, so the text must still stand; it goes after the
    // release.
    EXPECT_EQ(input->toPlainText(), "тайна");
    secrets->released = true;
    ASSERT_TRUE(waitUntil([&] { return input->toPlainText().isEmpty(); }));
    // Two sends were started, but the failed one left no message behind.
    ASSERT_EQ(h.controller->messagesFor("12").size(), 1);
    EXPECT_FALSE(shown(find("jump-to-bottom")));
}

// ---- composer ----

TEST_F(ViewFixture, ComposerKeysAndLimits) {
    open();
    ChatView *v = select(0);
    ComposerInput *input = v->composer()->input();
    input->setFocus();

    // Only spaces and line breaks: the microphone, and Enter sends nothing.
    typeText(input, "   ");
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    // Shift with Return and the Enter key of the number pad each add a line break, so three spaces
    // are followed by two breaks. A plain Return is the key that sends.
    QTest::keyClick(input, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(input->toPlainText(), "   \n\n");
    EXPECT_TRUE(shown(find("composer-mic")));
    EXPECT_FALSE(shown(find("composer-send")));
    QTest::keyClick(input, Qt::Key_Return);
    spin(30ms);
    EXPECT_TRUE(requestsTo("/api/chats/10/messages").isEmpty());

    // Enter during an input-method composition belongs to the input method.
    input->clear();
    typeText(input, "ni");
    // The text being composed is shown in the input but is not part of its document until it is
    // committed.
    QInputMethodEvent preedit("hao", {});
    QApplication::sendEvent(input, &preedit);
    ASSERT_TRUE(input->composing());
    QTest::keyClick(input, Qt::Key_Return);
    spin(30ms);
    EXPECT_TRUE(requestsTo("/api/chats/10/messages").isEmpty());
    // An event with a commit and no composed text ends the composition, after which Enter belongs
    // to the composer again.
    QInputMethodEvent commit;
    commit.setCommitString("好");
    QApplication::sendEvent(input, &commit);
    EXPECT_FALSE(input->composing());

    // The 4001st character cannot be typed; pasting and composing at the limit take what fits.
    input->setPlainText(QString(3999, 'a'));
    input->moveCursor(QTextCursor::End);
    typeText(input, "bc");
    // One place is left at 3,999: the b fills it and the c is refused.
    EXPECT_EQ(input->toPlainText(), QString(3999, 'a') + "b");
    input->setPlainText(QString(3998, 'a'));
    input->moveCursor(QTextCursor::End);
    QApplication::clipboard()->setText("xyz");
    input->paste();
    // At 3,998 two of the three pasted characters fit. The paste is cut to the room that is left
    // and not refused as a whole.
    EXPECT_EQ(input->toPlainText(), QString(3998, 'a') + "xy");
    input->setPlainText(QString(3999, 'a'));
    input->moveCursor(QTextCursor::End);
    QInputMethodEvent composed;
    composed.setCommitString("你好");
    QApplication::sendEvent(input, &composed);
    EXPECT_EQ(input->toPlainText(), QString(3999, 'a') + "你");
    // Replacing a selection frees its room.
    input->selectAll();
    // All 4,000 characters are selected, so the typed letter replaces them instead of being
    // refused at the limit.
    typeText(input, "z");
    EXPECT_EQ(input->toPlainText(), "z");

    // 2,001 emoji of two UTF-16 units can be typed but not sent.
    const QString emoji = QStringLiteral("😀");
    // By characters 2,001 is far below 4,000, but by UTF-16 units the text is 4,002 long. Typing
    // is held to the first count and sending to the second, and both Enter and the button keep to
    // it.
    input->setPlainText(emoji.repeated(2001));
    EXPECT_EQ(input->toPlainText().size(), 4002);
    QTest::keyClick(input, Qt::Key_Return);
    find<QAbstractButton>("composer-send")->click();
    spin(30ms);
    EXPECT_TRUE(requestsTo("/api/chats/10/messages").isEmpty());
    // The draft holds the text untrimmed, as typed.
    input->setPlainText("  черновик ");
    EXPECT_EQ(h.controller->drafts().value("10"), "  черновик ");
}

TEST_F(ViewFixture, InputGrowsFromOneToSixLines) {
    open();
    ChatView *v = select(0);
    ComposerInput *input = v->composer()->input();
    // The height of an empty input is the measure for the growth checked below.
    const int one = input->height();
    input->setPlainText("1\n2\n3");
    EXPECT_EQ(input->visibleLines(), 3);
    EXPECT_GT(input->height(), one);
    input->setPlainText("1\n2\n3\n4\n5\n6\n7\n8\n9");
    // Nine lines are given but six are shown: the input stops growing there.
    EXPECT_EQ(input->visibleLines(), 6);
    const int six = input->height();
    // The composer's measured height moves the floating parts (reported a turn after layout).
    EXPECT_TRUE(waitUntil([&] { return std::abs(v->composerHeight() - v->composer()->height()) <= 0.5; }))
        << v->composerHeight() << " vs " << v->composer()->height();
    input->clear();
    EXPECT_EQ(input->visibleLines(), 1);
    EXPECT_LT(input->height(), six);
}

TEST_F(ViewFixture, ReplyBannerClearsAtOnceAndTheReplyGoesWithThatMessageOnly) {
    messages = QJsonArray{message(5, "2", kHostile, {{"author", person("2", kHostile)}})};
    open();
    ChatView *v = select(0);
    ASSERT_EQ(h.controller->messagesFor("10").size(), 1);
    v->composer()->startReply(h.controller->messagesFor("10").at(0));
    ASSERT_TRUE(shown(find("composer-banner")));
    // Names and quotes from outside stay literal text.
    EXPECT_EQ(find<LineLabel>("banner-title")->text(), kHostile);
    EXPECT_EQ(find<LineLabel>("banner-body")->text(), kHostile);
    // Keeps the first send unanswered, so the checks below show that the banner goes on Enter and
    // not on the server's reply.
    holdSends = true;
    ComposerInput *input = v->composer()->input();
    typeText(input, "ответ");
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_FALSE(shown(find("composer-banner")));
    EXPECT_FALSE(v->composer()->replyingTo());
    ASSERT_TRUE(waitUntil([&] { return heldSends.size() == 1; }));
    EXPECT_EQ(requestsTo("/api/chats/10/messages").at(0).body.value("replyTo").toInteger(), 5);
    typeText(input, "ещё");
    QTest::keyClick(input, Qt::Key_Return);
    // The second message goes once the first is answered, so the chat keeps its order.
    const QJsonObject first = requestsTo("/api/chats/10/messages").at(0).body;
    // Taken out of the list and answered with its own client id, which lets the waiting second
    // message go. Sends are still held, so the second one then becomes the single entry in the
    // list.
    heldSends.takeFirst()->respondJson(
        200, {{"message", message(nextId++, "1", "ответ", {{"client_id", first.value("clientId")}})}});
    ASSERT_TRUE(waitUntil([&] { return heldSends.size() == 1; }));
    ASSERT_EQ(requestsTo("/api/chats/10/messages").size(), 2);
    // The key must be missing altogether: the reply belonged to the first message and was not kept
    // for the next.
    EXPECT_FALSE(requestsTo("/api/chats/10/messages").at(1).body.contains("replyTo"));
}

TEST_F(ViewFixture, EditSavesTheCurrentMessageAndKeepsNewerText) {
    messages = QJsonArray{message(7, "1", "старый текст")};
    open();
    ChatView *v = select(0);
    h.server->route("PATCH", "/api/messages/7",
                    [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
                        // The fallback does not see a path that has its own route, so this handler
                        // records the request itself. It holds the exchange in the same list as
                        // the sends, so TearDown answers it if the test stops early.
                        requests.append({req.method, QString::fromUtf8(req.path),
                                         QJsonDocument::fromJson(req.body).object()});
                        heldSends.append(ex); // answered below
                    });
    v->perform("edit", 7);
    Composer *composer = v->composer();
    ASSERT_TRUE(composer->editing());
    EXPECT_EQ(composer->input()->toPlainText(), "старый текст");
    EXPECT_EQ(find<LineLabel>("banner-title")->text(), "Редактирование");
    // While editing, the same button saves, and its tooltip tells the two roles apart.
    EXPECT_EQ(find<QAbstractButton>("composer-send")->toolTip(), "Сохранить");
    composer->input()->setPlainText("новый текст");
    QTest::keyClick(composer->input(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return heldSends.size() == 1; }));
    // A second Enter while the save runs sends nothing more.
    QTest::keyClick(composer->input(), Qt::Key_Return);
    // The user goes on typing meanwhile: the newer text stays, the edit mode ends.
    composer->input()->setPlainText("новый текст!");
    heldSends.takeFirst()->respondJson(200,
                                       {{"message", message(7, "1", "новый текст", {{"edited", true}})}});
    // The save ends the edit mode, yet the input is left alone because its text no longer equals
    // what was saved.
    ASSERT_TRUE(waitUntil([&] { return !composer->editing(); }));
    EXPECT_EQ(composer->input()->toPlainText(), "новый текст!");
    // Two presses of Enter made a single request, with the text as it was at the first press.
    EXPECT_EQ(requestsTo("/api/messages/7").size(), 1);
    EXPECT_EQ(requestsTo("/api/messages/7").at(0).body.value("body"), "новый текст");
    EXPECT_EQ(h.controller->messagesFor("10").at(0).body(), "новый текст");
    EXPECT_EQ(find<QAbstractButton>("composer-send")->toolTip(), "Отправить");
}

// ---- receipts ----

TEST_F(ViewFixture, ReceiptsAreDebouncedAndOnlyForTheNewestMessageOfOthers) {
    messages = QJsonArray{message(1, "2", "раз")};
    open();
    ChatView *v = select(0);
    ASSERT_TRUE(v);
    // Ten notifications within the delay: one receipt, for the newest message of the peer.
    for (int i = 0; i < 10; ++i) {
        // Makes ids 2 to 11, all from the peer but the last, which is the user's own. With 30 ms
        // between them the ten take about 300 ms, and no receipt is due by the end.
        h.sendEvent("message", message(2 + i, i == 9 ? "1" : "2", QStringLiteral("m%1").arg(i)));
        spin(30ms);
    }
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").size() == 11; }));
    EXPECT_TRUE(requestsTo("/api/chats/10/receipt").isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !requestsTo("/api/chats/10/receipt").isEmpty(); }, 3s));
    // Waits well past the delay, so a second receipt would have been seen.
    spin(900ms);
    const auto receipts = requestsTo("/api/chats/10/receipt");
    ASSERT_EQ(receipts.size(), 1);
    EXPECT_EQ(receipts.at(0).body.value("id").toInteger(), 10); // 11 is the user's own

    // In the background nothing is sent, and coming back sends what is due.
    v->setAppActive(false);
    h.sendEvent("message", message(20, "2", "в фоне"));
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").size() == 12; }));
    spin(900ms);
    EXPECT_EQ(requestsTo("/api/chats/10/receipt").size(), 1);
    v->setAppActive(true);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/chats/10/receipt").size() == 2; }, 3s));
    EXPECT_EQ(requestsTo("/api/chats/10/receipt").at(1).body.value("id").toInteger(), 20);

    // Another chat selected meanwhile: the pending receipt of this view does not go.
    h.sendEvent("message", message(21, "2", "ещё"));
    // The receipt must really be pending before the chat is changed; otherwise the unchanged count
    // would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return v->readPending(); }));
    auto other = h.controller->select(h.controller->chats().at(1));
    spin(900ms);
    EXPECT_EQ(requestsTo("/api/chats/10/receipt").size(), 2);
}

// ---- message menu ----

TEST_F(ViewFixture, MenuEntriesCopyAndDelete) {
    messages = QJsonArray{message(5, "2", "чужое"), message(6, "1", "своё")};
    open();
    ChatView *v = select(0);

    // A message still being sent has no menu.
    v->openMenu(Message(message(0, "1", "в пути", {{"client_id", "c0"}}), Delivery::Pending));
    EXPECT_FALSE(shown(find("message-menu")));

    // The user's own message has the full set of entries, edit among them.
    v->openMenu(h.controller->messagesFor("10").at(1));
    ASSERT_TRUE(waitUntil([&] { return shown(find("message-menu")) && shown(find("quick-reactions")); }));
    for (const char *row :
         {"menu-reply", "menu-copy", "menu-pin", "menu-forward", "menu-edit", "menu-delete"})
        EXPECT_TRUE(find(row)) << row;
    find<QPushButton>("menu-copy")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "своё");
    // The copy is plain text, so pasting elsewhere brings no markup along.
    EXPECT_FALSE(QApplication::clipboard()->mimeData()->hasHtml());
    EXPECT_FALSE(shown(find("message-menu")));

    // Someone else's message: only the user's copy can go.
    v->perform("delete", 5);
    ASSERT_TRUE(waitUntil([&] { return find("delete-dialog") != nullptr; }));
    EXPECT_EQ(find("delete-everyone"), nullptr);
    EXPECT_EQ(find<QLabel>("delete-note")->text(), "Сообщение будет удалено только у вас.");
    find<QPushButton>("dialog-yes")->click();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/messages/delete").size() == 1; }));
    // Message 5 is the peer's, so the request is for the user's side alone.
    EXPECT_EQ(requestsTo("/api/messages/delete").at(0).body.value("everyone"), false);

    // The own one: for both only with the box ticked; dismissing deletes nothing.
    v->perform("delete", 6);
    ASSERT_TRUE(waitUntil([&] { return find<QCheckBox>("delete-everyone") != nullptr; }));
    EXPECT_FALSE(find<QCheckBox>("delete-everyone")->isChecked());
    // Saying no must send nothing. The count of 2 further down covers this too: one request came
    // from message 5 and one from the confirmed deletion, with none between.
    find<QPushButton>("dialog-no")->click();
    spin(20ms);
    v->perform("delete", 6);
    ASSERT_TRUE(waitUntil([&] { return find<QCheckBox>("delete-everyone") != nullptr; }));
    find<QCheckBox>("delete-everyone")->setChecked(true);
    find<QPushButton>("dialog-yes")->click();
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/messages/delete").size() == 2; }));
    EXPECT_EQ(requestsTo("/api/messages/delete").at(1).body.value("everyone"), true);
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").isEmpty(); }));
}

TEST_F(ViewFixture, MenuActsOnTheCurrentMessageOnly) {
    messages = QJsonArray{message(5, "2", "было")};
    open();
    ChatView *v = select(0);
    v->openMenu(h.controller->messagesFor("10").at(0));
    ASSERT_TRUE(waitUntil([&] { return shown(find("message-menu")); }));
    // The stream deletes the message while the sheet is open: the choice then does nothing.
    h.sendEvent("message-delete", {{"chat", "10"}, {"ids", QJsonArray{5}}});
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").isEmpty(); }));
    // The row has its room in the sheet.
    ASSERT_TRUE(
        waitUntil([&] { return shown(find("reaction-1")) && find("reaction-1")->height() >= 28; }, 2s));
    QTest::mouseClick(find<QWidget>("reaction-1"), Qt::LeftButton);
    // Time for a wrong request to reach the server, so that the empty list below means that none
    // was made.
    spin(50ms);
    EXPECT_FALSE(shown(find("message-menu")));
    EXPECT_TRUE(requestsTo("/api/messages/5/reaction").isEmpty());

    // Replaced meanwhile: the reaction goes for the message as it is now.
    h.sendEvent("message", message(6, "2", "до"));
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").size() == 1; }));
    v->openMenu(h.controller->messagesFor("10").at(0));
    ASSERT_TRUE(waitUntil([&] { return shown(find("message-menu")); }));
    h.sendEvent("message-update", message(6, "2", "после", {{"edited", true}}));
    ASSERT_TRUE(waitUntil([&] { return h.controller->messagesFor("10").at(0).body() == "после"; }));
    find<QPushButton>("menu-reply")->click();
    ASSERT_TRUE(v->composer()->replyingTo());
    // The menu was opened on the older text, but the reply quotes the updated one.
    EXPECT_EQ(v->composer()->replyingTo()->body(), "после");
    // The action carries its emoji after the colon; the id says which message it is for.
    v->perform("react:👍", 6);
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/messages/6/reaction").size() == 1; }));
    EXPECT_EQ(requestsTo("/api/messages/6/reaction").at(0).body.value("emoji"), "👍");
}

TEST_F(ViewFixture, ForwardListsNoSecretChatsAndSendsOnce) {
    messages = QJsonArray{message(5, "2", "перешли")};
    open();
    ChatView *v = select(0);
    // Keeps the first request open while the buttons are clicked again, so all three clicks fall
    // within one forward.
    holdForward = true;
    v->perform("forward", 5);
    ASSERT_TRUE(waitUntil([&] { return shown(find("forward-dialog")); }));
    EXPECT_TRUE(find("forward-10"));
    EXPECT_TRUE(find("forward-11"));
    EXPECT_EQ(find("forward-12"), nullptr); // secret
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), "Переслать в чат");
    find<QPushButton>("forward-11")->click();
    find<QPushButton>("forward-11")->click();
    find<QPushButton>("forward-10")->click();
    ASSERT_TRUE(waitUntil([&] { return heldForward.size() == 1; }));
    spin(50ms);
    ASSERT_EQ(requestsTo("/api/messages/forward").size(), 1);
    const QJsonObject body = requestsTo("/api/messages/forward").at(0).body;
    // The first click decides: neither the repeat on the same chat nor the click on another one is
    // added.
    EXPECT_EQ(body.value("chats").toArray(), QJsonArray{"11"});
    EXPECT_EQ(body.value("ids").toArray(), QJsonArray{5});
    EXPECT_EQ(body.value("clientId").toString().size(), 16);
    // The dialog stays until the server has answered and closes after that.
    EXPECT_TRUE(shown(find("forward-dialog")));
    heldForward.takeFirst()->respondJson(200, {});
    ASSERT_TRUE(waitUntil([&] { return find("forward-dialog") == nullptr; }));

    // A failure reaches the banner and the view stays usable.
    holdForward = false;
    // From here this route answers the path instead of the fallback, so the failed forward is not
    // added to the recorded requests.
    h.server->route("POST", "/api/messages/forward",
                    [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                        ex->respondJson(403, {{"error", "Пересылка запрещена"}});
                    });
    v->perform("forward", 5);
    ASSERT_TRUE(waitUntil([&] { return find("forward-11") != nullptr; }));
    find<QPushButton>("forward-11")->click();
    ASSERT_TRUE(waitUntil([&] { return h.controller->error() == QStringLiteral("Пересылка запрещена"); }));
    // The dialog closes after a failure as well; the reason is left to the banner.
    ASSERT_TRUE(waitUntil([&] { return find("forward-dialog") == nullptr; }));
    EXPECT_TRUE(shown(v->composer()));
}

TEST_F(ViewFixture, PinnedBarShowsAndJumpsThroughTheSafePath) {
    messages = QJsonArray{message(5, "2", "закреп\nвторая строка")};
    h.server->route("GET", "/api/chats/10/pin",
                    [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                        ex->respondJson(200, {{"message", message(5, "2", "закреп\nвторая строка")}});
                    });
    open();
    ChatView *v = select(0);
    ASSERT_TRUE(waitUntil([&] { return shown(find("pinned-bar")); }));
    // The bar starts where the header ends, so the two do not overlap.
    EXPECT_EQ(find("pinned-bar")->y(), ChatHeader::kWideHeight);
    // The pinned one reads "Открепить" in its menu.
    v->openMenu(h.controller->messagesFor("10").at(0));
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("menu-pin") != nullptr; }));
    EXPECT_EQ(find<QPushButton>("menu-pin")->text(), "Открепить сообщение");
    find<QPushButton>("menu-pin")->click();
    // The route above takes GET alone, so loading the pin is not recorded and the single request
    // here is the one that unpins.
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/chats/10/pin").size() == 1; }));
    // The key has to be there with an explicit null. For a missing key Qt gives an undefined
    // value, for which isNull is false.
    EXPECT_TRUE(requestsTo("/api/chats/10/pin").at(0).body.value("messageId").isNull());
    // The jump fails on the server: the banner says so and the view stays.
    h.server->route("GET", "/api/chats/10/around", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(500, {{"error", "Сбой сервера"}});
    });
    QTest::mouseClick(find("pinned-bar"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return h.controller->error() == QStringLiteral("Сбой сервера"); }));
    // The same pointer: a failed jump leaves the key as it was, so the view is not rebuilt.
    EXPECT_EQ(view(), v);
}

TEST_F(ViewFixture, BubbleTapsRunThroughTheSafePath) {
    // The quote has id 0, which is no message to jump to.
    messages = QJsonArray{message(5, "2", "ответ", {{"reply", QJsonObject{{"id", 0}, {"body", "?"}}}}),
                          message(6, "2", "с реакцией")};
    open();
    ChatView *v = select(0);
    const Message quoted = h.controller->messagesFor("10").at(0);
    // A quote without a message to go to: the controller refuses, the banner says so.
    emit v->list()->replyQuoteTapped(quoted);
    ASSERT_TRUE(waitUntil([&] { return h.controller->error() == QStringLiteral("Переход недоступен"); }));
    EXPECT_EQ(view(), v);
    // The list's signals are raised directly, so the test checks what the view does with a tap
    // without depending on where a bubble is drawn.
    emit v->list()->reactionTapped(h.controller->messagesFor("10").at(1), "🔥");
    ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/messages/6/reaction").size() == 1; }));
    EXPECT_EQ(requestsTo("/api/messages/6/reaction").at(0).body.value("emoji"), "🔥");
    // A swipe starts a reply to that message.
    emit v->list()->swipeReply(h.controller->messagesFor("10").at(1));
    ASSERT_TRUE(v->composer()->replyingTo());
    EXPECT_EQ(v->composer()->replyingTo()->id(), 6);
}

// ---- plain text ----

TEST_F(ViewFixture, TextsFromOutsideAreNeverMarkup) {
    // Replaces the fixture's chats before open, so the peer's name is markup from the first paint
    // on.
    h.chats = QJsonArray{chat("10", person("2", kHostile)), chat("11", person("3", "Вера"))};
    // Puts the markup in the body, the quoted text and the quote's author, so each place that
    // draws them is covered.
    messages = QJsonArray{
        message(5, "2", kHostile,
                {{"reply", QJsonObject{{"id", 4}, {"body", kHostile}, {"author", person("9", kHostile)}}}})};
    h.server->route("GET", "/api/chats/10/pin",
                    [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                        ex->respondJson(200, {{"message", message(5, "2", kHostile)}});
                    });
    open();
    ChatView *v = select(0);
    ASSERT_TRUE(waitUntil([&] { return shown(find("pinned-bar")); }));
    EXPECT_EQ(find<LineLabel>("header-name")->text(), kHostile);
    // The dialog stays open through the checks below, so its labels are among those looked at.
    v->perform("forward", 5);
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("forward-10") != nullptr; }));
    EXPECT_EQ(find<QPushButton>("forward-10")->text(), kHostile);
    v->composer()->startReply(h.controller->messagesFor("10").at(0));
    root.grab(); // paints everything once
    // No label anywhere interprets what it shows.
    for (QLabel *label : root.findChildren<QLabel *>()) {
        // By default a QLabel guesses from its text whether it is rich text, so a label that shows
        // an outside string must be set to plain text. Labels without the bracket show nothing
        // that could be taken for a tag and are passed over.
        if (label->text().contains(u'<')) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }
}

} // namespace
