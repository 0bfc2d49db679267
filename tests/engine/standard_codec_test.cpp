/*
 * Pins down the codec's byte format by comparing encoded values, method calls and replies with
 * literal hex, and by decoding the same hex back. A value is a tag byte followed by its payload,
 * and text, bytes, lists and maps put a size of variable length first. Calls and replies are built
 * from such values, so their tests rest on the same encoding. Decoding must use up the whole
 * input, and malformed bytes give an empty result.
 */
#include "engine/standard_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pevra {
namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// One value and its exact bytes in hex. The same row is used in both directions, so the hex must
// be lower case, as toHex() writes it.
struct WireCase {
    const char *name;
    ChannelValue value;
    const char *bytes;
};

// The documented byte format, value by value.
TEST(StandardCodec, EncodesEachTypeAsDocumented) {
    // Numbers are little-endian, so int32 -2 is 03 followed by fe ff ff ff. A text size counts
    // UTF-8 bytes, not characters: the single letter Ж has size 02. In the map row, 09 01 opens
    // one entry, 06 01 6b is the key "k" and 03 07 00 00 00 the value 7.
    const WireCase cases[] = {
        {"null", ChannelValue(), "00"},
        {"false", ChannelValue(false), "01"},
        {"true", ChannelValue(true), "02"},
        {"int32 1", ChannelValue(std::int32_t(1)), "0301000000"},
        {"int32 -2", ChannelValue(std::int32_t(-2)), "03feffffff"},
        {"int64 1", ChannelValue(std::int64_t(1)), "040100000000000000"},
        {"double 1.5", ChannelValue(1.5), "05000000000000f83f"},
        {"string", ChannelValue("hi"), "06026869"},
        {"cyrillic string", ChannelValue(QStringLiteral("Ж")), "0602d096"},
        {"empty string", ChannelValue(QString()), "0600"},
        {"bytes", ChannelValue(QByteArray("\x00\xff", 2)), "070200ff"},
        {"list", ChannelValue(ChannelList{ChannelValue(true), ChannelValue()}), "08020200"},
        {"map", ChannelValue(ChannelMap{{ChannelValue("k"), ChannelValue(std::int32_t(7))}}),
         "090106016b0307000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardCodec::encode(c.value).toHex(), QByteArray(c.bytes));
        const auto back = StandardCodec::decode(hex(c.bytes));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.value);
        // Compares the held type as well, so an int32 that came back as an int64 would fail here
        // however equality treats the two.
        EXPECT_EQ(back->index(), c.value.index());
    }
}

TEST(StandardCodec, LongSizesUseSeveralBytes) {
    const QString text(300, QLatin1Char('a'));
    const QByteArray bytes = StandardCodec::encode(ChannelValue(text));
    // Sizes go out seven bits at a time, lowest first, with the top bit set while more follow. 300
    // is 2 * 128 + 44, so 44 (2c) becomes ac and then 02 ends the size.
    EXPECT_EQ(bytes.left(3).toHex(), QByteArray("06ac02"));
    EXPECT_EQ(StandardCodec::decode(bytes), ChannelValue(text));
}

TEST(StandardCodec, BooleansAndIntegersNeverCross) {
    const auto one = StandardCodec::decode(StandardCodec::encode(ChannelValue(std::int32_t(1))));
    ASSERT_TRUE(one);
    EXPECT_FALSE(one->is<bool>());
    EXPECT_EQ(one->toInteger(), 1);

    const auto yes = StandardCodec::decode(StandardCodec::encode(ChannelValue(true)));
    ASSERT_TRUE(yes);
    EXPECT_TRUE(yes->is<bool>());
    // toInteger() gives nothing for a boolean instead of turning true into 1, so callers can tell
    // a flag from a number.
    EXPECT_FALSE(yes->toInteger().has_value());
    EXPECT_NE(*yes, ChannelValue(std::int32_t(1)));

    // A C string stays text and a plain int stays an int32.
    EXPECT_TRUE(ChannelValue("x").is<QString>());
    EXPECT_TRUE(ChannelValue(1).is<std::int32_t>());
    EXPECT_TRUE(ChannelValue(std::int64_t(1)).is<std::int64_t>());
}

