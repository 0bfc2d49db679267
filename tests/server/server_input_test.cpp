// Hostile request bodies against the running server: nesting deep enough to exhaust the stack
// when a value is copied or written, and numbers no client can read exactly.

#include "server_fixture.h"

using namespace pevra::server::test;

namespace {
// Compared word for word with the error field of the answers, so a change of wording in the server
// has to be made here too.
const std::string kDepthError = "Слишком глубокая вложенность в запросе";
const std::string kRangeError = "Число вне допустимого диапазона";

// `depth` arrays, one inside the other, around `inner`.
std::string nested(size_t depth, const std::string &inner = "") {
    // nested(3, "0") gives [[[0]]]; without an inner text the innermost array is empty.
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `depth` objects, each the value of the one around it.
std::string nestedObjects(size_t depth) {
    // nestedObjects(2) gives {"a":{"a":0}}.
    std::string s;
    for (size_t i = 0; i < depth; ++i) {
        s += R"({"a":)";
    }
    return s + "0" + std::string(depth, '}');
}

// Takes the body as text, because post() would need it as a json value first, and the test itself
// would then have to build and write the deep nesting. The session cookie is added by raw().
Reply send(Client &c, const std::string &method, const std::string &path, const std::string &body) {
    return c.raw(method, path, body, {{"X-Pevra-Client", "web"}, {"Content-Type", "application/json"}});
}
} // namespace

class InputTest : public ServerTest {};

// Sends each body from a table and then asks for the account again, which shows that the process
// still answers. Both sides of the limit are covered, so a stricter or a looser check fails.
TEST_F(InputTest, DeeplyNestedBodiesAreRefusedAndTheServerStaysUp) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    // An accepted call, so a signal would be relayed.
    Reply call = anna.client.post("/api/calls", {{"chat", chat}, {"video", false}, {"device", "caller-device-01"}});
    // ASSERT rather than EXPECT, since the call id taken from this answer is needed by a case
    // below.
    ASSERT_EQ(call.status, 200) << call.raw;
    const std::string callId = call.body["call"]["id"];
    ASSERT_EQ(boris.client.post("/api/calls/" + callId + "/action", {{"action", "accept"}, {"device", "callee-device-01"}})
                  .status,
              200);
    const std::string settings = "/api/chats/" + chat + "/settings";

