// Sign-in of a device by another one: the countdown and link texts, and the request's whole life
// against the real server (approval, a failed approval callback, abandoning), plus the answers the
// real server never gives (a malformed token, expiry) from a scripted one.

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/devicelogin/device_login.h"
#include "core/storage/secure_account_state.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "server_harness.h"
#include "test_support.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

namespace srv = pevra::server::test;

// The remaining time is rounded up to whole seconds and then held between 0 and 120. So 119'001 ms
// gives 120 where cutting off would give 119, 1 ms still shows 1, 300'000 ms is capped at 120, and
// a deadline five seconds in the past gives 0, not a negative count.
TEST(DeviceLoginTexts, SecondsAreRoundedUpAndClamped) {
    const qint64 now = 1'700'000'000'000;
    const struct {
        qint64 ahead;
        int seconds;
    } cases[] = {{300'000, 120}, {120'000, 120}, {119'001, 120}, {1'200, 2}, {1, 1}, {0, 0}, {-5'000, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(DeviceLogin::secondsLeft(now + c.ahead, now), c.seconds) << c.ahead;
    }
    EXPECT_EQ(DeviceLogin::countdownText(7), QStringLiteral("Код действует ещё 7 сек."));
}

// Scheme, host and an explicit port survive; path, query and an old fragment are dropped. The
// token goes into the fragment because a browser doesn't send that part in the HTTP request.
TEST(DeviceLoginTexts, LinkIsTheBaseOriginWithTheTokenInTheFragment) {
    const QString token(43, QLatin1Char('T'));
    EXPECT_EQ(DeviceLogin::qrLink(QUrl("https://chat.example/some/path?x=1#old"), token),
              "https://chat.example/#device=" + token);
    EXPECT_EQ(DeviceLogin::qrLink(QUrl("http://127.0.0.1:8080/"), token), "http://127.0.0.1:8080/#device=" + token);
    EXPECT_EQ(DeviceLogin::qrLink(QUrl("https://chat.example:8443"), token), "https://chat.example:8443/#device=" + token);
}

// A signed-out client that asks to be signed in, and a signed-in one (the harness) that approves.
class DeviceLoginServerTest : public testing::Test {
protected:
    // The order is fixed: the server must run before its port can be used by either side. Anna
    // signs up through the harness client, so the session under test stays signed out until an
    // approval arrives.
    void SetUp() override {
        server = std::make_unique<srv::ServerProcess>(data.path().toStdString());
        annaId = QString::fromStdString(approver().signUp("anna", "Anna")["id"].get<std::string>());
        api = std::make_unique<PevraApi>(&session, QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
        controller = std::make_unique<PevraController>(api.get(), &accounts);
    }
    // The login goes first, since its callback uses the controller and it works through the raw
    // api pointer; disposing the controller earlier would leave a running login calling into it.
    void TearDown() override {
        login.reset();
        controller->dispose();
    }

    // Created on first use and then reused, because the approval has to come from the same client
    // that signed Anna up in SetUp.
    srv::Client &approver() {
        if (!anna) anna = std::make_unique<srv::Client>(server->port());
        return *anna;
    }

    // Plays the approving device in two steps: the token is looked up first, and the code from
    // that reply is sent back with the token. A failed lookup is reported but doesn't stop here,
    // so callers check the returned status as well.
    srv::Reply approve(const QJsonObject &request) {
        const std::string token = request.value("token").toString().toStdString();
        srv::Reply looked = approver().post("/api/device-login/request", {{"token", token}});
        EXPECT_EQ(looked.status, 200) << looked.raw;
        return approver().post("/api/device-login/approve", {{"token", token}, {"code", looked.body["code"]}});
    }

    // Polls from outside the login under test, through a fresh client that proves itself by id and
    // secret alone. In these tests 200 means the request still waits and 410 that it is finished
    // or cancelled.
    int pollStatus(const QJsonObject &request) {
        srv::Client other(server->port());
        return other
            .post("/api/device-login/poll", {{"id", request.value("id").toString().toStdString()},
                                              {"secret", request.value("secret").toString().toStdString()}})
            .status;
    }

    // Declared before the server so that it is destroyed after it: members go in reverse order,
    // and the server process was started on this directory.
    TempDir data;
    std::unique_ptr<srv::ServerProcess> server;
    std::unique_ptr<srv::Client> anna;
    QString annaId;
    // Session and account state are both built from this one store, which is why it has to stand
    // above them.
    MemoryProtectedStore store;
    SecureSession session{store};
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<PevraController> controller;
    std::unique_ptr<DeviceLogin> login;
};

TEST_F(DeviceLoginServerTest, ApprovalSignsThisDeviceInOnce) {
    int approvals = 0;
    login = std::make_unique<DeviceLogin>(api.get(), [&](QJsonObject response) -> QCoro::Task<void> {
        // Counted before the suspension, so a second callback would show up even if its sign-in
        // never finished.
        ++approvals;
        co_await controller->acceptAuthentication(response);
    });
    await(login->create());
    ASSERT_TRUE(login->request()) << login->message().value_or("").toStdString();
    EXPECT_FALSE(login->busy());
    EXPECT_FALSE(login->message());
    // The server's lifetime is shown as at most 120 seconds; 118 leaves two seconds for a slow
    // create.
    EXPECT_GE(login->seconds(), 118);
    const QJsonObject request = *login->request();
    // The QR code carries the token but not the secret. The secret is what polling needs, so
    // someone who merely sees the code can't collect the sign-in.
    EXPECT_EQ(login->qr(), api->base().toString(QUrl::RemovePath) + "/#device=" + request.value("token").toString());
    EXPECT_FALSE(login->qr().contains(request.value("secret").toString()));
    EXPECT_EQ(login->code(), request.value("code").toString());

    // A few polls go by while nobody approves.
    waitUntil([] { return false; }, std::chrono::milliseconds(1800));
    // A predicate that is never true makes waitUntil run for its full time, which gives the login
    // room to poll. Pending answers must leave neither a message nor an approval behind.
    EXPECT_FALSE(login->approved());
    EXPECT_FALSE(login->message());

    ASSERT_EQ(approve(request).status, 200);
    // Two waits are needed: the login reports the approval separately from the callback's result,
    // and the user appears only once the controller has accepted the response.
    ASSERT_TRUE(waitUntil([&] { return login->approved(); }, std::chrono::seconds(8)));
    ASSERT_TRUE(waitUntil([&] { return controller->me().has_value(); }));
    EXPECT_EQ(controller->me()->id(), annaId);
    EXPECT_TRUE(api->hasSession());
    // Exactly one session: the request is used up, and no further poll happens.
    EXPECT_EQ(pollStatus(request), 410);
    // Long enough for a stray further poll to show itself as a second callback.
    waitUntil([] { return false; }, std::chrono::milliseconds(1700));
    EXPECT_EQ(approvals, 1);
}

TEST_F(DeviceLoginServerTest, FailedApprovalShowsItsMessageAndANewCodeIsPolledAgain) {
    int approvals = 0;
    login = std::make_unique<DeviceLogin>(api.get(), [&](QJsonObject response) -> QCoro::Task<void> {
        // The count rises before the comparison, so the first approval throws and the second goes
        // through to the controller.
        if (++approvals == 1) throw ApiError(0, QStringLiteral("Профиль не пришёл"));
        co_await controller->acceptAuthentication(response);
    });
    await(login->create());
    ASSERT_TRUE(login->request());
    ASSERT_EQ(approve(*login->request()).status, 200);
    ASSERT_TRUE(waitUntil([&] { return login->message() == QStringLiteral("Профиль не пришёл"); }, std::chrono::seconds(8)));
    // The flag says that the other device agreed, not that signing in worked; it stays set next to
    // the error message.
    EXPECT_TRUE(login->approved());

    // A new code starts unapproved and is polled until its own approval.
    await(login->create());
    ASSERT_TRUE(login->request());
    // Creating a code must clear the flag of the previous round, or the new request would look
    // approved before anyone had seen it.
    EXPECT_FALSE(login->approved());
    ASSERT_EQ(approve(*login->request()).status, 200);
    ASSERT_TRUE(waitUntil([&] { return controller->me().has_value(); }, std::chrono::seconds(8)));
    EXPECT_EQ(approvals, 2);
}

TEST_F(DeviceLoginServerTest, AbandonedRequestsAreCancelledOnTheServer) {
    // Nothing is approved in this test, so the callback has no work to do.
    login = std::make_unique<DeviceLogin>(api.get(), [](QJsonObject) -> QCoro::Task<void> { co_return; });
    await(login->create());
    ASSERT_TRUE(login->request());
    // Copied by value, because the next create replaces the login's request while the old id and
    // secret are still needed for polling.
    const QJsonObject first = *login->request();

    // A new code cancels the old one.
    await(login->create());
    ASSERT_TRUE(login->request());
    const QJsonObject second = *login->request();
    EXPECT_NE(first.value("id"), second.value("id"));
    // Checked without waiting: the old request has to be gone by the time the second create has
    // finished.
    EXPECT_EQ(pollStatus(first), 410);
    EXPECT_EQ(pollStatus(second), 200);

    // Two presses at once: only the second request stays, the first answer is cancelled.
    auto a = login->create();
    // Started before the first call has been awaited, so both overlap. The later one is awaited
    // first; the earlier one must then finish without replacing the request or leaving busy set.
    auto b = login->create();
    await(std::move(b));
    await(std::move(a));
    ASSERT_TRUE(login->request());
    const QJsonObject kept = *login->request();
    EXPECT_EQ(pollStatus(kept), 200);
    EXPECT_FALSE(login->busy());

    // Closing the dialog cancels the waiting request.
    login->dispose();
    EXPECT_FALSE(login->request());
    // Disposing clears the local request at once, but the cancel travels to the server on its own,
    // so its effect has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return pollStatus(kept) == 410; }));
}

// Answers the real server never gives.
class DeviceLoginScriptedTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.listen());
        // The handler reads the member when a request arrives, so a test sets the next answer
        // simply by assigning to it before calling create.
        server.route("POST", "/api/device-login", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, created);
        });
        server.route("POST", "/api/device-login/poll", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            // Counted before the status is chosen, so refused and failed polls are included in the
            // totals the tests compare.
            ++polls;
            if (pollStatus != 200) {
                ex->respondJson(pollStatus, {{"error", "Запрос входа больше не действует"}});
                return;
            }
            ex->respondJson(200, {{"status", "pending"}});
        });
        server.route("POST", "/api/device-login/cancel", [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            // The bodies are kept, yet the tests look at their number alone: one entry for each
            // cancelled request.
            cancels.append(QJsonDocument::fromJson(req.body).object());
            ex->respondJson(200, {});
        });
        // No session store is passed, as none of the scripted answers leads to a sign-in.
        api = std::make_unique<PevraApi>(nullptr, server.baseUrl());
        login = std::make_unique<DeviceLogin>(api.get(), [](QJsonObject) -> QCoro::Task<void> { co_return; });
    }

    // The deadline is relative to the moment of this call, so it should be built right before
    // create. Milliseconds since the epoch lie far below 2^53, so the double holds them exactly.
    static QJsonObject answer(const QString &token, const QString &code, qint64 aheadMs) {
        return {{"id", "r1"}, {"secret", "s1"}, {"token", token}, {"code", code},
                {"expires_at", static_cast<double>(QDateTime::currentMSecsSinceEpoch() + aheadMs)}};
    }

    HttpTestServer server;
    QJsonObject created;
    int pollStatus = 200;
    int polls = 0;
    QList<QJsonObject> cancels;
    std::unique_ptr<PevraApi> api;
    std::unique_ptr<DeviceLogin> login;
};

