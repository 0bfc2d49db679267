// Sign-in, registration, recovery, sessions and account protection against a running server.

#include "server_fixture.h"

#include "core/crypto.h"
#include "core/db.h"

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

using namespace pevra::server::test;
using pevra::server::crypto::totpCode;

namespace {
// Exercises the account part of the HTTP API against a running server supplied by the ServerTest
// fixture. A Client carries one session's cookie from request to request, postFrom sends a single
// request from a chosen loopback address for the per-address limits, and event streams show what a
// request causes in other sessions. A stream has to be open before the request whose event it
// awaits. Tests that need other limits or hash costs restart the server first and create their
// accounts and clients afterwards. The helper here returns the whole session Set-Cookie value with
// its attributes, or an empty string if there is none.
std::string sessionCookieHeader(const Reply &r) {
    for (const auto &[k, v] : r.headers) {
        // HTTP header names are case-insensitive, hence strcasecmp. rfind with position 0 can
        // match only at the start, so it is a prefix test.
        if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind("pevra_session=", 0) == 0) {
            return v;
        }
    }
    return {};
}

// A sign-in from another loopback address, so that tests can tell clients apart by address.
Reply postFrom(int port, const std::string &address, const std::string &path, const json &body) {
    return rawRequest(port, address, jsonPost(path, body));
}

json credentials(const std::string &login, const std::string &password) {
    return {{"username", login}, {"password", password}};
}

// Wall-clock time since the Unix epoch, because TOTP steps and the server's delete_at are counted
// from there; a steady clock has no such fixed start.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
} // namespace

// The empty subclass gives these tests their own suite name while keeping the shared fixture.
class AccountsTest : public ServerTest {};

TEST_F(AccountsTest, RegisterIssuesAHardenedSessionCookieAndRecoveryCodes) {
    Client c = client();
    // The blanks around the login and the name are there to be trimmed; the capital letter in the
    // login must survive.
    Reply r = c.post("/api/register", {{"username", " Anna_1 "}, {"password", "correct-horse-1"}, {"name", "  Анна "}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["user"]["username"], "Anna_1");
    EXPECT_EQ(r.body["user"]["name"], "Анна");
    const std::string cookie = sessionCookieHeader(r);
    // The semicolon after the count pins the length to exactly 43. That is what 32 bytes take in
    // unpadded URL-safe base64: 256 bits / 6, rounded up.
    EXPECT_TRUE(std::regex_search(cookie, std::regex("^pevra_session=[A-Za-z0-9_-]{43};"))) << cookie;
    // 2592000 seconds are 30 days (30 * 24 * 3600).
    for (const char *attr : {"Path=/", "HttpOnly", "SameSite=Strict", "Max-Age=2592000"}) {
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
    }
    // Without a Domain attribute a browser returns the cookie only to the host that set it, not to
    // its subdomains.
    EXPECT_EQ(cookie.find("Domain"), std::string::npos);
    ASSERT_EQ(r.body["recoveryCodes"].size(), 10u);
    for (const auto &code : r.body["recoveryCodes"]) {
        // regex_match has to cover the whole string, so a code is exactly 20 lower-case hex
        // digits.
        EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("[a-f0-9]{20}")));
    }

    Reply me = c.get("/api/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["user"]["id"], r.body["user"]["id"]);
    EXPECT_EQ(me.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(me.header("Content-Encoding").empty());

    // The login is compared case-insensitively.
    Client other = client();
    Reply taken = other.post("/api/register", {{"username", "anna_1"}, {"password", "correct-horse-1"}, {"name", "X"}});
    EXPECT_EQ(taken.status, 409);
    EXPECT_FALSE(taken.error().empty());
    // signIn() throws when the server refuses it. Its default password is the one registered
    // above.
    EXPECT_NO_THROW(other.signIn("ANNA_1"));
}

TEST_F(AccountsTest, RegisterRefusesMalformedInput) {
    struct Case {
        const char *what;
        json body;
    };
    const std::string longPassword(129, 'x');
    // Each body breaks one rule and keeps the other fields valid, so a 400 can be traced to the
    // named field. Passwords of 9 and 129 characters are refused, while the 15 of correct-horse-1
    // pass in the other tests.
    const std::vector<Case> cases = {
        {"login starts with a digit", {{"username", "1anna"}, {"password", "correct-horse-1"}, {"name", "A"}}},
        {"login too short", {{"username", "an"}, {"password", "correct-horse-1"}, {"name", "A"}}},
        {"login with a dot", {{"username", "an.na"}, {"password", "correct-horse-1"}, {"name", "A"}}},
        {"password of 9", {{"username", "anna"}, {"password", "123456789"}, {"name", "A"}}},
        {"password of 129", {{"username", "anna"}, {"password", longPassword}, {"name", "A"}}},
        {"blank name", {{"username", "anna"}, {"password", "correct-horse-1"}, {"name", "   "}}},
        {"name of 61", {{"username", "anna"}, {"password", "correct-horse-1"}, {"name", std::string(61, 'a')}}},
    };
    for (const auto &c : cases) {
        // A new client for each case, so the empty-cookie check speaks for this request alone.
        Client cl = client();
        Reply r = cl.post("/api/register", c.body);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_FALSE(r.error().empty()) << c.what;
        EXPECT_TRUE(cl.cookie().empty()) << c.what;
    }
}

TEST_F(AccountsTest, RequestsFollowTheTransportRules) {
    User u = makeUser("anna");
    // State-changing requests without the client header are refused; the session cookie alone is not enough.
    Reply forged = u.client.raw("POST", "/api/chats", R"({"peerId":"x"})", {});
    EXPECT_EQ(forged.status, 403);
    EXPECT_FALSE(forged.error().empty());
    // Non-object bodies are refused.
    Reply array = u.client.raw("PATCH", "/api/profile", "[1]", {{"X-Pevra-Client", "web"}});
    EXPECT_EQ(array.status, 400);
    // Unknown API paths answer JSON errors.
    Reply unknown = u.client.get("/api/nothing-here");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_FALSE(unknown.error().empty());
    // Signed-out requests answer 401 with a text.
    Client anon = client();
    Reply r = anon.get("/api/chats");
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.error().empty());
    // Every success is an object, even for endpoints that return nothing.
    Reply empty = u.client.post("/api/logout");
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.body.is_object());
}

