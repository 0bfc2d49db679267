/*
 * Checks how mergeMessages combines a message list with incoming messages: which copies count as
 * the same message, which one survives and where it lands. Two copies match by positive id, or by
 * client id when the sender is the same; the incoming copy replaces the old one and the result is
 * ordered by time, then id. Small hand-made cases fix each part of the rule. A random test then
 * compares the result with literalMerge, a step-by-step reference.
 */
#include "core/model/message_list.h"

#include "literal_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace pevra;

namespace {

// Empty strings leave their field out of the JSON altogether, so a test can build a message with
// no sender or client id. Id 0 stands for a message the server has not numbered yet.
Message msg(qint64 id, const QString &clientId, qint64 time, Delivery delivery = Delivery::Sent,
            const QString &body = QString(), const QString &sender = QString()) {
    QJsonObject raw{{"id", id}, {"created_at", time}};
    if (!sender.isEmpty())
        raw.insert(QStringLiteral("sender_id"), sender);
    if (!clientId.isEmpty())
        raw.insert(QStringLiteral("client_id"), clientId);
    if (!body.isEmpty())
        raw.insert(QStringLiteral("body"), body);
    return Message(raw, delivery);
}

// Reduces a list to its keys, id:9 for a numbered message and client:z for one without a positive
// id, so that order and identity compare in one line.
QStringList keys(const MessageList &list) {
    QStringList result;
    for (const Message &m : list)
        result.append(m.key());
    return result;
}

} // namespace

TEST(MergeMessages, ServerCopyReplacesPendingCopy) {
    const QList<Message> list{msg(1, {}, 100), msg(0, "c", 300, Delivery::Pending, "hi")};
    // The reply has a new id, so only client id c links it to the pending copy. Its earlier time,
    // 290 against 300, still leaves it after the message at 100.
    const Message reply = msg(9, "c", 290, Delivery::Sent, "hi");
    const MessageList merged = mergeMessages(list, {reply});
    ASSERT_EQ(merged.size(), 2);
    EXPECT_EQ(merged.at(1), reply);
    EXPECT_EQ(merged.at(1).delivery(), Delivery::Sent);

    // The event for the same message arrives later and is not listed twice.
    const Message event = msg(9, "c", 290, Delivery::Sent, "hi (event)");
    const MessageList again = mergeMessages(merged, {event});
    // Comparing whole messages shows that the later copy took the place, not only that the count
    // stayed at two.
    EXPECT_EQ(again.toList(), (QList<Message>{list[0], event}));
}

