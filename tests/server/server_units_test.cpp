// The server's pure helpers (one-time codes, encodings, password hashes, text rules, limits) and
// its start and stop.

#include "app/pevra_server.h"
#include "core/crypto.h"
#include "core/rate_limiter.h"
#include "core/text.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace pevra::server;

TEST(ServerCrypto, TotpMatchesTheReferenceVectors) {
    // RFC 6238 SHA-1 vectors (key "12345678901234567890"), last six digits.
    const std::string secret = crypto::base32("12345678901234567890");
    EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    struct Case {
        std::int64_t seconds;
        const char *code;
    };
    for (const auto &c : std::vector<Case>{{59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"},
                                           {2000000000, "279037"}}) {
        EXPECT_EQ(crypto::totpCode(secret, c.seconds / 30), c.code) << c.seconds;
    }
    // One step either side is accepted, two are not.
    const std::int64_t now = 1234567890LL * 1000;
    EXPECT_TRUE(crypto::totpVerify(secret, crypto::totpCode(secret, now / 30000 - 1), now));
    EXPECT_TRUE(crypto::totpVerify(secret, crypto::totpCode(secret, now / 30000 + 1), now));
    EXPECT_FALSE(crypto::totpVerify(secret, crypto::totpCode(secret, now / 30000 + 2), now));
    EXPECT_FALSE(crypto::totpVerify(secret, "", now));
    EXPECT_EQ(crypto::base32Decode(secret), "12345678901234567890");
    EXPECT_EQ(crypto::base32Decode("not base32!"), "");
}

TEST(ServerCrypto, PasswordHashesVerifyOnlyTheirPassword) {
    const std::string stored = crypto::hashPassword("correct-horse-1", 10);
    EXPECT_EQ(stored.rfind("scrypt$10$8$1$", 0), 0u);
    EXPECT_EQ(stored.find("correct-horse"), std::string::npos);
    EXPECT_TRUE(crypto::verifyPassword("correct-horse-1", stored));
    EXPECT_FALSE(crypto::verifyPassword("correct-horse-2", stored));
    EXPECT_NE(crypto::hashPassword("correct-horse-1", 10), stored) << "salted";
    for (const char *bad : {"", "scrypt$10$8$1$abc", "scrypt$40$8$1$abc$def", "plain"}) {
        EXPECT_FALSE(crypto::verifyPassword("x", bad)) << bad;
    }
}

TEST(ServerCrypto, IdsAreUrlSafe) {
    const std::string token = crypto::randomToken(32);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_TRUE(text::isPathSafeId(token));
    const std::string uuid = crypto::uuid4();
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_EQ(crypto::randomDigits(6).size(), 6u);
}

TEST(ServerText, LengthsFoldingAndLogins) {
    EXPECT_EQ(text::utf16Length("abc"), 3u);
    EXPECT_EQ(text::utf16Length("ёж"), 2u);
    EXPECT_EQ(text::utf16Length("😀"), 2u);
    EXPECT_EQ(text::charLength("😀ё"), 2u);
    EXPECT_EQ(text::fold("ЁЛКА Ёж ABC"), "елка еж abc");
    EXPECT_EQ(text::trim(" \t x y \n"), "x y");
    EXPECT_FALSE(text::validUtf8("\xC0\xAF"));
    EXPECT_TRUE(text::validUtf8("привет"));

    struct Case {
        const char *login;
        bool ok;
    };
    for (const auto &c : std::vector<Case>{{"anna", true},
                                           {"A_1", true},
                                           {"ab", false},
                                           {"1abc", false},
                                           {"_abc", false},
                                           {"abc-d", false},
                                           {"abcdefghijklmnopqrstuvwx", true},
                                           {"abcdefghijklmnopqrstuvwxy", false}}) {
        EXPECT_EQ(text::isLogin(c.login), c.ok) << c.login;
    }
    EXPECT_TRUE(text::containsHttpUrl("see HTTPS://x.org"));
    EXPECT_FALSE(text::containsHttpUrl("http:// nothing"));
}

TEST(ServerLimits, FailuresAreCountedInASlidingWindow) {
    RateLimiter limiter(3, 10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.allowed("k", 1000));
        limiter.failure("k", 1000 + i);
    }
    EXPECT_FALSE(limiter.allowed("k", 2000));
    EXPECT_TRUE(limiter.allowed("k", 2000, 2)) << "a wider limit for shared keys";
    EXPECT_TRUE(limiter.allowed("other", 2000));
    EXPECT_TRUE(limiter.allowed("k", 11003)) << "old failures leave the window";
    EXPECT_TRUE(limiter.take("t", 0));
    EXPECT_TRUE(limiter.take("t", 0));
    EXPECT_TRUE(limiter.take("t", 0));
    EXPECT_FALSE(limiter.take("t", 0));
}

TEST(ServerLimits, FailureKeysAreBoundedWhateverTheirLengthAndNumber) {
    RateLimiter limiter(2, 10);
    // Keys as long as a sign-in body allows, told apart by their last character only.
    const std::string longName(512 * 1024, 'n');
    limiter.failure("login:" + longName + "a", 0);
    limiter.failure("login:" + longName + "a", 1);
    EXPECT_FALSE(limiter.allowed("login:" + longName + "a", 2));
    EXPECT_TRUE(limiter.allowed("login:" + longName + "b", 2));

    // Keys nobody asks about again still go once their window has passed.
    for (int i = 0; i < 1000; ++i) {
        limiter.failure("login:name" + std::to_string(i), 100);
    }
    EXPECT_GE(limiter.size(), 1000u);
    limiter.sweep(5000);
    EXPECT_GE(limiter.size(), 1000u) << "failures inside the window are kept";
    limiter.sweep(10101);
    EXPECT_EQ(limiter.size(), 0u);

    // A flood of fresh keys inside one window: the table stays capped and the latest keys,
    // the ones still being tried, keep their counts.
    const int flood = static_cast<int>(RateLimiter::kMaxKeys) + 5000;
    for (int i = 0; i < flood; ++i) {
        limiter.failure("login-addr:" + std::to_string(i), 20000 + i / 100);
    }
    limiter.failure("login-addr:last", 30000);
    limiter.failure("login-addr:last", 30000);
    EXPECT_LE(limiter.size(), RateLimiter::kMaxKeys);
    EXPECT_FALSE(limiter.allowed("login-addr:last", 30000));
}

// A stop that comes while run() is still starting the listener must end it, not be lost.
TEST(ServerLifecycle, StopRightAsTheListenerStartsEndsRun) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        pevra::test::TempDir dir;
        Config config;
        config.dataDir = dir.path().toStdString();
        config.quiet = true;
        config.passwordCost = 10;
        PevraServer server(config);
        ASSERT_TRUE(server.bind());
        // From before run() to somewhat after it, so both sides of the start are hit.
        std::thread stopper([&server, round] {
            std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
            server.stop();
        });
        auto running = std::async(std::launch::async, [&server] { server.run(); });
        const bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        stopper.join();
        if (!ended) {
            // run() cannot be joined; report and leave at once.
            ADD_FAILURE() << "run() went on after stop()";
            std::_Exit(1);
        }
    }
}