// Logging out ends one session for plain requests and event streams alike, and leaves the
// account's other sessions signed in.
TEST_F(AccountsTest, LogoutEndsTheSessionEverywhere) {
    User u = makeUser("anna");
    // Copied before the logout, whose answer tells the client to drop its cookie.
    const std::string old = u.client.cookie();
    Client second = session("anna");
    auto events = stream(second);

    Reply out = u.client.post("/api/logout");
    ASSERT_EQ(out.status, 200);
    // Max-Age=0 makes a browser delete the cookie at once.
    EXPECT_NE(sessionCookieHeader(out).find("Max-Age=0"), std::string::npos);

    // Sending the old cookie again shows that the session is dead on the server, and not merely
    // forgotten by the client.
    Client stale = client();
    stale.setCookie(old);
    for (const char *path : {"/api/me", "/api/chats", "/api/contacts", "/api/account/security"}) {
        EXPECT_EQ(stale.get(path).status, 401) << path;
    }
    EventStream staleStream(port(), old);
    EXPECT_FALSE(staleStream.ready(std::chrono::milliseconds(800)));
    // The status tells a refused stream from one that was just slow to become ready within the 800
    // ms.
    EXPECT_EQ(staleStream.status(), 401);
    // The other session is untouched.
    EXPECT_EQ(second.get("/api/me").status, 200);
    EXPECT_FALSE(events->sees("logout"));
}

// Sessions are kept between requests: one that another program deletes or ends is refused too.
TEST_F(AccountsTest, ASessionEndedByAnotherProgramIsRefused) {
    User u = makeUser("anna");
    Client second = session("anna");
    // Both sessions are used once first, so the server already knows them when the rows change
    // underneath it.
    ASSERT_EQ(u.client.get("/api/me").status, 200);
    ASSERT_EQ(second.get("/api/me").status, 200);
    {
        // A second connection to the server's own database file plays the other program. The block
        // closes it before the next requests.
        pevra::server::Db other(dir_.path().toStdString() + "/pevra.db");
        // With two session rows MIN and MAX name different ones, so one is expired and the other
        // deleted, whichever client holds which. The value 1 lies far in the past.
        other.run("UPDATE sessions SET expires_at = 1 WHERE id = (SELECT MIN(id) FROM sessions)");
        other.run("DELETE FROM sessions WHERE id = (SELECT MAX(id) FROM sessions)");
    }
    // The longest this test lets the server go on using what it kept: the change has to be noticed
    // within these 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(u.client.get("/api/me").status, 401);
    EXPECT_EQ(second.get("/api/me").status, 401);
}

