/*
 * Checks loading, lookup, search, emoji-only detection and skin tones of the emoji catalog, first
 * on a small handwritten asset and then on the generated one. The catalog is shared static state
 * that keeps its content once loaded, so tests reset it, point the asset root at their own
 * directory, write the JSON and then call load(), in that order. Expected values lean on the
 * fixture's order and count, so an entry added or moved there changes results further down. The
 * generated catalog is skipped when it hasn't been built.
 */
#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"

#include "pevra_config.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace pevra;

namespace {

// Runs the load to its end and rethrows its failure (test::await waits forever on a task
// that throws).
void load() {
    std::exception_ptr error;
    bool done = false;
    // The closure is a named local on purpose: a coroutine lambda reaches its captures through the
    // closure object, which must live until the task has ended.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            co_await WebEmojiCatalog::load();
        } catch (...) {
            // Stored instead of leaving the coroutine, so that the done flag is still set and the
            // wait below ends on failure too.
            error = std::current_exception();
        }
        done = true;
    };
    auto task = run();
    // A timeout fails the test but returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    if (error)
        std::rethrow_exception(error);
}

// The same heart with and without U+FE0F, the selector that asks for the coloured form. The
// catalog stores the first spelling and has to accept both.
const QString kHeart = QStringLiteral("\u2764\uFE0F");
const QString kHeartBare = QStringLiteral("\u2764");
// Skin-tone modifiers are code points placed directly after the emoji they colour; U+1F3FC and
// U+1F3FE are two of the five.
const QString kTone2 = QStringLiteral("\U0001F3FC");
const QString kTone4 = QStringLiteral("\U0001F3FE");

// The picture name is the hex of the glyph's UTF-8 bytes, so 🔥 becomes f09f94a5.png. Each entry
// made here has "слово" among its keywords, which the filter test uses to match them together. The
// variants key is left out when there are none.
QJsonObject emoji(const QString &g, const QString &n, int c, QJsonArray variants = {}) {
    QJsonObject o{{"g", g}, {"n", n}, {"k", n + " слово"}, {"f", QString::fromLatin1(g.toUtf8().toHex()) + ".png"}, {"c", c}};
    if (!variants.isEmpty())
        o.insert("v", variants);
    return o;
}

QJsonObject withEnglish(QJsonObject o, const QString &english) {
    o.insert("e", english);
    return o;
}

// Twelve entries; the first ten come from emoji() and share the keyword, the last two are written
// by hand with empty keywords. They also cover input the loader must tolerate: an unknown key
// inside a variant, a null variant list and an optional animation.
QJsonArray fixture() {
    const QString people = QStringLiteral("🧑\u200D🤝\u200D🧑");
    return QJsonArray{
        withEnglish(emoji(kHeart, "красное сердце", 0), "red heart love"),
        emoji("🔥", "огонь", 7),
        emoji("😂", "смех до слёз", 0),
        emoji("👋", "машет рукой", 1,
              QJsonArray{QJsonObject{{"g", "👋" + kTone2}, {"f", "w2.png"}, {"extra", 1}},
                         QJsonObject{{"g", "👋" + kTone4}, {"f", "w4.png"}}}),
        emoji(people, "держатся за руки", 1,
              QJsonArray{// a mixed pair first: it must never be taken for either tone
                         QJsonObject{{"g", "🧑" + kTone2 + "\u200D🤝\u200D🧑" + kTone4}, {"f", "p24.png"}},
                         QJsonObject{{"g", "🧑" + kTone2 + "\u200D🤝\u200D🧑" + kTone2}, {"f", "p22.png"}}}),
        withEnglish(emoji("🐱", "морда кошки", 2), "cat face pet"),
        emoji("🇷🇺", "флаг: Россия", 8),
        emoji("#\uFE0F\u20E3", "клавиша: #", 7),
        emoji("1\uFE0F\u20E3", "клавиша: 1", 7),
        emoji("🎄", "ёлка", 5),
        QJsonObject{{"g", "👍"}, {"n", "нравится"}, {"k", ""}, {"f", "up.png"}, {"c", 1}, {"a", "up.webp"}, {"v", QJsonValue::Null}},
        // Newer than the Russian data: the English name stands in.
        QJsonObject{{"g", "🩷"}, {"n", "pink heart"}, {"k", ""}, {"e", "pink heart"}, {"f", "pink.png"}, {"c", 0}},
    };
}

