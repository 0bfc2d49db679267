// What the story screens show: a video story keeps its overlay and caption over the player, the
// composer previews a chosen video at its own shape, its drop-downs leave the wheel to the form
// unless focused, and an error below the form is scrolled into view.

#include "../ui_harness.h"

#include "ui/kit/design.h"
#include "ui/media/pevra_video.h"
#include "ui/stories/story_composer.h"
#include "ui/stories/story_video.h"
#include "ui/stories/story_viewer.h"
#include "../media/fake_video_backend.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

namespace pevra::test {
namespace {

// Blue under 170 keeps this apart from whitish, which needs more than 225: pure white (255, 255,
// 255) fails here.
bool yellowish(QRgb c) { return qRed(c) > 200 && qGreen(c) > 190 && qBlue(c) < 170; }
bool whitish(QRgb c) { return qRed(c) > 225 && qGreen(c) > 225 && qBlue(c) > 225; }
bool blackish(QRgb c) { return qRed(c) < 20 && qGreen(c) < 20 && qBlue(c) < 20; }
bool reddish(QRgb c) { return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60; }

// The band is clipped to the image, so one that sticks out reads no pixel outside it, and one that
// misses it entirely gives 0.
int count(const QImage &image, const QRect &band, const std::function<bool(QRgb)> &test) {
    int n = 0;
    const QRect r = band & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += test(image.pixel(x, y)) ? 1 : 0;
    return n;
}

// A video that covers its whole area in blue, like a playing picture does.
class BlueVideo : public StoryVideo {
public:
    using StoryVideo::StoryVideo;
    void setPlaying(bool) override {}

protected:
    // The fill is opaque, so text found in a screenshot of this area must have been drawn above
    // the player.
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), Qt::blue); }
};

TEST(StoryLook, AVideoStoryShowsItsOverlayAndCaptionOverThePlayer) {
    // Set before the viewer exists, so that its video story is given a BlueVideo instead of a real
    // player.
    setStoryVideoFactory([](PevraApi *, const QString &, QWidget *parent) { return new BlueVideo(parent); });
    const QJsonObject story{{"id", "1"},
                            {"owner", QJsonObject{{"id", "u1"}, {"name", "Вера"}}},
                            {"media", QJsonObject{{"id", "m1"}, {"mime", "video/mp4"}}},
                            {"caption", "Подпись под видео"},
                            {"editor", QJsonObject{{"text", "Текст поверх"}, {"color", "yellow"}, {"position", "center"}}}};
    StoryViewer viewer(nullptr, {story}, false);
    viewer.resize(480, 850);
    viewer.show();
    auto *canvas = viewer.findChild<QWidget *>("story-canvas");
    ASSERT_NE(canvas, nullptr);
    ASSERT_TRUE(waitUntil([&] { return canvas->findChild<BlueVideo *>() != nullptr; }));
    // Gives the new player a moment to be laid out before the canvas is grabbed.
    spin(std::chrono::milliseconds(20));
    const QImage shot = canvas->grab().toImage();
    const int h = shot.height(), w = shot.width();
    // Starts where the overlay band below ends, so the text cannot hide the blue. On a canvas 800
    // high this covers rows 440 to 479, the overlay band 360 to 439 and the caption band 740 to
    // 789.
    EXPECT_GT(count(shot, QRect(0, h / 2 + 40, w, 40), [](QRgb c) { return qBlue(c) > 200 && qRed(c) < 40; }), 0)
        << "the player is on the canvas";
    const struct {
        const char *what;
        QRect band;
        std::function<bool(QRgb)> ink;
    } cases[] = {
        {"overlay text, yellow, in the middle", QRect(0, h / 2 - 40, w, 80), yellowish},
        {"caption, white, at the bottom", QRect(0, h - 60, w, 50), whitish},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // More than 20 pixels are asked for, so a few stray ones do not pass as text.
        EXPECT_GT(count(shot, c.band, c.ink), 20);
    }
    setStoryVideoFactory({});
}

// Opens at once with a red 16:9 picture.
class RedFrames : public FakeVideoBackend {
public:
    // The shape is known from construction on, and it matches the 160 by 90 picture that frame()
    // returns.
    RedFrames() {
        set([](VideoValue &v) {
            v.durationMs = 8000;
            v.aspectRatio = 16.0 / 9.0;
        });
    }
    QCoro::Task<void> initialise(std::chrono::milliseconds) override { co_return; }
    QImage frame() const override {
        QImage image(160, 90, QImage::Format_RGB32);
        image.fill(Qt::red);
        return image;
    }
};