    struct Case {
        const char *what;
        std::string method, path, body;
        int status;
    };
    // The outer object counts as a level: with 31 arrays inside, the depth is 32 and accepted,
    // with 32 arrays it is 33 and refused. In the last case the text starts with an escaped quote
    // and an escaped backslash, so a depth count that misreads either, or that looks inside
    // strings, would refuse it.
    const Case cases[] = {
        {"privacy list nested 150,000 deep", "PATCH", "/api/privacy",
         R"({"field":"messages","mode":"selected","selected":)" + nested(150000) + "}", 400},
        {"call signal data nested 150,000 deep", "POST", "/api/calls/" + callId + "/signal",
         R"({"type":"offer","device":"caller-device-01","data":{"sdp":)" + nested(150000) + "}}", 400},
        {"objects nested 150,000 deep", "PATCH", settings, nestedObjects(150000), 400},
        {"a bare array nested 150,000 deep", "PATCH", settings, nested(150000), 400},
        {"one level past the limit", "PATCH", settings, R"({"pinned":true,"x":)" + nested(32) + "}", 400},
        {"exactly at the limit", "PATCH", settings, R"({"pinned":true,"x":)" + nested(31) + "}", 200},
        {"brackets inside a text", "PATCH", settings, R"({"pinned":true,"x":"\"\\)" + std::string(1000, '[') + "\"}",
         200},
    };
    for (const auto &c : cases) {
        Reply r = send(anna.client, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw.substr(0, 200);
        if (c.status == 400) {
            EXPECT_EQ(r.error(), kDepthError) << c.what;
        }
        // Stops the test here, because once the server is gone the later cases would fail without
        // saying anything new.
        ASSERT_EQ(anna.client.get("/api/me").status, 200) << "the server is gone after: " << c.what;
    }
    // Nothing of the refused bodies was kept.
    const json privacy = anna.client.get("/api/privacy").body["privacy"];
    // The first case tried to replace exactly this list.
    EXPECT_EQ(privacy["messages"]["selected"], json::array());
}

// 2^53 - 1, or 9007199254740991, is the last integer up to which a double holds every whole number
// exactly; many JSON readers keep numbers as doubles. The limit applies to ids, times and hours
// alike, in bodies and in queries.
TEST_F(InputTest, NumbersThatNoClientReadsExactlyAreRefused) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    const std::string chat = anna.client.post("/api/chats", {{"peerId", boris.id()}}).body["id"];
    Reply first = anna.client.post("/api/chats/" + chat + "/messages", {{"body", "первое"}, {"clientId", newClientId()}});
    ASSERT_EQ(first.status, 200);
    const std::int64_t firstId = first.body["message"]["id"];
    const std::string settings = "/api/chats/" + chat + "/settings";
    const std::string messages = "/api/chats/" + chat + "/messages";
    // The tail of a body written by hand: it begins with a comma and brings the closing brace, so
    // the text before it must leave its object open.
    const std::string cid = R"(,"clientId":")" + newClientId() + R"("})";

    struct Case {
        const char *what;
        std::string method, path, body;
        int status;
    };
    // The values fail in different ways. 1e300 fits no integer type, 2^63 and 2^64 - 1 fit only an
    // unsigned 64-bit one and could turn negative when made signed, and 1e18 fits a signed one but
    // lies past the exact range.
    const Case cases[] = {
        {"mute time far past 64 bits", "PATCH", settings, R"({"muted_until":1e300})", 400},
        {"mute time one past 2^53 - 1", "PATCH", settings, R"({"muted_until":9007199254740992})", 400},
        {"mute time at 2^53 - 1", "PATCH", settings, R"({"muted_until":9007199254740991})", 200},
        {"reply to 1e300", "POST", messages, R"({"body":"ответ","replyTo":1e300)" + cid, 400},
        {"reply to 2^64 - 1", "POST", messages, R"({"body":"ответ","replyTo":18446744073709551615)" + cid, 400},
        {"receipt id 1e18", "POST", "/api/chats/" + chat + "/receipt", R"({"kind":"read","id":1e18})", 400},
        {"receipt id -1e300", "POST", "/api/chats/" + chat + "/receipt", R"({"kind":"read","id":-1e300})", 400},
        {"pin id 2^63", "POST", "/api/chats/" + chat + "/pin", R"({"messageId":9223372036854775808})", 400},
        {"delete id 2^64 - 1", "POST", "/api/messages/delete", R"({"ids":[18446744073709551615]})", 400},
        {"forward id 2^63", "POST", "/api/messages/forward",
         R"({"ids":[9223372036854775808],"chats":[")" + chat + R"("],"clientId":"fw1"})", 400},
        {"story hours 1e300", "POST", "/api/stories", R"({"mediaId":"x","audience":"everyone","hours":1e300})", 400},
    };
    for (const auto &c : cases) {
        Reply r = send(anna.client, c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
        if (c.status == 400) {
            EXPECT_EQ(r.error(), kRangeError) << c.what;
        }
    }
    // The refused sends stored nothing; the first message is still the last one.
    const json page = anna.client.get(messages).body["messages"];
    // Has to hold before page[0] is read.
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["id"], firstId);

    // A query number past 2^53 - 1 is refused instead of overflowing; one in range still works.
    struct Query {
        std::string path;
        int status;
    };
    // The first and third values are the ends of the signed 64-bit range, so they parse as
    // integers and only a range check can refuse them. The last query shows that the same route
    // works with a real id.
    const Query queries[] = {
        {"/api/chats/" + chat + "/around?id=9223372036854775807", 400},
        {"/api/chats/" + chat + "/around?id=9007199254740992", 400},
        {"/api/chats/" + chat + "/messages?before=-9223372036854775808", 400},
        {"/api/chats/" + chat + "/around?id=" + std::to_string(firstId), 200},
    };
    for (const auto &q : queries) {
        Reply r = anna.client.get(q.path);
        EXPECT_EQ(r.status, q.status) << q.path << ": " << r.raw;
        if (q.status == 400) {
            // Queries have their own error text, different from the one for numbers in a body.
            EXPECT_EQ(r.error(), "Неверный параметр запроса") << q.path;
        }
    }
}
