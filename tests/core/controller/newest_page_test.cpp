/*
 * Checks how applyNewestPage fits a freshly loaded newest page into a list that already holds
 * messages. Each case gives the list, the page and the ids that arrived while the page was being
 * loaded, then compares the remaining ids in order and the client ids of local copies. A sent
 * message missing from the page counts as deleted only if it lies in the page's range and is not
 * among the arrived ids.
 */
#include "core/controller/newest_page.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace pevra {
namespace {

// An empty client id is left out of the JSON instead of being stored as an empty string.
Message msg(qint64 id, const QString &clientId, qint64 time, Delivery delivery = Delivery::Sent) {
    QJsonObject raw{{"id", id}, {"created_at", time}};
    if (!clientId.isEmpty()) {
        raw.insert("client_id", clientId);
    }
    return Message(raw, delivery);
}

TEST(MessageList, NewestPageRule) {
    struct Case {
        const char *name;
        QList<Message> current;
        QList<Message> page;
        QList<qint64> ids;        // ids left, in order
        QStringList pendingLeft;  // client ids of local messages left
        QSet<qint64> arrived;     // came by a reply or an event after the page was asked for
    };
    // The arrived set protects single ids. With page {5} and arrived {9}, 6 goes and 9 stays. A
    // page that holds only id 0 gives no lower bound, so it acts like an empty one: 7 goes, and 4
    // stays only because it arrived.
    const std::vector<Case> cases = {
        {"older loaded messages stay, deleted ones in the page's range go",
         {msg(1, "", 1), msg(2, "", 2), msg(5, "", 5), msg(6, "", 6), msg(7, "", 7)},
         {msg(5, "", 5), msg(7, "", 7), msg(8, "", 8)},
         {1, 2, 5, 7, 8},
         {},
         {}},
        {"pending and failed copies stay",
         {msg(5, "", 5), msg(0, "p", 9, Delivery::Pending), msg(0, "f", 10, Delivery::Failed)},
         {msg(5, "", 5), msg(6, "", 6)},
         {5, 6, 0, 0},
         {"p", "f"},
         {}},
        {"the page's copy of a pending message replaces it",
         {msg(0, "p", 9, Delivery::Pending)},
         {msg(6, "p", 9)},
         {6},
         {},
         {}},
        {"an empty page keeps only local messages",
         {msg(1, "", 1), msg(0, "p", 2, Delivery::Pending), msg(3, "x", 3, Delivery::Failed)},
         {},
         {0, 3},
         {"p", "x"},
         {}},
        {"messages confirmed after the page was asked for stay",
         {msg(5, "", 5), msg(9, "mine", 9), msg(10, "", 10)},
         {msg(5, "", 5)},
         {5, 9, 10},
         {},
         {9, 10}},
        {"a message that arrived before the page was asked for and is missing from it goes",
         {msg(5, "", 5), msg(6, "", 6), msg(9, "mine", 9)},
         {msg(5, "", 5)},
         {5, 9},
         {},
         {9}},
        {"an empty page keeps the arrived messages",
         {msg(1, "", 1), msg(2, "mine", 2)},
         {},
         {2},
         {},
         {2}},
        {"a page whose ids are 0 keeps the arrived messages",
         {msg(4, "", 4), msg(7, "", 7)},
         {msg(0, "", 8)},
         {4, 0},
         {},
         {4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MessageList list(c.current);
        applyNewestPage(list, c.page, c.arrived);
        QList<qint64> ids;
        QStringList local;
        for (const Message &m : list) {
            ids.append(m.id());
            // Pending and failed copies both count as local.
            if (m.delivery() != Delivery::Sent) {
                local.append(m.clientId());
            }
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(local, c.pendingLeft);
    }
}

} // namespace
} // namespace pevra
