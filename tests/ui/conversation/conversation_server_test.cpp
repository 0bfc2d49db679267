// Two people talking through their conversation views against the real server: a message typed
// and sent with Enter, read marks, an edit, a reaction, a delete for both, and a send while the
// server is down that its retry delivers once.

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "ui/conversation/bubble_layout.h"
#include "ui/conversation/chat_view.h"
#include "ui/conversation/composer.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"

#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;
namespace srv = pevra::server::test;

// Every sign-up, login and direct sign-in below uses this one password, so the accounts made in
// SetUp stay reachable from each client.
const QString kPassword = QStringLiteral("correct-horse-1");

// Each QChar goes out as its own key press, with an unknown key code so that only the event's text
// matters. sendEvent delivers at once, which is why the event can live on the stack. A character
// outside the basic plane would arrive as two separate surrogate halves, so keep the typed texts
// free of emoji.
void typeText(QWidget *w, const QString &text) {
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(w, &press);
    }
}

// One person: a client with its own store and controller, and a window with the open chat.
struct Side {
    // The store comes first because the session and the account state are both built on it.
    // Members are destroyed in reverse order, so it also outlives them.
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    std::unique_ptr<QWidget> window;
    // Owned by the window through Qt parenthood. It is null until show() runs and must not be used
    // once the window is gone.
    ChatView *view = nullptr;

    // Must run before anything else on this side. The controller receives a bare pointer to the
    // API, so the API is made first and, being declared earlier, dies later.
    void open(const QString &base) {
        api = std::make_unique<PevraApi>(&session, base);
        controller = std::make_unique<PevraController>(api.get(), &accounts);
    }
    // The window goes first because its view works on the controller. The controller is null when
    // setup stopped before open(), hence the check.
    ~Side() {
        window.reset();
        if (controller) controller->dispose();
    }

    // Opens a chat that the controller already lists; callers wait for it to arrive first. A
    // failed assertion leaves only this method, so the view stays null and the caller carries on.
    void show(const QString &chatId) {
        const Chat *chat = nullptr;
        for (const Chat &c : controller->chats()) {
            if (c.id() == chatId) chat = &c;
        }
        ASSERT_TRUE(chat);
        // Selection has to finish before the view is built, because the constructor below is given
        // the selected chat.
        await(controller->select(*chat));
        window = std::make_unique<QWidget>();
        applyTheme(window.get(), pevraTheme(true));
        window->resize(900, 700);
        view = new ChatView(controller.get(), *controller->selected(), false, {}, nullptr, nullptr,
                            window.get());
        view->setGeometry(window->rect());
        window->show();
    }

    [[nodiscard]] const MessageList &messages() const { return controller->messagesFor(view->chat().id()); }
    [[nodiscard]] bool online() const { return controller->connection() == ConnectionState::online; }
    // Looks a message up by its exact body, so after an edit it is found only under the new text.
    // The pointer reaches into the controller's list, which is why the tests search again after
    // each wait instead of keeping it.
    [[nodiscard]] const Message *find(const QString &body) const {
        for (const Message &m : messages()) {
            if (m.body() == body) return &m;
        }
        return nullptr;
    }
    // The list shows the message's bubble.
    [[nodiscard]] bool shows(const Message &m) const { return view->list()->bubbleRect(m.key()).has_value(); }

    // Goes through the real input widget: focus, one event per character, then Return, which makes
    // the composer send. It does not wait for the server.
    void send(const QString &text) {
        ComposerInput *input = view->composer()->input();
        input->setFocus();
        typeText(input, text);
        QTest::keyClick(input, Qt::Key_Return);
    }
};

