#pragma once

#include "core/model/message_list.h"

namespace pevra {

// The rule of a refresh of a chat's newest page: with low the smallest id of the page, keep the
// current messages below low and every one not "sent", and merge the page over them. An empty
// page keeps only the messages that are not "sent".
void applyNewestPage(MessageList &list, const QList<Message> &page);

} // namespace pevra
