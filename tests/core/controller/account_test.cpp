/*
 * Runs the controller through signing in, starting on a saved session, losing a session, signing
 * out and switching accounts, against the scripted server. A test shapes the answers through the
 * fixture's fields or by setting a route of its own, which must happen before the request it wants
 * to affect. It then awaits a controller call and compares the controller's state, the requests
 * the server recorded, the fakes' logs and the values left in the store.
 */
#include "controller_fixture.h"

namespace pevra::test {
namespace {

// Must equal the key the session is saved under: the checks that the key is gone after a sign-out
// would also pass with a wrong key. StartWithStoredSession first asserts that it is there.
const QString kSessionKey = QStringLiteral("pevra.native.session.v2");

using AccountTest = ControllerTest;

TEST_F(AccountTest, SignInBodyAndOutcome) {
    struct Case {
        const char *name;
        QString username;
        QString otp;
        QJsonObject userAnswer;
        bool ok;
        QJsonValue sentOtp; // undefined: not sent
        QString sentUsername;
    };
    // The otp is trimmed, but whether to send it depends on the text as typed: an empty one leaves
    // the field out, while three spaces trim to an empty string that is still sent.
    const std::vector<Case> cases = {
        {"no otp is not sent", " anna ", "", QJsonObject{{"id", "u1"}}, true, QJsonValue::Undefined, "anna"},
        {"otp of spaces is sent empty", "anna", "   ", QJsonObject{{"id", "u1"}}, true, QString(""), "anna"},
        {"otp is trimmed", "anna", " 123456 ", QJsonObject{{"id", "u1"}}, true, QString("123456"), "anna"},
        {"empty profile id", "anna", "", QJsonObject{{"id", ""}}, false, QJsonValue::Undefined, "anna"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        user = c.userAnswer;
        const int before = count("POST", "/api/login");
        const bool ok = await(controller->login(c.username, "  pw ", c.otp, true));
        EXPECT_EQ(ok, c.ok);
        const auto logins = requestsTo("POST", "/api/login");
        ASSERT_EQ(logins.size(), before + 1);
        const QJsonObject body = jsonOf(logins.last().body);
        EXPECT_EQ(body.value("username").toString(), c.sentUsername);
        EXPECT_EQ(body.value("password").toString(), "  pw "); // passwords are sent as typed
        // QJsonObject gives Undefined for a missing key, which differs from an empty string, so
        // this tells a field left out from one sent empty.
        EXPECT_EQ(body.value("otp"), c.sentOtp);
        EXPECT_FALSE(controller->signingIn());
        if (c.ok) {
            ASSERT_TRUE(controller->me());
            EXPECT_EQ(controller->me()->id(), "u1");
            EXPECT_EQ(controller->connection(), ConnectionState::connecting);
        } else {
            EXPECT_FALSE(controller->me());
            EXPECT_EQ(controller->error(), QStringLiteral("Сервер не вернул профиль"));
        }
        await(controller->logout());
    }
}

TEST_F(AccountTest, SecondLoginWhileOneRunsSendsNothing) {
    std::shared_ptr<HttpExchange> held;
    // Keeps the exchange without answering, so the first login stays under way until the test
    // responds.
    server.route("POST", "/api/login", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { held = ex; });
    auto first = start(controller->login("anna", "pw", "", true));
    ASSERT_TRUE(waitUntil([&] { return held != nullptr; }));
    EXPECT_TRUE(controller->signingIn());
    EXPECT_FALSE(await(controller->login("anna", "pw", "", true)));
    held->respondJson(401, QJsonObject{{"error", QStringLiteral("Неверный логин или пароль")}});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(first->value, false);
    EXPECT_EQ(count("POST", "/api/login"), 1);
    // A wrong password is reported with the server's text and does not sign anything out.
    EXPECT_EQ(controller->error(), QStringLiteral("Неверный логин или пароль"));
    EXPECT_FALSE(controller->signingIn());
}

TEST_F(AccountTest, ActivationOrderAndServices) {
    signIn();
    EXPECT_EQ(secrets->log.first(), "initialize u1");
    // The chats must be loaded by the time signIn returns, whereas stories and stickers may arrive
    // later and are waited for.
    EXPECT_EQ(controller->chats().size(), 2);
    ASSERT_TRUE(waitUntil([&] { return controller->stories().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return stickers->log == QStringList{"refresh", "initializePreferences"}; }));
    // Connected but not online until the server says "ready".
    EXPECT_EQ(controller->connection(), ConnectionState::connecting);
    push("ready");
    ASSERT_TRUE(waitUntil([&] { return controller->connection() == ConnectionState::online; }));
    EXPECT_TRUE(calls->log.contains("reconnect"));
}

TEST_F(AccountTest, StartWithStoredSession) {
    // A session saved by an earlier run.
    signIn();
    ASSERT_TRUE(store.values.contains(kSessionKey));
    // Dropping the client without a logout leaves the saved session in the store, as a closed
    // application would. The controller goes first because it was given a bare pointer to the API
    // client.
    controller.reset();
    api.reset();

    struct Case {
        const char *name;
        int meStatus; // 0: the server is unreachable
        bool signedIn;
        std::optional<QString> banner;
        bool sessionKept;
        bool stillBooting; // the server is asked again after the back-off
        ConnectionState connection;
    };
    const std::vector<Case> cases = {
        {"valid session", 200, true, std::nullopt, true, false, ConnectionState::connecting},
        {"server down", 0, false, QStringLiteral("Нет соединения с сервером"), true, true,
         ConnectionState::reconnecting},
        {"session refused", 401, false, std::nullopt, false, false, ConnectionState::offline},
    };
    const QString saved = store.values.value(kSessionKey);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store.values.insert(kSessionKey, saved);
        // A route set by one row stays for the rows after it. The valid row therefore comes first,
        // while the fixture's own /api/me still answers, and the 401 route later takes the place
        // of the closing one.
        if (c.meStatus == 401) {
            server.route("GET", "/api/me", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
                ex->respondJson(401, QJsonObject{{"error", QStringLiteral("Войдите снова")}});
            });
        }
        if (c.meStatus == 0) {
            server.route("GET", "/api/me", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { ex->close(); });
        }
        makeController();
        EXPECT_TRUE(controller->booting());
        await(controller->initialize());
        // Only an unreachable server leaves booting set: the session may still be good, so it is
        // kept and tried again. A 401 settles the matter, and both the session and booting are
        // cleared.
        EXPECT_EQ(controller->booting(), c.stillBooting);
        EXPECT_EQ(controller->me().has_value(), c.signedIn);
        EXPECT_EQ(controller->error(), c.banner);
        EXPECT_EQ(store.values.contains(kSessionKey), c.sessionKept);
        if (!c.signedIn) {
            EXPECT_EQ(controller->connection(), c.connection);
        }
    }
}

TEST_F(AccountTest, LogoutWithServerDownStillSignsOut) {
    signIn();
    controller->drafts().set("c1", "draft");
    // Writes the draft out now; without a record in the store first, its absence after the logout
    // would prove nothing.
    await(controller->flushLocalState());
    ASSERT_TRUE(storedRecord());
    calls->activeCall = true;
    // Drops the connection without a status, so the logout request fails and the local sign-out
    // must go through regardless.
    server.route("POST", "/api/logout", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { ex->close(); });
    await(controller->logout());
    EXPECT_FALSE(controller->me());
    EXPECT_EQ(controller->connection(), ConnectionState::offline);
    EXPECT_TRUE(controller->chats().isEmpty());
    EXPECT_TRUE(controller->drafts().isEmpty());
    EXPECT_FALSE(storedRecord());
    EXPECT_FALSE(store.values.contains(kSessionKey));
    // No "ready" was pushed, so the log holds no earlier "reconnect" and begins with the logout:
    // the call is ended before the service is reset.
    EXPECT_EQ(calls->log.mid(0, 2), (QStringList{"end", "reset"}));
    EXPECT_FALSE(api->deviceId());
}

// One way for a signed-in client to meet a 401 or a logout event, with the expected outcome. A
// banner of nullopt means that error() must hold nothing.
struct SessionRule {
    const char *name;
    std::function<void(ControllerTest &)> act;
    bool signedOut;
    std::optional<QString> banner;
};

class SessionRuleTest : public ControllerTest, public testing::WithParamInterface<SessionRule> {};

// Makes later requests to the path fail with 401. The text differs from the controller's own
// end-of-session message, so the banner shows whose words were used.
void refuse(ControllerTest &t, const QByteArray &method, const QByteArray &path) {
    t.server.route(method, path, [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(401, QJsonObject{{"error", QStringLiteral("Нужен вход")}});
    });
}

TEST_P(SessionRuleTest, SessionEndsOnlyWhereTheRulesSaySo) {
    signIn();
    GetParam().act(*this);
    // A row that expects the session to survive has no event to wait for, so a wrong sign-out gets
    // 50 ms to show itself.
    spin(50ms);
    EXPECT_EQ(!controller->me(), GetParam().signedOut);
    EXPECT_EQ(controller->error(), GetParam().banner);
    if (GetParam().signedOut) {
        EXPECT_EQ(controller->connection(), ConnectionState::offline);
        EXPECT_FALSE(store.values.contains(kSessionKey));
    }
}

// The same 401 ends differently by where it is met: loading chats or messages and sending sign out
// with a banner, a reaction hands the error to its caller and keeps the session, and the event
// stream signs out silently. Row names become part of the test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Account, SessionRuleTest,
    testing::Values(
        SessionRule{"chat_list_refresh",
                    [](ControllerTest &t) {
                        refuse(t, "GET", "/api/chats");
                        await(t.controller->refreshChats());
                    },
                    true, QStringLiteral("Сеанс завершён. Войдите снова.")},
        SessionRule{"message_refresh",
                    [](ControllerTest &t) {
                        refuse(t, "GET", "/api/chats/c1/messages");
                        await(t.controller->refreshMessages("c1"));
                    },
                    true, QStringLiteral("Сеанс завершён. Войдите снова.")},
        SessionRule{"send",
                    [](ControllerTest &t) {
                        t.sendStatus = 401;
                        EXPECT_FALSE(await(t.controller->send("c1", "hi")));
                    },
                    true, QStringLiteral("Сеанс завершён. Войдите снова.")},
        SessionRule{"reaction_only_reports",
                    [](ControllerTest &t) {
                        refuse(t, "POST", "/api/messages/7/reaction");
                        auto &c = *t.controller;
                        try {
                            await(c.react(Message(t.serverMessage(7, "c1", "x")), QStringLiteral("👍")));
                            ADD_FAILURE() << "the reaction did not fail";
                        } catch (const ApiError &e) {
                            EXPECT_EQ(e.status(), 401);
                            c.report(e);
                        }
                    },
                    false, QStringLiteral("Нужен вход")},
        SessionRule{"event_stream_signs_out_silently",
                    [](ControllerTest &t) {
                        refuse(t, "GET", "/api/events");
                        // The stream that is already open does not see the new route; closing it
                        // makes the controller connect again and meet the 401.
                        t.endStream();
                        ASSERT_TRUE(waitUntil([&] { return !t.controller->me(); }));
                    },
                    true, std::nullopt},
        SessionRule{"logout_event_signs_out_silently",
                    [](ControllerTest &t) {
                        t.push("logout");
                        ASSERT_TRUE(waitUntil([&] { return !t.controller->me(); }));
                    },
                    true, std::nullopt}),
    [](const testing::TestParamInfo<SessionRule> &info) { return std::string(info.param.name); });

