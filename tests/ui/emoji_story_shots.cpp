// Screenshots of emoji drawn by the font engine and of the story screens with videos, in both
// looks (offscreen, not a test): pevra_emoji_story_shots <dir>

#include "shots_support.h"

#include "conversation/message_samples.h"
#include "media/fake_video_backend.h"
#include "ui/conversation/composer.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/kit/wallpaper.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_video.h"
#include "ui/stories/story_viewer.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

using namespace pevra;
using namespace pevra::test;

namespace {

// Draws its picture from the size alone, so the scenes need no image file. At 320 × 180 the sun is
// centred at (224, 54) with radius 48; both radii come from the width, which keeps it round in
// tall pictures too.
QImage sunset(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x2B5876));
    g.setColorAt(1, QColor(0xF7971E));
    p.fillRect(image.rect(), g);
    p.setBrush(QColor(255, 255, 255, 90));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(size.width() * 0.7, size.height() * 0.3), size.width() * 0.15, size.width() * 0.15);
    return image;
}

// A playing video: a picture of its own over the whole player.
class PictureVideo : public StoryVideo {
public:
    using StoryVideo::StoryVideo;
    // The picture is still, so starting and stopping have nothing to do.
    void setPlaying(bool) override {}

protected:
    // Draws the sunset anew at the current size, so it is never stretched. The temporary painter
    // ends with the statement, before the paint event returns.
    void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(rect(), sunset(size())); }
};

// Stands in for a decoder: it reports a 12 second film in 16:9, and its 320 × 180 frame has that
// same ratio, so nothing in the composer has to squeeze it.
class WideFrames : public FakeVideoBackend {
public:
    // The values are in place from construction on, before the composer can ask for them.
    WideFrames() {
        set([](VideoValue &v) {
            v.durationMs = 12000;
            v.aspectRatio = 16.0 / 9.0;
        });
    }
    // Finishes at once without opening a file, which is why the clip written in main can hold
    // plain text.
    QCoro::Task<void> initialise(std::chrono::milliseconds) override { co_return; }
    QImage frame() const override { return sunset(QSize(320, 180)); }
};

// The pause lets layout, painting and work started by the scene, such as a choice that fails,
// finish before the window is grabbed. A scene that needs longer would be caught half done.
void shot(QWidget *w, const QDir &out, const QString &name) {
    spin(std::chrono::milliseconds(150));
    w->grab().save(out.filePath(name));
}

} // namespace