TEST_F(AccountsTest, WrongCredentialsAreRateLimited) {
    // The limit of 3 allows three wrong passwords, each answered 401; the fourth attempt is
    // answered 429.
    restart({"--attempt-limit", "3"});
    makeUser("anna");
    Client c = client();
    for (int i = 0; i < 3; ++i) {
        Reply r = c.post("/api/login", {{"username", "anna"}, {"password", "wrong-password"}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.error(), "Неверный логин или пароль");
    }
    // The password is right this time. The limit is applied regardless, so a correct guess after
    // too many wrong ones gains nothing and sets no cookie.
    Reply limited = c.post("/api/login", {{"username", "anna"}, {"password", "correct-horse-1"}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.error(), "Слишком много попыток. Повторите позже.");
    EXPECT_TRUE(c.cookie().empty());
    // An unknown user gets the same answer as a wrong password.
    Reply unknown = client().post("/api/login", {{"username", "nobody"}, {"password", "whatever-123"}});
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(unknown.error(), "Неверный логин или пароль");
}

TEST_F(AccountsTest, TwoStepSignInAsksForTheCode) {
    User u = makeUser("anna");
    // Setup only hands out a secret and needs the password again, even in a signed-in session.
    // Two-step sign-in starts with the enable call, once a valid code proves that the secret was
    // stored.
    EXPECT_EQ(u.client.post("/api/account/totp/setup", {{"password", "wrong-password"}}).status, 403);
    Reply setup = u.client.post("/api/account/totp/setup", {{"password", "correct-horse-1"}});
    ASSERT_EQ(setup.status, 200);
    const std::string secret = setup.body["secret"];
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(u.client.post("/api/account/totp/enable", {{"code", "000000x"}}).status, 400);
    // A TOTP step is the number of whole 30-second periods since the epoch, so integer division is
    // wanted: 95000 ms gives step 3.
    ASSERT_EQ(u.client.post("/api/account/totp/enable", {{"code", totpCode(secret, nowMs() / 30000)}}).status, 200);
    EXPECT_EQ(u.client.get("/api/account/security").body["totp"], true);

    struct Case {
        const char *what;
        std::optional<std::string> otp;
        int status;
    };
    const std::string good = totpCode(secret, nowMs() / 30000);
    // Keeps the wrong code different from the right one even when the right one happens to be
    // 123456.
    const std::string bad = good == "123456" ? "654321" : "123456";
    for (const Case &c : std::vector<Case>{{"no code", std::nullopt, 401}, {"empty code", "", 401},
                                           {"wrong code", bad, 401}, {"right code", good, 200}}) {
        Client cl = client();
        json body = {{"username", "anna"}, {"password", "correct-horse-1"}};
        // The key is left out entirely for nullopt, so a missing code and an empty one are tested
        // as two different requests.
        if (c.otp) {
            body["otp"] = *c.otp;
        }
        Reply r = cl.post("/api/login", body);
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 401) {
            // The text has to mention the code, since the status 401 is the same as for a wrong
            // password.
            EXPECT_NE(r.error().find("код"), std::string::npos) << c.what << ": " << r.error();
            EXPECT_TRUE(cl.cookie().empty());
        }
    }
    // A wrong password never reveals whether a code is needed.
    Reply wrong = client().post("/api/login", {{"username", "anna"}, {"password", "wrong-password"}});
    EXPECT_EQ(wrong.error(), "Неверный логин или пароль");

    // Switching it off takes both the password and a code, and the statuses tell them apart: 400
    // for the code, 403 for the password. Neither refusal may switch it off, or the last call
    // would not find it on.
    EXPECT_EQ(u.client.del("/api/account/totp", {{"password", "correct-horse-1"}, {"code", bad}}).status, 400);
    EXPECT_EQ(u.client.del("/api/account/totp", {{"password", "wrong-password"}, {"code", good}}).status, 403);
    ASSERT_EQ(u.client.del("/api/account/totp", {{"password", "correct-horse-1"}, {"code", good}}).status, 200);
    EXPECT_EQ(u.client.get("/api/account/security").body["totp"], false);
}

TEST_F(AccountsTest, RecoveryReplacesThePasswordAndEndsOldSessions) {
    Client c = client();
    Reply reg = c.post("/api/register", {{"username", "anna"}, {"password", "correct-horse-1"}, {"name", "Анна"}});
    ASSERT_EQ(reg.status, 200);
    std::string code = reg.body["recoveryCodes"][0];
    // Opened before the recovery, so that the logout event cannot be missed.
    auto events = stream(c);

    // Typed in upper case with dashes and blanks, as a user might.
    std::string typed;
    for (size_t i = 0; i < code.size(); ++i) {
        typed.push_back(static_cast<char>(std::toupper(code[i])));
        // Separators follow the characters at index 4, 9 and 14, with a blank at 9 and none at the
        // end: abcdef0123456789abcd becomes ABCDE-F0123 45678-9ABCD.
        if (i % 5 == 4 && i + 1 < code.size()) {
            typed += i == 9 ? " " : "-";
        }
    }
    Client fresh = client();
    Reply rec = fresh.post("/api/recover", {{"username", "anna"}, {"password", "new-password-22"}, {"code", typed}});
    ASSERT_EQ(rec.status, 200) << rec.raw;
    EXPECT_EQ(rec.body["user"]["username"], "anna");
    // Recovery hands out a whole new set of ten and signs the recovering client in, so no separate
    // login is needed.
    EXPECT_EQ(rec.body["recoveryCodes"].size(), 10u);
    EXPECT_FALSE(fresh.cookie().empty());

    EXPECT_TRUE(events->sees("logout", {}, std::chrono::seconds(3)));
    // Even the session that registered the account is ended; only the one made by the recovery
    // remains.
    EXPECT_EQ(c.get("/api/me").status, 401);
    EXPECT_EQ(fresh.get("/api/me").status, 200);
    // Called with its default, the old password, signIn() has to fail.
    EXPECT_THROW(client().signIn("anna"), std::runtime_error);
    EXPECT_NO_THROW(client().signIn("anna", "new-password-22"));

    // Old codes are gone (used or replaced); malformed codes are refused before any lookup.
    EXPECT_EQ(client().post("/api/recover", {{"username", "anna"}, {"password", "other-password-3"}, {"code", code}}).status,
              401);
    EXPECT_EQ(client().post("/api/recover", {{"username", "anna"}, {"password", "other-password-3"}, {"code", "xyz"}}).status,
              400);
}

TEST_F(AccountsTest, PasswordChangeAndDeviceRevocationSignOthersOut) {
    User u = makeUser("anna");
    Client second = session("anna");
    Client third = session("anna");
    auto secondEvents = stream(second);
    auto thirdEvents = stream(third);

    Reply devices = u.client.get("/api/devices");
    ASSERT_EQ(devices.status, 200);
    // Three sessions: the one makeUser opened, plus the second and third.
    ASSERT_EQ(devices.body["devices"].size(), 3u);
    int current = 0;
    for (const auto &d : devices.body["devices"]) {
        // The flag marks the session that asks, so exactly one entry carries it.
        current += d["current"].get<bool>() ? 1 : 0;
        EXPECT_EQ(d["label"], "ПЕВРА для Windows");
    }
    EXPECT_EQ(current, 1);

    // Revoke the third session by its id, seen from the second one.
    std::string thirdId;
    // Asked by the third session itself, as only its own entry is flagged current for it. The
    // reply needs a name: before C++23, looping over a member of a temporary reply would leave the
    // loop with a dangling reference.
    const Reply thirdDevices = third.get("/api/devices");
    for (const auto &d : thirdDevices.body["devices"]) {
        if (d["current"].get<bool>()) {
            thirdId = d["id"];
        }
    }
    // A session may revoke another one of the same account, not just itself.
    Reply revoked = second.del("/api/devices/" + thirdId);
    ASSERT_EQ(revoked.status, 200) << thirdId << " " << revoked.raw;
    EXPECT_TRUE(thirdEvents->sees("logout", {}, std::chrono::seconds(3)));
    // The revoked stream is closed by the server after the event, so a client that ignores the
    // logout hears nothing further.
    EXPECT_TRUE(waitUntilEnded(*thirdEvents));
    EXPECT_EQ(third.get("/api/me").status, 401);
    // A second revocation finds no such device any more and answers 404.
    EXPECT_EQ(u.client.del("/api/devices/" + thirdId).status, 404);

    // The two refusals differ: 403 for a wrong old password, 400 for a new one that is too short.
    // Neither may change anything, or the third call with the same old password would fail.
    EXPECT_EQ(u.client.patch("/api/account/password",
                             {{"oldPassword", "wrong-password"}, {"password", "new-password-22"}, {"revokeOthers", true}})
                  .status,
              403);
    EXPECT_EQ(u.client.patch("/api/account/password",
                             {{"oldPassword", "correct-horse-1"}, {"password", "short"}, {"revokeOthers", true}})
                  .status,
              400);
    ASSERT_EQ(u.client.patch("/api/account/password",
                             {{"oldPassword", "correct-horse-1"}, {"password", "new-password-22"}, {"revokeOthers", true}})
                  .status,
              200);
    EXPECT_TRUE(secondEvents->sees("logout", {}, std::chrono::seconds(3)));
    EXPECT_EQ(second.get("/api/me").status, 401);
    // revokeOthers spares the session that made the change, so the user is not signed out by their
    // own request.
    EXPECT_EQ(u.client.get("/api/me").status, 200);
    EXPECT_NO_THROW(client().signIn("anna", "new-password-22"));
}

TEST_F(AccountsTest, AccountDeletionIsScheduledAndCanBeCancelled) {
    User u = makeUser("anna");
    Client other = session("anna");
    auto events = stream(other);
    EXPECT_EQ(u.client.post("/api/account/delete", {{"password", "nope-nope-nope"}}).status, 403);
    ASSERT_EQ(u.client.post("/api/account/delete", {{"password", "correct-horse-1"}}).status, 200);
    const auto deleteAt = u.client.get("/api/account/security").body["delete_at"].get<std::int64_t>();
    // delete_at is in milliseconds: seven days are 604,800,000 ms. The minute of tolerance covers
    // the time spent between the calls.
    EXPECT_NEAR(static_cast<double>(deleteAt - nowMs()), 7.0 * 24 * 3600 * 1000, 60000.0);
    EXPECT_TRUE(events->sees("logout", {}, std::chrono::seconds(3)));
    // The other sessions end as soon as the deletion is scheduled, while the one that asked stays
    // usable and is needed for the cancellation below.
    EXPECT_EQ(other.get("/api/me").status, 401);
    ASSERT_EQ(u.client.del("/api/account/delete").status, 200);
    // Zero stands for no deletion planned.
    EXPECT_EQ(u.client.get("/api/account/security").body["delete_at"], 0);
}

TEST_F(AccountsTest, SecurityRecoveryCodesAndPreferences) {
    User u = makeUser("anna");
    Client other = session("anna");
    auto events = stream(other);
    Reply sec = u.client.get("/api/account/security");
    ASSERT_EQ(sec.status, 200);
    // The ten codes issued when the account was registered, none used so far.
    EXPECT_EQ(sec.body["recovery_remaining"], 10);
    EXPECT_EQ(sec.body["passkeys"], json::array());
    // Compared as a whole object, so adding a preference or changing a default on the server has
    // to be matched here, as does the count of 6 below.
    EXPECT_EQ(sec.body["preferences"],
              (json{{"sticker_animation", true}, {"emoji_style", "illustrated"}, {"push_enabled", true},
                    {"groups", true}, {"direct", true}, {"preview", true}}));

    // A new set is given out only against the password, although the session is already signed in.
    Reply codes = u.client.post("/api/account/recovery", {{"password", "correct-horse-1"}});
    ASSERT_EQ(codes.status, 200);
    EXPECT_EQ(codes.body["codes"].size(), 10u);

    // Unknown keys are ignored; the answer and the event always carry every key.
    Reply p = u.client.patch("/api/account/preferences", {{"push_enabled", false}, {"admin", true}});
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.body["preferences"].size(), 6u);
    EXPECT_EQ(p.body["preferences"]["push_enabled"], false);
    EXPECT_FALSE(p.body["preferences"].contains("admin"));
    // The event reaches the other session with the same full object as the answer, so a client can
    // replace its copy without merging.
    auto ev = events->waitFor("preferences");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, p.body["preferences"]);
    // An unknown key is ignored, but a known key with an unknown value is refused. The next check
    // shows that the refusal left the stored preferences alone.
    EXPECT_EQ(u.client.patch("/api/account/preferences", {{"emoji_style", "comic"}}).status, 400);
    EXPECT_EQ(u.client.get("/api/account/security").body["preferences"]["push_enabled"], false);
}