TEST(StandardCodec, RoundTripsNestedAndExtremeValues) {
    // "a" is written last on purpose: sorting the keys would move it ahead of "emoji" and "list"
    // and break the position check below.
    const ChannelValue value(ChannelMap{
        {ChannelValue("list"), ChannelValue(ChannelList{ChannelValue(std::numeric_limits<std::int64_t>::min()),
                                                        ChannelValue(std::numeric_limits<std::int32_t>::max()),
                                                        ChannelValue(-0.0), ChannelValue(QByteArray())})},
        {ChannelValue(std::int32_t(3)), ChannelValue(ChannelMap{})},
        {ChannelValue("emoji"), ChannelValue(QStringLiteral("👍🏽 привет"))},
        {ChannelValue("a"), ChannelValue()},
    });
    const auto back = StandardCodec::decode(StandardCodec::encode(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    // Entries keep the order they were written in.
    EXPECT_EQ(back->as<ChannelMap>()->at(2).first, ChannelValue("emoji"));
    // The key exists and holds null, so find() must return an entry here; a null value is not the
    // same as a missing key.
    EXPECT_EQ(back->find(QStringLiteral("a"))->isNull(), true);

    const auto inf = StandardCodec::decode(StandardCodec::encode(ChannelValue(std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isinf(*inf->as<double>()));
    const auto nan = StandardCodec::decode(StandardCodec::encode(ChannelValue(std::nan(""))));
    // NaN is not equal to itself, so the round trip can only be checked with isnan.
    EXPECT_TRUE(std::isnan(*nan->as<double>()));
}

TEST(StandardCodec, RefusesMalformedInput) {
    // Each row breaks one rule. In the bad UTF-8, c3 needs a continuation byte and 28 is not one;
    // ed a0 80 would be the surrogate U+D800. The size ff ff ff ff 0f decodes to 2^32 - 1, over
    // the limit. The huge list claims 2^28 - 1 items, which is within the limit, but no item
    // follows.
    const struct {
        const char *name;
        const char *bytes;
    } cases[] = {
        {"empty", ""},
        {"unknown tag", "0a"},
        {"short int32", "03010000"},
        {"short int64", "0401000000000000"},
        {"short double", "05000000"},
        {"string longer than data", "060568"},
        {"invalid utf-8", "0602c328"},
        {"lone surrogate as utf-8", "0603eda080"},
        {"size without end", "06ffffffffff"},
        {"size above 2^31", "06ffffffff0f"},
        {"list short of items", "080302"},
        {"map key without value", "09010600"},
        {"trailing byte", "0000"},
        {"huge list count", "08ffffff7f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(StandardCodec::decode(hex(c.bytes)).has_value());
    }
}

TEST(StandardCodec, RefusesNestingBeyondTheLimit) {
    QByteArray deep;
    // 08 01 is a list with one item, so each round adds a level. The loop runs kMaxDepth + 2
    // times, and the null after it fills the innermost list.
    for (int i = 0; i <= StandardCodec::kMaxDepth + 1; ++i) deep.append("\x08\x01", 2);
    deep.append('\0');
    EXPECT_FALSE(StandardCodec::decode(deep).has_value());

    QByteArray ok;
    // Exactly kMaxDepth lists still decode; the null inside the last one does not count as a
    // further level.
    for (int i = 0; i < StandardCodec::kMaxDepth; ++i) ok.append("\x08\x01", 2);
    ok.append('\0');
    EXPECT_TRUE(StandardCodec::decode(ok).has_value());
}

TEST(StandardCodec, MethodCalls) {
    const MethodCall call{QStringLiteral("setDarkTitlebar"), ChannelValue(true)};
    const QByteArray bytes = StandardCodec::encodeMethodCall(call);
    // A call is the method name as text and then the argument, with nothing in front or between:
    // 0f is the name's length of 15, and the closing 02 is true.
    EXPECT_EQ(bytes.toHex(), QByteArray("060f") + QByteArray("setDarkTitlebar").toHex() + "02");
    const auto back = StandardCodec::decodeMethodCall(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->method, call.method);
    EXPECT_EQ(back->arguments, call.arguments);

    EXPECT_FALSE(StandardCodec::decodeMethodCall(hex("0301000000" "00"))) << "method name must be text";
    EXPECT_FALSE(StandardCodec::decodeMethodCall(hex("060178"))) << "argument missing";
    // The name "x" and a null argument are complete after 06 01 78 00, so the last 00 is left over
    // and the call is refused.
    EXPECT_FALSE(StandardCodec::decodeMethodCall(hex("0601780000"))) << "trailing byte";
}

TEST(StandardCodec, Replies) {
    struct ReplyCase {
        const char *name;
        MethodReply reply;
        const char *bytes;
    };
    // No bytes at all mean not implemented. Otherwise 00 opens a success and its value, and 01
    // opens an error with code, message and details in that order. A missing message is written as
    // null, 00, not as the empty text 06 00, so the last row reads 01, "x", null, false.
    const ReplyCase cases[] = {
        {"not implemented", MethodReply::notImplemented(), ""},
        {"success without value", MethodReply::success(), "0000"},
        {"success with value", MethodReply::success(ChannelValue(std::int32_t(5))), "000305000000"},
        {"error", MethodReply::error("bad_argument", "Expected a boolean"),
         "01060c6261645f617267756d656e7406124578706563746564206120626f6f6c65616e00"},
        {"error without message, with details", MethodReply::error("x", QString(), ChannelValue(false)),
         "010601780001"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardCodec::encodeReply(c.reply).toHex(), QByteArray(c.bytes));
        const auto back = StandardCodec::decodeReply(hex(c.bytes));
        ASSERT_TRUE(back);
        // Value and error are read for every kind of reply, so both accessors have to work on a
        // reply that carries neither.
        EXPECT_EQ(back->kind(), c.reply.kind());
        EXPECT_EQ(back->value(), c.reply.value());
        EXPECT_EQ(back->error().code, c.reply.error().code);
        EXPECT_EQ(back->error().message, c.reply.error().message);
        EXPECT_EQ(back->error().details, c.reply.error().details);
    }
    EXPECT_FALSE(StandardCodec::decodeReply(hex("02"))) << "unknown envelope";
    EXPECT_FALSE(StandardCodec::decodeReply(hex("00"))) << "success without its value";
    // After the error envelope comes 03 01 00 00 00, the int32 1, where the code's text should
    // stand.
    EXPECT_FALSE(StandardCodec::decodeReply(hex("01030100000000"))) << "code must be text";
    EXPECT_FALSE(StandardCodec::decodeReply(hex("000000"))) << "trailing byte";
}

} // namespace
} // namespace pevra
