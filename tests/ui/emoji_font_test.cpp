// Emoji that the font engine draws (inputs, the device's emoji style, the story screens) come out
// in colour: the text font's own black-and-white emoji glyphs must not win over the emoji font.

#include "core/emoji/asset_bundle.h"
#include "core/emoji/web_emoji_catalog.h"
#include "conversation/message_samples.h"
#include "ui/conversation/bubble_layout.h"
#include "ui/conversation/bubble_text.h"
#include "ui/conversation/message_bubble.h"
#include "ui/conversation/composer.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_video.h"
#include "ui/stories/story_viewer.h"

#include "pevra_config.h"
#include "test_support.h"

#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>

using namespace pevra;

namespace {

// Pixels far from grey: text ink is black, white or grey, a colour emoji is not.
int colourful(const QImage &image) {
    // Walks the image pixel by pixel, which is slow but enough for the small grabs taken here.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The spread between the strongest and weakest channel is 0 for any grey, so
            // antialiased black ink on white adds nothing. A yellow such as (255, 200, 50) spreads
            // 205 and counts, while a weak tint such as (200, 150, 120) spreads 80 and does not.
            n += std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 110 ? 1 : 0;
        }
    return n;
}

// Loads the real emoji assets and shows one window for the tests. Widgets made with this window as
// parent are never deleted by hand: they go when the fixture does.
class EmojiFont : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion here keeps the test body from running, so a missing colour font is
        // reported once by name and not as a row of pixel counts.
        ASSERT_TRUE(QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji"))) << "scripts/setup installs it";
        // The catalog is reached through static calls and so outlives a single test. It is reset
        // before the root is set and loaded after it, so that the entries come from this root.
        WebEmojiCatalog::resetForTest();
        setAssetRoot(QStringLiteral(PEVRA_DATA_DIR));
        // Skipping inside SetUp also skips the test body, so a checkout without generated assets
        // does not count as a failure.
        if (!QFile::exists(assetFile(WebEmojiCatalog::kAsset)))
            GTEST_SKIP() << "assets not generated";
        test::await(WebEmojiCatalog::load());
        applyTheme(&window, pevraTheme(true));
        window.resize(480, 850);
        window.show();
    }
    void TearDown() override { WebEmojiCatalog::resetForTest(); }
    QWidget window;
};

TEST_F(EmojiFont, EmojiDrawnByTheFontEngineAreInColour) {
    // U+2764 is an old text symbol that ordinary fonts may draw in black; the U+FE0F after it asks
    // for the emoji form. The smile has no such second form.
    const QString smile = QStringLiteral("😀"), heart = QStringLiteral("\u2764\uFE0F");
    // Each case only describes how to draw; the lambdas run in the loop below. Widgets of earlier
    // cases stay in the window, which does no harm because each case grabs just its own widget.
    const struct {
        const char *what;
        std::function<QImage()> draw;
    } cases[] = {
        {"the message input",
         [&] {
             auto *input = new ComposerInput(&window);
             input->setPlainText("Привет " + smile + heart);
             input->resize(300, 60);
             input->show();
             return input->grab().toImage();
         }},
        {"a message in the device's emoji style",
         [&] {
             BubbleText text("Привет " + smile + heart, pixelFont(window.font(), 15), inlineEmojiSize(15, false), true);
             text.wrap(300);
             QImage image(320, 60, QImage::Format_ARGB32_Premultiplied);
             // The white ground has no colour of its own, so whatever colourful() counts was
             // painted by the text.
             image.fill(Qt::white);
             QPainter p(&image);
             text.paint(p, QPointF(4, 4), Qt::black);
             return image;
         }},
        {"a one-line text in the device's emoji style",
         [&] {
             // Lives on the stack because paintLine has finished with it before the lambda
             // returns.
             EmojiPreferences prefs;
             prefs.setEmojiStyle("system");
             QImage image(320, 40, QImage::Format_ARGB32_Premultiplied);
             image.fill(Qt::white);
             QPainter p(&image);
             EmojiText::paintLine(p, QRectF(4, 4, 300, 30), "Привет " + smile + heart, pixelFont(window.font(), 14),
                                  Qt::black, &prefs);
             return image;
         }},
        {"the story composer's emoji drop-down",
         [&] {
             auto *composer = new StoryComposer(nullptr, std::nullopt, &window);
             composer->setGeometry(window.rect());
             composer->show();
             QComboBox *emoji = nullptr;
             // The box is recognised by its data, not by an object name: findData gives -1 in a
             // box that does not hold the heart.
             for (QComboBox *box : composer->findChildren<QComboBox *>())
                 if (box->findData(heart) >= 0) emoji = box;
             // A null image trips the isNull() check in the loop, so a missing box becomes a
             // readable failure and not a crash.
             if (!emoji) return QImage();
             emoji->setCurrentIndex(emoji->findData(heart));
             return emoji->grab().toImage();
         }},
        {"the story viewer's overlay emoji",
         [&] {
             const QJsonObject story{{"id", "1"},
                                     {"owner", QJsonObject{{"id", "u1"}, {"name", "Вера"}}},
                                     {"media", QJsonObject{{"id", "m1"}, {"mime", "image/png"}}},
                                     {"editor", QJsonObject{{"emoji", smile}}}};
             auto *viewer = new StoryViewer(nullptr, {story}, false, &window);
             viewer->setGeometry(window.rect());
             viewer->show();
             // Lets the event loop handle the pending show and layout events before the canvas is
             // looked up and grabbed.
             test::spin(std::chrono::milliseconds(20));
             auto *canvas = viewer->findChild<QWidget *>("story-canvas");
             return canvas ? canvas->grab().toImage() : QImage();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QImage image = c.draw();
        // Ends the whole test at the first missing image, whereas a low colour count below is
        // recorded and the next case still runs.
        ASSERT_FALSE(image.isNull());
        EXPECT_GT(colourful(image), 30);
    }
}

TEST_F(EmojiFont, AnEmojiOnlyMessageIsAsBigInEitherStyle) {
    EmojiPreferences illustrated, device;
    device.setEmojiStyle("system");
    const BubbleFonts fonts = BubbleFonts::make(window.font());
    for (const QString &text : {QStringLiteral("😂"), QStringLiteral("🔥🔥🔥")}) {
        SCOPED_TRACE(text.toStdString());
        const Message message = test::sampleMessage({1, "peer", text});
        const BubbleFacts facts = bubbleFacts(message, "me", false);
        // The comparison means something just for messages set in the large size, so this is
        // checked before the bubbles are built.
        ASSERT_TRUE(facts.jumbo);
        MessageBubble pictures(message, facts, fonts, &illustrated), glyphs(message, facts, fonts, &device);
        pictures.layout(600, false);
        glyphs.layout(600, false);
        // Font glyphs need not fill their line as pictures do, so a fifth less is accepted:
        // against a picture text 100 high, 80 passes and 79 fails. Larger glyphs are not limited.
        EXPECT_GE(glyphs.text().height(), pictures.text().height() * 0.8);
        EXPECT_GE(glyphs.text().width(), pictures.text().width() * 0.8);
    }
}

} // namespace
