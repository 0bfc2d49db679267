// Sign-in by QR against the running server: create, approve with the code from another signed-in
// device, the session handed over exactly once, cancel, and the per-address limit.

#include "server_fixture.h"

#include <regex>

using namespace pevra::server::test;

// Plays both sides of a sign-in by QR: a client without a session creates a request and polls it
// with its id and secret, while a signed-in client looks the same request up by token and approves
// it with the code. The first poll after approval carries the new session cookie and uses the
// request up. Cancelling ends a request too, after which both sides get 410. The tests share only
// the fixture, which gives each of them its own server.
class DeviceLoginTest : public ServerTest {};

TEST_F(DeviceLoginTest, ApprovedRequestHandsTheSessionOverExactlyOnce) {
    User anna = makeUser("anna");
    Client newDevice = client();
    Reply created = newDevice.post("/api/device-login");
    ASSERT_EQ(created.status, 200) << created.raw;
    const json req = created.body;
    EXPECT_TRUE(std::regex_match(req["token"].get<std::string>(), std::regex("^[A-Za-z0-9_-]{43}$")));
    EXPECT_TRUE(std::regex_match(req["code"].get<std::string>(), std::regex("^[0-9]{6}$")));
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // The lifetime is 120000 ms from creation; the 5000 ms of slack covers the time between the
    // server's stamp and this clock reading.
    EXPECT_NEAR(static_cast<double>(req["expires_at"].get<std::int64_t>() - now), 120000.0, 5000.0);
    const json creds = {{"id", req["id"]}, {"secret", req["secret"]}};

    EXPECT_EQ(newDevice.post("/api/device-login/poll", creds).body["status"], "pending");
    // A wrong secret for an existing id gets the same 410 as a request that is gone.
    EXPECT_EQ(newDevice.post("/api/device-login/poll", {{"id", req["id"]}, {"secret", "wrong"}}).status, 410);
    EXPECT_EQ(newDevice.post("/api/device-login/request", {{"token", req["token"]}}).status, 401)
        << "only a signed-in device may look a request up";

    Reply looked = anna.client.post("/api/device-login/request", {{"token", req["token"]}});
    ASSERT_EQ(looked.status, 200);
    EXPECT_EQ(looked.body["code"], req["code"]);
    EXPECT_FALSE(looked.body["label"].get<std::string>().empty());
    // The code was matched as exactly six digits above, so "000000x" can never equal it by chance.
    // The poll that follows shows that a failed approval leaves the request pending.
    EXPECT_EQ(anna.client.post("/api/device-login/approve", {{"token", req["token"]}, {"code", "000000x"}}).status, 400);
    EXPECT_EQ(newDevice.post("/api/device-login/poll", creds).body["status"], "pending");
    ASSERT_EQ(anna.client.post("/api/device-login/approve", {{"token", req["token"]}, {"code", req["code"]}}).status, 200);

    Reply approved = newDevice.post("/api/device-login/poll", creds);
    ASSERT_EQ(approved.status, 200);
    EXPECT_EQ(approved.body["status"], "approved");
    EXPECT_EQ(approved.body["user"]["id"], anna.id());
    const std::string setCookie = approved.header("Set-Cookie");
    ASSERT_EQ(setCookie.rfind("pevra_session=", 0), 0u) << setCookie;
    EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
    Client signedIn = client();
    // 14 is the length of "pevra_session=". For "pevra_session=abc; HttpOnly" the semicolon is at
    // 17, so substr takes 17 - 14 = 3 characters, "abc".
    signedIn.setCookie(setCookie.substr(14, setCookie.find(';') - 14));
    EXPECT_EQ(signedIn.get("/api/me").body["user"]["id"], anna.id());
    EXPECT_NE(signedIn.cookie(), anna.client.cookie()) << "a session of its own";

    Reply again = newDevice.post("/api/device-login/poll", creds);
    EXPECT_EQ(again.status, 410);
    EXPECT_FALSE(again.error().empty());
    EXPECT_TRUE(again.header("Set-Cookie").empty());
    // The token is spent along with the id and secret, so the approving side cannot look the
    // request up either.
    EXPECT_EQ(anna.client.post("/api/device-login/request", {{"token", req["token"]}}).status, 410);
}

TEST_F(DeviceLoginTest, CancelledRequestsAreGoneAndCreationIsLimitedPerAddress) {
    // Clients take the port when they are built, so the restart comes before the first of them.
    restart({"--attempt-limit", "3"});
    User anna = makeUser("anna");
    Client newDevice = client();
    const json req = newDevice.post("/api/device-login").body;
    ASSERT_EQ(newDevice.post("/api/device-login/cancel", {{"id", req["id"]}, {"secret", req["secret"]}}).status, 200);
    EXPECT_EQ(newDevice.post("/api/device-login/poll", {{"id", req["id"]}, {"secret", req["secret"]}}).status, 410);
    EXPECT_EQ(anna.client.post("/api/device-login/approve", {{"token", req["token"]}, {"code", req["code"]}}).status, 410);

    // Five more creations pass the limit of 3 even if the cancelled one above is not counted, so
    // at least one must be refused.
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
        Reply r = newDevice.post("/api/device-login");
        if (r.status == 429) {
            ++refused;
            EXPECT_FALSE(r.error().empty());
        }
    }
    EXPECT_GE(refused, 1);
}