class ConversationServerTest : public testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        port = server->port();
        srv::Client registrar(port);
        registrar.signUp("anna", "Anna", kPassword.toStdString());
        srv::Client other(port);
        borisId = QString::fromStdString(
            other.signUp("boris", "Boris", kPassword.toStdString())["id"].get<std::string>());
        // Both accounts exist by now. Each side must be logged in and online before the chat
        // starts, so that the first message can reach the other person live.
        for (auto [side, login] : {std::pair{&anna, "anna"}, std::pair{&boris, "boris"}}) {
            side->open(QStringLiteral("http://127.0.0.1:%1").arg(port));
            ASSERT_TRUE(await(side->controller->login(login, kPassword, QString(), true)));
            ASSERT_TRUE(waitUntil([&] { return side->online(); }));
        }
        await(anna.controller->startChat(Person(QJsonObject{{"id", borisId}})));
        ASSERT_TRUE(anna.controller->selected());
        chatId = anna.controller->selected()->id();
        // Only this view opens here. The other side does not know the chat yet and opens its own
        // view once the chat has arrived.
        anna.show(chatId);
    }

    // Declared before the server, so the directory outlives the process using it. A second process
    // started on the same directory finds the accounts and chats again.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    // Kept so that a restarted server can listen where the clients already expect it.
    int port = 0;
    QString borisId;
    QString chatId;
    Side anna;
    Side boris;
};

TEST_F(ConversationServerTest, TheMainRoadBetweenTwoOpenViews) {
    ASSERT_FALSE(HasFatalFailure());
    // A types and presses Enter; B's open view shows the message.
    anna.send(QStringLiteral("Привет, Борис"));
    // No view is open on this side yet, so the wait looks at the controller. The chat list is
    // awaited separately below, because show() fails if the chat is not in it.
    ASSERT_TRUE(waitUntil([&] { return boris.controller->messagesFor(chatId).size() == 1; }));
    ASSERT_TRUE(waitUntil([&] {
        const auto &chats = boris.controller->chats();
        return std::any_of(chats.cbegin(), chats.cend(), [&](const Chat &c) { return c.id() == chatId; });
    }));
    boris.show(chatId);
    ASSERT_TRUE(waitUntil([&] { return boris.view->list()->messageCount() == 1; }));
    const Message *received = boris.find(QStringLiteral("Привет, Борис"));
    ASSERT_TRUE(received);
    ASSERT_TRUE(waitUntil([&] { return boris.shows(*received); }));
    // The number is copied out because the message behind the pointer is replaced when it is
    // edited.
    const qint64 id = received->id();

    // B reads it (the view is at the bottom and in front): A's bubble gets the read mark.
    ASSERT_TRUE(waitUntil([&] { return anna.view->chat().peerRead() >= id; }, 5s));
    const Message *sent = anna.find(QStringLiteral("Привет, Борис"));
    ASSERT_TRUE(sent);
    // The peer's marks are message ids: a read mark at or above this message's id means it was
    // read.
    EXPECT_EQ(deliveryMark(*sent, true, anna.view->chat().peerRead(), anna.view->chat().peerDelivered()),
              DeliveryMark::Read);
    EXPECT_TRUE(anna.shows(*sent));

    // A edits; B sees the edited mark.
    anna.view->perform(QStringLiteral("edit"), id);
    ASSERT_TRUE(anna.view->composer()->editing());
    // The text is set whole rather than typed, so the result does not depend on what the field
    // holds when editing begins.
    anna.view->composer()->input()->setPlainText(QStringLiteral("Привет, Борис!"));
    QTest::keyClick(anna.view->composer()->input(), Qt::Key_Return);
    // Until the edit arrives, the new text matches nothing and find() gives null, so the check
    // inside the wait must allow for that.
    ASSERT_TRUE(waitUntil([&] {
        const Message *m = boris.find(QStringLiteral("Привет, Борис!"));
        return m && m->edited();
    }));
    EXPECT_TRUE(
        bubbleFacts(*boris.find(QStringLiteral("Привет, Борис!")), boris.controller->me()->id(), false)
            .edited);
    EXPECT_FALSE(anna.view->composer()->editing());

    // B reacts; A sees the chip.
    boris.view->perform(QStringLiteral("react:👍"), id);
    ASSERT_TRUE(waitUntil([&] {
        const Message *m = anna.find(QStringLiteral("Привет, Борис!"));
        if (!m) return false;
        const auto chips = bubbleFacts(*m, anna.controller->me()->id(), false).reactions;
        return chips.size() == 1 && chips.at(0).emoji == QStringLiteral("👍") && chips.at(0).count == "1";
    }));

    // A deletes it for everyone: it disappears on both.
    anna.view->perform(QStringLiteral("delete"), id);
    QCheckBox *both = nullptr;
    // The dialog is searched for inside the wait, as it may not exist right after the action. The
    // assignment in the lambda keeps the found box for the lines below.
    ASSERT_TRUE(waitUntil([&] { return (both = anna.window->findChild<QCheckBox *>("delete-everyone")); }));
    // The box has to be ticked before the confirming button is pressed, since its state decides
    // whether the other side loses the message too.
    both->setChecked(true);
    anna.window->findChild<QPushButton *>("dialog-yes")->click();
    ASSERT_TRUE(waitUntil([&] { return anna.messages().isEmpty() && boris.messages().isEmpty(); }));
    EXPECT_EQ(anna.view->list()->messageCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return boris.view->list()->messageCount() == 0; }));
}

