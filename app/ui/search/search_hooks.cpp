/*
 * Fills the showMessageSearch slot of two hook sets with closures that end in openSearch. One
 * passes no chat; the other passes the chat it is called with. Host and controller are held
 * through QPointer, so a hook fired after either is gone does nothing.
 */
#include "ui/search/search_hooks.h"

#include "ui/kit/async.h"

namespace pevra {

namespace {
void openSearch(const QPointer<QWidget> &anchor, const QPointer<PevraController> &controller, std::optional<Chat> chat,
                const MessageSearchServices &services) {
    if (!anchor || !controller) return;
    // The error handler holds its own QPointer, because a failure may arrive after the controller
    // has been destroyed.
    detach(showMessageSearch(anchor, controller, std::move(chat), services), [controller](std::exception_ptr e) {
        if (controller) controller->report(e);
    });
}
} // namespace

void addSearchHooks(HomeHooks &hooks, PevraController *controller, QWidget *host, MessageSearchServices services) {
    hooks.showMessageSearch = [anchor = QPointer<QWidget>(host), c = QPointer<PevraController>(controller),
                               services = std::move(services)] { openSearch(anchor, c, std::nullopt, services); };
}

void addSearchHooks(ChatViewHooks &hooks, PevraController *controller, QWidget *host, MessageSearchServices services) {
    hooks.showMessageSearch = [anchor = QPointer<QWidget>(host), c = QPointer<PevraController>(controller),
                               services = std::move(services)](const Chat &chat) {
        // Secret chats are never searched: the server keeps no text of theirs.
        if (chat.secret()) return;
        openSearch(anchor, c, chat, services);
    };
}

} // namespace pevra
