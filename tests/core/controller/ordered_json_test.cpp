/*
 * Checks the JSON helpers that keep members in a chosen order, which QJsonObject cannot do because
 * it sorts its keys. Outbox, orderedText and OrderedJsonObject write such text, and memberOrder
 * reads the order back from the raw bytes. Outbox and OrderedJsonObject are therefore also tested
 * by a round trip through memberOrder.
 */
#include "core/controller/ordered_json.h"
#include "core/controller/outbox.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace pevra {
namespace {

TEST(Outbox, KeepsInsertionOrderInItsText) {
    Outbox outbox;
    outbox.insert("zeta", QJsonObject{{"n", 1}});
    outbox.insert("alpha", QJsonObject{{"n", 2}});
    outbox.insert("mid", QJsonObject{{"n", 3}});
    outbox.insert("zeta", QJsonObject{{"n", 4}}); // replaced in place
    outbox.remove("mid");
    outbox.insert("beta", QJsonObject{{"n", 5}});
    EXPECT_EQ(outbox.keys(), (QStringList{"zeta", "alpha", "beta"}));
    const QByteArray text = outbox.toJson();
    EXPECT_EQ(text, QByteArray(R"({"zeta":{"n":4},"alpha":{"n":2},"beta":{"n":5}})"));
    const QByteArray record = "{\"outbox\":" + text + "}";
    // The order survives saving only if the reader finds the same keys in the text as the outbox
    // holds.
    EXPECT_EQ(memberOrder(record, "outbox"), outbox.keys());
}

TEST(OrderedText, PutsNamedMembersFirstAndTheRestAfter) {
    // Named members come first in the given order, "missing" is skipped, and the rest follow
    // sorted. The inner object of z is sorted too, unless the third argument supplies its text,
    // which is then written as it stands.
    const QJsonObject object{{"b", 1}, {"a", 2}, {"z", QJsonObject{{"y", 1}, {"x", 2}}}, {"c", 3}};
    EXPECT_EQ(orderedText(object, {"z", "c", "missing"}), QByteArray(R"({"z":{"x":2,"y":1},"c":3,"a":2,"b":1})"));
    EXPECT_EQ(orderedText(object, {"z", "b"}, {{"z", R"({"y":1,"x":2})"}}),
              QByteArray(R"({"z":{"y":1,"x":2},"b":1,"a":2,"c":3})"));
    EXPECT_EQ(orderedText(QJsonObject{}, {"a"}), QByteArray("{}"));
}

// Only a member of the outermost object counts, and anything but an object gives an empty list.
TEST(MemberOrder, ReadsDocumentOrderOfOneMember) {
    struct Case {
        const char *name;
        QByteArray json;
        QStringList keys;
    };
    const std::vector<Case> cases = {
        {"plain", R"({"a":1,"m":{"z":1,"b":2,"y":3}})", {"z", "b", "y"}},
        {"spaces and newlines", "{ \"m\" :\n { \"q\" : [1, {\"x\":2}] ,\r\n \"c\" : \"}\" } }", {"q", "c"}},
        {"escaped keys and braces in strings",
         R"({"m":{"k\"1":"{[","\u00e9":{"deep":{"x":"]}"}},"plain":null},"after":{"z":0}})",
         {"k\"1", QString::fromUtf8("é"), "plain"}},
        {"same name nested elsewhere is not taken", R"({"x":{"m":{"no":1}},"m":{"yes":1}})", {"yes"}},
        {"repeated keys keep their first place", R"({"m":{"a":1,"b":2,"a":3}})", {"a", "b"}},
        {"member is not an object", R"({"m":[1,2]})", {}},
        {"member missing", R"({"n":{"a":1}})", {}},
        {"empty object", R"({"m":{}})", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the sample itself, so that a typing error in the table is not taken for a fault
        // of memberOrder.
        ASSERT_FALSE(QJsonDocument::fromJson(c.json).isNull());
        EXPECT_EQ(memberOrder(c.json, "m"), c.keys);
    }
}

TEST(OrderedJsonObject, WritesValidJsonInOrder) {
    OrderedJsonObject out;
    out.add("z", QString("line\n\"quoted\""));
    out.add("a", 1);
    // addRaw takes finished JSON text, while add has to escape the newline and quotes above.
    out.addRaw("o", "{\"b\":true}");
    const QByteArray text = out.finish();
    const QJsonObject parsed = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(parsed.value("z").toString(), QString("line\n\"quoted\""));
    EXPECT_EQ(parsed.value("o").toObject().value("b").toBool(), true);
    EXPECT_EQ(memberOrder("{\"m\":" + text + "}", "m"), (QStringList{"z", "a", "o"}));
}

} // namespace
} // namespace pevra