TEST_F(AccountsTest, ProfileEditsReachOwnSessionsAndRelatedPeople) {
    User anna = makeUser("anna", "Анна");
    User boris = makeUser("boris", "Борис");
    // Having anna among his contacts is what relates boris to her, so that her profile changes are
    // sent to his stream.
    ASSERT_EQ(boris.client.post("/api/contacts/" + anna.id()).status, 200);
    Client annaTwo = session("anna");
    auto own = stream(annaTwo);
    auto theirs = stream(boris.client);

    Reply r = anna.client.patch("/api/profile", {{"name", " Анна К "}, {"status", "на связи"}, {"bio", "о себе"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["user"]["name"], "Анна К");
    auto mine = own->waitFor("profile");
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->data["status"], "на связи");
    // Filtered by id, because the stream may carry profile events of other people as well.
    EXPECT_TRUE(theirs->sees("profile", [&](const json &d) { return d["id"] == anna.id(); }));

    struct Case {
        const char *what;
        json body;
    };
    for (const auto &c : std::vector<Case>{{"empty name", {{"name", ""}}},
                                           {"status of 101", {{"status", std::string(101, 's')}}},
                                           {"bio of 501", {{"bio", std::string(501, 'b')}}},
                                           {"unknown avatar", {{"avatar_id", "nope"}}}}) {
        Reply bad = anna.client.patch("/api/profile", c.body);
        EXPECT_GE(bad.status, 400) << c.what;
        EXPECT_FALSE(bad.error().empty()) << c.what;
    }
}

TEST_F(AccountsTest, PrivacyFiltersWhatOthersSee) {
    User anna = makeUser("anna");
    User boris = makeUser("boris");
    // Done before the privacy rules are set, so a field that goes missing later was hidden and not
    // empty.
    ASSERT_EQ(anna.client.patch("/api/profile", {{"bio", "секрет"}, {"status", "статус"}}).status, 200);

    Reply all = anna.client.get("/api/privacy");
    ASSERT_EQ(all.status, 200);
    ASSERT_EQ(all.body["privacy"].size(), 10u);
    EXPECT_EQ(all.body["privacy"]["phone"]["mode"], "contacts");
    EXPECT_EQ(all.body["privacy"]["discover"]["mode"], "everyone");

    // Asks the server anew on each call, so every check sees the rules as last changed. The lambda
    // returns the user by value, so the result outlives the temporary reply.
    auto borisView = [&] { return boris.client.get("/api/users/by-name?username=anna").body["user"]; };
    EXPECT_EQ(borisView()["bio"], "секрет");
    EXPECT_EQ(borisView()["presence_hidden"], false);

    ASSERT_EQ(anna.client.patch("/api/privacy", {{"field", "bio"}, {"mode", "nobody"}, {"selected", json::array()}}).status,
              200);
    // Neither of the two has added the other as a contact here, so the mode contacts shuts boris
    // out.
    ASSERT_EQ(anna.client.patch("/api/privacy", {{"field", "presence"}, {"mode", "contacts"}, {"selected", json::array()}})
                  .status,
              200);
    json seen = borisView();
    // A hidden field is left out rather than sent empty. The status stays visible, since each
    // field has its own rule.
    EXPECT_FALSE(seen.contains("bio"));
    EXPECT_EQ(seen["status"], "статус");
    EXPECT_EQ(seen["presence_hidden"], true);
    // Hidden presence reads as offline; presence_hidden lets a client tell that apart from someone
    // really being away.
    EXPECT_EQ(seen["online"], false);
    // The owner still sees everything.
    EXPECT_EQ(anna.client.get("/api/me").body["user"]["bio"], "секрет");

    // "selected" lets exactly the chosen people through.
    ASSERT_EQ(anna.client.patch("/api/privacy", {{"field", "bio"}, {"mode", "selected"}, {"selected", {boris.id()}}})
                  .status,
              200);
    EXPECT_EQ(borisView()["bio"], "секрет");

    // Hidden from discovery: neither search nor by-name finds her.
    ASSERT_EQ(anna.client.patch("/api/privacy", {{"field", "discover"}, {"mode", "nobody"}, {"selected", json::array()}})
                  .status,
              200);
    EXPECT_EQ(boris.client.get("/api/users/by-name?username=anna").status, 404);
    EXPECT_TRUE(boris.client.get("/api/users?q=anna").body["users"].empty());
    // An unknown mode and an unknown field are both refused, not ignored as unknown preference
    // keys are.
    EXPECT_EQ(anna.client.patch("/api/privacy", {{"field", "bio"}, {"mode", "friends"}}).status, 400);
    EXPECT_EQ(anna.client.patch("/api/privacy", {{"field", "shoe_size"}, {"mode", "nobody"}}).status, 400);
}

TEST_F(AccountsTest, RestartKeepsAccountsAndSessions) {
    User u = makeUser("anna", "Анна");
    ASSERT_EQ(u.client.patch("/api/profile", {{"status", "до перезапуска"}}).status, 200);
    restart();
    // A client is bound to the port it was made with, so a new one is built from the current port
    // and given the old cookie by hand.
    Client again(port());
    again.setCookie(u.client.cookie());
    Reply me = again.get("/api/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["user"]["status"], "до перезапуска");
    EXPECT_NO_THROW(client().signIn("anna"));
    // The support account exists once, whatever the number of starts.
    EXPECT_EQ(again.get("/api/users/by-name?username=support").status, 200);
}

TEST_F(AccountsTest, FailedSignInsShutOutOnlyTheAddressThatMadeThem) {
    restart({"--attempt-limit", "3"});
    makeUser("anna");
    makeUser("boris");
    const std::string attacker = "127.0.0.2";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(postFrom(port(), attacker, "/api/login", credentials("anna", "wrong-password")).status, 401);
    }
    EXPECT_EQ(postFrom(port(), attacker, "/api/login", credentials("anna", "correct-horse-1")).status, 429);
    // The owner elsewhere still signs in, although the account's failures are over the limit,
    // and someone else behind the attacker's address reaches their own account.
    EXPECT_EQ(postFrom(port(), "127.0.0.3", "/api/login", credentials("anna", "correct-horse-1")).status, 200);
    EXPECT_EQ(postFrom(port(), attacker, "/api/login", credentials("boris", "correct-horse-1")).status, 200);

    // An address that fails on many names is slowed down, not shut out.
    const std::string sprayer = "127.0.0.4";
    // Fifteen different names with one failure each never reach the limit of 3 for a name, so only
    // a count kept for the address itself can refuse the next request.
    for (int i = 0; i < 15; ++i) {
        const Reply r = postFrom(port(), sprayer, "/api/login", credentials("nobody" + std::to_string(i), "whatever-123"));
        EXPECT_EQ(r.status, 401) << i;
    }
    // boris has not been tried from this address, and the password is right: the refusal comes
    // from the address's failures alone.
    const Reply slowed = postFrom(port(), sprayer, "/api/login", credentials("boris", "correct-horse-1"));
    EXPECT_EQ(slowed.status, 429);
    EXPECT_EQ(slowed.body.value("error", ""), "Слишком много попыток. Повторите позже.");
    // After a little over three seconds the same address is let in again.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    EXPECT_EQ(postFrom(port(), sprayer, "/api/login", credentials("boris", "correct-horse-1")).status, 200);
}

TEST_F(AccountsTest, WrongRecoveryCodesShutOutOnlyTheAddressThatMadeThem) {
    restart({"--attempt-limit", "3"});
    const auto firstCode = [this](const std::string &login) {
        // The reply is checked with EXPECT because ASSERT returns without a value and so compiles
        // only in functions returning void.
        Reply reg = client().post("/api/register", {{"username", login}, {"password", "correct-horse-1"}, {"name", login}});
        EXPECT_EQ(reg.status, 200) << reg.raw;
        return reg.body["recoveryCodes"][0].get<std::string>();
    };
    const std::string boris = firstCode("boris");
    const std::string vera = firstCode("vera");
    const auto recovery = [](const std::string &login, const std::string &code) {
        return json{{"username", login}, {"password", "new-password-22"}, {"code", code}};
    };
    const std::string attacker = "127.0.0.5";
    for (int i = 0; i < 3; ++i) {
        // Twenty times the letter a is a well-formed code, so it is looked up, found wrong and
        // counted. A malformed one would answer 400 instead.
        EXPECT_EQ(postFrom(port(), attacker, "/api/recover", recovery("boris", std::string(20, 'a'))).status, 401) << i;
    }
    const Reply locked = postFrom(port(), attacker, "/api/recover", recovery("boris", boris));
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.body.value("error", ""), "Слишком много попыток. Повторите позже.");
    // The owner's valid code from another address still works, and so does a neighbour's own
    // code behind the attacker's address.
    EXPECT_EQ(postFrom(port(), "127.0.0.6", "/api/recover", recovery("boris", boris)).status, 200);
    EXPECT_EQ(postFrom(port(), attacker, "/api/recover", recovery("vera", vera)).status, 200);
}

