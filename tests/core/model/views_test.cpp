/*
 * Checks Message, Chat and Person, views over a raw JSON object whose getters turn missing or
 * oddly typed keys into defaults. The tests build a raw object, wrap it and compare what the
 * getters return. Changes are made by copy: withDelivery and patch give a new value and leave the
 * original alone. The delivery state of a message is held beside the raw object, not in it, so two
 * messages can have equal raw data and still differ.
 */
#include "core/model/chat.h"
#include "core/model/message.h"
#include "core/model/person.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace pevra;

// Covers three messages: one with every key filled, one whose keys hold unusable values, and one
// built with no data at all.
TEST(MessageView, ReadsKeysLeniently) {
    const QJsonObject author{{"id", 4}, {"name", QStringLiteral("Аня")}};
    const QJsonObject reply{{"id", 3}, {"body", QStringLiteral("раньше")}};
    // The types are mixed on purpose. The numeric chat_id is read as the text "8", forwarded is
    // JSON inside text and is opened into an object, and the stray 5 in reactions is dropped,
    // leaving one entry.
    const Message full(QJsonObject{
        {"id", 15},
        {"client_id", QStringLiteral("abc")},
        {"chat_id", 8},
        {"sender_id", QStringLiteral("4")},
        {"kind", QStringLiteral("image")},
        {"body", QStringLiteral("подпись")},
        {"created_at", 1700000000000LL},
        {"edited_at", 1700000001000LL},
        {"author", author},
        {"forwarded", QStringLiteral("{\"from\":\"x\"}")},
        {"reply", reply},
        {"reactions", QJsonArray{QJsonObject{{"emoji", QStringLiteral("👍")}}, 5}},
    });
    EXPECT_EQ(full.id(), 15);
    EXPECT_EQ(full.clientId(), QStringLiteral("abc"));
    EXPECT_EQ(full.chatId(), QStringLiteral("8"));
    EXPECT_EQ(full.senderId(), QStringLiteral("4"));
    EXPECT_EQ(full.kind(), QStringLiteral("image"));
    EXPECT_EQ(full.body(), QStringLiteral("подпись"));
    EXPECT_EQ(full.time(), 1700000000000LL);
    // The flag comes from the timestamp: a non-zero edited_at gives true here, and the 0 in the
    // next message gives false.
    EXPECT_TRUE(full.edited());
    EXPECT_EQ(full.author().name(), QStringLiteral("Аня"));
    EXPECT_EQ(full.forwarded(), (QJsonObject{{"from", QStringLiteral("x")}}));
    EXPECT_EQ(full.reply(), reply);
    EXPECT_EQ(full.reactions().size(), 1);
    // No key of the raw object sets this; Sent is what a message has when the constructor gets no
    // delivery.
    EXPECT_EQ(full.delivery(), Delivery::Sent);

    // Keys that are present but unusable must act like missing ones: id "x" reads as 0, a null
    // kind as "text", author 5 as an empty person, and an object in reactions as an empty list.
    const Message empty(QJsonObject{{"id", QStringLiteral("x")},
                                    {"kind", QJsonValue::Null},
                                    {"author", 5},
                                    {"reactions", QJsonObject{}},
                                    {"edited_at", 0}});
    EXPECT_EQ(empty.id(), 0);
    EXPECT_EQ(empty.clientId(), QString());
    EXPECT_EQ(empty.kind(), QStringLiteral("text"));
    EXPECT_EQ(empty.body(), QString());
    EXPECT_EQ(empty.time(), 0);
    EXPECT_FALSE(empty.edited());
    EXPECT_TRUE(empty.author().raw().isEmpty());
    EXPECT_TRUE(empty.forwarded().isEmpty());
    EXPECT_TRUE(empty.reply().isEmpty());
    EXPECT_TRUE(empty.reactions().isEmpty());

    const Message none;
    EXPECT_EQ(none.kind(), QStringLiteral("text"));
    // With neither id nor client id only the prefix is left, so all such messages share one key.
    EXPECT_EQ(none.key(), QStringLiteral("client:"));
    EXPECT_EQ(none.delivery(), Delivery::Sent);
}