TEST_F(ConversationServerTest, ASendWhileTheServerIsDownIsRetriedOnce) {
    ASSERT_FALSE(HasFatalFailure());
    // The wait for the offline state matters: sending earlier would test a connection that is only
    // just breaking.
    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !anna.online(); }));
    anna.send(QStringLiteral("когда сервер вернётся"));
    ASSERT_TRUE(waitUntil([&] {
        const Message *m = anna.find(QStringLiteral("когда сервер вернётся"));
        return m && m->delivery() == Delivery::Failed;
    }));
    // Taken as a copy, because the retry changes the list. Both presses below hand over this same
    // old state, as two quick clicks on one bubble would.
    const Message failed = *anna.find(QStringLiteral("когда сервер вернётся"));
    EXPECT_TRUE(
        bubbleFacts(failed, anna.controller->me()->id(), false).failed); // "Не отправлено · повторить"
    // With both peer marks at 0 the error comes from the delivery state alone.
    EXPECT_EQ(deliveryMark(failed, true, 0, 0), DeliveryMark::Error);
    // The input is emptied even though the send failed; the text now lives in the failed bubble.
    EXPECT_TRUE(anna.view->composer()->input()->toPlainText().isEmpty());

    // The new process starts before the old object is destroyed, so the port is free only because
    // stop() ran above. The same port and data directory let the clients reconnect to the same
    // accounts.
    server = std::make_unique<srv::ServerProcess>(
        data.path().toStdString(), std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)});
    // The retry button, pressed twice, while the stream also comes back and replays the outbox.
    emit anna.view->list()->retryTapped(failed);
    emit anna.view->list()->retryTapped(failed);
    await(anna.controller->resume());
    ASSERT_TRUE(waitUntil(
        [&] {
            const Message *m = anna.find(QStringLiteral("когда сервер вернётся"));
            return m && m->delivery() == Delivery::Sent && m->id() > 0;
        },
        20s));
    // A second copy could arrive after the first one is confirmed, so some time passes before
    // counting.
    spin(500ms);

    // The count comes from the server through a fresh client, so duplicates merged in the sender's
    // own list would still show.
    srv::Client reader(port);
    reader.signIn("boris", kPassword.toStdString());
    const auto page = reader.get("/api/chats/" + chatId.toStdString() + "/messages");
    ASSERT_EQ(page.status, 200);
    int copies = 0;
    for (const auto &m : page.body["messages"]) {
        // The comparison adds 1 for a match and 0 otherwise; a message without a body counts as
        // empty text.
        copies += m.value("body", "") == "когда сервер вернётся";
    }
    EXPECT_EQ(copies, 1);
    // The failed entry became the sent one, with no second bubble beside it.
    EXPECT_EQ(anna.messages().size(), 1);
}

} // namespace
} // namespace pevra::test
