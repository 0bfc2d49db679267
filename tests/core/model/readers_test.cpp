/*
 * Pins down how the JSON readers turn a loosely typed value into one C++ type: each accepts a few
 * shapes and gives a neutral default, or the caller's fallback in the case of text, for the rest.
 * Most tests are tables of name, input and expected result walked by one loop that prints the
 * row's name on failure, so a new case is one more row. Inputs built with QJsonValue choose the
 * stored type directly, while those from parsed go through Qt's JSON parser, which matters for
 * wide integers and for literals such as 1.0.
 */
#include "core/model/readers.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pevra;

namespace {

// A value as the server's JSON parser produces it, so integers keep their full width.
QJsonValue parsed(const char *json) {
    // The literal is wrapped as {"v":...} because a QJsonDocument has an object or an array at its
    // top level, not a bare number.
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("{\"v\":") + json + QByteArray("}"));
    // An ASSERT cannot be used in a function that returns a value, so after a malformed literal
    // the test goes on with an Undefined value.
    EXPECT_TRUE(document.isObject()) << json;
    return document.object().value(QLatin1String("v"));
}

// 2^63-1 has no exact double; the nearest one is 2^63, just past the range, so a reader has to
// compare before it casts. The opposite limit, -2^63, is a power of two and converts exactly.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

} // namespace

