/*
 * Checks the parser that turns the bytes of an event stream into named events with JSON object
 * data. One table holds well-formed streams with the events they must give, the other holds broken
 * UTF-8 that must stop the parser for good. The first goes through parseEvents, which takes all
 * chunks at once; the second drives an EventParser by hand to see what it returns before it fails.
 */
#include "core/api/server_event.h"
#include "core/api/transport_error.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using pevra::EventParser;
using pevra::ServerEvent;

namespace {

// Text that is not a JSON object gives an empty object without complaint, so a typing error in an
// expected value would look like {}.
QJsonObject obj(const char *json) {
    return QJsonDocument::fromJson(json).object();
}

// The chunks are the pieces in which the bytes arrive; their borders must not affect the result.
struct ParseCase {
    const char *title;
    QList<QByteArray> chunks;
    QList<ServerEvent> expected;
};

class ParseEventsTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseEventsTable, GivesTheEventsInOrder) {
    const ParseCase &c = GetParam();
    EXPECT_EQ(pevra::parseEvents(c.chunks), c.expected) << c.title;

    // The same bytes fed one at a time must give the same result.
    QByteArray all;
    for (const auto &chunk : c.chunks)
        all += chunk;
    // One byte per chunk puts a border at every possible place, including inside a CRLF pair and
    // inside a UTF-8 character.
    QList<QByteArray> bytes;
    for (char b : all)
        bytes.append(QByteArray(1, b));
    EXPECT_EQ(pevra::parseEvents(bytes), c.expected) << c.title << " (byte by byte)";
}

// An event without a name is called "message". One space after the colon belongs to the format; a
// second one stays in the data, where JSON ignores it. In the split CRLF case the line feed that
// opens the second chunk belongs to the carriage return before it. Taken as another line end, it
// would form an empty line and reset the name x before its data came. In the mixed case the lone
// carriage return after the line feed is the empty line that ends event a.
INSTANTIATE_TEST_SUITE_P(
    Events, ParseEventsTable,
    testing::Values(ParseCase{"named event",
                              {"event: message-update\ndata: {\"id\":7}\n\n"},
                              {{"message-update", obj(R"({"id":7})")}}},
                    ParseCase{"two data lines joined by a line feed",
                              {"data: {\"a\":\ndata: 1}\n\n"},
                              {{"message", obj(R"({"a":1})")}}},
                    ParseCase{"data with no space, one space, two spaces",
                              {"data:{\"a\":1}\n\ndata: {\"a\":1}\n\ndata:  {\"a\":1}\n\n"},
                              {{"message", obj(R"({"a":1})")},
                               {"message", obj(R"({"a":1})")},
                               {"message", obj(R"({"a":1})")}}},
                    ParseCase{"name resets after an empty line, also without data",
                              {"event: typing\n\ndata: {}\n\nevent: a\ndata: {}\n\ndata: {}\n\n"},
                              {{"message", {}}, {"a", {}}, {"message", {}}}},
                    ParseCase{"name is trimmed and may be empty",
                              {"event:   read  \ndata: {}\n\nevent:\ndata: {}\n\n"},
                              {{"read", {}}, {"", {}}}},
                    ParseCase{"list and invalid JSON are dropped, the stream goes on",
                              {"data: [1,2]\n\ndata: {oops\n\ndata: 5\n\ndata: {\"ok\":true}\n\n"},
                              {{"message", obj(R"({"ok":true})")}}},
                    ParseCase{"comments, id and retry lines are ignored",
                              {": keep-alive\nid: 4\nretry: 100\nevent: x\n:\ndata: {}\nfoo: bar\n\n"},
                              {{"x", {}}}},
                    ParseCase{"CR line ends", {"event: x\rdata: {}\r\r"}, {{"x", {}}}},
                    ParseCase{"CRLF split between chunks is one line end",
                              {"event: x\r", "\ndata: {}\r", "\n\r", "\n"},
                              {{"x", {}}}},
                    ParseCase{"mixed line ends",
                              {"event: a\r\ndata: {}\n\revent: b\ndata: {}\r\n\r\n"},
                              {{"a", {}}, {"b", {}}}},
                    ParseCase{"UTF-8 split between chunks",
                              {"data: {\"t\":\"\xD0", "\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F",
                               "\x98", "\x80\"}\n\n"},
                              {{"message", QJsonObject{{"t", QString::fromUtf8("Привет 😀")}}}}},
                    ParseCase{"an event not ended by an empty line is dropped",
                              {"data: {\"a\":1}\n\ndata: {\"b\":2}\n"},
                              {{"message", obj(R"({"a":1})")}}},
                    ParseCase{"empty input", {}, {}}));

// The bytes follow a complete event in the test, so they always start on a fresh line.
struct MalformedCase {
    const char *title;
    QByteArray bytes;
};

class MalformedUtf8 : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedUtf8, FailsAfterTheEventsBeforeIt) {
    const MalformedCase &c = GetParam();
    EventParser parser;
    // The good event and the bad bytes share one chunk, so the parser has to return what it
    // finished before the failure.
    QList<ServerEvent> events = parser.feed(QByteArray("event: a\ndata: {}\n\n") + c.bytes);
    // A sequence cut off at the end might still be completed by the next chunk, so feed() must
    // accept it and only finish() can call it an error.
    if (!parser.failed()) parser.finish();
    EXPECT_TRUE(parser.failed()) << c.title;
    ASSERT_EQ(events.size(), 1) << c.title;
    EXPECT_EQ(events[0].name, "a");
    // Once failed, nothing more comes out.
    EXPECT_TRUE(parser.feed("data: {}\n\n").isEmpty());
    // The one-call form has no failed() to ask, so it reports the same fault by throwing.
    EXPECT_THROW(pevra::parseEvents({c.bytes}), pevra::TransportError) << c.title;
}

// A lenient decoder would put a replacement character in place of these bytes and carry on. The
// cases make sure that the parser fails instead, also for sequences that have the right shape but
// are overlong or out of range.
INSTANTIATE_TEST_SUITE_P(Strict, MalformedUtf8,
                         testing::Values(MalformedCase{"invalid byte", "data: \xFF\n\n"},
                                         MalformedCase{"lone continuation", "data: \x80\n\n"},
                                         MalformedCase{"overlong slash", "data: \xC0\xAF\n\n"},
                                         MalformedCase{"overlong three bytes", "data: \xE0\x80\xAF\n\n"},
                                         MalformedCase{"surrogate", "data: \xED\xA0\x80\n\n"},
                                         MalformedCase{"above U+10FFFF", "data: \xF4\x90\x80\x80\n\n"},
                                         MalformedCase{"sequence cut by a line end", "data: \xD0\n\n"},
                                         MalformedCase{"input ends inside a sequence", "data: \xE2\x82"}));

} // namespace