int main(int argc, char **argv) {
    // Qt picks its platform plugin while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = prepareShots(argc, argv);
    // The composer is handed a path to a file that exists. The inner block closes the file, and so
    // flushes it, before anyone reads it.
    const QString clip = out.filePath("clip.mp4");
    {
        QFile f(clip);
        if (f.open(QIODevice::WriteOnly)) f.write("not a real video");
    }
    // The factory is global, so it is set before the first viewer is made. The parent passed in
    // owns the new widget.
    setStoryVideoFactory([](PevraApi *, const QString &, QWidget *parent) { return new PictureVideo(parent); });
    // Each pass writes four pictures whose names end in the look, so the dark and light sets lie
    // side by side in the same directory.
    for (const bool light : {false, true}) {
        const QString look = light ? QStringLiteral("light") : QStringLiteral("dark");

        // A video story with its overlay and caption.
        {
            // Every scene has its own root on the stack, and the end of the block removes it with
            // its children, so nothing carries over into the next shot.
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            root.resize(480, 850);
            const QJsonObject story{
                {"id", "1"},
                {"owner", QJsonObject{{"id", "u1"}, {"name", "Вера Соколова"}}},
                {"created_at", double(QDateTime::currentMSecsSinceEpoch())},
                {"media", QJsonObject{{"id", "m1"}, {"mime", "video/mp4"}}},
                {"caption", "Вечер у моря. Ветер стих, и всё стало золотым 🌅"},
                {"editor", QJsonObject{{"text", "Лучший вечер лета"}, {"emoji", "🔥"}, {"color", "yellow"},
                                       {"position", "top"}}}};
            auto *viewer = new StoryViewer(nullptr, {story}, false, &root);
            viewer->setGeometry(root.rect());
            root.show();
            shot(&root, out, "viewer-video-" + look + ".png");
        }

        // The composer with a chosen video, and its error scrolled into view.
        {
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            root.resize(640, 860);
            auto *composer = new StoryComposer(nullptr, std::nullopt, &root);
            // Set before choose(), so that the chosen clip is read through WideFrames.
            composer->videoBackends = [](const QString &) { return std::make_unique<WideFrames>(); };
            composer->setGeometry(root.rect());
            root.show();
            composer->choose(clip);
            // Choosing goes on after choose() returns. The fields are filled and the shot taken
            // once it is over, so the picture shows the video and not a waiting state.
            waitUntil([&] { return !composer->choosing(); });
            composer->overlayField()->setText("Горы зовут");
            // Picks the emoji box among the others by its data; boxes without this emoji give -1
            // and are left alone.
            for (QComboBox *box : composer->findChildren<QComboBox *>())
                if (box->findData("😍") >= 0) box->setCurrentIndex(box->findData("😍"));
            composer->captionField()->setPlainText("Выходные в горах ⛰️");
            shot(&root, out, "composer-video-" + look + ".png");
            // Shrinks the window from 860 to 560 so that the form has to scroll.
            root.resize(640, 560);
            composer->setGeometry(root.rect());
            // Starts from the top, so that the error can be seen in the shot just if the composer
            // itself scrolls to it.
            composer->findChild<QScrollArea *>()->verticalScrollBar()->setValue(0);
            // This program writes no such file, so the choice fails and the error line appears.
            composer->choose(out.filePath("missing.png"));
            shot(&root, out, "composer-error-" + look + ".png");
        }

        // Messages and the input in the device's emoji style.
        {
            QWidget root;
            applyTheme(&root, pevraTheme(light));
            root.resize(760, 560);
            // Made before the list, because later siblings are stacked above earlier ones and the
            // messages must lie over the wallpaper.
            auto *wallpaper = new ChatWallpaper(&root);
            wallpaper->setGeometry(0, 0, 760, 480);
            EmojiPreferences prefs;
            prefs.setEmojiStyle(QStringLiteral("system"));
            auto *list = new MessageListView(&root);
            list->setGeometry(0, 0, 760, 480);
            // Starts an hour back and adds a minute per message, so the last one, at three
            // minutes, still lies in the past.
            const qint64 t = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
            QList<Message> messages;
            // Both sides get one message mixing words with emoji and one of emoji alone, so each
            // bubble side shows the inline and the large size.
            messages << sampleMessage({101, "peer", "Привет! 😀 Как прошли выходные? ❤️", t, "text", {}})
                     << sampleMessage({102, "me", "Отлично! Были в горах 🏔️🐱👍", t + 60'000, "text", {}})
                     << sampleMessage({103, "peer", "😂", t + 120'000, "text", {}})
                     << sampleMessage({104, "me", "🔥🔥🔥", t + 180'000, "text", {}});
            list->setContext({QStringLiteral("me"),
                              Chat(QJsonObject{{"id", "chat"}, {"peer", QJsonObject{{"id", "peer"}, {"name", "Борис"}}}}),
                              false, qint64(104), &prefs});
            list->setInsets(20, 20);
            list->setMessages(MessageList(messages), true, false);
            auto *input = new ComposerInput(&root);
            input->setGeometry(20, 490, 720, 50);
            input->setPlainText("Пишу с эмодзи 😀❤️🐱 и текстом");
            root.show();
            shot(&root, out, "messages-system-" + look + ".png");
        }
    }
    // An empty function takes the picture video out of the global factory again.
    setStoryVideoFactory({});
    return 0;
}