// Doubles are cut towards zero and clamped to the 64-bit limits, and NaN, which has no nearest
// limit, gives 0. Text must be a whole integer that fits: unlike 1e300, which saturates,
// "99999999999999999999" gives 0.
TEST(Readers, Number) {
    const struct {
        const char *name;
        QJsonValue value;
        qint64 expected;
    } cases[] = {
        {"fraction truncated", QJsonValue(3.9), 3},
        {"negative fraction towards zero", QJsonValue(-3.9), -3},
        {"small negative fraction", QJsonValue(-0.5), 0},
        {"exponent number", parsed("1e3"), 1000},
        {"text of a number", QJsonValue(QStringLiteral("12")), 12},
        {"negative text", QJsonValue(QStringLiteral("-7")), -7},
        {"text with exponent", QJsonValue(QStringLiteral("1e3")), 0},
        {"text with fraction", QJsonValue(QStringLiteral("3.5")), 0},
        {"letters", QJsonValue(QStringLiteral("abc")), 0},
        {"empty text", QJsonValue(QString()), 0},
        {"text beyond 64 bits", QJsonValue(QStringLiteral("99999999999999999999")), 0},
        {"true", QJsonValue(true), 0},
        {"null", QJsonValue(QJsonValue::Null), 0},
        {"missing", QJsonValue(QJsonValue::Undefined), 0},
        {"object", QJsonValue(QJsonObject{{"a", 1}}), 0},
        {"list", QJsonValue(QJsonArray{1}), 0},
        {"integer above 2^53 keeps its digits", parsed("9007199254740993"), 9007199254740993LL},
        {"largest integer", parsed("9223372036854775807"), kMax},
        {"huge double saturates", QJsonValue(1e300), kMax},
        {"huge negative double saturates", QJsonValue(-1e300), kMin},
        {"2^63 saturates", QJsonValue(9223372036854775808.0), kMax},
        {"-2^63 is exact", QJsonValue(-9223372036854775808.0), kMin},
        {"infinity saturates", QJsonValue(std::numeric_limits<double>::infinity()), kMax},
        {"negative infinity saturates", QJsonValue(-std::numeric_limits<double>::infinity()), kMin},
        {"NaN", QJsonValue(std::numeric_limits<double>::quiet_NaN()), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(number(c.value), c.expected) << c.name;
}

// Stricter than C++ truthiness: only true and a number equal to 1 pass, so 2, 1.5 and the text "1"
// all read as false.
TEST(Readers, Flag) {
    const struct {
        const char *name;
        QJsonValue value;
        bool expected;
    } cases[] = {
        {"true", QJsonValue(true), true},
        {"number 1", QJsonValue(1), true},
        {"number 1.0", parsed("1.0"), true},
        {"false", QJsonValue(false), false},
        {"number 0", QJsonValue(0), false},
        {"number 2", QJsonValue(2), false},
        {"number 1.5", QJsonValue(1.5), false},
        {"text 1", QJsonValue(QStringLiteral("1")), false},
        {"text true", QJsonValue(QStringLiteral("true")), false},
        {"null", QJsonValue(QJsonValue::Null), false},
        {"missing", QJsonValue(QJsonValue::Undefined), false},
        {"object", QJsonValue(QJsonObject{{"a", true}}), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flag(c.value), c.expected) << c.name;
}

// Text is parsed as JSON, but only an object at its top level counts. A list gives an empty object
// even when its single element is one.
TEST(Readers, Object) {
    // The nested list makes the comparison cover the whole tree, not just the top keys.
    const QJsonObject sample{{"a", 1}, {"b", QJsonArray{1, 2}}};
    const struct {
        const char *name;
        QJsonValue value;
        QJsonObject expected;
    } cases[] = {
        {"object", QJsonValue(sample), sample},
        {"text holding an object", QJsonValue(QStringLiteral("{\"a\":1,\"b\":[1,2]}")), sample},
        {"text holding a list", QJsonValue(QStringLiteral("[{\"a\":1}]")), {}},
        {"text that is not JSON", QJsonValue(QStringLiteral("{\"a\":")), {}},
        {"text holding a number", QJsonValue(QStringLiteral("5")), {}},
        {"empty text", QJsonValue(QString()), {}},
        {"list", QJsonValue(QJsonArray{sample}), {}},
        {"number", QJsonValue(1), {}},
        {"null", QJsonValue(QJsonValue::Null), {}},
        {"missing", QJsonValue(QJsonValue::Undefined), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(object(c.value), c.expected) << c.name;
}

// Elements are filtered, not converted: of the six in mixed, the number, the text, the null and
// the inner list are dropped, leaving first and second. Text that holds an object is not opened
// here, unlike in object.
TEST(Readers, ObjectsKeepsObjectsInOrder) {
    const QJsonObject first{{"n", 1}};
    const QJsonObject second{{"n", 2}};
    const QJsonArray mixed{first, 3, QStringLiteral("{\"n\":9}"), QJsonValue::Null,
                           QJsonArray{first}, second};
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(objects(mixed), (QList<QJsonObject>{first, second}));
    EXPECT_TRUE(objects(QJsonArray{}).isEmpty());
    // A lone object is not treated as a list of one.
    EXPECT_TRUE(objects(first).isEmpty());
    EXPECT_TRUE(objects(QStringLiteral("[{\"n\":1}]")).isEmpty());
    EXPECT_TRUE(objects(QJsonValue::Undefined).isEmpty());
}

// The fallback is for null and missing values only. Numbers print without a needless fraction, so
// 7.0 gives "7", and objects become compact JSON.
TEST(Readers, Text) {
    const struct {
        const char *name;
        QJsonValue value;
        QString expected;
    } cases[] = {
        {"text", QJsonValue(QStringLiteral("Привет")), QStringLiteral("Привет")},
        {"empty text is not the fallback", QJsonValue(QString()), QString()},
        {"integer", QJsonValue(7), QStringLiteral("7")},
        {"integer written as double", parsed("7.0"), QStringLiteral("7")},
        {"fraction", QJsonValue(3.5), QStringLiteral("3.5")},
        {"integer above 2^53", parsed("9007199254740993"), QStringLiteral("9007199254740993")},
        {"true", QJsonValue(true), QStringLiteral("true")},
        {"object", QJsonValue(QJsonObject{{"a", 1}}), QStringLiteral("{\"a\":1}")},
        {"null", QJsonValue(QJsonValue::Null), QStringLiteral("fallback")},
        {"missing", QJsonValue(QJsonValue::Undefined), QStringLiteral("fallback")},
    };
    // The fallback is not empty, so a row that returns empty text can be told from one that fell
    // back.
    for (const auto &c : cases)
        EXPECT_EQ(text(c.value, QStringLiteral("fallback")), c.expected) << c.name;
}