class ComposerLook : public ::testing::Test {
protected:
    // The window is kept low on purpose: the error test needs a form taller than its scroll area.
    void SetUp() override {
        window.resize(640, 520);
        applyTheme(&window, pevraTheme(false));
        window.show();
    }
    // Ten bytes that are no real video are enough, because RedFrames never reads the file.
    QString file(const QString &name) {
        const QString path = tmp.file(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        return path;
    }
    // The window owns the composer. videoBackends is replaced before the caller can choose a file,
    // so each preview player gets a RedFrames and its path is recorded in opened.
    StoryComposer *composer(PevraController *controller = nullptr) {
        auto *c = new StoryComposer(controller, std::nullopt, &window);
        c->videoBackends = [this](const QString &path) {
            opened << path;
            auto backend = std::make_unique<RedFrames>();
            // Ownership leaves with the return, so the list keeps a QPointer, which turns null
            // once the player drops its backend.
            backends.append(backend.get());
            return backend;
        };
        c->setGeometry(window.rect());
        c->show();
        return c;
    }
    // Hidden buttons match too, so visibility has to be checked by the caller. Null if no button
    // has this text.
    QPushButton *button(QWidget *root, const QString &text) {
        for (QPushButton *b : root->findChildren<QPushButton *>())
            if (b->text() == text) return b;
        return nullptr;
    }

    TempDir tmp;
    QWidget window;
    QStringList opened;
    QList<QPointer<RedFrames>> backends;
};

TEST_F(ComposerLook, AChosenVideoIsPreviewedAtItsOwnShapeUnderTheOverlay) {
    StoryComposer *c = composer();
    const QString clip = file("clip.mp4");
    c->choose(clip);
    ASSERT_TRUE(waitUntil([&] { return !c->choosing(); }));
    ASSERT_EQ(c->file(), clip);
    auto *video = c->findChild<PevraVideo *>();
    ASSERT_NE(video, nullptr) << "the preview player is shown";
    ASSERT_TRUE(waitUntil([&] { return !video->loading(); }));
    EXPECT_EQ(opened.last(), clip) << "the chosen file itself is played";
    c->overlayField()->setText("Горы");
    // The position box is recognised by its "top" entry, as the composer has several drop-downs.
    for (QComboBox *box : c->findChildren<QComboBox *>())
        if (box->findData("top") >= 0) box->setCurrentIndex(box->findData("top"));
    spin(std::chrono::milliseconds(20));

    auto *preview = c->findChild<QWidget *>("story-preview");
    ASSERT_NE(preview, nullptr);
    const QImage shot = preview->grab().toImage();
    // Works out where the picture should lie. With a preview 320 high the 9:16 area is 180 wide,
    // the 16:9 band in it is 180 * 9 / 16 = 101 high, and it starts at row (320 - 101) / 2 = 109.
    const int areaWidth = int(preview->height() * 0.5625);
    const int left = (preview->width() - areaWidth) / 2;
    const int bandHeight = areaWidth * 9 / 16;
    const int bandTop = (preview->height() - bandHeight) / 2;
    const QRect inside(left + 4, 0, areaWidth - 8, preview->height());
    // The 16:9 picture fills the width of the 9:16 area, black above and below it.
    EXPECT_TRUE(reddish(shot.pixel(preview->width() / 2, preview->height() / 2)));
    // Just inside the left edge of the area: red here shows that the picture reaches the full
    // width.
    EXPECT_TRUE(reddish(shot.pixel(left + 6, bandTop + bandHeight / 2)));
    EXPECT_TRUE(blackish(shot.pixel(preview->width() / 2, preview->height() - 12)));
    // The band ends 4 pixels above the picture: with bandTop 109 it covers rows 8 to 104. White
    // found there is overlay text on the black part of the player.
    EXPECT_GT(count(shot, QRect(inside.left(), 8, inside.width(), bandTop - 12), whitish), 10)
        << "the overlay text lies over the player";

    // The preview button plays and pauses it.
    QPushButton *play = button(c, "Предпросмотр видео");
    ASSERT_NE(play, nullptr);
    EXPECT_TRUE(play->isVisible());
    ASSERT_FALSE(backends.isEmpty());
    RedFrames *backend = backends.last();
    ASSERT_NE(backend, nullptr);
    EXPECT_FALSE(backend->value().playing);
    play->click();
    EXPECT_TRUE(backend->value().playing);
    play->click();
    EXPECT_FALSE(backend->value().playing);

    // A picture chosen after it ends the preview player.
    const QString picture = tmp.file("still.png");
    QImage still(90, 160, QImage::Format_RGB32);
    still.fill(Qt::darkGreen);
    ASSERT_TRUE(still.save(picture));
    c->choose(picture);
    // Waits for the player to be gone from the tree, since it may be deleted later than choose()
    // returns.
    EXPECT_TRUE(waitUntil([&] { return c->findChild<PevraVideo *>() == nullptr; }));
    EXPECT_FALSE(play->isVisible());
}

TEST_F(ComposerLook, DropDownsTakeTheWheelOnlyWhenFocused) {
    StoryComposer *c = composer();
    const QList<QComboBox *> boxes = c->findChildren<QComboBox *>();
    ASSERT_GE(boxes.size(), 6); // colour, position, crop, emoji, audience, lifetime
    // Answers whether the box kept the event; one it leaves goes on to the scrolling form.
    const auto wheel = [](QComboBox *box) {
        const QPointF at(box->width() / 2.0, box->height() / 2.0);
        // Towards an item that exists: down from the first, else up.
        const int delta = box->currentIndex() == 0 ? -120 : 120;
        QWheelEvent e(at, box->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        // Events start out accepted, so the flag is cleared first; afterwards it tells what the
        // box itself did.
        e.setAccepted(false);
        QApplication::sendEvent(box, &e);
        return e.isAccepted();
    };
    for (QComboBox *box : boxes) {
        SCOPED_TRACE(box->currentText().toStdString());
        // WheelFocus contains the bits of StrongFocus, so the whole mask is compared: a box with
        // StrongFocus (11) still passes, because 11 & 15 is not 15.
        EXPECT_NE(box->focusPolicy() & Qt::WheelFocus, Qt::WheelFocus) << "the wheel gives it no focus";
        const int index = box->currentIndex();
        EXPECT_FALSE(wheel(box)) << "the form gets the wheel";
        EXPECT_EQ(box->currentIndex(), index) << "the value stays";
    }
    QComboBox *focused = boxes.first();
    focused->setFocus();
    // Focus arrives once the window is active, which can take some turns of the event loop.
    ASSERT_TRUE(waitUntil([&] { return focused->hasFocus(); }));
    const int before = focused->currentIndex();
    EXPECT_TRUE(wheel(focused));
    EXPECT_NE(focused->currentIndex(), before) << "a focused box still takes the wheel";
}

TEST_F(ComposerLook, AnErrorBelowTheFormIsScrolledIntoView) {
    UiHarness h;
    h.signIn();
    const struct {
        const char *what;
        std::function<void(StoryComposer *)> act;
        QString error;
    } cases[] = {
        {"publishing without a file", [](StoryComposer *c) { c->publish(); }, "Выберите фото или видео"},
        {"a file that cannot be taken", [this](StoryComposer *c) { c->choose(tmp.file("missing.png")); },
         "Выберите файл до 25 МБ"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        StoryComposer *composer = this->composer(h.controller.get());
        auto *scroll = composer->findChild<QScrollArea *>();
        ASSERT_NE(scroll, nullptr);
        ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form is taller than its area";
        // Back to the top, so that the line below the form has to be scrolled to.
        scroll->verticalScrollBar()->setValue(0);
        c.act(composer);
        ASSERT_TRUE(waitUntil([&] { return composer->error() == c.error; }));
        QLabel *line = nullptr;
        for (QLabel *l : composer->findChildren<QLabel *>())
            if (l->text() == c.error) line = l;
        ASSERT_NE(line, nullptr);
        ASSERT_TRUE(waitUntil([&] {
            const QRect shown(line->mapTo(scroll->viewport(), QPoint(0, 0)), line->size());
            return scroll->viewport()->rect().contains(shown);
        })) << "the error line is in view";
        // The fixture's window outlives h, so the composer is deleted here, while its controller
        // still exists. It also leaves the window empty for the next case.
        delete composer;
    }
}

} // namespace
} // namespace pevra::test