TEST_F(AccountsTest, PasswordHashingCannotTakeTheWorkersFromOtherRequests) {
    // A costly hash and few workers: wrong sign-ins from many addresses, each inside its own
    // limits, must neither queue ordinary requests behind them nor all be taken on.
    restart({"--workers", "4", "--password-cost", "16"});
    User anna = makeUser("anna");
    constexpr int kSignIns = 12;
    // Atomic because the sign-in threads raise it while the main thread reads it.
    std::atomic<int> hashed{0};
    // Sized in advance, so that each thread writes its own element without a lock and nothing is
    // reallocated. The main thread reads them only after the joins.
    std::vector<int> statuses(kSignIns);
    std::vector<std::string> errors(kSignIns);
    std::vector<std::thread> attempts;
    for (int i = 0; i < kSignIns; ++i) {
        // The index is captured by value, since the loop goes on changing i while the thread runs.
        attempts.emplace_back([&, i] {
            const Reply r = postFrom(port(), "127.0.0." + std::to_string(20 + i), "/api/login",
                                     credentials("anna", "wrong-password"));
            statuses[static_cast<size_t>(i)] = r.status;
            errors[static_cast<size_t>(i)] = r.body.value("error", "");
            if (r.status == 401) {
                ++hashed;
            }
        });
    }
    // Gives the sign-ins time to reach the server and start hashing before the ordinary request is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // EXPECT rather than ASSERT: leaving the test here would destroy threads not yet joined, which
    // calls std::terminate.
    EXPECT_EQ(anna.client.get("/api/me").status, 200);
    // Read before the joins, to record how many hashes were finished when the ordinary request had
    // its answer.
    const int hashedBeforeMe = hashed;
    for (auto &t : attempts) {
        t.join();
    }
    EXPECT_LT(hashedBeforeMe, 4) << "the request waited behind the password hashes";
    int refused = 0;
    for (int i = 0; i < kSignIns; ++i) {
        if (statuses[static_cast<size_t>(i)] == 429) {
            ++refused;
            EXPECT_EQ(errors[static_cast<size_t>(i)], "Слишком много попыток. Повторите позже.");
        } else {
            EXPECT_EQ(statuses[static_cast<size_t>(i)], 401) << i;
        }
    }
    // Both outcomes have to occur: some sign-ins turned away with 429 to protect the workers, and
    // some really checked and answered 401.
    EXPECT_GT(refused, 0);
    EXPECT_GT(hashed, 0);
    // With the pool free again the owner signs in.
    EXPECT_EQ(postFrom(port(), "127.0.0.40", "/api/login", credentials("anna", "correct-horse-1")).status, 200);
}

