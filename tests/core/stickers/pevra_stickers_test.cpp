// The sticker service against a scripted server: single-flight fetches, results dropped after a
// reset, pack ids in the path, item lookup, preferences, and the recent emoji in the store.

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/local_state.h"
#include "core/stickers/pevra_stickers.h"
#include "core/storage/secure_account_state.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;

// Builds a pack as the server lists it; the image path joins both ids, so item "a1" of pack "a"
// gets "/stickers/a/a1.png". Items carry no pack id of their own.
QJsonObject pack(const QString &id, const QStringList &items) {
    QJsonArray list;
    for (const QString &i : items)
        list.append(QJsonObject{{"id", i}, {"title", i}, {"src", "/stickers/" + id + "/" + i + ".png"}});
    return {{"id", id}, {"title", id}, {"items", list}, {"installed", true}};
}

// The handlers read the fields below at the moment a request arrives, so a test can change packs,
// prefs, status or the hold flags between two calls without registering routes again.
struct Fixture {
    Fixture() {
        server.route("GET", "/api/stickers", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            // Keeps the exchange unanswered, which leaves the client waiting until the test
            // replies through the stored pointer. This makes the order of events certain without
            // any sleeping.
            if (hold) {
                held.append(ex);
                return;
            }
            ex->respondJson(status, status == 200 ? QJsonObject{{"packs", packs}} : QJsonObject{{"error", "Сбой"}});
        });
        server.route("GET", "/api/account/security", [this](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            if (holdSecurity) {
                heldSecurity.append(ex);
                return;
            }
            ex->respondJson(200, {{"preferences", prefs}});
        });
        server.route("PATCH", "/api/account/preferences", [this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            const QJsonObject body = QJsonDocument::fromJson(req.body).object();
            // Merges the sent members into the stored preferences and returns the full set, so
            // changing one setting does not lose the other.
            for (auto it = body.begin(); it != body.end(); ++it)
                prefs.insert(it.key(), it.value());
            ex->respondJson(200, {{"preferences", prefs}});
        });
        // Pack ids are part of the path, so no fixed route can match them. The reply is the same
        // for whatever id was sent; tests check the id in the recorded request.
        server.setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.method == "PATCH" && req.path.startsWith("/api/stickers/")) {
                ex->respondJson(200, {{"packs", packs}});
                return;
            }
            ex->respondJson(404, {{"error", "нет"}});
        });
        EXPECT_TRUE(server.listen());
        // The base address is taken only after listen() has succeeded.
        api = std::make_unique<PevraApi>(nullptr, server.baseUrl());
        // The account is passed as a callback, so a test can switch or clear it while a call is
        // under way.
        stickers = std::make_unique<PevraStickers>(*api, [this] { return account; }, accounts);
    }

    [[nodiscard]] int count(const QByteArray &method, const QByteArray &path) const {
        int n = 0;
        for (const HttpRequest &r : server.requests())
            n += r.method == method && r.path == path ? 1 : 0;
        return n;
    }
    // Rebuilds the storage key of the recent emoji for one account, so that tests can plant a
    // record or read it back directly from the store. The server address is part of the key, which
    // is why it needs a live api.
    [[nodiscard]] QString recordKey(const QString &id) const {
        return SecureAccountState::_key(accountBucket(api->base(), id) + ".emoji");
    }

    HttpTestServer server;
    MemoryProtectedStore store;
    SecureAccountState accounts{store};
    std::unique_ptr<PevraApi> api;
    std::optional<QString> account = QStringLiteral("7");
    // Declared after the api, the account and the account storage it works with, and so destroyed
    // before them.
    std::unique_ptr<PevraStickers> stickers;
    QJsonArray packs{pack("a", {"a1", "a2"}), pack("b", {"b1"})};
    QJsonObject prefs{{"sticker_animation", true}, {"emoji_style", "illustrated"}};
    int status = 200;
    bool hold = false;
    QList<std::shared_ptr<HttpExchange>> held;
    bool holdSecurity = false;
    QList<std::shared_ptr<HttpExchange>> heldSecurity;
};

