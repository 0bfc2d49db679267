// Sticker messages in the painted list: drawn with their art at the sticker's size, a missing one
// with its reload button, whose tap fetches the packs again and lets the bubble grow to the art.

#include "sticker_scene.h"

#include "ui/stickers/sticker_art.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;

namespace {

// The bounding box of the art's colour inside the rectangle of the list's viewport.
QRect artBounds(MessageListView *list, const QRect &area) {
    const QImage shot = list->viewport()->grab().toImage();
    QRect bounds;
    for (int y = std::max(0, area.top()); y <= std::min(shot.height() - 1, area.bottom()); ++y) {
        for (int x = std::max(0, area.left()); x <= std::min(shot.width() - 1, area.right()); ++x) {
            if (shot.pixelColor(x, y) == kArtColour) bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

TEST(StickerBubble, DrawsTheArtAtTheStickersSizeWhereThePlaceholderStood) {
    StickerScene scene;
    const struct {
        const char *name;
        QJsonObject meta;
        int side;
    } cases[] = {
        {"pack sticker", {{"sticker", "s1"}}, 180},
        {"medium", {{"mediaId", "m1"}}, 180},
        {"custom emoji", {{"mediaId", "m2"}, {"variant", "emoji"}}, 68},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Message sticker = stickerSample(1, "peer", c.meta);
        // Without the controller the list keeps the neutral placeholder: no art anywhere.
        scene.show({sticker}, false);
        const std::optional<QRect> placeholder = scene.list->bubbleRect(sticker.key());
        ASSERT_TRUE(placeholder);
        EXPECT_TRUE(artBounds(scene.list, *placeholder).isNull());

        scene.show({sticker});
        QRect art;
        // The art arrives from the server a moment later.
        ASSERT_TRUE(waitUntil([&] {
            const std::optional<QRect> box = scene.list->bubbleRect(sticker.key());
            art = box ? artBounds(scene.list, *box) : QRect();
            return art.width() >= c.side - 1;
        }));
        EXPECT_NEAR(art.width(), c.side, 1);
        EXPECT_NEAR(art.height(), c.side, 1);
        // Transparent: nothing but the art and the time chip; the art sits in the bubble's box.
        EXPECT_TRUE(scene.list->bubbleRect(sticker.key())->contains(art));
    }
}

TEST(StickerBubble, AMissingStickerOffersAReloadAndGrowsWhenThePacksBringIt) {
    StickerScene scene;
    const Message missing = stickerSample(2, "me", {{"sticker", "s2"}});
    const Message text = sampleMessage({3, "peer", "После стикера", 1'700'000'000'000 + 3 * 60'000});
    scene.show({missing, text});
    const std::optional<QRect> before = scene.list->bubbleRect(missing.key());
    ASSERT_TRUE(before);
    EXPECT_TRUE(artBounds(scene.list, *before).isNull());
    const std::optional<QRect> textBefore = scene.list->bubbleRect(text.key());
    ASSERT_TRUE(textBefore);

    // The button sits in the middle of the 150 by 110 box (2 px inside the transparent bubble).
    const QPoint button = before->topLeft() + QPoint(2 + 75, 2 + 55);
    QTest::mouseMove(scene.list->viewport(), button);
    EXPECT_EQ(scene.list->viewport()->cursor().shape(), Qt::PointingHandCursor);
    // A tap beside the button does nothing.
    const int fetches = scene.script->packFetches;
    QTest::mouseClick(scene.list->viewport(), Qt::LeftButton, Qt::NoModifier, before->topLeft() + QPoint(4, 4));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(scene.script->packFetches, fetches);

    scene.script->packs = QJsonArray{stickerPack({"s1", "s2"})};
    QTest::mouseClick(scene.list->viewport(), Qt::LeftButton, Qt::NoModifier, button);
    ASSERT_TRUE(waitUntil([&] { return scene.script->packFetches == fetches + 1; }));
    // The packs arrive: the bubble is measured again at the sticker's size and draws the art.
    QRect art;
    ASSERT_TRUE(waitUntil([&] {
        const std::optional<QRect> box = scene.list->bubbleRect(missing.key());
        art = box ? artBounds(scene.list, *box) : QRect();
        return art.width() >= 179;
    }));
    EXPECT_NEAR(art.height(), 180, 1);
    const QRect after = *scene.list->bubbleRect(missing.key());
    EXPECT_EQ(after.width() - before->width(), 30);
    EXPECT_EQ(after.height() - before->height(), 70);
    // The newest message stays at the bottom; the grown bubble pushed nothing below it out of place.
    EXPECT_EQ(scene.list->bubbleRect(text.key())->bottom(), textBefore->bottom());
    QTest::mouseMove(scene.list->viewport(), after.center());
    EXPECT_NE(scene.list->viewport()->cursor().shape(), Qt::PointingHandCursor);
}

// The art's arrival alone repaints the list: nothing else asks for a paint then.
TEST(StickerBubble, ArrivingArtRepaintsTheList) {
    StickerScene scene;
    int paints = 0;
    struct Counter : QObject {
        int *n;
        explicit Counter(int *count) : n(count) {}
        bool eventFilter(QObject *, QEvent *event) override {
            if (event->type() == QEvent::Paint) ++*n;
            return false;
        }
    } counter(&paints);
    scene.list->viewport()->installEventFilter(&counter);
    int paintsAtArrival = -1;
    QObject::connect(StickerImages::of(scene.h.controller.get()), &StickerImages::updated, &counter,
                     [&] { paintsAtArrival = paints; });
    scene.show({stickerSample(1, "peer", {{"sticker", "s1"}})});
    ASSERT_TRUE(waitUntil([&] { return paintsAtArrival >= 0 && paints > paintsAtArrival; }));
    scene.list->viewport()->removeEventFilter(&counter);
}

} // namespace
