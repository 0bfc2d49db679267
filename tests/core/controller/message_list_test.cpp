/*
 * Checks the incrementally maintained MessageList against mergeMessages, which serves as the
 * reference, and then its single operations by hand-written cases. Small messages are built from
 * JSON, fed to both sides in random traffic, and the results are compared after each step. The
 * later tests cover a pending copy being replaced by the server's one, changes to stored messages
 * and what applyNewestPage keeps or drops. Ids, client ids and times are chosen so that messages
 * collide, because matching and ordering are what can go wrong here.
 */
#include "core/controller/message_list.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace pevra {
namespace {

// Builds a message from the JSON members these tests need. An empty client id leaves the member
// out instead of storing an empty string, and id 0 is used for copies that have no server id yet.
Message msg(qint64 id, const QString &clientId, qint64 time, Delivery delivery = Delivery::Sent,
            const QString &body = QString()) {
    QJsonObject raw{{"id", id}, {"created_at", time}, {"body", body}};
    if (!clientId.isEmpty()) {
        raw.insert("client_id", clientId);
    }
    return Message(raw, delivery);
}

// Messages with the same time and id may come in either order; compare them in a fixed one.
QList<Message> normalized(QList<Message> list) {
    // Body and delivery take part in the key as well, so two messages that tie on time, id and
    // client id still land in the same order on both sides.
    std::stable_sort(list.begin(), list.end(), [](const Message &a, const Message &b) {
        const auto ka = std::tuple(a.time(), a.id(), a.clientId(), a.body(), int(a.delivery()));
        const auto kb = std::tuple(b.time(), b.id(), b.clientId(), b.body(), int(b.delivery()));
        return ka < kb;
    });
    return list;
}

// A failed ASSERT returns only from this helper, not from the test that called it. A caller that
// goes on afterwards has to wrap the call in ASSERT_NO_FATAL_FAILURE.
void expectSameAsMerge(const MessageList &list, const QList<Message> &reference) {
    ASSERT_EQ(list.size(), reference.size());
    // The list itself must be sorted exactly by time, then id.
    for (qsizetype i = 1; i < list.size(); ++i) {
        const auto &a = list.items().at(i - 1);
        const auto &b = list.items().at(i);
        // Equal keys are allowed: two local messages with id 0 and the same time may stand side by
        // side in either order.
        ASSERT_LE(std::pair(a.time(), a.id()), std::pair(b.time(), b.id())) << "at " << i;
    }
    EXPECT_EQ(normalized(list.items()), normalized(reference));
}

TEST(MessageList, AgreesWithMergeMessagesOnRandomTraffic) {
    // The fixed seed repeats the same traffic on each run with a given standard library, so a
    // reported round and step can be reproduced.
    std::mt19937 random(20261216);
    // Gives 0 to n - 1, so n must be at least 1.
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int serial = 0;
    auto randomMessage = [&] {
        // Few ids, client ids and times, so that matches and equal keys are frequent.
        const qint64 id = pick(3) == 0 ? 0 : pick(40) + 1;
        const QString clientId = pick(2) == 0 ? QString() : QStringLiteral("c%1").arg(pick(25));
        const auto delivery = static_cast<Delivery>(pick(3));
        // The serial number makes each body unique. Without it, keeping the wrong one of two
        // matching copies could go unnoticed.
        return msg(id, clientId, pick(15), delivery, QString::number(++serial));
    };
    for (int round = 0; round < 200; ++round) {
        MessageList list;
        QList<Message> reference;
        for (int step = 0; step < 30; ++step) {
            QList<Message> incoming;
            // One step in four on average merges a batch of 0 to 19 messages, so empty batches and
            // matches inside one batch occur too.
            const int count = pick(4) == 0 ? pick(20) : 1;
            for (int i = 0; i < count; ++i) {
                incoming.append(randomMessage());
            }
            reference = mergeMessages(reference, incoming);
            // A single message goes through either overload of merge, and both must agree with the
            // reference.
            if (incoming.size() == 1 && pick(2) == 0) {
                list.merge(incoming.first());
            } else {
                list.merge(incoming);
            }
            // Stops at the first difference, since later steps build on the list that has already
            // diverged.
            ASSERT_NO_FATAL_FAILURE(expectSameAsMerge(list, reference)) << "round " << round << " step " << step;
        }
    }
}

// Reply and event share id and client id and differ only in body, which shows which copy was kept.
TEST(MessageList, ServerCopyReplacesTheOptimisticOneWhicheverComesFirst) {
    const Message pending = msg(0, "c1", 100, Delivery::Pending, "hi");
    const Message reply = msg(9, "c1", 101, Delivery::Sent, "hi");
    const Message event = msg(9, "c1", 101, Delivery::Sent, "hi (event)");
    for (const bool eventFirst : {false, true}) {
        SCOPED_TRACE(eventFirst ? "event before reply" : "reply before event");
        MessageList list(QList<Message>{msg(1, "", 10), pending});
        list.merge(eventFirst ? event : reply);
        list.merge(eventFirst ? reply : event);
        // Message 1 and one copy of the sent message: the first merge replaces the pending copy by
        // client id, the second must not add another.
        ASSERT_EQ(list.size(), 2);
        EXPECT_EQ(list.items().last().id(), 9);
        EXPECT_EQ(list.items().last().delivery(), Delivery::Sent);
        // The copy merged last wins, so with the event first the reply's "hi" remains.
        EXPECT_EQ(list.findId(9)->body(), eventFirst ? QString("hi") : QString("hi (event)"));
    }
    MessageList twice;
    // The page is out of order on purpose. Merging it again must add nothing, and id 1 must still
    // come first.
    const QList<Message> page{msg(3, "", 3), msg(1, "", 1), msg(2, "", 2), msg(4, "", 4), msg(5, "", 5), msg(6, "", 6)};
    twice.merge(page);
    twice.merge(page);
    EXPECT_EQ(twice.size(), 6);
    EXPECT_EQ(twice.items().first().id(), 1);
}

TEST(MessageList, RemovesUpdatesAndMarksInPlace) {
    MessageList list(QList<Message>{msg(1, "", 1), msg(2, "a", 2), msg(0, "b", 3, Delivery::Pending),
                                    msg(4, "", 4)});
    // The result counts messages really removed: 2 was in the list, 77 was not.
    EXPECT_EQ(list.removeIds({2, 77}), 1);
    EXPECT_EQ(list.findId(2), nullptr);
    // The client id of the removed message is free again.
    list.merge(msg(0, "a", 5, Delivery::Pending));
    // Three messages were left after the removal, so four proves that the new "a" was added.
    EXPECT_EQ(list.size(), 4);

    // The function gets the current message and returns its replacement; an id that is not in the
    // list gives false.
    EXPECT_TRUE(list.update(4, [](const Message &m) {
        QJsonObject raw = m.raw();
        raw.insert("read_at", 99);
        return Message(raw);
    }));
    EXPECT_EQ(list.findId(4)->raw().value("read_at").toInt(), 99);
    EXPECT_FALSE(list.update(55, [](const Message &m) { return m; }));

    // With true as the last argument a copy that is already Sent is left alone; with false, as
    // further down, even that one changes.
    EXPECT_TRUE(list.setDelivery("b", Delivery::Failed, true));
    EXPECT_FALSE(list.setDelivery("b", Delivery::Failed, true)); // already failed
    list.merge(msg(8, "b", 6, Delivery::Sent));
    EXPECT_FALSE(list.setDelivery("b", Delivery::Failed, true)); // a confirmed copy stays sent
    EXPECT_TRUE(list.setDelivery("b", Delivery::Pending, false));
    // Keeps the messages for which the function returns true and returns how many were dropped.
    EXPECT_EQ(list.retain([](const Message &m) { return m.id() != 1; }), 1);
    EXPECT_EQ(list.retain([](const Message &) { return true; }), 0);
    // Merging the list's own items into an empty one must change nothing, so the edits left
    // neither duplicates nor a wrong order.
    expectSameAsMerge(list, mergeMessages({}, list.items()));
}

TEST(MessageList, NewestPageRule) {
    struct Case {
        const char *name;
        QList<Message> current;
        QList<Message> page;
        QList<qint64> ids;        // ids left, in order
        QStringList pendingLeft;  // client ids of local messages left
    };
    // In the first case the page's lowest id is 5: 1 and 2 lie below it and stay, 6 lies in the
    // range but is missing from the page and goes, 8 is added. In the last case the failed message
    // has id 3, so it is the delivery, not a zero id, that keeps it.
    const std::vector<Case> cases = {
        {"older loaded messages stay, deleted ones in the page's range go",
         {msg(1, "", 1), msg(2, "", 2), msg(5, "", 5), msg(6, "", 6), msg(7, "", 7)},
         {msg(5, "", 5), msg(7, "", 7), msg(8, "", 8)},
         {1, 2, 5, 7, 8},
         {}},
        {"pending and failed copies stay",
         {msg(5, "", 5), msg(0, "p", 9, Delivery::Pending), msg(0, "f", 10, Delivery::Failed)},
         {msg(5, "", 5), msg(6, "", 6)},
         {5, 6, 0, 0},
         {"p", "f"}},
        {"the page's copy of a pending message replaces it",
         {msg(0, "p", 9, Delivery::Pending)},
         {msg(6, "p", 9)},
         {6},
         {}},
        {"an empty page keeps only local messages",
         {msg(1, "", 1), msg(0, "p", 2, Delivery::Pending), msg(3, "x", 3, Delivery::Failed)},
         {},
         {0, 3},
         {"p", "x"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MessageList list(c.current);
        applyNewestPage(list, c.page);
        QList<qint64> ids;
        QStringList local;
        for (const Message &m : list.items()) {
            ids.append(m.id());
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