TEST_F(AccountsTest, UnknownNamesTakeTheHashWorkOfAWrongPassword) {
    // A costly hash makes the difference plain: without the work an unknown name answers in
    // well under a millisecond, a checked password in tens of them.
    restart({"--password-cost", "14"});
    makeUser("anna");
    // Times five wrong sign-ins and returns the middle one, so a single slow request does not
    // decide the result. Both names go through the same steps, which leaves the server's work as
    // the difference.
    const auto median = [this](const std::string &login) {
        std::vector<double> ms;
        for (int i = 0; i < 5; ++i) {
            Client c = client();
            const auto start = std::chrono::steady_clock::now();
            const Reply r = c.post("/api/login", credentials(login, "wrong-password"));
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            // Also guards the measurement: an attempt refused by the limit would skip the hash,
            // answer fast and spoil the median.
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.error(), "Неверный логин или пароль");
        }
        std::sort(ms.begin(), ms.end());
        return ms[2];
    };
    const double wrong = median("anna");
    const double unknown = median("nobody_here");
    // Only a lower bound, and a loose one against timing noise: if a wrong password takes 50 ms,
    // an unknown name has to take more than 20.
    EXPECT_GT(unknown, wrong * 0.4) << "unknown " << unknown << " ms, wrong password " << wrong << " ms";
}

