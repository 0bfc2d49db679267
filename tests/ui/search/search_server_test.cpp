// The search dialog against the real pevra-server: debounced typing, blank and over-long
// queries, paging, the tabs of one chat, stale answers, opening a result, closing mid-request
// and query characters that must survive the trip. Requests go through a recording transport
// that forwards them to the server (and holds the ones a test wants late). A scripted server
// stands in for a chat list the real one cannot stage.

#include "core/api/pevra_api.h"
#include "core/controller/completion.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "ui/conversation/line_label.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"
#include "ui/search/message_search.h"
#include "ui/search/search_hooks.h"

#include "../ui_harness.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;
using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("correct-horse-1");

// Records every request and forwards it to the server; paths that hold() picks wait until
// release().
struct Transport {
    QPointer<PevraApi> api;
    QStringList paths;
    std::function<bool(const QString &)> hold;
    std::shared_ptr<Completion> gate = std::make_shared<Completion>();
    int answered = 0;
    // Set: answers every request with this instead of asking the server.
    std::optional<QJsonObject> canned;

    void release() { gate->finish(); }
};

QCoro::Task<QJsonObject> forward(std::shared_ptr<Transport> t, QString path) {
    t->paths << path;
    if (t->hold && t->hold(path)) co_await finished(t->gate);
    QJsonObject answer;
    if (t->canned) {
        answer = *t->canned;
    } else {
        auto request = t->api->request(path);
        answer = co_await std::move(request);
    }
    ++t->answered;
    co_return answer;
}

MessageSearchServices servicesOver(const std::shared_ptr<Transport> &t) {
    MessageSearchServices s;
    s.request = [t](QString path) { return forward(t, std::move(path)); };
    // A stand-in for the media preview: a label naming the message.
    s.preview = [](const Message &m, QWidget *parent) -> QWidget * {
        auto *l = new QLabel(QStringLiteral("preview:") + m.kind(), parent);
        l->setObjectName(QStringLiteral("fake-preview"));
        return l;
    };
    return s;
}

// The application's root: layers open over it.
struct Window {
    QWidget root;
    Window() {
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(true));
        root.resize(1000, 900);
        root.show();
    }
    [[nodiscard]] bool noLayers() const {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return root.findChildren<ModalLayer *>().isEmpty();
    }
    MessageSearch *open(PevraController *controller, std::optional<Chat> chat, MessageSearchServices services) {
        detach(showMessageSearch(&root, controller, std::move(chat), std::move(services)));
        MessageSearch *search = nullptr;
        waitUntil([&] { return (search = root.findChild<MessageSearch *>()) && search->isVisible(); });
        return search;
    }
};

// Keystrokes as the keyboard sends them (QTest knows no Cyrillic keys).
void typeText(QWidget *w, const QString &text) {
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
    }
}

template <typename T = QWidget> T *child(const QWidget *w, const char *name) {
    for (T *c : w->findChildren<T *>(QString::fromLatin1(name)))
        if (c->isVisibleTo(w)) return c;
    return nullptr;
}

QString emptyText(const MessageSearch *s) {
    const QLabel *l = child<QLabel>(s, "search-empty");
    return l ? l->text() : QStringLiteral("<no empty text>");
}

QList<qint64> ids(const QList<Message> &messages) {
    QList<qint64> out;
    for (const Message &m : messages) out << m.id();
    return out;
}

QPushButton *tabButton(const MessageSearch *s, const QString &key) {
    for (QPushButton *b : s->findChildren<QPushButton *>(QStringLiteral("search-tab")))
        if (b->property("tab").toString() == key) return b;
    return nullptr;
}

