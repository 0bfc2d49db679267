/*
 * Tests MessageList as a value that changes over time: merging, removing, updating and marking
 * deliveries. Each random change is made twice, once on the list and once on a plain QList by
 * literalMerge or a simple loop, and the two are then compared. Short lists with few ids and times
 * provoke collisions; a list of 6000 provokes chunk splits and joins. Return values are compared
 * as well, since they tell the caller how much changed. Saved copies are checked at the end to
 * show that old values stay as they were.
 */
#include "core/model/message_list.h"

#include "literal_merge.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace pevra {
namespace {

// The body is stored even when empty, while client id and sender are left out, so that their
// absence can be tested.
Message msg(qint64 id, const QString &clientId, qint64 time, Delivery delivery = Delivery::Sent,
            const QString &body = QString(), const QString &sender = QString()) {
    QJsonObject raw{{"id", id}, {"created_at", time}, {"body", body}};
    if (!clientId.isEmpty()) {
        raw.insert("client_id", clientId);
    }
    if (!sender.isEmpty()) {
        raw.insert("sender_id", sender);
    }
    return Message(raw, delivery);
}

// Order is checked on the list itself because the final comparison sees both sides only after
// normalized has been applied. The sizes must match before anything else is worth comparing.
void expectSameAsMerge(const MessageList &list, const QList<Message> &reference) {
    ASSERT_EQ(list.size(), reference.size());
    // The list itself must be sorted exactly by time, then id.
    for (qsizetype i = 1; i < list.size(); ++i) {
        const auto &a = list.at(i - 1);
        const auto &b = list.at(i);
        // Equal pairs are allowed: two unsent messages with id 0 may share a time.
        ASSERT_LE(std::pair(a.time(), a.id()), std::pair(b.time(), b.id())) << "at " << i;
    }
    EXPECT_EQ(test::normalized(list.toList()), test::normalized(reference));
}

TEST(MessageList, AgreesWithTheRuleOnRandomTraffic) {
    std::mt19937 random(20261216);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int serial = 0;
    // Each message gets its own serial number as body, so a comparison shows which of several
    // copies survived and not only that one did.
    auto randomMessage = [&] {
        // Few ids, client ids and times, so that matches and equal keys are frequent.
        const qint64 id = pick(3) == 0 ? 0 : pick(40) + 1;
        const QString clientId = pick(2) == 0 ? QString() : QStringLiteral("c%1").arg(pick(25));
        const auto delivery = static_cast<Delivery>(pick(3));
        // Two senders may use the same client id; none is a sender too.
        const QString sender = pick(3) == 0 ? QString() : QStringLiteral("u%1").arg(pick(2));
        return msg(id, clientId, pick(15), delivery, QString::number(++serial), sender);
    };
    for (int round = 0; round < 200; ++round) {
        MessageList list;
        QList<Message> reference;
        for (int step = 0; step < 30; ++step) {
            QList<Message> incoming;
            // A quarter of the steps merge a batch of 0 to 19 messages, the empty batch included;
            // the others merge a single one.
            const int count = pick(4) == 0 ? pick(20) : 1;
            for (int i = 0; i < count; ++i) {
                incoming.append(randomMessage());
            }
            reference = test::literalMerge(reference, incoming);
            // Single messages go through either overload at random, so both are held to the same
            // rule.
            if (incoming.size() == 1 && pick(2) == 0) {
                list.merge(incoming.first());
            } else {
                list.merge(incoming);
            }
            ASSERT_NO_FATAL_FAILURE(expectSameAsMerge(list, reference))
                << "round " << round << " step " << step;
        }
    }
}

// The reply to a send and the event about it race each other. Whichever comes first replaces the
// pending copy through client id c1, and the second replaces the first, as both have id 9.
TEST(MessageList, ServerCopyReplacesTheOptimisticOneWhicheverComesFirst) {
    const Message pending = msg(0, "c1", 100, Delivery::Pending, "hi");
    const Message reply = msg(9, "c1", 101, Delivery::Sent, "hi");
    const Message event = msg(9, "c1", 101, Delivery::Sent, "hi (event)");
    for (const bool eventFirst : {false, true}) {
        SCOPED_TRACE(eventFirst ? "event before reply" : "reply before event");
        MessageList list(QList<Message>{msg(1, "", 10), pending});
        list.merge(eventFirst ? event : reply);
        list.merge(eventFirst ? reply : event);
        ASSERT_EQ(list.size(), 2);
        EXPECT_EQ(list.last().id(), 9);
        EXPECT_EQ(list.last().delivery(), Delivery::Sent);
        // The copy merged last wins, so when the event comes first it is the reply's body that
        // remains.
        EXPECT_EQ(list.findId(9)->body(), eventFirst ? QString("hi") : QString("hi (event)"));
    }
    MessageList twice;
    // The page is out of order and is merged twice, which must sort it and add nothing the second
    // time.
    const QList<Message> page{msg(3, "", 3), msg(1, "", 1), msg(2, "", 2),
                              msg(4, "", 4), msg(5, "", 5), msg(6, "", 6)};
    twice.merge(page);
    twice.merge(page);
    EXPECT_EQ(twice.size(), 6);
    EXPECT_EQ(twice.first().id(), 1);
}

TEST(MessageList, RemovesUpdatesAndMarksInPlace) {
    MessageList list(
        QList<Message>{msg(1, "", 1), msg(2, "a", 2), msg(0, "b", 3, Delivery::Pending), msg(4, "", 4)});
    // Only ids that were found count, so the absent 77 adds nothing to the result.
    EXPECT_EQ(list.removeIds({2, 77}), 1);
    EXPECT_EQ(list.findId(2), nullptr);
    // The client id of the removed message is free again.
    list.merge(msg(0, "a", 5, Delivery::Pending));
    // Three messages were left and the new one under client id a makes four. A stale entry for the
    // removed message would make the merge replace something that is gone.
    EXPECT_EQ(list.size(), 4);

    // update hands the current message to the callback and stores what it returns. The time is
    // untouched here, so the message keeps its place.
    EXPECT_TRUE(list.update(4, [](const Message &m) {
        QJsonObject raw = m.raw();
        raw.insert("read_at", 99);
        return Message(raw);
    }));
    EXPECT_EQ(list.findId(4)->raw().value("read_at").toInt(), 99);
    EXPECT_FALSE(list.update(55, [](const Message &m) { return m; }));

    // With the last argument true, sent copies are left alone; the pending one is changed and the
    // call reports it.
    EXPECT_TRUE(list.setDelivery(QString(), "b", Delivery::Failed, true));
    EXPECT_FALSE(list.setDelivery(QString(), "b", Delivery::Failed, true)); // already failed
    list.merge(msg(8, "b", 6, Delivery::Sent));
    EXPECT_FALSE(list.setDelivery(QString(), "b", Delivery::Failed, true)); // a confirmed copy stays sent
    // With false even a confirmed copy can be set back to pending.
    EXPECT_TRUE(list.setDelivery(QString(), "b", Delivery::Pending, false));
    // retain keeps what the callback accepts and returns the number removed, not the number kept.
    EXPECT_EQ(list.retain([](const Message &m) { return m.id() != 1; }), 1);
    EXPECT_EQ(list.retain([](const Message &) { return true; }), 0);
    // The list is compared with its own items, so the part that matters here is the check of its
    // order.
    expectSameAsMerge(list, list.toList());
}

// Lists long enough to span many chunks, so that chunks split, empty and join, under every
// kind of change, each checked against the same change done on a plain list. Earlier values
// of the list must not move while later ones change.
TEST(MessageList, LongListsAgreeWithPlainListsUnderEveryChange) {
    std::mt19937 random(16122026);
    auto pick = [&random](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int serial = 0;
    qint64 nextId = 1;
    QList<Message> reference;
    for (int i = 0; i < 6000; ++i) {
        // Unique ids in a shuffled order of times, some sharing a time, some own sends.
        const QString clientId = pick(3) == 0 ? QStringLiteral("c%1").arg(nextId) : QString();
        reference.append(msg(nextId++, clientId, pick(4000), Delivery::Sent, QString::number(++serial)));
    }
    // The constructor gets the messages in their shuffled order, so it has to sort them itself.
    // The reference is sorted only afterwards.
    MessageList list(reference);
    reference = test::literalMerge({}, reference);
    ASSERT_NO_FATAL_FAILURE(expectSameAsMerge(list, reference));

    std::vector<std::pair<MessageList, QList<Message>>> snapshots;
    // Picks a message at random and retries when it has no positive id, as pending ones do not.
    // After 20 misses it returns 1, which may no longer be in the list, so callers must cope with
    // an absent id.
    auto existingId = [&] {
        for (int tries = 0; tries < 20 && !reference.isEmpty(); ++tries) {
            if (const qint64 id = reference.at(pick(reference.size())).id(); id > 0) {
                return id;
            }
        }
        return qint64(1);
    };
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        // Of seven equal draws two go to pages, and one each to a single merge, removal by id,
        // removal from an id on, an edit, and the default group.
        switch (pick(7)) {
        case 0:
        case 1: { // a page: new messages, new versions of old ones, confirmations of own sends
            QList<Message> incoming;
            for (int i = 1 + pick(60); i > 0; --i) {
                const int kind = pick(4);
                if (kind == 0) {
                    // Times from 4000 up lie past the initial ones, so new messages gather at the
                    // end as in a live chat.
                    incoming.append(
                        msg(nextId++, {}, 4000 + step, Delivery::Sent, QString::number(++serial)));
                } else if (kind == 1) {
                    const qint64 id = existingId();
                    // A new version of an old message gets a random time, so it usually has to
                    // move to another chunk as well as be replaced.
                    incoming.append(msg(id, {}, pick(4000), Delivery::Sent, QString::number(++serial)));
                } else if (kind == 2) {
                    // Only 40 client ids are in play, so pending messages are often replaced by
                    // later sends or confirmed by the branch below.
                    incoming.append(msg(0, QStringLiteral("p%1").arg(pick(40)), 4000 + step,
                                        Delivery::Pending, QString::number(++serial)));
                } else {
                    incoming.append(msg(nextId++, QStringLiteral("p%1").arg(pick(40)), 4000 + step,
                                        Delivery::Sent, QString::number(++serial)));
                }
            }
            reference = test::literalMerge(reference, incoming);
            list.merge(incoming);
            break;
        }
        case 2: {
            // With an existing id and a p client id, this message can match one entry by id and
            // another by client id at once.
            const Message one = msg(pick(2) ? existingId() : 0, QStringLiteral("p%1").arg(pick(40)),
                                    pick(4100), Delivery::Pending, QString::number(++serial));
            reference = test::literalMerge(reference, {one});
            list.merge(one);
            break;
        }
        case 3: {
            // The set drops repeated draws, so the count compared below is one of distinct
            // messages.
            QSet<qint64> ids;
            for (int i = pick(30); i > 0; --i) {
                ids.insert(existingId());
            }
            const auto gone =
                reference.removeIf([&](const Message &m) { return m.id() > 0 && ids.contains(m.id()); });
            EXPECT_EQ(list.removeIds(ids), gone);
            break;
        }
        case 4: {
            const qint64 low = existingId();
            const auto which = [](const Message &m) {
                // Pending and failed messages, and ids divisible by 3, survive even above the
                // lower bound. The removal therefore leaves gaps and does not simply cut off the
                // tail.
                return m.delivery() == Delivery::Sent && m.id() % 3 != 0;
            };
            const auto gone = reference.removeIf([&](const Message &m) { return m.id() >= low && which(m); });
            EXPECT_EQ(list.removeFromId(low, which), gone);
            break;
        }
        case 5: { // an edit in place, or one that moves the message
            const qint64 id = existingId();
            const bool move = pick(2) == 0;
            const qint64 time = pick(4100);
            // Each call raises serial to give a fresh body. The list's update is expected to call
            // it once, and serial is then stepped back so that the reference gets the same body. A
            // second call inside update would make the two sides differ.
            const auto change = [&](const Message &m) {
                QJsonObject raw = m.raw();
                raw.insert("body", QString::number(++serial));
                if (move) {
                    raw.insert("created_at", time);
                }
                return Message(raw, m.delivery());
            };
            const auto at = std::find_if(reference.begin(), reference.end(),
                                         [id](const Message &m) { return m.id() == id; });
            ASSERT_EQ(list.update(id, change), at != reference.end());
            if (at != reference.end()) {
                --serial; // the same change on both sides
                const Message changed = change(*at);
                // An unchanged time means the message keeps its place. This also covers a move
                // that happens to draw the old time.
                if (changed.time() == at->time()) {
                    *at = changed;
                } else {
                    // The old version is taken out first, and the merge then puts the edited one
                    // where its new time belongs.
                    reference.erase(at);
                    reference = test::literalMerge(reference, {changed});
                }
            }
            break;
        }
        default: {
            if (pick(4) == 0) {
                const auto keep = [](const Message &m) { return m.time() % 7 != 0; };
                const auto gone = reference.removeIf([&](const Message &m) { return !keep(m); });
                EXPECT_EQ(list.retain(keep), gone);
            } else {
                // All messages with a p client id are built without a sender, so the loop below
                // may match on client id alone while the list is asked for an empty sender.
                const QString clientId = QStringLiteral("p%1").arg(pick(40));
                const Delivery delivery = static_cast<Delivery>(pick(3));
                const bool skipSent = pick(2) == 0;
                bool changed = false;
                for (Message &m : reference) {
                    // Only a real change counts: a message already in the wanted state does not
                    // make the result true, nor does a sent one when skipSent is set.
                    if (m.clientId() == clientId && m.delivery() != delivery &&
                        !(skipSent && m.delivery() == Delivery::Sent)) {
                        m = m.withDelivery(delivery);
                        changed = true;
                    }
                }
                EXPECT_EQ(list.setDelivery(QString(), clientId, delivery, skipSent), changed);
            }
            break;
        }
        }
        ASSERT_NO_FATAL_FAILURE(expectSameAsMerge(list, reference));
        // Steps 0, 50 and so on up to 350 give eight saved pairs. Each is taken right after the
        // two sides were found equal, so a later difference means the copy itself was altered.
        if (step % 50 == 0) {
            snapshots.emplace_back(list, reference);
        }
    }
    for (const auto &[value, saved] : snapshots) {
        ASSERT_NO_FATAL_FAILURE(expectSameAsMerge(value, saved));
    }
    // Walking back gives the same messages as walking forward.
    QList<Message> backwards;
    // The end position holds no message, so the iterator steps back before it is read.
    for (auto it = list.end(); it != list.begin();) {
        backwards.prepend(*--it);
    }
    EXPECT_EQ(backwards, list.toList());
    EXPECT_EQ(list.first(), list.at(0));
    EXPECT_EQ(list.last(), list.at(list.size() - 1));
    for (const Message &m : list) {
        // Messages with id 0 have no entry to look up by id and are passed over.
        if (m.id() > 0) {
            // The fatal check comes first because the next line reads through the pointer.
            ASSERT_NE(list.findId(m.id()), nullptr);
            EXPECT_EQ(list.findId(m.id())->id(), m.id());
        }
    }
}

} // namespace
} // namespace pevra
