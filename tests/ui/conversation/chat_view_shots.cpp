// Saves screenshots of the conversation (offscreen) for a look by eye, both looks at 1280 and 700
// wide: a thread, the message menu, the forward dialog, the composer replying and editing, and
// the empty chat.   chat_view_shots <dir>
#include "../shots_support.h"
#include "core/emoji/web_emoji_catalog.h"
#include "ui/conversation/chat_view.h"
#include "ui/conversation/composer.h"
#include "ui/conversation/message_list_view.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/home/home.h"
#include "ui/kit/design.h"
#include "ui/stickers/message_picker.h"

#include "../ui_harness.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>

using namespace pevra;
using namespace pevra::test;

namespace {

// Runs the event loop for 300 ms before the grab, so that layout, replies and opening dialogs
// started by the previous step can reach the picture.
void shoot(QWidget &w, const QString &file) {
    spin(std::chrono::milliseconds(300));
    w.grab().save(file);
}

// Builds seven messages in time order whose ids are their position plus one, and main leans on
// that: at(3) is message 4, at(5) is message 6, and the failed send makes the list 8 long. Times
// count back from now, so the thread covers three days whenever it runs. Adding or reordering
// messages means changing those numbers in main too.
QJsonArray thread(qint64 now) {
    const qint64 day = 24LL * 3600 * 1000;
    auto m = [](qint64 id, const char *sender, const QString &body, qint64 at, QJsonObject extra = {}) {
        QJsonObject o{
            {"id", id},
            {"chat_id", "10"},
            {"sender_id", sender},
            {"kind", "text"},
            {"body", body},
            {"created_at", double(at)},
            {"author", person(sender, QString::fromUtf8(sender) == "1" ? "Анна Смирнова" : "Борис Петров")}};
        // The extras go in last, so an extra with the same key as a base field replaces it.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            o.insert(it.key(), it.value());
        return o;
    };
    QJsonArray a;
    a.append(m(1, "2", "Привет! Ты посмотрела макеты?", now - 2 * day));
    a.append(m(2, "1",
               "Да, почти все. Пара вопросов по экрану переписки 🙂",
               now - 2 * day + 60'000));
    a.append(m(3, "2", "Давай обсудим завтра утром", now - day,
               {{"reactions", QJsonArray{QJsonObject{{"emoji", "👍"}, {"count", 2}}}}}));
    a.append(m(4, "1", "Хорошо, в 10:00 созвонимся", now - day + 120'000, {{"edited", true}}));
    a.append(m(5, "2", "🔥", now - 3'600'000));
    a.append(m(6, "2",
               "Я поправил отступы в пузырях и время с галочками. Посмотри, пожалуйста, как выглядит длинное "
               "сообщение на узком экране — текст не должен обрезаться.",
               now - 3'000'000));
    // The quote carries its own body and author beside the id, so its text can be shorter than
    // that of message 6, which it points to.
    a.append(m(7, "1", "Выглядит отлично!", now - 2'000'000,
               {{"reply", QJsonObject{{"id", 6},
                                      {"body", "Я поправил отступы в пузырях"},
                                      {"author", QJsonObject{{"name", "Борис Петров"}}}}}}));
    return a;
}

} // namespace

int main(int argc, char **argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first;
    // set later it would have no effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = pevra::test::prepareShots(argc, argv);
    // Taken once for all rounds, so the message times are the same in each look and width.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    // Four rounds of nine pictures, 36 files in all, named like menu-light-1280.png. Each round
    // builds its own harness and window, so no draft, error or open dialog carries over.
    for (bool light : {true, false}) {
        for (int width : {1280, 700}) {
            const QString look = QStringLiteral("%1-%2").arg(light ? "light" : "dark").arg(width);
            UiHarness h;
            // User 1 wrote messages 2, 4 and 7. With read at 3 and delivered at 4, message 2 is
            // read, 4 is delivered but unread, and 7 is neither, so one thread holds all three
            // states.
            h.chats = QJsonArray{
                chat("10", person("2", "Борис Петров", 1, true), {{"peer_read", 3}, {"peer_delivered", 4}}),
                chat("11", person("3", "Вера", 2)), chat("12", person("4", "Команда проекта", 3)),
                chat("13", person("5", "Тайный", 4), {{"secret", true}})};
            const QJsonArray messages = thread(now);
            h.server->route("GET", "/api/chats/10/messages",
                            [messages](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                                ex->respondJson(200, {{"messages", messages}, {"hasMore", true}});
                            });
            h.server->route("GET", "/api/chats/10/pin",
                            [messages](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                                ex->respondJson(200, {{"message", messages.at(3)}});
                            });
            h.server->route("GET", "/api/chats/11/messages",
                            [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                                ex->respondJson(200, {{"messages", QJsonArray{}}, {"hasMore", false}});
                            });
            // Sends fail, so the thread ends with a failed message.
            h.server->route("POST", "/api/chats/10/messages",
                            [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                                ex->respondJson(500, {{"error", "later"}});
                            });
            // Declared after the harness and so destroyed before it: the home page and its views
            // go while the controller they point to still exists.
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            HomeHooks hooks;
            hooks.chatView = [&h](const Chat &chat, bool compact, QWidget *parent) -> QWidget * {
                ChatViewHooks vh;
                // These hooks do nothing when called; they are set because the header leaves out a
                // button whose hook is missing.
                vh.onProfile = [](const Person &) {};
                vh.startCall = [](Chat, bool) -> QCoro::Task<void> { co_return; };
                vh.showMessageSearch = [](const Chat &) {};
                vh.messagePicker = [&h](std::function<void(QString)> onEmoji, bool allowStickers,
                                        ChatViewHooks::StickerSend onSticker, QWidget *parent) -> QWidget * {
                    auto *picker = new MessagePicker(h.controller.get(), std::move(onEmoji), allowStickers,
                                                     std::move(onSticker), parent);
                    // Uses the same 800 that the window is given as its height below.
                    picker->setFixedHeight(pickerHeight(800, 0));
                    return picker;
                };
                return new ChatView(h.controller.get(), chat, compact, vh, nullptr, nullptr, parent);
            };
            auto *home = new PevraHome(h.controller.get(), light, {}, hooks, nullptr, &root);
            root.resize(width, 800);
            home->setGeometry(root.rect());
            root.show();
            h.boot();
            h.signIn();
            waitUntil([&] { return h.controller->chats().size() == 4; });

            // Opens the chat at that index and returns its view. A replaced view may still be a
            // child of the page until it is deleted, so the visible one is taken; with none
            // visible the result is null, which ends the program with code 1.
            auto select = [&](int i) {
                auto t = h.controller->select(h.controller->chats().at(i));
                waitUntil([&] { return !h.controller->loadingMessages() && home->findChild<ChatView *>(); });
                spin(std::chrono::milliseconds(200));
                ChatView *found = nullptr;
                for (ChatView *v : home->findChildren<ChatView *>()) {
                    if (v->isVisible()) found = v;
                }
                return found;
            };

            select(1);
            shoot(root, out.filePath("empty-" + look + ".png"));

            ChatView *v = select(0);
            if (!v) return 1;
            auto failed = h.controller->send("10", QStringLiteral("Это сообщение не ушло"));
            // Seven messages from the thread plus this one make 8; the wait lasts until the
            // server's 500 has marked the last one as failed.
            waitUntil([&] {
                return h.controller->messagesFor("10").size() == 8 &&
                       h.controller->messagesFor("10").last().delivery() == Delivery::Failed;
            });
            // The failed send also leaves an error text, which would otherwise stand in the
            // pictures that follow.
            h.controller->dismissError();
            shoot(root, out.filePath("conversation-" + look + ".png"));
            // Scrolled up in a low window: the round jump button over the list.
            root.resize(width, 420);
            home->setGeometry(root.rect());
            spin(std::chrono::milliseconds(50));
            // Positions count up from the newest message at 0, so the extent is the oldest end of
            // the list.
            v->list()->jumpTo(v->list()->extent());
            shoot(root, out.filePath("scrolled-" + look + ".png"));
            v->list()->jumpTo(0);
            root.resize(width, 800);
            home->setGeometry(root.rect());

            v->composer()->startReply(h.controller->messagesFor("10").at(5));
            v->composer()->input()->setPlainText("Сейчас гляну");
            shoot(root, out.filePath("composer-reply-" + look + ".png"));
            // Ends the reply before the edit begins, so the next picture shows the edit mode
            // alone. Message 4 is one of user 1's own.
            v->composer()->cancelMode();
            v->perform("edit", 4);
            shoot(root, out.filePath("composer-edit-" + look + ".png"));
            v->composer()->cancelMode();
            v->composer()->input()->clear();

            v->togglePicker();
            shoot(root, out.filePath("picker-" + look + ".png"));
            v->togglePicker();

            v->openMenu(h.controller->messagesFor("10").at(3));
            shoot(root, out.filePath("menu-" + look + ".png"));
            // Closes the menu and gives it 50 ms to go, so it does not lie over the forward
            // dialog.
            if (auto *layer = root.findChild<ModalLayer *>("message-menu")) layer->dismiss();
            spin(std::chrono::milliseconds(50));
            v->perform("forward", 3);
            shoot(root, out.filePath("forward-" + look + ".png"));
            if (auto *layer = root.findChild<ModalLayer *>("forward-dialog")) layer->dismiss();
            // The last picture of the round; its dialog stays open and goes with the window.
            v->perform("delete", 4);
            shoot(root, out.filePath("delete-" + look + ".png"));
        }
    }
    return 0;
}