TEST_F(AccountsTest, ProfileRefusesWrongTypedTextsAndChangesNothing) {
    User anna = makeUser("anna", "Анна");
    ASSERT_EQ(anna.client.patch("/api/profile", {{"status", "на связи"}, {"bio", "о себе"}}).status, 200);
    struct Case {
        const char *what;
        json body;
    };
    for (const auto &c : std::vector<Case>{{"status as a number", {{"status", 5}}},
                                           {"status as a list", {{"status", {"a"}}}},
                                           {"status as null", {{"status", nullptr}}},
                                           {"bio as an object", {{"bio", {{"a", 1}}}}},
                                           {"bio as a boolean", {{"bio", true}}},
                                           {"good status, bad bio", {{"status", "другой"}, {"bio", 1}}}}) {
        const Reply bad = anna.client.patch("/api/profile", c.body);
        EXPECT_EQ(bad.status, 400) << c.what;
        EXPECT_FALSE(bad.error().empty()) << c.what;
    }
    // The last case pairs a valid status with a bad bio. The old status must still be there, so a
    // patch is checked as a whole before any of it is stored.
    const json me = anna.client.get("/api/me").body["user"];
    EXPECT_EQ(me["status"], "на связи");
    EXPECT_EQ(me["bio"], "о себе");
}

