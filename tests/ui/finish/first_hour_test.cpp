// What a user meets in the first hour, over a scripted server: the composer's buttons after a
// change of look, the message jumped to resting above the return button, the video's seek bar
// jumping to a click, the message menu's handle, the filter chevrons after a tab was chosen,
// Escape on a panel after what lay on it closed, and the support card's picture in the build.

#include "core/emoji/asset_bundle.h"
#include "core/media/media_helpers.h"
#include "ui/conversation/chat_view.h"
#include "ui/conversation/message_list_view.h"
#include "ui/conversation/message_menu.h"
#include "ui/home/sidebar.h"
#include "ui/kit/design.h"
#include "ui/kit/layers.h"
#include "ui/media/pevra_video.h"
#include "ui/panels/panel_kit.h"

#include "../media/fake_video_backend.h"
#include "first_hour_scenes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// A video that opens at once.
class ReadyVideo : public FakeVideoBackend {
public:
    // Finishes without suspending and ignores the timeout, so a test waits only for the player's
    // own steps and not for a backend to start.
    QCoro::Task<void> initialise(std::chrono::milliseconds) override { co_return; }
};

// Pixels of the image within a small distance of the colour in every channel.
int pixelsNear(const QImage &image, QColor colour, int distance = 48) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // The distance is taken per channel and not summed: with 48, a pixel that is 48 off in
            // red, green and blue still counts, while one that is 49 off in red alone does not.
            // Alpha is not looked at.
            if (std::abs(p.red() - colour.red()) <= distance && std::abs(p.green() - colour.green()) <= distance &&
                std::abs(p.blue() - colour.blue()) <= distance)
                ++n;
        }
    }
    return n;
}

// What the window shows over the widget.
QImage shotOf(QWidget *root, const QWidget *w) {
    // Grabs from the root and not from the widget, so the background behind it and whatever lies
    // over it are in the picture. The widget must be a descendant of the root, as mapTo requires.
    return root->grab(QRect(w->mapTo(root, QPoint(0, 0)), w->size())).toImage();
}

// Each direction starts in the old look and switches a window that already exists. An icon left in
// the old text colour would be nearly invisible on the new background, and too few pixels would
// match.
TEST(ComposerLook, TheRoundButtonsTakeTheColoursOfTheNewLook) {
    for (const bool toLight : {true, false}) {
        SCOPED_TRACE(toLight ? "dark to light" : "light to dark");
        ChatWindow w(!toLight);
        applyTheme(&w.root, pevraTheme(toLight));
        spin(50ms);
        const QColor icon = PevraColors(toLight).text();
        for (const char *name : {"composer-attach", "composer-mic"}) {
            SCOPED_TRACE(name);
            auto *button = w.view->findChild<QWidget *>(QString::fromLatin1(name));
            ASSERT_TRUE(button && button->isVisible());
            // A dozen pixels is a low bar on purpose: it proves that something is drawn in the new
            // colour without tying the test to the icon's shape or its smoothed edges.
            EXPECT_GE(pixelsNear(shotOf(&w.root, button), icon), 12) << "the icon is drawn in the look's text colour";
        }
    }
}

TEST(HistoryJump, TheMessageJumpedToRestsAboveTheReturnButton) {
    for (const int width : {1280, 700}) {
        SCOPED_TRACE(width);
        ChatWindow w(true, width);
        await(w.h.controller->jumpToMessage(*w.h.controller->selected(), 20));
        auto *latest = w.view->findChild<QPushButton *>(QStringLiteral("return-to-latest"));
        ASSERT_TRUE(waitUntil([&] { return latest->isVisible(); }));
        // The list finds a bubble by the message's key and not by its id, so the key of message 20
        // is looked up among the loaded messages first. An empty key means the jump did not load
        // it.
        QString key;
        for (const Message &m : w.h.controller->messagesFor(QStringLiteral("10")))
            if (m.id() == 20) key = m.key();
        ASSERT_FALSE(key.isEmpty());
        std::optional<QRect> bubble;
        // The single equals sign is meant: each try stores the rectangle and then tests whether
        // there is one. The wait ends once the list can give a place for the message.
        ASSERT_TRUE(waitUntil([&] { return bool(bubble = w.view->list()->bubbleRect(key)); }));
        // Moves the bubble from the coordinates of the list's viewport to those of the chat view,
        // so that its edges can be compared with the button's geometry and with the top of the
        // view.
        const QRect inView(w.view->list()->viewport()->mapTo(w.view, bubble->topLeft()), bubble->size());
        EXPECT_LE(inView.bottom(), latest->geometry().top()) << "the button covers the message";
        EXPECT_GE(inView.top(), 0);
    }
}