// A positive id wins, cut to an integer first, so 15.7 gives "id:15"; otherwise the client id is
// used. A message sent with id 0 and client id c therefore moves from "client:c" to a new key once
// it has a server id. The prefixes keep id 7 apart from client id 7.
TEST(MessageView, Key) {
    const struct {
        const char *name;
        QJsonObject raw;
        QString expected;
    } cases[] = {
        {"numeric id", {{"id", 15}, {"client_id", QStringLiteral("c")}}, QStringLiteral("id:15")},
        {"id as text", {{"id", QStringLiteral("15")}}, QStringLiteral("id:15")},
        {"fractional id", {{"id", 15.7}}, QStringLiteral("id:15")},
        {"optimistic", {{"id", 0}, {"client_id", QStringLiteral("c")}}, QStringLiteral("client:c")},
        {"no id", {{"client_id", QStringLiteral("c")}}, QStringLiteral("client:c")},
        {"negative id", {{"id", -3}, {"client_id", QStringLiteral("c")}}, QStringLiteral("client:c")},
        {"numeric client id", {{"client_id", 7}}, QStringLiteral("client:7")},
        {"nothing", {}, QStringLiteral("client:")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Message(c.raw).key(), c.expected) << c.name;
}

// A change of delivery must affect only the new message, as the old one may still be in use
// elsewhere.
TEST(MessageView, WithDeliverySharesRawAndLeavesOriginal) {
    const QJsonObject raw{{"id", 0}, {"client_id", QStringLiteral("c")}};
    const Message pending(raw, Delivery::Pending);
    const Message failed = pending.withDelivery(Delivery::Failed);
    EXPECT_EQ(pending.delivery(), Delivery::Pending);
    EXPECT_EQ(failed.delivery(), Delivery::Failed);
    EXPECT_EQ(failed.raw(), raw);
    // Compares addresses, not contents: both messages must refer to the same raw object, so
    // changing the delivery does not copy the JSON. Returning raw by value would break this line.
    EXPECT_EQ(&failed.raw(), &pending.raw());
    EXPECT_EQ(failed.key(), pending.key());
    // Equality includes the delivery, so the same raw data with another state is a different
    // message; switching the state back makes the two equal again.
    EXPECT_FALSE(failed == pending);
    EXPECT_TRUE(failed.withDelivery(Delivery::Pending) == pending);
}

TEST(MessageView, DeliveryNames) {
    // The round trip would pass with any set of distinct names, so the exact spellings are checked
    // separately below.
    for (const Delivery d : {Delivery::Pending, Delivery::Sent, Delivery::Failed})
        EXPECT_EQ(deliveryFromName(deliveryName(d)), d);
    EXPECT_EQ(deliveryName(Delivery::Pending), QStringLiteral("pending"));
    EXPECT_EQ(deliveryName(Delivery::Sent), QStringLiteral("sent"));
    EXPECT_EQ(deliveryName(Delivery::Failed), QStringLiteral("failed"));
    // Matching is case-sensitive, and an unknown name gives no value rather than a default state.
    EXPECT_EQ(deliveryFromName(QStringLiteral("Sent")), std::nullopt);
}

// Only a missing key, null and false mean an ordinary chat. Anything else counts as secret, even 0
// and empty text, so an odd value hides content instead of showing it; this is the reverse of
// flag, which reads 0 as false.
TEST(ChatView, Secret) {
    const struct {
        const char *name;
        QJsonValue value;
        bool expected;
    } cases[] = {
        {"missing", QJsonValue(QJsonValue::Undefined), false},
        {"null", QJsonValue(QJsonValue::Null), false},
        {"false", QJsonValue(false), false},
        {"true", QJsonValue(true), true},
        {"number 0", QJsonValue(0), true},
        {"number 1", QJsonValue(1), true},
        {"empty text", QJsonValue(QString()), true},
        {"object", QJsonValue(QJsonObject{{"state", QStringLiteral("active")}}), true},
    };
    for (const auto &c : cases) {
        QJsonObject raw{{"id", 1}};
        // A QJsonObject does not store Undefined, as inserting it removes the key, so the missing
        // case is simply a raw object without the key.
        if (!c.value.isUndefined())
            raw.insert(QStringLiteral("secret"), c.value);
        EXPECT_EQ(Chat(raw).secret(), c.expected) << c.name;
    }
}

TEST(ChatView, Getters) {
    // The two flags differ by type: archived as the number 1 is true, while pinned as the text
    // "true" is not. Numbers are more lenient, so unread "3" reads as 3.
    const Chat chat(QJsonObject{
        {"id", 12},
        {"peer", QJsonObject{{"name", QStringLiteral("Борис")}}},
        {"group", QJsonObject{{"title", QStringLiteral("x")}}},
        {"archived", 1},
        {"pinned", QStringLiteral("true")},
        {"muted_until", 5000},
        {"unread", QStringLiteral("3")},
        {"last_at", 1700000000000LL},
        {"last_kind", QStringLiteral("voice")},
        {"peer_delivered", 40},
        {"peer_read", 38.0},
    });
    EXPECT_EQ(chat.id(), QStringLiteral("12"));
    EXPECT_EQ(chat.name(), QStringLiteral("Борис"));
    EXPECT_TRUE(chat.group());
    EXPECT_TRUE(chat.archived());
    EXPECT_FALSE(chat.pinned());
    // The mute ends at muted_until itself: 4999 is still before 5000, while 5000 is not.
    EXPECT_TRUE(chat.muted(4999));
    EXPECT_FALSE(chat.muted(5000));
    // Without an argument the chat must also count as past 5000, as it does by the current clock
    // in milliseconds since 1970.
    EXPECT_FALSE(chat.muted());
    EXPECT_EQ(chat.unread(), 3);
    EXPECT_EQ(chat.lastAt(), 1700000000000LL);
    // There is no last_body, so the label of the kind stands alone without the separator.
    EXPECT_EQ(chat.preview(), QStringLiteral("Голосовое сообщение"));
    EXPECT_EQ(chat.peerDelivered(), 40);
    EXPECT_EQ(chat.peerRead(), 38);

    // Values of the wrong shape: the text "{}" does not make a group, and a list as peer gives no
    // name, so the placeholder is shown.
    const Chat bare(QJsonObject{{"group", QStringLiteral("{}")}, {"peer", QJsonArray{}}});
    EXPECT_EQ(bare.id(), QString());
    EXPECT_FALSE(bare.group());
    EXPECT_EQ(bare.name(), QStringLiteral("Пользователь"));
    EXPECT_EQ(bare.preview(), QString());
    EXPECT_FALSE(bare.muted());
}

// The secret check comes first, so neither the kind nor the body of a secret chat's last message
// gets out. A labelled kind joins label and body with a dot, and an unknown kind falls back to the
// body alone, where the number 5 becomes "5".
TEST(ChatView, Preview) {
    const struct {
        const char *name;
        QJsonObject raw;
        QString expected;
    } cases[] = {
        {"secret hides the last message",
         {{"secret", true}, {"last_kind", QStringLiteral("image")}, {"last_body", QStringLiteral("x")}},
         QStringLiteral("Секретный чат")},
        {"text kind by default", {{"last_body", QStringLiteral("привет")}}, QStringLiteral("привет")},
        {"labelled kind with body",
         {{"last_kind", QStringLiteral("image")}, {"last_body", QStringLiteral("море")}},
         QStringLiteral("Фотография · море")},
        {"unknown kind", {{"last_kind", QStringLiteral("poll")}, {"last_body", 5}}, QStringLiteral("5")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Chat(c.raw).preview(), c.expected) << c.name;
}

// Keys in the patch replace or join the existing ones and the rest stay: unread goes from 4 to 0,
// archived is added, and id and pinned are kept.
TEST(ChatView, PatchWritesOverACopy) {
    const QJsonObject raw{{"id", 1}, {"unread", 4}, {"pinned", false}};
    const Chat chat(raw);
    const Chat patched = chat.patch({{"unread", 0}, {"archived", true}});
    EXPECT_EQ(patched.raw(),
              (QJsonObject{{"id", 1}, {"unread", 0}, {"pinned", false}, {"archived", true}}));
    // Checked after the patch, to catch a write that reaches the original through shared data.
    EXPECT_EQ(chat.raw(), raw);
    EXPECT_EQ(chat.patch({}).raw(), raw);
}

// A name of nothing but whitespace counts as missing, but a real name is returned untrimmed, with
// its outer spaces.
TEST(PersonView, Name) {
    const struct {
        const char *name;
        QJsonValue value;
        QString expected;
    } cases[] = {
        {"plain", QJsonValue(QStringLiteral("Аня")), QStringLiteral("Аня")},
        {"surrounding spaces kept", QJsonValue(QStringLiteral(" Аня ")), QStringLiteral(" Аня ")},
        {"two spaces", QJsonValue(QStringLiteral("  ")), QStringLiteral("Пользователь")},
        {"tab and newline", QJsonValue(QStringLiteral("\t\n")), QStringLiteral("Пользователь")},
        {"empty", QJsonValue(QString()), QStringLiteral("Пользователь")},
        {"null", QJsonValue(QJsonValue::Null), QStringLiteral("Пользователь")},
        {"missing", QJsonValue(QJsonValue::Undefined), QStringLiteral("Пользователь")},
        {"number", QJsonValue(7), QStringLiteral("7")},
    };
    for (const auto &c : cases) {
        QJsonObject raw;
        if (!c.value.isUndefined())
            raw.insert(QStringLiteral("name"), c.value);
        EXPECT_EQ(Person(raw).name(), c.expected) << c.name;
    }
}

// Hidden presence outranks online, so a person with both set reads as offline and hidden. The
// online key follows the flag rules: 1 counts, the text "true" does not.
TEST(PersonView, Presence) {
    const struct {
        const char *name;
        QJsonObject raw;
        bool online;
        bool hidden;
    } cases[] = {
        {"online", {{"online", true}}, true, false},
        {"online as 1", {{"online", 1}}, true, false},
        {"online as text", {{"online", QStringLiteral("true")}}, false, false},
        {"hidden wins over online", {{"online", true}, {"presence_hidden", true}}, false, true},
        {"offline", {{"online", false}}, false, false},
        {"nothing", {}, false, false},
    };
    for (const auto &c : cases) {
        const Person person(c.raw);
        EXPECT_EQ(person.online(), c.online) << c.name;
        EXPECT_EQ(person.hiddenPresence(), c.hidden) << c.name;
    }
}

// The id arrives as a number and is read as text, while color arrives as text and is read as a
// number.
TEST(PersonView, OtherGetters) {
    const Person person(QJsonObject{{"id", 9},
                                    {"username", QStringLiteral("anya")},
                                    {"bio", QStringLiteral("о себе")},
                                    {"avatar_id", QStringLiteral("m1")},
                                    {"color", QStringLiteral("3")},
                                    {"last_seen", 1700000000000LL},
                                    {"status", QStringLiteral("в отпуске")}});
    EXPECT_EQ(person.id(), QStringLiteral("9"));
    EXPECT_EQ(person.username(), QStringLiteral("anya"));
    EXPECT_EQ(person.bio(), QStringLiteral("о себе"));
    EXPECT_EQ(person.avatar(), QStringLiteral("m1"));
    EXPECT_EQ(person.color(), 3);
    EXPECT_EQ(person.lastSeen(), 1700000000000LL);
    EXPECT_EQ(person.status(), QStringLiteral("в отпуске"));

    const Person none;
    // A null and an empty QString compare equal, so this check does not tell which of the two is
    // returned.
    EXPECT_EQ(none.id(), QString());
    EXPECT_EQ(none.avatar(), QString());
    EXPECT_EQ(none.color(), 0);
    EXPECT_EQ(none.lastSeen(), 0);
}