TEST_F(AccountTest, AnotherAccountNeverInheritsTheFormerOne) {
    signIn();
    controller->drafts().set("c1", "draft of Anna");
    // The failed send leaves Anna's message in the outbox, where it could leak into the next
    // account.
    sendStatus = 500;
    EXPECT_FALSE(await(controller->send("c1", "message of Anna")));
    ASSERT_EQ(ControllerProbe::outbox(*controller).size(), 1);
    // Counted after the failed attempt, so a single resend under Boris would raise the number.
    const int postsBefore = count("POST", "/api/chats/c1/messages");

    // Boris signs in on the same client (registration, QR) while Anna is active.
    sendStatus = 200;
    user = QJsonObject{{"id", "u2"}, {"name", QStringLiteral("Борис")}};
    // Taken before the switch so that the wait below needs a new stream; the one opened for Anna
    // would not satisfy it.
    const int streams = streamsOpened;
    await(controller->acceptAuthentication(QJsonObject{{"user", user}}));
    ASSERT_TRUE(waitUntil([&] { return streamsOpened > streams && stream->isOpen(); }));
    ASSERT_EQ(controller->me()->id(), "u2");
    EXPECT_TRUE(ControllerProbe::outbox(*controller).isEmpty());
    EXPECT_TRUE(controller->drafts().isEmpty());
    EXPECT_TRUE(controller->messagesFor("c1").isEmpty());
    push("ready");
    spin(400ms);
    EXPECT_EQ(count("POST", "/api/chats/c1/messages"), postsBefore);
    await(controller->flushLocalState());
    const QString boris = store.values.value(recordKey("u2"));
    EXPECT_FALSE(boris.contains(QStringLiteral("Anna")));
    // Anna's work stays under her own name for her next sign-in.
    const QString anna = store.values.value(recordKey("u1"));
    EXPECT_TRUE(anna.contains(QStringLiteral("draft of Anna")));
    EXPECT_TRUE(anna.contains(QStringLiteral("message of Anna")));
}