// A client id joins only one sender's copies: the server keeps it per sender, so another
// member's message (or a copied secret message) under the same client id is another message.
TEST(MergeMessages, ClientIdMatchesOnlyTheSameSender) {
    const Message mine = msg(7, "c", 100, Delivery::Sent, "mine", "u1");
    const Message theirs = msg(8, "c", 110, Delivery::Sent, "theirs", "u2");
    const Message pending = msg(0, "c", 120, Delivery::Pending, "typed", "u1");
    const struct {
        const char *name;
        QList<Message> list;
        QList<Message> incoming;
        // Expected bodies stand in time order: 100 for mine, 110 for theirs, 120 for the pending
        // copy. The reply at 115 therefore still follows theirs.
        QStringList bodies;
    } cases[] = {
        {"another sender's message arrives", {mine}, {theirs}, {"mine", "theirs"}},
        {"both arrive in one page", {}, {mine, theirs}, {"mine", "theirs"}},
        {"the own message arrives after the other's", {theirs}, {mine}, {"mine", "theirs"}},
        {"another sender's message leaves the own pending copy", {pending}, {theirs}, {"theirs", "typed"}},
        {"the own reply replaces the pending copy", {theirs, pending},
         {msg(9, "c", 115, Delivery::Sent, "typed", "u1")}, {"theirs", "typed"}},
        {"a copied secret message under the other side's client id",
         {msg(10, "s", 100, Delivery::Sent, "opened", "u1")},
         {msg(11, "s", 105, Delivery::Sent, "undecryptable", "u2")}, {"opened", "undecryptable"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList bodies;
        for (const Message &m : mergeMessages(c.list, c.incoming))
            bodies << m.body();
        EXPECT_EQ(bodies, c.bodies);
        // One by one gives the same.
        MessageList stepwise(c.list);
        for (const Message &m : c.incoming)
            stepwise.merge(m);
        // The batch and the single-message path must agree, since callers may deliver the same
        // messages either way.
        EXPECT_EQ(stepwise, mergeMessages(c.list, c.incoming));
    }
    // Marking deliveries touches only the named sender's copies.
    MessageList list({theirs, pending});
    // The last argument lets sent copies change too. The other sender's sent message under the
    // same client id would therefore turn to failed if the sender were ignored.
    EXPECT_TRUE(list.setDelivery("u1", "c", Delivery::Failed, false));
    EXPECT_EQ(list.at(0).delivery(), Delivery::Sent);
    EXPECT_EQ(list.at(1).delivery(), Delivery::Failed);
    // No message from u3 exists, so nothing changes and the result is false.
    EXPECT_FALSE(list.setDelivery("u3", "c", Delivery::Pending, false));
}

TEST(MergeMessages, SamePageTwiceGivesNoDuplicates) {
    const QList<Message> page{msg(3, "a", 30), msg(4, {}, 40), msg(5, "b", 50)};
    // The old messages lie on both sides of the page, so the page has to be placed between them
    // and not just appended.
    const MessageList once = mergeMessages({msg(1, {}, 10), msg(6, {}, 60)}, page);
    EXPECT_EQ(keys(once), (QStringList{"id:1", "id:3", "id:4", "id:5", "id:6"}));
    EXPECT_EQ(mergeMessages(once, page), once);
}

TEST(MergeMessages, SortsByTimeThenId) {
    // Three messages share time 20 with their ids out of order, so only the id can settle their
    // places.
    const QList<Message> unsorted{msg(5, {}, 50), msg(2, {}, 20), msg(4, {}, 20), msg(3, {}, 20)};
    // An empty batch still sorts the list that was passed in.
    EXPECT_EQ(keys(mergeMessages(unsorted, {})), (QStringList{"id:2", "id:3", "id:4", "id:5"}));
    // Id 1 at time 60 goes last, as time outranks id.
    EXPECT_EQ(keys(mergeMessages(unsorted, {msg(1, {}, 60)})),
              (QStringList{"id:2", "id:3", "id:4", "id:5", "id:1"}));
    EXPECT_EQ(keys(mergeMessages({}, unsorted)), (QStringList{"id:2", "id:3", "id:4", "id:5"}));
}

TEST(MergeMessages, MessageWithoutIdentityReplacesNothing) {
    // Both messages have id 0, no client id and the same time. Neither matches the other, and the
    // older one stays in front.
    const QList<Message> list{msg(0, {}, 10, Delivery::Sent, "a")};
    const MessageList merged = mergeMessages(list, {msg(0, {}, 10, Delivery::Sent, "b")});
    ASSERT_EQ(merged.size(), 2);
    EXPECT_EQ(merged.at(0).body(), QStringLiteral("a"));
    EXPECT_EQ(merged.at(1).body(), QStringLiteral("b"));
}

TEST(MergeMessages, LaterIncomingReplacesEarlierOne) {
    // m1 takes x's place by id; m2 then takes m1's place by client id.
    const QList<Message> list{msg(5, "a", 10), msg(6, {}, 20)};
    const Message m1 = msg(5, "b", 15);
    const Message m2 = msg(7, "b", 5);
    EXPECT_EQ(mergeMessages(list, {m1, m2}).toList(), (QList<Message>{m2, list[1]}));
    // Negative ids match nothing by id.
    EXPECT_EQ(keys(mergeMessages({msg(-1, {}, 1)}, {msg(-1, {}, 2)})),
              (QStringList{"client:", "client:"}));
}

TEST(MergeMessages, LeavesArgumentsUnchanged) {
    QList<Message> list{msg(2, "x", 20), msg(1, "y", 10)};
    QList<Message> incoming{msg(2, "x", 25, Delivery::Sent, "new"), msg(0, "z", 5, Delivery::Pending)};
    const QList<Message> listBefore = list;
    const QList<Message> incomingBefore = incoming;
    const MessageList merged = mergeMessages(list, incoming);
    // Message 2 moves from time 20 to 25 and the pending z enters at 5, giving the times 5, 10 and
    // 25.
    EXPECT_EQ(keys(merged), (QStringList{"client:z", "id:1", "id:2"}));
    EXPECT_EQ(list, listBefore);
    EXPECT_EQ(incoming, incomingBefore);
    // The merged copy of message 2 has a new body, while the one in the argument must still have
    // none.
    EXPECT_EQ(list[0].body(), QString());

    // A list value is left as it was too, however the merged copy changes afterwards.
    const MessageList value(list);
    const QList<Message> valueBefore = value.toList();
    MessageList changed = mergeMessages(value, incoming);
    // Removing and marking are done after the merge, because storage shared between the two values
    // would show damage only on a later write.
    changed.removeIds({1});
    changed.setDelivery(QString(), "z", Delivery::Failed, false);
    EXPECT_EQ(value.toList(), valueBefore);
}

TEST(MergeMessages, AgreesWithStepByStepRule) {
    std::mt19937 random(20261216);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    for (int round = 0; round < 400; ++round) {
        // Small ranges so that ids, client ids and times collide often.
        const int ids = 2 + pick(30);
        const auto make = [&] {
            // A quarter of the ids are 0 outright and the others start at −1, so messages that
            // cannot match by id are common.
            const qint64 id = pick(4) == 0 ? 0 : pick(ids) - 1;
            const QString clientId =
                pick(3) == 0 ? QString() : QStringLiteral("c%1").arg(pick(ids));
            const Delivery delivery = static_cast<Delivery>(pick(3));
            // Two senders and the absent one share the same client ids, which tests that the
            // sender is part of the match.
            const QString sender = pick(3) == 0 ? QString() : QStringLiteral("u%1").arg(pick(2));
            return msg(id, clientId, pick(ids), delivery, QString::number(round), sender);
        };
        QList<Message> list;
        // The raw list may be unsorted and hold several copies of one message. A third of the
        // rounds pass it on like that, so the merge cannot assume a tidy list.
        for (int i = pick(60); i > 0; --i)
            list.append(make());
        if (pick(3) != 0)
            list = test::literalMerge({}, list); // mostly sorted lists, as the controller keeps them
        QList<Message> incoming;
        for (int i = pick(12); i > 0; --i)
            incoming.append(make());
        // Compares the exact order, including messages that tie on both time and id.
        ASSERT_EQ(mergeMessages(list, incoming).toList(), test::literalMerge(list, incoming))
            << "round " << round;
    }
}
