#pragma once
// Opens the search dialog from the chat-list sidebar and the settings panel (across all chats)
// and from the conversation header (that chat). Layers open over host's application root.

#include "ui/conversation/chat_view.h"
#include "ui/home/home.h"
#include "ui/search/message_search.h"

namespace pevra {

void addSearchHooks(HomeHooks &hooks, PevraController *controller, QWidget *host, MessageSearchServices services = {});
void addSearchHooks(ChatViewHooks &hooks, PevraController *controller, QWidget *host,
                    MessageSearchServices services = {});

} // namespace pevra