// A valid answer has a 43-character token and a six-digit code; each case breaks one of the two.
// The trailing newline matters because a regular expression's $ can match before a final line
// break and let it through.
TEST_F(DeviceLoginScriptedTest, MalformedAnswersGiveNoQr) {
    const QString good(43, QLatin1Char('a'));
    for (const auto &[token, code] : {std::pair{QString(42, QLatin1Char('a')), QStringLiteral("123456")},
                                     std::pair{good + "\n", QStringLiteral("123456")},
                                     std::pair{good, QStringLiteral("12345")},
                                     std::pair{good, QStringLiteral("12345a")}}) {
        created = answer(token, code, 100'000);
        await(login->create());
        EXPECT_FALSE(login->request()) << token.toStdString();
        EXPECT_EQ(login->message(), DeviceLogin::kBadAnswer);
        EXPECT_TRUE(login->qr().isEmpty());
        EXPECT_FALSE(login->busy());
    }
}

TEST_F(DeviceLoginScriptedTest, ExpiryAndAGoneRequestStopPolling) {
    created = answer(QString(43, QLatin1Char('a')), QStringLiteral("123456"), 1'200);
    await(login->create());
    ASSERT_TRUE(login->request());
    // 1'200 ms rounds up to 2, so the countdown doesn't show less time than is left.
    EXPECT_EQ(login->seconds(), 2);
    ASSERT_TRUE(waitUntil([&] { return login->message() == DeviceLogin::kExpired; }, std::chrono::seconds(6)));
    EXPECT_EQ(login->seconds(), 0);
    // Taken once the expiry message is up; from here on the number must not move.
    const int after = polls;
    waitUntil([] { return false; }, std::chrono::milliseconds(1700));
    EXPECT_EQ(polls, after);

    created = answer(QString(43, QLatin1Char('b')), QStringLiteral("654321"), 100'000);
    pollStatus = 410;
    await(login->create());
    // The count also shows that the new request itself hasn't been cancelled yet.
    EXPECT_EQ(cancels.size(), 1) << "the expired request was cancelled";
    ASSERT_TRUE(waitUntil([&] { return login->message() == QStringLiteral("Запрос входа больше не действует"); }));
    waitUntil([] { return false; }, std::chrono::milliseconds(1700));
    // One poll more than before: the 410 was received once and ended the polling.
    EXPECT_EQ(polls, after + 1);
    EXPECT_TRUE(login->request()) << "kept, with the server's message";

    // A server failure other than 410 keeps polling.
    pollStatus = 500;
    await(login->create());
    // The total stood at after + 1, so reaching after + 3 takes two polls answered with 500. The
    // second proves that the first didn't stop the login.
    ASSERT_TRUE(waitUntil([&] { return polls >= after + 3; }, std::chrono::seconds(5)));
    login->dispose();
    // Three requests, three cancels: the expired one, the one refused with 410 and replaced by the
    // last create, and the one just disposed.
    ASSERT_TRUE(waitUntil([&] { return cancels.size() == 3; }));
    // The cancel outlives the login; let the client read the fixture's answer (sent at once)
    // so its task has ended before the test does.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
}

} // namespace
} // namespace pevra::test