TEST(VideoSeekBar, AClickJumpsToWhereItLands) {
    TempDir tmp;
    // Temporary files are led into the test's own directory, and the old value is kept to be put
    // back. The inner block destroys the video before that happens and before the directory goes.
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toUtf8());
    ReadyVideo *backend = nullptr;
    {
        // The first callable stands in for the download: it creates the file at the path asked for
        // and finishes. The second makes the backend and keeps a bare pointer to it, while the
        // video takes ownership, so that pointer is good only while the video lives.
        PevraVideo video([](QString, QString file) -> QCoro::Task<void> {
            createPrivateFile(file);
            co_return;
        }, QStringLiteral("v1"), {}, [&backend](const QString &) {
            auto made = std::make_unique<ReadyVideo>();
            backend = made.get();
            return made;
        });
        video.resize(640, 360);
        video.show();
        ASSERT_TRUE(waitUntil([&] { return !video.loading() && backend; }));
        // The starting position must not pass for a result. The nearest target is 2500, which is
        // 800 away and so outside the tolerance of 600: a click that does nothing fails at all
        // three places.
        backend->set([](VideoValue &v) { v.durationMs = 10000; v.positionMs = 1700; });
        QSlider *bar = video.slider();
        ASSERT_TRUE(waitUntil([&] { return bar->isVisible() && bar->width() > 100; }));
        for (const double at : {0.5, 0.9, 0.25}) {
            SCOPED_TRACE(at);
            // The order goes forward and then back, so jumps both ways are covered. A click at 0.9
            // should give about 9000 ms and a slider value of about 900; both tolerances come to 6
            // per cent of the full length.
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(int(bar->width() * at), bar->height() / 2));
            // The handle's own width keeps the ends a few per cent in from the bar's.
            EXPECT_NEAR(double(backend->value().positionMs), 10000 * at, 600);
            EXPECT_NEAR(bar->value(), 1000 * at, 60);
        }
    }
    qputenv("TMPDIR", previous);
}

TEST(MessageMenu, TheSheetHasAHandleThatPullsItDown) {
    for (const bool light : {true, false}) {
        SCOPED_TRACE(light ? "light" : "dark");
        QWidget root;
        applyTheme(&root, pevraTheme(light));
        root.resize(900, 700);
        root.show();
        int choices = 0;
        // A guarded pointer, because the sheet may delete itself once it is closed; the check
        // after the long pull accepts either a null pointer or a sheet that is still closing.
        QPointer<BottomSheet> sheet =
            openMessageMenu(&root, {{"reply", "reply", "Ответить"}}, nullptr, [&](const QString &) { ++choices; });
        int dismissed = 0;
        QObject::connect(sheet.data(), &ModalLayer::dismissed, [&] { ++dismissed; });
        auto *handle = sheet->findChild<QWidget *>(QStringLiteral("sheet-handle"));
        ASSERT_TRUE(handle);
        ASSERT_TRUE(waitUntil([&] { return handle->isVisible(); }));
        spin(20ms);
        auto *reactions = sheet->findChild<QWidget *>(QStringLiteral("quick-reactions"));
        const QRect panel = sheet->panel()->geometry();
        // The handle is mapped into the sheet, where the panel's geometry is measured too, so the
        // two rectangles can be compared directly.
        const QRect bar(handle->mapTo(sheet, QPoint(0, 0)), handle->size());
        EXPECT_LT(bar.top() - panel.top(), 30) << "at the top of the sheet";
        EXPECT_LE(bar.bottom(), reactions->mapTo(sheet, QPoint(0, 0)).y()) << "above the reactions";
        // One pixel of slack covers rounding, since the centre of an even width falls between two
        // pixels.
        EXPECT_LE(std::abs(bar.center().x() - panel.center().x()), 1);
        // Drawn: its middle differs from the sheet around it.
        const QImage shot = sheet->grab(bar).toImage();
        const QColor middle = shot.pixelColor(shot.width() / 2, shot.height() / 2);
        // Taken 4 pixels from the left edge, where the handle's widget shows the sheet and not the
        // bar, which makes it the background to compare the middle with.
        const QColor side = shot.pixelColor(4, shot.height() / 2);
        EXPECT_GT(std::abs(qGray(middle.rgb()) - qGray(side.rgb())), 20);

        // A short pull leaves it open; a pull down closes it without a choice.
        const QPoint centre = handle->rect().center();
        // The two pulls lie on either side of the closing distance: 10 pixels must leave the sheet
        // open and 80 must close it. Both start at the same point, so only the length differs.
        QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, centre);
        QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, centre + QPoint(0, 10));
        EXPECT_FALSE(sheet->closing());
        QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, centre);
        QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, centre + QPoint(0, 80));
        EXPECT_TRUE(!sheet || sheet->closing());
        // Counted over both pulls, so a single signal also proves that the short one sent none.
        EXPECT_EQ(dismissed, 1);
        EXPECT_EQ(choices, 0);
    }
}