TEST_F(AccountTest, SignOutLeavesNothingUnderWay) {
    signIn();
    std::shared_ptr<HttpExchange> heldChats;
    std::shared_ptr<HttpExchange> heldOlder;
    server.route("GET", "/api/chats", [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { heldChats = ex; });
    auto refresh = start(controller->refreshChats());
    auto again = start(controller->refreshChats());
    ASSERT_TRUE(waitUntil([&] { return heldChats != nullptr; }));
    EXPECT_TRUE(controller->refreshingChats());
    await(controller->logout());
    EXPECT_FALSE(controller->refreshingChats());
    EXPECT_FALSE(controller->loadingMessages());
    EXPECT_FALSE(ControllerProbe::sending(*controller));
    EXPECT_FALSE(ControllerProbe::loadingOlderAny(*controller));
    EXPECT_TRUE(waitUntil([&] { return again->done; })); // the queued caller is released

    // The late answer of the former account changes nothing, and the next account refreshes.
    heldChats->respondJson(200, QJsonObject{{"chats", QJsonArray{chat("old")}}});
    ASSERT_TRUE(waitUntil([&] { return refresh->done; }));
    // Puts back an answering route; the holding one would leave the chat load of the next sign-in
    // waiting.
    server.route("GET", "/api/chats", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, QJsonObject{{"chats", chatList}});
    });
    signIn();
    EXPECT_EQ(controller->chats().size(), 2);
    EXPECT_FALSE(controller->refreshingChats());
}

TEST_F(AccountTest, ReportTexts) {
    controller->report(ApiError(409, QStringLiteral("Уже выполняется")));
    EXPECT_EQ(controller->error(), QStringLiteral("Уже выполняется"));
    // Text from an ApiError is shown as it is; this other exception gets a general message, so
    // "boom" does not reach the user.
    controller->report(std::runtime_error("boom"));
    EXPECT_EQ(controller->error(), QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
    controller->dismissError();
    EXPECT_FALSE(controller->error());
}

} // namespace
} // namespace pevra::test
