// Saves screenshots of sticker messages in the list (offscreen), both looks, for a look by eye:
// a pack sticker, a custom emoji and a missing sticker.   sticker_bubble_shots <dir>

#include "sticker_scene.h"

#include <QApplication>

using namespace pevra;
using namespace pevra::test;

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (const bool light : {true, false}) {
        StickerScene scene(light);
        scene.show({sampleMessage({1, "peer", "Смотри, какой стикер", 1'700'000'000'000}),
                    stickerSample(2, "peer", {{"sticker", "s1"}}),
                    stickerSample(3, "me", {{"mediaId", "m1"}, {"variant", "emoji"}}),
                    stickerSample(4, "me", {{"sticker", "gone"}}),
                    sampleMessage({5, "me", "Последний загрузить не вышло", 1'700'000'000'000 + 5 * 60'000})});
        spin(std::chrono::milliseconds(600));
        scene.root.grab().save(dir + (light ? "/stickers_light.png" : "/stickers_dark.png"));
    }
    return 0;
}
