#pragma once

#include "core/model/message_list.h"

namespace pevra {

// The rule of a refresh of a chat's newest page: with low the smallest id of the page, keep the
// current messages below low, every one not "sent" and every one whose id is in arrived, and
// merge the page over them. An empty page keeps only those not "sent" and those arrived.
// arrived names the messages that came (by a send's reply or an event) after the page was
// asked for: the page may be older than they are, so it cannot tell that they were deleted.
void applyNewestPage(MessageList &list, const QList<Message> &page, const QSet<qint64> &arrived = {});

} // namespace pevra
