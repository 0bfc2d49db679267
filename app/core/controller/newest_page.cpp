#include "core/controller/newest_page.h"

#include <algorithm>

namespace pevra {

void applyNewestPage(MessageList &list, const QList<Message> &page) {
    if (page.isEmpty()) {
        list.retain([](const Message &m) { return m.delivery() != Delivery::Sent; });
        return;
    }
    qint64 low = page.first().id();
    for (const Message &m : page) {
        low = std::min(low, m.id());
    }
    const auto sent = [](const Message &m) { return m.delivery() == Delivery::Sent; };
    if (low > 0) {
        list.removeFromId(low, sent);
    } else {
        list.retain([low](const Message &m) { return m.id() < low || m.delivery() != Delivery::Sent; });
    }
    list.merge(page);
}

} // namespace pevra
