/*
 * Checks how text is cut into emoji and words, which size and picture an emoji gets, and what the
 * widgets finally paint. The fixture writes a tiny catalog with plain coloured squares into a
 * temporary directory, points the global asset root at it and waits for the catalog to load, so
 * one pixel is enough to tell which picture was used. Catalog and root are shared by the whole
 * process, so they are set before each test and put back after it. The preferences are local to a
 * test and are changed midway in some, to see that existing widgets follow.
 */
#include "core/emoji/asset_bundle.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"

#include "pevra_config.h"
#include "test_support.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <gtest/gtest.h>

using namespace pevra;

namespace {

// The catalog below lists the heart just in this spelling, with U+FE0F. The bare one stands for
// text typed without the selector, which has to find the same entry.
const QString kHeart = QStringLiteral("\u2764\uFE0F");
const QString kHeartBare = QStringLiteral("\u2764");

// The temporary directory is a member and is deleted after TearDown, by which time the asset root
// no longer points into it.
class EmojiTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebEmojiCatalog::resetForTest();
        setAssetRoot(dir.path());
        // Creates the parent directories as well, which the catalog file written below relies on.
        QDir().mkpath(dir.file("assets/emoji/modern"));
        // Each entry serves a case: fire alone has an animation, the hand has a skin tone variant,
        // and the cat names a picture that is never written. The fire.gif is not written either,
        // since the tests just compare its path.
        const QJsonArray catalog{
            QJsonObject{{"g", kHeart}, {"n", "сердце"}, {"k", ""}, {"f", "heart.png"}, {"c", 0}},
            QJsonObject{{"g", "🔥"}, {"n", "огонь"}, {"k", ""}, {"f", "fire.png"}, {"c", 7}, {"a", "fire.gif"}},
            QJsonObject{{"g", "👋"}, {"n", "рука"}, {"k", ""}, {"f", "wave.png"}, {"c", 1},
                        {"v", QJsonArray{QJsonObject{{"g", "👋🏽"}, {"f", "wave3.png"}}}}},
            QJsonObject{{"g", "🐱"}, {"n", "кошка"}, {"k", ""}, {"f", "missing.png"}, {"c", 2}},
        };
        QFile f(dir.file("assets/emoji/catalog.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(catalog).toJson());
        // Writes the buffered bytes out before load() reads the file.
        f.close();
        for (const auto &[file, colour] : {std::pair{"heart.png", Qt::red}, std::pair{"fire.png", Qt::yellow},
                                           std::pair{"wave.png", Qt::blue}, std::pair{"wave3.png", Qt::darkBlue}}) {
            QImage image(72, 72, QImage::Format_ARGB32);
            image.fill(colour);
            image.save(dir.file(QStringLiteral("assets/emoji/modern/") + file));
        }
        bool done = false;
        // A coroutine made from a lambda reaches its captures through the closure object, so both
        // run and the task have to stay alive until done is set. The wait below, in the same
        // scope, sees to that.
        auto run = [&]() -> QCoro::Task<void> {
            co_await WebEmojiCatalog::load();
            done = true;
        };
        auto task = run();
        ASSERT_TRUE(test::waitUntil([&] { return done; }));
    }
    void TearDown() override {
        WebEmojiCatalog::resetForTest();
        setAssetRoot(QStringLiteral(PEVRA_DATA_DIR));
    }
    test::TempDir dir;
};

// Flattens spans into strings that compare easily: E: marks a span with a catalog entry, T: one
// without.
QStringList kinds(const QList<EmojiSpan> &spans) {
    QStringList out;
    for (const EmojiSpan &s : spans)
        out << (s.emoji ? QStringLiteral("E:") : QStringLiteral("T:")) + s.text;
    return out;
}

TEST_F(EmojiTextTest, Spans) {
    // Spaces stay with the words, so a flame between two words gives three spans. Two flames
    // touching give two spans with no empty text between them, and a hand with a skin tone stays
    // one. An emoji outside the catalog, or any emoji in the system style, remains part of the
    // text run.
    const struct {
        QString text;
        bool system;
        QStringList expected;
    } cases[] = {
        {"просто текст", false, {"T:просто текст"}},
        {"🦄 не в каталоге", false, {"T:🦄 не в каталоге"}},
        {"горит 🔥 и всё", false, {"T:горит ", "E:🔥", "T: и всё"}},
        {"🔥🔥", false, {"E:🔥", "E:🔥"}},
        {kHeartBare + kHeart, false, {"E:" + kHeartBare, "E:" + kHeart}}, // glyph passed on as written
        {"👋🏽!", false, {"E:👋🏽", "T:!"}},
        {"горит 🔥", true, {"T:горит 🔥"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(kinds(emojiSpans(c.text, c.system)), c.expected);
    }
    // Both hearts find the same picture.
    const QList<EmojiSpan> hearts = emojiSpans(kHeartBare + kHeart, false);
    // The spans keep the spelling of the text, but the lookup ignores the selector.
    EXPECT_EQ(hearts[0].emoji->image, hearts[1].emoji->image);
}

TEST_F(EmojiTextTest, InlineSizes) {
    // 19.25 is 14 × 1.375. Without a font size the result is 22, which is what 16 gives at the
    // same factor.
    EXPECT_DOUBLE_EQ(inlineEmojiSize(14, false), 19.25);
    EXPECT_DOUBLE_EQ(inlineEmojiSize(std::nullopt, false), 22);
    EXPECT_DOUBLE_EQ(inlineEmojiSize(14, true), 54);
    QFont font;
    // A pixel size, unlike a point size, does not depend on the screen's resolution, so the exact
    // numbers hold on any machine.
    font.setPixelSize(14);
    EXPECT_DOUBLE_EQ(EmojiText("a 🔥", nullptr, font).emojiSize(), 19.25);
    EXPECT_DOUBLE_EQ(EmojiText("🔥🔥", nullptr, font, std::nullopt, false, true).emojiSize(), 54);
}

TEST_F(EmojiTextTest, PictureChoice) {
    EmojiPreferences prefs;
    // The first case allows animation on every count; the next four each take one condition away
    // and must get the still picture. No value at all means that there is no picture and the font
    // has to draw the glyph.
    const struct {
        const char *what;
        QString glyph;
        QString style;
        bool animation, reduce, animate, shown;
        std::optional<QString> expected;
    } cases[] = {
        {"animated where allowed", "🔥", "modern", true, false, true, true, "assets/emoji/modern/fire.gif"},
        {"place does not animate", "🔥", "modern", true, false, false, true, "assets/emoji/modern/fire.png"},
        {"animation off", "🔥", "modern", false, false, true, true, "assets/emoji/modern/fire.png"},
        {"platform reduces motion", "🔥", "modern", true, true, true, true, "assets/emoji/modern/fire.png"},
        {"not shown", "🔥", "modern", true, false, true, false, "assets/emoji/modern/fire.png"},
        {"tone variant is always still", "👋🏽", "modern", true, false, true, true, "assets/emoji/modern/wave3.png"},
        {"system style", "🔥", "system", true, false, true, true, std::nullopt},
        {"not in the catalog", "🦄", "modern", true, false, true, true, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same preferences object serves all cases, so each one sets all three values and
        // inherits nothing from the case before.
        prefs.setEmojiStyle(c.style);
        prefs.setAnimation(c.animation);
        prefs.setReduceMotion(c.reduce);
        EXPECT_EQ(WebEmojiImage::assetFor(c.glyph, &prefs, c.animate, c.shown), c.expected);
    }
}

TEST_F(EmojiTextTest, RichOrPlainFollowsStyleAtOnce) {
    EmojiPreferences prefs;
    QFont font;
    font.setPixelSize(14);
    EmojiText words("только слова", &prefs, font);
    EXPECT_FALSE(words.rich());
    EmojiText mixed("горит <b>🔥</b>", &prefs, font);
    EXPECT_TRUE(mixed.rich());
    // Outside text stays text: markup in it is escaped.
    EXPECT_TRUE(mixed.html().contains("&lt;b&gt;"));
    EXPECT_TRUE(mixed.html().contains("fire.png"));
    // HTML image widths are whole pixels, so the 19.25 of a 14 px font becomes 19.
    EXPECT_TRUE(mixed.html().contains("width=\"19\""));
    // The label is not touched after this; it has to notice the change through the preferences it
    // was given.
    prefs.setEmojiStyle("system");
    EXPECT_FALSE(mixed.rich());
    // Screen readers get the text as written, neither escaped nor with image tags.
    EXPECT_EQ(mixed.accessibleName(), "горит <b>🔥</b>");
}

TEST_F(EmojiTextTest, ImageDrawsPictureOrGlyph) {
    EmojiPreferences prefs;
    auto draw = [](QWidget &w) {
        QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        w.render(&image);
        return image;
    };
    // The bare heart also checks the lookup without the selector: both the name and the red square
    // come from the entry spelled with it. In a 30 px widget (15, 15) is the middle.
    WebEmojiImage heart(kHeartBare, &prefs, 30, false);
    EXPECT_EQ(heart.accessibleName(), "сердце");
    EXPECT_EQ(QColor(draw(heart).pixel(15, 15)).rgb(), QColor(Qt::red).rgb());
    // A picture that is missing falls back to the font glyph: not the red square, not empty.
    WebEmojiImage cat("🐱", &prefs, 30, false);
    const QImage catImage = draw(cat);
    bool drawn = false;
    for (int y = 0; y < 30 && !drawn; ++y)
        for (int x = 0; x < 30 && !drawn; ++x)
            drawn = qAlpha(catImage.pixel(x, y)) > 0;
    EXPECT_TRUE(drawn);
    prefs.setEmojiStyle("system");
    // The widget was made before the style changed, so this shows that the asset is worked out
    // anew.
    EXPECT_FALSE(heart.currentAsset().has_value());
    EXPECT_NE(QColor(draw(heart).pixel(15, 15)).rgb(), QColor(Qt::red).rgb());
}

TEST_F(EmojiTextTest, PaintedLineDrawsInlinePictures) {
    QImage image(300, 30, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QFont font;
    font.setPixelSize(14);
    {
        // The painter is confined to this block so that it has finished with the image before the
        // pixels are read.
        QPainter p(&image);
        EmojiText::paintLine(p, QRectF(0, 0, 300, 30), "🔥", font, Qt::black, nullptr);
    }
    // The picture sits 1 px in, 19.25 px wide, centred vertically.
    EXPECT_EQ(QColor(image.pixel(10, 15)).rgb(), QColor(Qt::yellow).rgb());
    // The picture ends at about x = 20, so 10 lies inside it and 30 is untouched ground.
    EXPECT_EQ(QColor(image.pixel(30, 15)).rgb(), QColor(Qt::white).rgb());
}

} // namespace
