// Screenshots of media messages in the conversation list (offscreen), both looks, for a look by
// eye: a photo with a caption, an album with a video tile, a video with its badge and save
// button, a document, a voice message playing with its waveform, a missing picture.
//   preview_shots <dir>

#include "media_scene.h"
#include "../shots_support.h"

#include <QApplication>
#include <QVBoxLayout>

using namespace pevra;
using namespace pevra::test;

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = prepareShots(argc, argv);
    for (const bool light : {true, false}) {
        MediaScene scene(light, {620, 1500});
        scene.h.media.insert("p1", twoColours({800, 600}, QColor(0x3f, 0x8e, 0xd8), QColor(0xf2, 0xa6, 0x3b)));
        scene.h.media.insert("a1", twoColours({400, 400}, QColor(0x2e, 0xa0, 0x6b), QColor(0xe8, 0xe2, 0x4a)));
        scene.h.media.insert("a2", twoColours({400, 300}, QColor(0xc2, 0x3b, 0x5a), QColor(0x6a, 0x4f, 0xd8)));
        scene.h.media.insert("a3", twoColours({300, 400}, QColor(0x44, 0x44, 0x55), QColor(0x99, 0xcc, 0xee)));
        scene.h.media.insert("v1", twoColours({640, 360}, QColor(0x20, 0x30, 0x50), QColor(0x50, 0x80, 0xa0)));
        const QList<Message> messages{
            mediaSample(1, "peer", "image", {{"mediaId", "p1"}, {"caption", "Закат над озером 🌅"}}),
            mediaSample(2, "me", "album",
                        {{"items", QJsonArray{QJsonObject{{"mediaId", "a1"}, {"kind", "image"}},
                                              QJsonObject{{"mediaId", "a2"}, {"kind", "image"}},
                                              QJsonObject{{"mediaId", "a3"}, {"kind", "image"}},
                                              QJsonObject{{"mediaId", "v1"}, {"kind", "video"}}}}}),
            mediaSample(3, "peer", "video", {{"mediaId", "v1"}, {"name", "клип.mp4"}}),
            mediaSample(4, "me", "document",
                        {{"mediaId", "d1"}, {"name", "Отчёт за второй квартал — итоговая версия с правками.pdf"},
                         {"size", 2'621'440}}),
            mediaSample(5, "peer", "voice",
                        {{"mediaId", "m1"}, {"duration", 42}, {"mime", "audio/mp4"}, {"peaks", samplePeaks()}}),
            mediaSample(6, "me", "voice", {{"mediaId", "m2"}, {"duration", 7}, {"peaks", samplePeaks()}}),
            mediaSample(7, "peer", "image", {{"mediaId", "missing"}}),
            mediaSample(8, "me", "image", {}),
        };
        scene.files.insert("m1", QByteArray(1000, 'a'));
        scene.show(messages);
        scene.settle();
        // The first voice message plays, a third of the way in.
        VoicePlayback *voice = scene.voices->forKey(messages[4].key(), 5, messages[4].raw().value("meta").toObject());
        auto task = voice->toggle();
        waitUntil([&] { return voice->playing(); });
        for (FakeAudioPlayer *player : scene.players) {
            if (player->playing) player->advance(14'000);
        }
        spin(std::chrono::milliseconds(300));
        scene.root.grab().save(out.filePath(light ? "previews-light.png" : "previews-dark.png"));

        // The same parts as widgets, as a result card holds them.
        QWidget card;
        applyTheme(&card, pevraTheme(light));
        card.setAutoFillBackground(true);
        auto *column = new QVBoxLayout(&card);
        const MediaPreviewServices services = chatMediaServices(scene.h.controller.get(), &card, scene.hooks, scene.voices);
        for (const int i : {0, 1, 3, 4})
            column->addWidget(mediaPreview(services, messages[i], &card));
        card.resize(460, 700);
        card.show();
        for (int i = 0; i < 20; ++i) {
            card.grab();
            spin(std::chrono::milliseconds(30));
        }
        card.grab().save(out.filePath(light ? "preview-widgets-light.png" : "preview-widgets-dark.png"));
    }
    return 0;
}
