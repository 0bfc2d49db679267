/*
 * Checks how the API client gathers cookies from answers, sends them back, saves them and restores
 * them after a restart. Most tests script Set-Cookie headers on the local server, run requests,
 * then compare the jar in memory with the text in the store. The two can differ: the jar may hold
 * a session that is not saved, and a saved text may be rejected on restore. The later tests let a
 * request or a save overlap with clearing the session, where the order of the steps decides the
 * outcome.
 */
#include "api_test_support.h"

#include "core/api/set_cookie.h"

#include <QJsonArray>

namespace pevra::test {
namespace {

const QString kKey = SecureSession::kKey;

// Keeps the order of the jar, so comparisons also check the order of the cookies.
QStringList jarNames(const PevraApi &api) {
    QStringList names;
    for (const SetCookie &c : api.cookies())
        names << c.name;
    return names;
}

class CookieFixture : public ApiFixture {
protected:
    // Answers path with 200 {} and the given Set-Cookie headers.
    void setCookies(const QByteArray &path, const QList<QByteArray> &cookies, int status = 200) {
        // Each cookie gets a header line of its own, since Set-Cookie values cannot be joined with
        // commas: an Expires date contains one.
        QList<QPair<QByteArray, QByteArray>> headers = jsonHeaders();
        for (const QByteArray &c : cookies)
            headers.append(qMakePair(QByteArray("Set-Cookie"), c));
        answer(path, status, "{}", headers);
    }

    // Missing or invalid text gives an empty object, so checks on its fields fail instead of
    // crashing.
    QJsonObject saved() const { return QJsonDocument::fromJson(store.values.value(kKey).toUtf8()).object(); }

    // Gives the exact text the client is expected to save. QJsonObject sorts its keys, so
    // "cookies" comes before "origin" whatever the order written here.
    QString savedText(const QString &origin, const QStringList &cookies) const {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject{{"origin", origin}, {"cookies", QJsonArray::fromStringList(cookies)}})
                .toJson(QJsonDocument::Compact));
    }
};

TEST_F(CookieFixture, AcceptsOnlyCookiesOfTheBaseHost) {
    setCookies("/api/login",
               {"a=1; Path=/; HttpOnly", "b=2; Domain=127.0.0.1", "c=3; Domain=.127.0.0.1",
                "d=4; Domain=evil.example", "e=5; Domain=127.0.0.10", "f=6; Domain=0.0.1", "broken"});
    answer("/api/me", 200, "{}");
    auto api = makeApi();
    await(api->request("/api/login"));
    EXPECT_EQ(jarNames(*api), QStringList({"a", "b", "c"}));
    EXPECT_TRUE(api->hasSession());
    await(api->request("/api/me"));
    EXPECT_EQ(server.requests().last().header("cookie"), "a=1; b=2; c=3");
}

// A zero Max-Age and a past Expires both delete, so b and c go while a takes its new value.
// Deleting z, which was never set, must not add an entry.
TEST_F(CookieFixture, RemovesAndReplacesCookiesByName) {
    setCookies("/api/login", {"a=1", "b=2", "c=3"});
    setCookies("/api/change", {"a=new", "b=x; Max-Age=0", "c=y; Expires=Thu, 01 Jan 1970 00:00:01 GMT",
                               "z=gone; Max-Age=0"});
    auto api = makeApi();
    await(api->request("/api/login"));
    await(api->request("/api/change"));
    ASSERT_EQ(jarNames(*api), QStringList({"a"}));
    EXPECT_EQ(api->cookies()[0].value, "new");
}

TEST_F(CookieFixture, IgnoresCookiesOfFailedAnswers) {
    setCookies("/api/login", {"s=1"}, 401);
    auto api = makeApi();
    EXPECT_TRUE(apiFailure(api->request("/api/login")));
    EXPECT_FALSE(api->hasSession());
    // An empty log means that the store was neither written nor asked to remove anything.
    EXPECT_TRUE(store.log.isEmpty());
}