TEST(PevraStickers, RefreshIsSingleFlightAndFailuresBecomeTheErrorText) {
    Fixture f;
    f.hold = true;
    auto first = start(f.stickers->refresh());
    ASSERT_TRUE(waitUntil([&] { return f.held.size() == 1; }));
    EXPECT_TRUE(f.stickers->loading());
    // The second call returns while the first is still waiting for its answer, and the request
    // count below stays at one.
    await(f.stickers->refresh()); // completes at once
    EXPECT_EQ(f.count("GET", "/api/stickers"), 1);
    f.held.first()->respondJson(200, {{"packs", f.packs}});
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_FALSE(f.stickers->loading());
    EXPECT_EQ(f.stickers->packs().size(), 2);

    f.hold = false;
    // The error text is the one the server sends with a status other than 200, and it is expected
    // to arrive unchanged.
    f.status = 500;
    await(f.stickers->refresh());
    EXPECT_EQ(f.stickers->error(), QStringLiteral("Сбой"));
    EXPECT_EQ(f.stickers->packs().size(), 2); // kept
    f.status = 200;
    f.hold = true;
    auto again = start(f.stickers->refresh());
    EXPECT_FALSE(f.stickers->error()); // a new fetch clears it when it starts
    // The exchange from the first fetch was never removed from the list, so the new one is the
    // second entry and last() picks it.
    ASSERT_TRUE(waitUntil([&] { return f.held.size() == 2; }));
    // Answers the held request so that the fetch ends before the fixture is destroyed.
    f.held.last()->respondJson(200, {{"packs", QJsonArray{}}});
    ASSERT_TRUE(waitUntil([&] { return again->done; }));
}

TEST(PevraStickers, AResetDropsAPendingFetch) {
    Fixture f;
    f.hold = true;
    auto pending = start(f.stickers->refresh());
    ASSERT_TRUE(waitUntil([&] { return f.held.size() == 1; }));
    // Loading turns false at once although the request is still open, so the interface does not
    // wait for an answer that will be thrown away.
    f.stickers->reset();
    EXPECT_FALSE(f.stickers->loading());
    // The late answer is a valid one with two packs. Were it applied, the packs of the earlier
    // session would appear after the reset; the pending call must still finish, only without
    // effect.
    f.held.first()->respondJson(200, {{"packs", f.packs}});
    ASSERT_TRUE(waitUntil([&] { return pending->done; }));
    EXPECT_TRUE(f.stickers->packs().isEmpty());
    EXPECT_FALSE(f.stickers->loading());
    EXPECT_FALSE(f.stickers->error());
}

TEST(PevraStickers, InstallSendsThePackIdAsOneEncodedSegment) {
    Fixture f;
    await(f.stickers->install(QStringLiteral("my pack/1?x"), false));
    const HttpRequest &r = f.server.requests().last();
    EXPECT_EQ(r.method, "PATCH");
    // The space becomes %20, the slash %2F and the question mark %3F. Unescaped, the id would be
    // split into two segments and a query, and the server would see another pack.
    EXPECT_EQ(r.target, "/api/stickers/my%20pack%2F1%3Fx");
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object(), (QJsonObject{{"installed", false}}));
    // No refresh ran in this test, so the two packs can only come from the answer to the PATCH.
    EXPECT_EQ(f.stickers->packs().size(), 2);
    EXPECT_FALSE(f.stickers->installing());
}

TEST(PevraStickers, ItemFindsTheFirstPackHoldingTheIdExactly) {
    Fixture f;
    // Malformed entries that the lookup must pass over: an item whose id is a number, an item that
    // is no object and, in the next line, a pack whose items are a string.
    QJsonObject odd{{"id", "c"}, {"items", QJsonArray{QJsonObject{{"id", 5}}, "junk"}}};
    f.packs = QJsonArray{pack("a", {"x"}), pack("b", {"x", "y"}), odd, QJsonObject{{"id", "d"}, {"items", "no"}}};
    await(f.stickers->refresh());
    ASSERT_TRUE(f.stickers->item("x"));
    // Both "a" and "b" hold "x", and the first pack in the server's order wins. The pack id is not
    // in the item as sent, so the lookup adds it.
    EXPECT_EQ(f.stickers->item("x")->value("packId").toString(), "a");
    EXPECT_EQ(f.stickers->item("y")->value("packId").toString(), "b");
    EXPECT_FALSE(f.stickers->item("5")); // a number never matches
    EXPECT_FALSE(f.stickers->item("missing"));
}