TEST(SidebarFilters, TheRightCueStillStepsAfterATabWasChosen) {
    for (const int width : {285, 344}) {
        for (const char *chosen : {"unread", "personal"}) {
            SCOPED_TRACE(std::to_string(width) + " " + chosen);
            UiHarness h;
            h.chats = QJsonArray{chat("100", person("2", "Борис"))};
            h.boot();
            h.signIn();
            QWidget root;
            applyTheme(&root, pevraTheme(true));
            root.resize(width, 700);
            QPointer<PevraApi> api = h.api.get();
            auto *images = new AvatarImages([api](const QString &id) { return QUrl(api->mediaUrl(id)); },
                                            [api] { return api->mediaHeaders(); }, &root);
            auto *sidebar = new Sidebar(h.controller.get(), {}, false, {}, nullptr, images, &root);
            sidebar->resize(root.size());
            root.show();
            // Active, as the user's window is: a click then gives the keyboard focus too.
            root.activateWindow();
            // The activation is asked for and then waited for, since a click moves the keyboard
            // focus only in an active window, and that focus is part of what is being tried here.
            QApplication::setActiveWindow(&root);
            ASSERT_TRUE(waitUntil([&] { return root.isActiveWindow(); }));
            auto *strip = sidebar->findChild<QAbstractScrollArea *>(QStringLiteral("filter-tabs"));
            ASSERT_TRUE(strip);
            // The case means something only if the tabs do not all fit. A maximum above zero shows
            // that the strip can scroll at this width.
            ASSERT_TRUE(waitUntil([&] { return strip->horizontalScrollBar()->maximum() > 0; }));
            // Scrolling shifts the tab's place relative to the viewport, so it is mapped again on
            // each call. A tab cut off at either edge by even one pixel does not count as shown.
            auto fully = [&](const char *key) {
                auto *tab = sidebar->findChild<QWidget *>(QStringLiteral("filter-") + QLatin1String(key));
                const QRect inView(tab->mapTo(strip->viewport(), QPoint(0, 0)), tab->size());
                return strip->viewport()->rect().contains(inView);
            };
            auto *tab = sidebar->findChild<QPushButton *>(QStringLiteral("filter-") + QLatin1String(chosen));
            QTest::mouseClick(tab, Qt::LeftButton);
            ASSERT_EQ(sidebar->filter(), QLatin1String(chosen));
            auto *right = sidebar->findChild<QAbstractButton *>(QStringLiteral("filter-more-right"));
            // Eight steps are the upper limit, so the loop ends even if the last tab is never
            // reached. Until then the chevron must stay visible and every click must move the
            // strip further right; the first click that does not is reported at once.
            for (int i = 0; i < 8 && !fully("archive"); ++i) {
                ASSERT_TRUE(right->isVisible());
                const int before = strip->horizontalScrollBar()->value();
                QTest::mouseClick(right, Qt::LeftButton, Qt::NoModifier, right->rect().center());
                spin(10ms);
                ASSERT_GT(strip->horizontalScrollBar()->value(), before) << "the cue did not step";
            }
            EXPECT_TRUE(fully("archive"));
        }
    }
}