// Max-Age counts from the moment of the answer, so the saved form must carry a fixed date instead.
TEST_F(CookieFixture, SavesTheJarWithTheOriginAndAbsoluteExpiry) {
    setCookies("/api/login", {"s=tok; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600", "t=2"});
    auto api = makeApi();
    const QDateTime before = QDateTime::currentDateTimeUtc();
    await(api->request("/api/login"));
    const QJsonObject object = saved();
    EXPECT_EQ(object.keys(), QStringList({"cookies", "origin"}));
    EXPECT_EQ(object.value("origin").toString(), server.baseUrl());
    const QJsonArray cookies = object.value("cookies").toArray();
    ASSERT_EQ(cookies.size(), 2);
    auto first = SetCookie::parse(cookies[0].toString());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "s");
    EXPECT_TRUE(first->httpOnly);
    EXPECT_EQ(first->sameSite, "Strict");
    EXPECT_FALSE(first->maxAge) << "a restart must not extend the cookie";
    ASSERT_TRUE(first->expires);
    // Cookie dates have whole seconds, so the saved expiry can differ from the exact time by up to
    // one. The bounds therefore allow 3599 seconds from before the request and 3601 from after it.
    EXPECT_GE(*first->expires, before.addSecs(3599));
    EXPECT_LE(*first->expires, QDateTime::currentDateTimeUtc().addSecs(3601));
    EXPECT_EQ(cookies[1].toString(), "t=2");
}

// Turning saving off removes the copy left by the first login, while the session in memory goes on
// working.
TEST_F(CookieFixture, DeletesTheSavedSessionWhenNotPersisting) {
    setCookies("/api/login", {"s=1"});
    auto api = makeApi();
    await(api->request("/api/login"));
    ASSERT_TRUE(store.values.contains(kKey));
    api->setPersistSession(false);
    await(api->request("/api/login"));
    EXPECT_FALSE(store.values.contains(kKey));
    EXPECT_TRUE(api->hasSession());
    EXPECT_EQ(store.log.last(), "remove " + kKey);
}

// The server answered 200, yet the caller sees the store's own exception: a request counts as done
// only when its cookies are saved.
TEST_F(CookieFixture, ASaveFailureFailsTheRequest) {
    setCookies("/api/login", {"s=1"});
    store.failWrites = true;
    auto api = makeApi();
    EXPECT_THROW(await(api->request("/api/login")), std::runtime_error);
}

// No saved value means that the store starts empty. keptSaved tells whether the text must still be
// there after restoring.
struct RestoreCase {
    const char *title;
    std::optional<QString> saved; // "%ORIGIN%" stands for the server's origin
    QStringList expectedJar;
    bool keptSaved;
};

class RestoreTable : public CookieFixture, public testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreTable, RestoresOnlyAValidSessionOfThisOrigin) {
    const RestoreCase &c = GetParam();
    QString value;
    if (c.saved) {
        // The table is built before any server listens, so the address can only be filled in here.
        value = QString(*c.saved).replace("%ORIGIN%", server.baseUrl());
        store.values.insert(kKey, value);
    }
    auto api = makeApi();
    await(api->restore());
    EXPECT_EQ(jarNames(*api), c.expectedJar) << c.title;
    if (c.saved) {
        EXPECT_EQ(store.values.contains(kKey), c.keptSaved) << c.title;
        if (c.keptSaved) {
            // A valid text stays exactly as it was, even when some of its cookies were skipped as
            // expired.
            EXPECT_EQ(store.values.value(kKey), value) << c.title;
        }
    } else {
        EXPECT_FALSE(store.values.contains(kKey));
    }
}