TEST(PevraStickers, PreferencesAreReadLeniently) {
    Fixture f;
    struct Case {
        QJsonObject prefs;
        bool animation;
        QString style;
    };
    // Only a real false turns the animation off, so null and 0 count as on, and only the exact
    // text "system" selects that style. All rows go to the same service: the row after false names
    // just the style and expects the animation on again, so a missing member returns to its
    // default and does not keep the previous value.
    const QList<Case> cases = {
        {{}, true, "illustrated"},
        {{{"sticker_animation", QJsonValue::Null}}, true, "illustrated"},
        {{{"sticker_animation", 0}}, true, "illustrated"},
        {{{"sticker_animation", false}}, false, "illustrated"},
        {{{"emoji_style", "system"}}, true, "system"},
        {{{"emoji_style", "SYSTEM"}}, true, "illustrated"},
        {{{"emoji_style", "modern"}}, true, "illustrated"},
    };
    for (const Case &c : cases) {
        f.stickers->applyPreferences(c.prefs);
        EXPECT_EQ(f.stickers->animation(), c.animation) << QJsonDocument(c.prefs).toJson().toStdString();
        EXPECT_EQ(f.stickers->emojiStyle(), c.style);
    }
}

TEST(PevraStickers, StyleChangesGoToTheServerAndUnknownStylesAreRefused) {
    Fixture f;
    await(f.stickers->setStyle("system"));
    EXPECT_EQ(f.stickers->emojiStyle(), "system");
    await(f.stickers->setAnimation(false));
    EXPECT_FALSE(f.stickers->animation());
    // Counted before the refused call, so that the comparison at the end shows the unknown style
    // was turned down locally, with no request sent.
    const int sent = f.count("PATCH", "/api/account/preferences");
    try {
        await(f.stickers->setStyle("modern"));
        FAIL();
    } catch (const ApiError &e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), QStringLiteral("Неизвестный вид эмодзи"));
    }
    EXPECT_EQ(f.count("PATCH", "/api/account/preferences"), sent);
}

TEST(PevraStickers, RecentEmojiMoveToTheFrontKeepFortyAndAreStoredInOrder) {
    Fixture f;
    f.store.writeDelay = 5ms; // the writes overlap; the stored list is the last call's
    // The 41 calls add "0" to "40", newest first. The limit of forty drops "0" and leaves "40"
    // down to "1". Remembering "5" again moves it from the middle to the front, so the length
    // stays 40 and "40" comes second.
    for (int i = 0; i < 41; ++i)
        start(f.stickers->rememberEmoji(QString::number(i)));
    auto last = start(f.stickers->rememberEmoji("5"));
    // Waiting for the last call is enough: by then the store must hold its list, and no slower
    // earlier write may replace it.
    ASSERT_TRUE(waitUntil([&] { return last->done; }));
    const QStringList recent = f.stickers->recentEmoji();
    ASSERT_EQ(recent.size(), 40);
    EXPECT_EQ(recent.first(), "5");
    EXPECT_EQ(recent.count("5"), 1);
    EXPECT_FALSE(recent.contains("0")); // the oldest fell out
    EXPECT_EQ(recent.at(1), "40");
    const QJsonArray stored = QJsonDocument::fromJson(f.store.values.value(f.recordKey("7")).toUtf8()).array();
    EXPECT_EQ(stored.size(), 40);
    EXPECT_EQ(stored.first().toString(), "5");
}

TEST(PevraStickers, WithoutAnAccountOnlyTheListInMemoryChanges) {
    Fixture f;
    f.account.reset();
    // Records are kept per account, so without one there is no key to write under; the call still
    // succeeds and the list still changes.
    await(f.stickers->rememberEmoji("🔥"));
    EXPECT_EQ(f.stickers->recentEmoji(), QStringList{"🔥"});
    EXPECT_TRUE(f.store.values.isEmpty());
}