class CatalogTest : public ::testing::Test {
protected:
    // The reset comes first because a catalog left loaded by an earlier test would make load()
    // skip the new asset. The directory must exist before write(), as QFile doesn't create parent
    // directories.
    void SetUp() override {
        WebEmojiCatalog::resetForTest();
        setAssetRoot(dir.path());
        QDir().mkpath(dir.file("assets/emoji"));
        write(QJsonDocument(fixture()).toJson());
    }
    void TearDown() override {
        // Both the content and the root are global to the process, so they are put back for the
        // tests that follow.
        WebEmojiCatalog::resetForTest();
        setAssetRoot(QStringLiteral(PEVRA_DATA_DIR));
    }
    // Replaces the whole file. The data is flushed when the file object closes at the end of the
    // function, before any load() can read it.
    void write(const QByteArray &bytes) {
        QFile f(dir.file("assets/emoji/catalog.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QStringList glyphs(const QList<WebEmoji> &list) {
        QStringList out;
        for (const WebEmoji &e : list)
            out << e.glyph;
        return out;
    }
    test::TempDir dir;
};

TEST_F(CatalogTest, LoadsEntriesAndVariantsInAssetOrder) {
    load();
    ASSERT_EQ(WebEmojiCatalog::entries().size(), fixture().size());
    EXPECT_EQ(WebEmojiCatalog::entries()[3].glyph, "👋");
    // A toned glyph is found as an entry of its own: name and category come from the base emoji,
    // the picture from the variant, and it has no variants in turn.
    const WebEmoji *wave = WebEmojiCatalog::find("👋" + kTone4);
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->image, "w4.png");
    EXPECT_EQ(wave->name, "машет рукой");
    EXPECT_EQ(wave->category, 1);
    EXPECT_FALSE(wave->animated.has_value());
    EXPECT_TRUE(wave->variants.isEmpty());
    EXPECT_EQ(WebEmojiCatalog::find("👍")->animated, std::optional<QString>("up.webp"));
    // U+FE0F never matters for a lookup, in either direction.
    ASSERT_NE(WebEmojiCatalog::find(kHeartBare), nullptr);
    EXPECT_EQ(WebEmojiCatalog::find(kHeartBare)->glyph, kHeart);
    EXPECT_EQ(WebEmojiCatalog::find("🔥\uFE0F")->glyph, "🔥");
    EXPECT_EQ(WebEmojiCatalog::find("🦄"), nullptr);
    // The optional English words, shared by the variants.
    EXPECT_EQ(WebEmojiCatalog::find("🐱")->english, "cat face pet");
    EXPECT_EQ(wave->english, QString());
}

// Each text breaks one rule. Categories run from 0 to 8, so -1 and 9 lie just outside. 4294967297
// is 2^32 + 1, which would become a valid 1 if it were cut to 32 bits before the range check.
TEST_F(CatalogTest, FailedLoadThrowsKeepsContentAndRetries) {
    const struct {
        const char *what;
        QByteArray bytes;
    } broken[] = {
        {"not json", "[{"},
        {"not a list", R"({"g":"x"})"},
        {"element not an object", R"([1])"},
        {"missing name", R"([{"g":"x","k":"","f":"x.png","c":0}])"},
        {"category is text", R"([{"g":"x","n":"x","k":"","f":"x.png","c":"0"}])"},
        {"category below the range", R"([{"g":"x","n":"x","k":"","f":"x.png","c":-1}])"},
        {"category above the range", R"([{"g":"x","n":"x","k":"","f":"x.png","c":9}])"},
        {"category that wraps into one", R"([{"g":"x","n":"x","k":"","f":"x.png","c":4294967297}])"},
        {"variant without picture", R"([{"g":"x","n":"x","k":"","f":"x.png","c":0,"v":[{"g":"y"}]}])"},
    };
    for (const auto &c : broken) {
        SCOPED_TRACE(c.what);
        WebEmojiCatalog::resetForTest();
        write(c.bytes);
        EXPECT_THROW(load(), std::exception);
        // A failed load must leave nothing half filled. Even 🔥, which counts as emoji-only once
        // the catalog is loaded, is refused here.
        EXPECT_FALSE(WebEmojiCatalog::loaded());
        EXPECT_TRUE(WebEmojiCatalog::entries().isEmpty());
        EXPECT_FALSE(WebEmojiCatalog::emojiOnly("🔥"));
    }
    // The next load reads the asset again.
    write(QJsonDocument(fixture()).toJson());
    load();
    EXPECT_EQ(WebEmojiCatalog::entries().size(), fixture().size());
    // Once loaded, it stays as it was read.
    write("[]");
    load();
    // The file now holds an empty list, so an unchanged size proves that the second load didn't
    // read it.
    EXPECT_EQ(WebEmojiCatalog::entries().size(), fixture().size());
}

TEST_F(CatalogTest, MissingAssetFails) {
    QFile::remove(dir.file("assets/emoji/catalog.json"));
    EXPECT_THROW(load(), std::exception);
}

// Folding lowers case and turns ё into е, but keeps other accents: Ä becomes ä, not a. It works
// without a loaded catalog.
TEST_F(CatalogTest, Fold) {
    EXPECT_EQ(WebEmojiCatalog::fold("ЁЛКА Ёж"), "елка еж");
    EXPECT_EQ(WebEmojiCatalog::fold("ÄBC"), "äbc");
}

TEST_F(CatalogTest, Filter) {
    // Must run before the table is built, since one expected value is read from the loaded
    // entries.
    load();
    const struct {
        const char *what;
        int category;
        QString query;
        QStringList recent;
        QStringList expected;
    } cases[] = {
        {"defaults the catalog holds, in default order", -1, "", {}, {kHeart, "👍", "🔥", "😂"}},
        {"recent first, defaults not repeated", -1, "", {"🔥", "🐱"}, {"🔥", "🐱", kHeart, "👍", "😂"}},
        {"recent duplicates judged on exact text", -1, "", {kHeartBare, kHeart}, {kHeart, kHeart, "👍", "🔥", "😂"}},
        {"unknown recent dropped", -1, "", {"🦄"}, {kHeart, "👍", "🔥", "😂"}},
        {"category", 1, "", {}, {"👋", QStringLiteral("🧑\u200D🤝\u200D🧑"), "👍"}},
        {"blank query counts as empty", 2, "   ", {}, {"🐱"}},
        {"capital Ё searched as е across categories", 0, " ЕЛКА", {}, {"🎄"}},
        {"ё in a name matches е", -1, "слез", {}, {"😂"}},
        {"keywords searched", -1, "СЛОВО", {}, glyphs(WebEmojiCatalog::entries().mid(0, 10))},
        {"glyph itself matched, variants not searched", -1, "👋", {}, {"👋"}},
        {"English words searched", -1, "CAT", {}, {"🐱"}},
        {"English matches after the Russian ones", -1, "heart", {}, {"🩷", kHeart}},
        {"a Russian match is not repeated among the English ones", -1, "pink", {}, {"🩷"}},
    };
    // A blank query with category -1 lists recent emoji and then the defaults; any other text
    // searches across categories, so " ЕЛКА" asked in category 0 finds the tree from category 5.
    // Both heart spellings stay in the recent list because they are compared as typed, before
    // lookup maps them to one glyph. For "heart" the pink one leads, although it is last in the
    // asset: its English text is also its name, so it matches in the first pass.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(glyphs(WebEmojiCatalog::filter(c.category, c.query, c.recent)), c.expected);
    }
}