// Expired cookies are dropped one by one, but a damaged text is refused as a whole: with "a=1"
// next to the number 5, not even a is restored and the saved text is deleted.
INSTANTIATE_TEST_SUITE_P(
    Saved, RestoreTable,
    testing::Values(
        RestoreCase{"nothing saved", std::nullopt, {}, false},
        RestoreCase{"valid, with expired and zero-age cookies skipped",
                    R"({"origin":"%ORIGIN%","cookies":["a=1; Path=/; Expires=Fri, 01 Jan 2100 00:00:00 GMT",)"
                    R"("b=2; Expires=Thu, 01 Jan 1970 00:00:01 GMT","c=3; Max-Age=0","d=4"]})",
                    {"a", "d"},
                    true},
        RestoreCase{"another origin", R"({"origin":"https://other.example","cookies":["a=1"]})", {}, false},
        RestoreCase{"cookies not a list", R"({"origin":"%ORIGIN%","cookies":"a=1"})", {}, false},
        RestoreCase{"not an object", R"(["a=1"])", {}, false},
        RestoreCase{"not JSON", "a=1; Path=/", {}, false},
        RestoreCase{
            "an element that is not a text", R"({"origin":"%ORIGIN%","cookies":["a=1",5]})", {}, false},
        RestoreCase{
            "an unparsable cookie", R"({"origin":"%ORIGIN%","cookies":["a=1","novalue"]})", {}, false}));

// A bad text alone is no error, as the table shows. Here the second restore fails because the bad
// text has to be removed and the store refuses.
TEST_F(CookieFixture, RestoreFailsOnlyWhenTheStoreFails) {
    store.failReads = true;
    auto api = makeApi();
    EXPECT_THROW(await(api->restore()), std::runtime_error);
    store.failReads = false;
    store.values.insert(kKey, "not json");
    store.failRemoves = true;
    EXPECT_THROW(await(api->restore()), std::runtime_error);
}

// Only names and values go to the server; attributes such as HttpOnly stay behind. Media requests
// get the same header, with its name in lower case.
TEST_F(CookieFixture, RestoredCookiesAreSent) {
    store.values.insert(kKey, savedText(server.baseUrl(), {"s=tok; HttpOnly", "t=2"}));
    answer("/api/me", 200, "{}");
    auto api = makeApi();
    await(api->restore());
    await(api->request("/api/me"));
    EXPECT_EQ(server.requests().last().header("cookie"), "s=tok; t=2");
    EXPECT_EQ(api->mediaHeaders(), (QList<QPair<QByteArray, QByteArray>>{{"cookie", "s=tok; t=2"}}));
}

TEST_F(CookieFixture, AnAnswerAfterClearSessionFailsAndSetsNothing) {
    std::shared_ptr<HttpExchange> held;
    server.route("GET", "/api/login",
                 [&](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { held = ex; });
    ApiTimeouts t = fastTimeouts();
    // The answer is held back on purpose, and the usual 300 ms would end the request with a
    // time-out before the session is cleared.
    t.head = 10s;
    auto api = makeApi(t);
    api->setDeviceId(QStringLiteral("dev"));
    auto pending = start(api->request("/api/login"));
    ASSERT_TRUE(waitUntil([&] { return held != nullptr; }));
    // Read while the request is under way, so the request belongs to this generation and its
    // answer arrives in the next.
    const int generation = api->sessionGeneration();
    await(api->clearSession());
    EXPECT_EQ(api->sessionGeneration(), generation + 1);
    EXPECT_FALSE(api->deviceId());
    auto headers = jsonHeaders();
    headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("s=late")));
    held->respond(200, "{}", headers);
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    auto error = apiErrorOf(pending);
    ASSERT_TRUE(error);
    // The server did answer 200; status 0 shows that the client itself rejected the answer.
    EXPECT_EQ(error->status(), 0);
    EXPECT_EQ(error->message(), "Сеанс изменился");
    EXPECT_FALSE(api->hasSession());
    EXPECT_FALSE(store.values.contains(kKey));
}

TEST_F(CookieFixture, ALateSaveCannotBringBackAClearedSession) {
    setCookies("/api/login", {"s=1"});
    // The save is slow and the deletion fast: only the order of the chain keeps them apart.
    store.writeDelay = 150ms;
    auto api = makeApi();
    auto login = start(api->request("/api/login"));
    // The jar fills before the slow save has finished, so clearing starts while the write is still
    // pending.
    ASSERT_TRUE(waitUntil([&] { return api->hasSession(); }));
    auto clear = start(api->clearSession());
    ASSERT_TRUE(waitUntil([&] { return login->done && clear->done; }));
    EXPECT_FALSE(login->error);
    EXPECT_FALSE(clear->error);
    EXPECT_FALSE(store.values.contains(kKey));
    // Checks both steps and their order. With the removal first, the late write would leave the
    // session in the store.
    EXPECT_EQ(store.log,
              QStringList({"write " + kKey + "=" + savedText(server.baseUrl(), {"s=1"}), "remove " + kKey}));
}

TEST_F(CookieFixture, ClearSessionEmptiesTheJarAndTheStore) {
    setCookies("/api/login", {"s=1"});
    auto api = makeApi();
    await(api->request("/api/login"));
    await(api->clearSession());
    EXPECT_FALSE(api->hasSession());
    EXPECT_FALSE(store.values.contains(kKey));
    // With no cookies there must be no header at all, not one with an empty value.
    EXPECT_TRUE(api->mediaHeaders().isEmpty());
}

} // namespace
} // namespace pevra::test