class SearchServerTest : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        port = server->port();
        srv::Client annaClient(port);
        boris.emplace(port);
        const srv::json anna = annaClient.signUp("anna", "Анна", kPassword.toStdString());
        boris->signUp("boris", "Борис", kPassword.toStdString());
        chatId = boris->post("/api/chats", {{"peerId", anna["id"]}})
                     .body["id"]
                     .get<std::string>();

        api = std::make_unique<PevraApi>(&session, QStringLiteral("http://127.0.0.1:%1").arg(port));
        controller = std::make_unique<PevraController>(api.get(), &accounts);
        await(controller->initialize());
        ASSERT_TRUE(await(controller->login(QStringLiteral("anna"), kPassword, QString(), true)));
        transport->api = api.get();
    }
    void TearDown() override {
        transport->release();
        for (ModalLayer *layer : window.root.findChildren<ModalLayer *>()) layer->finish();
        EXPECT_TRUE(waitUntil([&] { return window.noLayers(); }));
        disposeAndSettle(*controller);
    }

    // Boris writes into the chat; returns the new message's id.
    qint64 say(const std::string &body) {
        const srv::Reply r = boris->post("/api/chats/" + chatId + "/messages",
                                        {{"body", body}, {"clientId", srv::newClientId()}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body["message"]["id"].get<qint64>();
    }
    Chat theChat() {
        await(controller->refreshChats());
        const std::optional<Chat> c = [&]() -> std::optional<Chat> {
            for (const Chat &chat : controller->chats())
                if (chat.id() == QString::fromStdString(chatId)) return chat;
            return std::nullopt;
        }();
        EXPECT_TRUE(c.has_value());
        return c.value_or(Chat());
    }
    // Waits until the newest load has ended.
    static bool settled(const MessageSearch *s) { return waitUntil([&] { return !s->loading(); }); }

    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    int port = 0;
    std::optional<srv::Client> boris;
    std::string chatId;
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    Window window;
};

TEST_F(SearchServerTest, TypingIsDebouncedAndBlankOrOverlongQueriesSendNothing) {
    const qint64 tree = say("ёлка в зале");
    say("что-то другое");
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    ASSERT_TRUE(child<LineLabel>(s, "search-title"));
    EXPECT_EQ(child<LineLabel>(s, "search-title")->text(), QStringLiteral("Поиск сообщений"));
    EXPECT_TRUE(s->findChildren<QPushButton *>(QStringLiteral("search-tab")).isEmpty()) << "no tabs across all chats";
    EXPECT_EQ(emptyText(s), QStringLiteral("Введите слово или фразу"));
    EXPECT_TRUE(waitUntil([&] { return s->queryField()->hasFocus(); })) << "the field takes the focus";
    EXPECT_TRUE(transport->paths.isEmpty()) << "nothing loads on opening";

    // Two quick keystrokes: one request holding both.
    typeText(s->queryField(), QStringLiteral("ёл"));
    ASSERT_TRUE(waitUntil([&] { return transport->paths.size() == 1; }));
    EXPECT_EQ(transport->paths.first(), QStringLiteral("/api/search/messages?q=%D1%91%D0%BB"));
    ASSERT_TRUE(settled(s));
    EXPECT_EQ(ids(s->results()), (QList<qint64>{tree}));
    spin(400ms);
    EXPECT_EQ(transport->paths.size(), 1);

    // Blanks only: no request, no error, and the field is not empty.
    s->queryField()->setText(QStringLiteral("   "));
    spin(450ms);
    EXPECT_EQ(transport->paths.size(), 1);
    EXPECT_FALSE(s->error());
    EXPECT_TRUE(s->results().isEmpty());
    EXPECT_EQ(emptyText(s), QStringLiteral("Ничего не найдено"));

    // The field keeps 100 user-perceived characters, but 100 thumbs with a skin tone are 200
    // code points: the error, and no request.
    QString thumbs;
    for (int i = 0; i < 101; ++i) thumbs += QStringLiteral("👍🏽");
    s->queryField()->setText(thumbs);
    EXPECT_EQ(s->queryField()->text().size(), 400) << "cut to 100 graphemes";
    spin(450ms);
    EXPECT_EQ(transport->paths.size(), 1);
    ASSERT_TRUE(s->error());
    EXPECT_EQ(*s->error(), QStringLiteral("Запрос должен быть до 100 символов"));
    EXPECT_TRUE(child<QLabel>(s, "search-error"));

    // Enter loads at once and the pending debounce still runs.
    s->queryField()->setText(QStringLiteral("зале"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    EXPECT_EQ(transport->paths.size(), 2) << "Enter does not wait";
    EXPECT_FALSE(s->error());
    EXPECT_TRUE(waitUntil([&] { return transport->paths.size() == 3; }));
    ASSERT_TRUE(settled(s));
    EXPECT_EQ(ids(s->results()), (QList<qint64>{tree}));
}

TEST_F(SearchServerTest, PagesAppendWithTheLastIdAndTheMoreButtonGoesWithTheLastPage) {
    QList<qint64> sent;
    for (int i = 0; i < 57; ++i) sent << say("страница " + std::to_string(i));
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("страница"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(s->results().size(), 50);
    EXPECT_TRUE(s->hasMore());
    const QList<qint64> first = ids(s->results());
    EXPECT_EQ(first.first(), sent.last()) << "newest first";
    EXPECT_LT(s->builtCards(), 50) << "cards are made as the list scrolls";
    EXPECT_EQ(child<QPushButton>(s, "search-more"), nullptr) << "the button follows the last card";

    auto *list = s->findChild<QScrollArea *>(QStringLiteral("search-results"));
    ASSERT_TRUE(list);
    ASSERT_TRUE(waitUntil([&] {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        return child<QPushButton>(s, "search-more") != nullptr;
    }));
    EXPECT_EQ(s->builtCards(), 50);

    // The next page is asked for after the last result; the button waits while it loads.
    transport->hold = [](const QString &path) { return path.contains(QLatin1String("before=")); };
    const int before = int(transport->paths.size());
    child<QPushButton>(s, "search-more")->click();
    ASSERT_EQ(transport->paths.size(), before + 1);
    EXPECT_EQ(transport->paths.last(),
              QStringLiteral("/api/search/messages?q=%D1%81%D1%82%D1%80%D0%B0%D0%BD%D0%B8%D1%86%D0%B0&before=%1")
                  .arg(first.last()));
    QPushButton *more = s->findChild<QPushButton *>(QStringLiteral("search-more"));
    ASSERT_TRUE(more);
    EXPECT_FALSE(more->isEnabled());
    EXPECT_EQ(s->results().size(), 50) << "appending keeps the shown results";
    transport->release();
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(s->results().size(), 57);
    EXPECT_EQ(ids(s->results()).mid(0, 50), first);
    EXPECT_EQ(s->results().last().id(), sent.first());
    EXPECT_FALSE(s->hasMore());
    ASSERT_TRUE(waitUntil([&] {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        return s->builtCards() == 57;
    }));
    EXPECT_EQ(child<QPushButton>(s, "search-more"), nullptr);
}

TEST_F(SearchServerTest, TheTabsOfOneChatShowMediaThroughThePreviewAndLinksAsText) {
    srv::Reply up = boris->upload("document", "отчёт.pdf", "application/pdf", "%PDF-1.4 test");
    ASSERT_EQ(up.status, 200) << up.raw;
    const srv::Reply doc = boris->post("/api/chats/" + chatId + "/messages",
                                      {{"kind", "document"}, {"mediaId", up.body["id"]}, {"clientId", srv::newClientId()}});
    ASSERT_EQ(doc.status, 200) << doc.raw;
    const qint64 link = say("смотри https://example.org/x");
    say("просто текст");

    MessageSearch *s = window.open(controller.get(), theChat(), servicesOver(transport));
    ASSERT_TRUE(s);
    ASSERT_TRUE(child<LineLabel>(s, "search-title"));
    EXPECT_EQ(child<LineLabel>(s, "search-title")->text(), QStringLiteral("Борис")) << "the peer's name";
    ASSERT_EQ(s->findChildren<QPushButton *>(QStringLiteral("search-tab")).size(), 5);
    EXPECT_TRUE(tabButton(s, "messages")->font().bold());
    EXPECT_FALSE(tabButton(s, "files")->font().bold());
    s->queryField()->setText(QStringLiteral("смотри"));

    tabButton(s, "files")->click();
    EXPECT_TRUE(tabButton(s, "files")->font().bold());
    EXPECT_FALSE(tabButton(s, "messages")->font().bold());
    EXPECT_FALSE(s->queryField()->isVisible());
    ASSERT_TRUE(settled(s));
    EXPECT_EQ(transport->paths.last(), QStringLiteral("/api/chats/%1/media?type=files").arg(QString::fromStdString(chatId)));
    ASSERT_EQ(s->results().size(), 1);
    EXPECT_EQ(s->results().first().kind(), QStringLiteral("document"));
    auto *preview = child<QLabel>(s, "fake-preview");
    ASSERT_TRUE(preview) << "a document shows its media preview";
    EXPECT_EQ(preview->text(), QStringLiteral("preview:document"));

    tabButton(s, "links")->click();
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(ids(s->results()), (QList<qint64>{link}));
    EXPECT_EQ(child<QLabel>(s, "fake-preview"), nullptr);
    QWidget *body = child(s, "search-body");
    ASSERT_TRUE(body) << "a text result on the links tab shows its text";
    EXPECT_EQ(body->accessibleName(), QStringLiteral("смотри https://example.org/x"));

    tabButton(s, "voice")->click();
    ASSERT_TRUE(settled(s));
    EXPECT_TRUE(s->results().isEmpty());
    EXPECT_EQ(emptyText(s), QStringLiteral("Ничего не найдено"));

    // Back on messages the query is kept, and the search stays in this chat.
    tabButton(s, "messages")->click();
    EXPECT_TRUE(s->queryField()->isVisible());
    EXPECT_EQ(s->queryField()->text(), QStringLiteral("смотри"));
    ASSERT_TRUE(settled(s));
    EXPECT_TRUE(transport->paths.last().endsWith(QStringLiteral("&chat=") + QString::fromStdString(chatId)));
    EXPECT_EQ(ids(s->results()), (QList<qint64>{link}));
}

TEST_F(SearchServerTest, AnOlderAnswerArrivingLateIsDropped) {
    say("альфа один");
    const qint64 beta = say("бета два");
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    transport->hold = [](const QString &path) { return path.contains(QStringLiteral("%D0%B0%D0%BB%D1%8C")); };
    typeText(s->queryField(), QStringLiteral("альфа"));
    ASSERT_TRUE(waitUntil([&] { return transport->paths.size() == 1; }));
    EXPECT_TRUE(s->loading());

    s->queryField()->setText(QStringLiteral("бета"));
    ASSERT_TRUE(waitUntil([&] { return transport->answered == 1; }));
    ASSERT_TRUE(settled(s));
    EXPECT_EQ(ids(s->results()), (QList<qint64>{beta}));

    transport->release();
    ASSERT_TRUE(waitUntil([&] { return transport->answered == 2; }));
    spin(50ms);
    EXPECT_EQ(ids(s->results()), (QList<qint64>{beta})) << "the older answer changes nothing";
    EXPECT_FALSE(s->loading());
    EXPECT_FALSE(s->error());
}

TEST_F(SearchServerTest, OpeningAResultJumpsToTheMessageAndCloses) {
    const qint64 target = say("встреча в пятницу");
    say("потом ещё сообщение");
    theChat();
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("пятниц"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(settled(s));
    ASSERT_EQ(ids(s->results()), (QList<qint64>{target}));
    auto *go = child<QPushButton>(s, "search-open");
    ASSERT_TRUE(go);
    EXPECT_EQ(go->text(), QStringLiteral("Перейти к сообщению"));
    go->click();
    ASSERT_TRUE(waitUntil([&] { return window.noLayers(); }));
    ASSERT_TRUE(controller->selected());
    EXPECT_EQ(controller->selected()->id(), QString::fromStdString(chatId));
    EXPECT_EQ(controller->historyAnchor(), std::optional<qint64>(target));
}

TEST_F(SearchServerTest, ClosingWhileARequestRunsLeavesNothingBehind) {
    say("ёлка");
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    transport->hold = [](const QString &) { return true; };
    s->queryField()->setText(QStringLiteral("ёлка"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_EQ(transport->paths.size(), 1);
    const QPointer<MessageSearch> watched(s);
    child<QAbstractButton>(s, "search-close")->click();
    ASSERT_TRUE(waitUntil([&] { return window.noLayers(); }));
    EXPECT_FALSE(watched);
    transport->release();
    ASSERT_TRUE(waitUntil([&] { return transport->answered == 1; }));
    spin(350ms); // past the debounce the typing had started
    EXPECT_EQ(transport->paths.size(), 1) << "the closed dialog's timer is gone";
    EXPECT_FALSE(controller->error());
    EXPECT_TRUE(window.root.findChildren<MessageSearch *>().isEmpty());
}

TEST_F(SearchServerTest, QueryCharactersReachTheServerIntact) {
    const qint64 odd = say("a&b #c +d 100% Ёж");
    say("a b c d 100 ёж");
    MessageSearch *s = window.open(controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("&b #c +d 100% ёж"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(settled(s));
    EXPECT_FALSE(s->error());
    EXPECT_EQ(ids(s->results()), (QList<qint64>{odd}));
}

// The real server lists every chat a result can come from; a scripted one can lose it.
TEST(SearchScriptedTest, AResultOfAChatMissingFromTheListRefreshesOnceThenFails) {
    UiHarness h;
    h.chats = QJsonArray{chat("10", person("2", "Борис"))};
    int listed = 0;
    h.server->route("GET", "/api/chats", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ++listed;
        ex->respondJson(200, {{"chats", h.chats}});
    });
    h.signIn();
    ASSERT_TRUE(waitUntil([&] { return h.controller->chats().size() == 1; }));
    auto transport = std::make_shared<Transport>();
    transport->canned = QJsonObject{
        {"messages", QJsonArray{QJsonObject{{"id", 5},
                                            {"chat_id", "gone"},
                                            {"kind", "text"},
                                            {"body", "ёлка"},
                                            {"created_at", 1'700'000'000'000.0},
                                            {"author", person("2", "Борис")}}}},
        {"hasMore", false}};
    Window window;
    MessageSearch *s = window.open(h.controller.get(), std::nullopt, servicesOver(transport));
    ASSERT_TRUE(s);
    s->queryField()->setText(QStringLiteral("ёлка"));
    QTest::keyClick(s->queryField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return s->results().size() == 1; }));
    spin(400ms); // the debounce's own load
    const int before = listed;
    child<QPushButton>(s, "search-open")->click();
    ASSERT_TRUE(waitUntil([&] { return s->error().has_value(); }));
    EXPECT_EQ(*s->error(), QStringLiteral("Переписка больше недоступна"));
    EXPECT_EQ(listed, before + 1) << "one refresh";
    EXPECT_FALSE(window.noLayers()) << "the dialog stays open";
    EXPECT_FALSE(h.controller->selected());
    child<QAbstractButton>(s, "search-close")->click();
    EXPECT_TRUE(waitUntil([&] { return window.noLayers(); }));
}

TEST(SearchScriptedTest, HooksOpenTheDialogAcrossAllChatsOrForOneButNeverForASecretChat) {
    UiHarness h;
    h.signIn();
    Window window;
    auto opened = [&]() -> MessageSearch * {
        MessageSearch *s = nullptr;
        waitUntil([&] { return (s = window.root.findChild<MessageSearch *>()) != nullptr; }, 2s);
        return s;
    };
    auto closeAll = [&] {
        for (ModalLayer *layer : window.root.findChildren<ModalLayer *>()) layer->finish();
        return waitUntil([&] { return window.noLayers(); });
    };

    HomeHooks home;
    addSearchHooks(home, h.controller.get(), &window.root);
    ASSERT_TRUE(home.showMessageSearch);
    home.showMessageSearch();
    MessageSearch *all = opened();
    ASSERT_TRUE(all);
    EXPECT_FALSE(all->chat());
    ASSERT_TRUE(closeAll());

    ChatViewHooks view;
    addSearchHooks(view, h.controller.get(), &window.root);
    ASSERT_TRUE(view.showMessageSearch);
    view.showMessageSearch(Chat(chat("10", person("2", "Борис"))));
    MessageSearch *one = opened();
    ASSERT_TRUE(one);
    ASSERT_TRUE(one->chat());
    EXPECT_EQ(one->chat()->id(), QStringLiteral("10"));
    ASSERT_TRUE(closeAll());

    view.showMessageSearch(Chat(chat("11", person("3", "Вера"), {{"secret", true}})));
    spin(100ms);
    EXPECT_TRUE(window.root.findChildren<MessageSearch *>().isEmpty());
}

} // namespace
} // namespace pevra::test
