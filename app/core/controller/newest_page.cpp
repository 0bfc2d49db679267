#include "core/controller/newest_page.h"

#include <algorithm>

namespace pevra {

void applyNewestPage(MessageList &list, const QList<Message> &page, const QSet<qint64> &arrived) {
    // A "sent" message that did not arrive after the page was asked for is the page's to keep.
    const auto stale = [&arrived](const Message &m) {
        return m.delivery() == Delivery::Sent && !arrived.contains(m.id());
    };
    if (page.isEmpty()) {
        list.retain([&stale](const Message &m) { return !stale(m); });
        return;
    }
    qint64 low = page.first().id();
    for (const Message &m : page) {
        low = std::min(low, m.id());
    }
    if (low > 0) {
        list.removeFromId(low, stale);
    } else {
        list.retain([low, &stale](const Message &m) { return m.id() < low || !stale(m); });
    }
    list.merge(page);
}

} // namespace pevra