TEST(StackedLayers, EscapeClosesThePanelAfterWhatLayOnItClosed) {
    enum class Over { subPanel, form, confirmation };
    enum class Close { escape, outside, button };
    // All nine pairs of layer and way of closing are run, each in a fresh window. The trace number
    // holds both: 21 is the confirmation closed by a click outside, 2 is the sub-panel closed by
    // its button.
    for (const Over over : {Over::subPanel, Over::form, Over::confirmation}) {
        for (const Close close : {Close::escape, Close::outside, Close::button}) {
            SCOPED_TRACE(int(over) * 10 + int(close));
            QWidget root;
            root.setObjectName(QStringLiteral("pevraApplication"));
            applyTheme(&root, pevraTheme(false));
            root.resize(1000, 700);
            // The window below the layers has a field of its own, as the home window has.
            auto *field = new QLineEdit(&root);
            field->setGeometry(10, 10, 200, 30);
            root.show();
            root.activateWindow();
            QApplication::setActiveWindow(&root);
            const QPointer<PanelFrame> frame = panel(&root, QStringLiteral("Настройки"), new QLabel(QStringLiteral("тело")));
            spin(10ms);
            ModalLayer *top = nullptr;
            switch (over) {
            case Over::subPanel:
                // The parent is the first panel and not the window, so the new layer lies on that
                // panel and belongs to it. The other two kinds are stacked in the same way.
                top = panel(frame, QStringLiteral("Оформление"), new QLineEdit);
                break;
            case Over::form: {
                auto *form = new FormDialog(frame, QStringLiteral("Форма"), new QLineEdit);
                form->addButton(QStringLiteral("ok"), QStringLiteral("Готово"), true, [form] { form->finish(); });
                top = form;
                break;
            }
            case Over::confirmation:
                top = new LayerDialog(frame, QStringLiteral("Точно?"), nullptr,
                                      {{QStringLiteral("ok"), QStringLiteral("Да"), true}}, {});
                break;
            }
            spin(10ms);
            // Watches the upper layer without owning it and turns null when the layer is
            // destroyed, which is how its closing is checked below.
            const QPointer<ModalLayer> guard(top);
            // Puts the focus inside the layer where it has a field. The confirmation has none, so
            // there the focus stays wherever opening the layer left it.
            if (auto *edit = top->findChild<QLineEdit *>()) edit->setFocus();
            switch (close) {
            case Close::escape:
                ASSERT_TRUE(QApplication::focusWidget());
                // The key goes to whatever has the focus, as a real key press would, and not
                // straight to the layer, so a focus left in the wrong place is noticed.
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
                break;
            case Close::outside:
                // A point close to the layer's corner, away from the content it holds, so the
                // click lands on the layer itself.
                QTest::mouseClick(top, Qt::LeftButton, {}, QPoint(3, 3));
                break;
            case Close::button:
                // The sub-panel is closed by its back button. The form and the confirmation have
                // no such button, so their "ok" button is found by name and clicked.
                if (auto *back = top->findChild<QAbstractButton *>(QStringLiteral("panel-back")))
                    back->click();
                else
                    top->findChild<QPushButton *>(QStringLiteral("dialog-ok"))->click();
                break;
            }
            // Objects given to deleteLater are destroyed only when this event is delivered. No
            // event loop is running here to do it, so it is sent by hand; otherwise the guard
            // could still point to a layer that has already closed.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_FALSE(guard);
            ASSERT_TRUE(frame);
            QWidget *focus = QApplication::focusWidget();
            ASSERT_TRUE(focus);
            // Having some focus is not enough: it must be on the panel or inside it. The second
            // Escape is then sent to that very widget.
            EXPECT_TRUE(focus == frame || frame->isAncestorOf(focus)) << "the keyboard is on " << focus->metaObject()->className();
            QTest::keyClick(focus, Qt::Key_Escape);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(frame) << "Escape left the panel open";
            // Does nothing when the panel has closed, as the pointer is null by then; otherwise it
            // removes the panel that was left open.
            delete frame;
        }
    }
}

TEST(SupportArt, ThePictureIsBuiltAndReadable) {
    QImageReader art(assetFile(QStringLiteral("assets/support-art.webp")));
    // The image is null if the file is missing or if Qt has no WebP reader at hand, so this one
    // read checks both the asset and the image plugin. The reader's error text tells which it was.
    const QImage picture = art.read();
    ASSERT_FALSE(picture.isNull()) << art.errorString().toStdString();
    EXPECT_GE(picture.width(), 160);
    EXPECT_EQ(picture.width(), picture.height());
    // Not an empty canvas: the brand's violet is in it.
    EXPECT_GT(pixelsNear(picture.convertToFormat(QImage::Format_ARGB32), QColor::fromRgba(kSeedColor), 30), 1000);
}

} // namespace