TEST_F(AccountsTest, NamesRefuseControlCharactersAndDirectionOverrides) {
    User anna = makeUser("anna", "Анна");
    // The first name needs its explicit length of 9 bytes, four two-byte letters and the NUL: a
    // plain literal would end at the NUL and send just the first two letters.
    const std::vector<std::pair<const char *, std::string>> names = {
        {"NUL", std::string("Ан\0на", 9)},
        {"escape sequence", "Анна\x1b[31m"},
        {"C1 control", "Анна\xc2\x9b"},
        {"right-to-left override", "\xe2\x80\xae" "анна"},
        {"left-to-right isolate", "ан\xe2\x81\xa6на"},
        {"line separator", "Ан\xe2\x80\xa8на"},
    };
    int n = 0;
    for (const auto &[what, name] : names) {
        Client fresh = client();
        // The counter gives each attempt a free, valid login (user0, user1 and so on), so the name
        // is the only reason left for a 400.
        const Reply reg = fresh.post("/api/register", {{"username", "user" + std::to_string(n++)},
                                                       {"password", "correct-horse-1"},
                                                       {"name", name}});
        EXPECT_EQ(reg.status, 400) << what;
        EXPECT_FALSE(reg.error().empty()) << what;
        // Editing a profile must refuse the same names as registering, or the rule could be
        // bypassed after sign-up.
        const Reply edit = anna.client.patch("/api/profile", {{"name", name}});
        EXPECT_EQ(edit.status, 400) << what;
    }
    EXPECT_EQ(anna.client.get("/api/me").body["user"]["name"], "Анна");
    // Scripts and marks that are not controls stay allowed.
    EXPECT_EQ(anna.client.patch("/api/profile", {{"name", "Анна \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d 🌸"}}).status, 200);
}

TEST_F(AccountsTest, DemoAccountsOnALaterStartPrintOnlyAWorkingPassword) {
    restart({"--demo"});
    std::smatch m;
    // Kept in a named string because the match results point into it; std::regex_search does not
    // accept a temporary here.
    const std::string first = server_->output();
    ASSERT_TRUE(std::regex_search(first, m, std::regex("password: (\\S+)"))) << first;
    const std::string password = m[1];
    EXPECT_NO_THROW(client().signIn("anna", password));

    restart({"--demo"});
    const std::string second = server_->output();
    // The accounts exist by now and keep the password of the first start, so printing another one
    // would mislead.
    EXPECT_FALSE(std::regex_search(second, std::regex("password: "))) << second;
    EXPECT_NE(second.find("already exist"), std::string::npos) << second;
    // The password printed once serves several demo accounts: anna above, boris here and vera
    // below.
    EXPECT_NO_THROW(client().signIn("boris", password));

    // A given password is the way to reset them.
    restart({"--demo", "--demo-password", "fresh-demo-pass"});
    EXPECT_NO_THROW(client().signIn("vera", "fresh-demo-pass"));
    // After the reset the password from the first start no longer opens the account.
    EXPECT_EQ(client().post("/api/login", credentials("vera", password)).status, 401);
}
