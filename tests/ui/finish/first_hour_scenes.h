/*
 * Builds a signed-in conversation over a scripted server, with message pages made up from their
 * ids. Constructing a ChatWindow sets the routes, boots, signs in, selects the chat and returns
 * once messages are listed, so a test can begin at once.
 */
#pragma once
// The scenes of the first-hour tests and their screenshots: a conversation over the scripted
// server, with a page of history around a message.

#include "ui/conversation/chat_view.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"

#include "../ui_harness.h"

namespace pevra::test {

// Odd ids come from user 1 and even ids from user 2. The time grows by a minute per id, so sorting
// by id or by time gives the same order.
inline QJsonObject message(qint64 id, const QString &body) {
    return {{"id", id},
            {"chat_id", "10"},
            {"sender_id", id % 2 ? "1" : "2"},
            {"body", body},
            {"kind", "text"},
            {"created_at", 1'700'000'000'000.0 + double(id) * 60'000},
            {"author", person(id % 2 ? "1" : "2", id % 2 ? "Анна" : "Борис")}};
}

// Both ends are included, so 30 to 40 gives eleven messages; a range that runs backwards gives an
// empty array.
inline QJsonArray messages(qint64 from, qint64 to) {
    QJsonArray out;
    for (qint64 id = from; id <= to; ++id) out.append(message(id, QStringLiteral("Сообщение номер %1").arg(id)));
    return out;
}

// A window with the conversation of chat "10" over the scripted server.
struct ChatWindow {
    // Declared before root so that it is destroyed after it: the view, a child of root, goes while
    // the controller still exists.
    UiHarness h;
    QWidget root;
    ChatView *view = nullptr;

    explicit ChatWindow(bool light, int width = 1280) {
        h.chats = QJsonArray{chat("10", person("2", "Борис", 1, true))};
        // The newest page holds 30 to 40 and the page around a message 1 to 24, so ids 25 to 29
        // form a gap between them.
        h.server->route("GET", "/api/chats/10/messages", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"messages", messages(30, 40)}, {"hasMore", true}});
        });
        h.server->route("GET", "/api/chats/10/around", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"messages", messages(1, 24)}, {"hasMore", false}});
        });
        h.boot();
        h.signIn();
        waitUntil([&] { return h.controller->chats().size() == 1; });
        root.setObjectName(QStringLiteral("pevraApplication"));
        applyTheme(&root, pevraTheme(light));
        root.resize(width, 760);
        // Selection has to be complete before the view is built, because the next line
        // dereferences selected().
        await(h.controller->select(h.controller->chats().first()));
        view = new ChatView(h.controller.get(), *h.controller->selected(), width < 700, {}, nullptr, nullptr, &root);
        view->setGeometry(root.rect());
        root.show();
        waitUntil([&] { return view->list()->messageCount() > 0; });
    }
};


} // namespace pevra::test