TEST(PevraStickers, AFailedWriteKeepsTheListAndTheNextWriteStillRuns) {
    Fixture f;
    f.store.failWrites = true;
    // The failed write does not reach the caller: this await would otherwise throw and end the
    // test.
    await(f.stickers->rememberEmoji("a"));
    EXPECT_EQ(f.stickers->recentEmoji(), QStringList{"a"});
    f.store.failWrites = false;
    await(f.stickers->rememberEmoji("b"));
    // Each write stores the whole list and not just the new emoji, so "a", lost in the failed
    // write, is saved along with "b".
    EXPECT_EQ(f.store.values.value(f.recordKey("7")), R"(["b","a"])");
}

TEST(PevraStickers, StoredRecordsAreReadAndCorruptOnesCountAsEmptyWithPreferencesStillFetched) {
    struct Case {
        const char *name;
        std::optional<QString> stored;
        QStringList expected;
    };
    // A broken record must neither throw nor stop the start-up. Bad entries inside an array are
    // skipped one by one, while anything that is not an array counts as an empty list.
    const QList<Case> cases = {
        {"a list", R"(["😀","❤️"])", {"😀", "❤️"}},
        {"numbers are skipped", R"(["😀",3,null,"🔥"])", {"😀", "🔥"}},
        {"not an array", R"({"a":1})", {}},
        {"a scalar", R"("😀")", {}},
        {"not JSON", "[[[", {}},
        {"nothing stored", std::nullopt, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fixture, so the store, the request count and the service start
        // fresh.
        Fixture f;
        f.prefs = {{"emoji_style", "system"}, {"sticker_animation", false}};
        if (c.stored)
            f.store.values.insert(f.recordKey("7"), *c.stored);
        QSignalSpy changed(f.stickers.get(), &StickerService::changed);
        await(f.stickers->initializePreferences());
        EXPECT_EQ(f.stickers->recentEmoji(), c.expected);
        EXPECT_GE(changed.count(), 1);
        EXPECT_EQ(f.count("GET", "/api/account/security"), 1);
        EXPECT_EQ(f.stickers->emojiStyle(), "system");
        EXPECT_FALSE(f.stickers->animation());
    }
}

TEST(PevraStickers, AnUnreadableStoreStillFetchesThePreferences) {
    Fixture f;
    // A store that fails to read differs from one with a corrupt record, but the preferences come
    // from the server and must arrive either way.
    f.store.failReads = true;
    f.prefs = {{"emoji_style", "system"}};
    await(f.stickers->initializePreferences());
    EXPECT_EQ(f.stickers->emojiStyle(), "system");
}

// Another device changed the style while this one's first fetch was on its way: the older
// answer must not undo the newer event.
TEST(PevraStickers, AnAnswerOlderThanAPreferencesEventIsDropped) {
    Fixture f;
    f.holdSecurity = true;
    auto init = start(f.stickers->initializePreferences());
    ASSERT_TRUE(waitUntil([&] { return !f.heldSecurity.isEmpty(); }));
    f.stickers->applyPreferences({{"emoji_style", "system"}, {"sticker_animation", false}});
    // The held answer still carries the fixture's defaults, "illustrated" with animation on, the
    // opposite of the event in both members. Applying it would fail both checks below.
    f.heldSecurity.takeFirst()->respondJson(200, {{"preferences", f.prefs}});
    ASSERT_TRUE(waitUntil([&] { return init->done; }));
    EXPECT_EQ(f.stickers->emojiStyle(), "system");
    EXPECT_FALSE(f.stickers->animation());
}

TEST(PevraStickers, PreferencesOfAnotherAccountAreDropped) {
    Fixture f;
    f.prefs = {{"emoji_style", "system"}};
    // The slow read keeps initialisation busy in the store long enough for the account to change
    // in the next step.
    f.store.readDelay = 20ms;
    auto init = start(f.stickers->initializePreferences());
    f.account = QStringLiteral("8"); // signed in as someone else meanwhile
    ASSERT_TRUE(waitUntil([&] { return init->done; }));
    // The server holds "system" for the first account, so the default style shows that nothing
    // begun for account 7 was applied to account 8.
    EXPECT_EQ(f.stickers->emojiStyle(), "illustrated");
}

} // namespace
} // namespace pevra::test