// One to three catalog emoji pass, with spaces ignored; a fourth, a letter or an unknown glyph
// fails the whole text. The joined pair counts as one emoji. The flag and the digit keycap are
// refused although the fixture holds them, so being found is not enough.
TEST_F(CatalogTest, EmojiOnly) {
    load();
    const struct {
        QString text;
        bool expected;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"🔥", true},
        {"🔥😂🐱", true},
        {"🔥😂🐱🔥", false},
        {" 🔥 😂 ", true},
        {kHeartBare, true},
        {"👋" + kTone2, true},
        {"🇷🇺", false},
        {"1\uFE0F\u20E3", false},
        {"#\uFE0F\u20E3", true},
        {"🔥a", false},
        {"🔥🦄", false},
        {QStringLiteral("🧑\u200D🤝\u200D🧑"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(WebEmojiCatalog::emojiOnly(c.text), c.expected);
    }
}

TEST_F(CatalogTest, WithTone) {
    load();
    // These references point into the loaded catalog, so it must not be reset while the table is
    // in use.
    const WebEmoji &wave = *WebEmojiCatalog::find("👋");
    const WebEmoji &pair = *WebEmojiCatalog::find(QStringLiteral("🧑\u200D🤝\u200D🧑"));
    const WebEmoji &fire = *WebEmojiCatalog::find("🔥");
    const struct {
        const char *what;
        const WebEmoji &emoji;
        QString tone;
        QString expected;
    } cases[] = {
        {"empty tone", wave, "", "👋"},
        {"plain variant", wave, kTone4, "👋" + kTone4},
        {"tone without a variant", wave, QStringLiteral("\U0001F3FF"), "👋"},
        {"no variants at all", fire, kTone2, "🔥"},
        {"same tone twice, mixed pair skipped", pair, kTone2, "🧑" + kTone2 + "\u200D🤝\u200D🧑" + kTone2},
        {"only a mixed pair holds the tone", pair, kTone4, pair.glyph},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without a fitting variant the base emoji comes back. For the pair, tone 4 occurs just in
        // the mixed variant, where the other person has tone 2, so the untoned glyph is expected.
        EXPECT_EQ(c.emoji.withTone(c.tone).glyph, c.expected);
    }
}

// The catalog generated at build time from the system's Unicode data and emoji font.
TEST(GeneratedCatalog, HoldsTheCommonEmojiWithPictures) {
    // There is no fixture here, so the test drops any earlier content and selects the built assets
    // itself.
    WebEmojiCatalog::resetForTest();
    setAssetRoot(QStringLiteral(PEVRA_DATA_DIR));
    if (!QFile::exists(assetFile(WebEmojiCatalog::kAsset)))
        GTEST_SKIP() << "assets not generated";
    load();
    EXPECT_GT(WebEmojiCatalog::entries().size(), 1500);
    // The defaults are offered when nothing has been searched, so each needs an entry, a name and
    // a picture on disk.
    for (const QString &g : WebEmojiCatalog::kDefaults) {
        const WebEmoji *e = WebEmojiCatalog::find(g);
        ASSERT_NE(e, nullptr) << g.toStdString();
        EXPECT_FALSE(e->name.isEmpty());
        EXPECT_TRUE(QFile::exists(assetFile("assets/emoji/modern/" + e->image))) << e->image.toStdString();
    }
    const WebEmoji *heart = WebEmojiCatalog::find(kHeartBare);
    ASSERT_NE(heart, nullptr);
    EXPECT_EQ(heart->glyph, kHeart);
    EXPECT_EQ(heart->category, 0);
    // Russian names, tone variants and flags from the derived annotations.
    EXPECT_EQ(WebEmojiCatalog::find("🔥")->name, "огонь");
    EXPECT_EQ(WebEmojiCatalog::find("👋")->withTone(kTone4).glyph, "👋" + kTone4);
    ASSERT_NE(WebEmojiCatalog::find("🇷🇺"), nullptr);
    EXPECT_EQ(WebEmojiCatalog::find("🇷🇺")->category, 8);
    // Part of a word is enough: "кошк" occurs inside "морда кошки".
    EXPECT_EQ(WebEmojiCatalog::filter(-1, "кошк", {}).isEmpty(), false);
    // English annotations are searched too, after the Russian ones; the Russian name stays.
    const auto glyphs = [](const QList<WebEmoji> &list) {
        QStringList out;
        for (const WebEmoji &e : list)
            out << e.glyph;
        return out;
    };
    const QStringList cats = glyphs(WebEmojiCatalog::filter(-1, "cat", {}));
    EXPECT_TRUE(cats.contains("🐱") && cats.contains("🐈")) << cats.join(' ').toStdString();
    EXPECT_EQ(WebEmojiCatalog::find("🐱")->name, "морда кошки");
    EXPECT_GT(WebEmojiCatalog::filter(-1, "heart", {}).size(), 20);
    // Emoji newer than the Russian data keep an English name and are found by it.
    const WebEmoji *moose = WebEmojiCatalog::find("🫎");
    ASSERT_NE(moose, nullptr);
    EXPECT_TRUE(glyphs(WebEmojiCatalog::filter(-1, "moose", {})).contains("🫎"));
    // Keeps the large catalog from staying loaded for whatever test runs next in the process.
    WebEmojiCatalog::resetForTest();
}

} // namespace
