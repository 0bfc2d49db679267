/*
 * Checks the building blocks of the interface: colours and themes, icons, avatars, glass panels,
 * buttons, the chat wallpaper and size reports. Pure lookups are compared with fixed values. What
 * is painted is drawn into an image with render() or by the class itself, and single pixels are
 * read at places worked out from the widgets' geometry. Work that finishes later, such as loading
 * a picture or blurring a backdrop, is waited for through the event loop before the final image is
 * taken.
 */
#include "ui/kit/design.h"
#include "ui/kit/wallpaper.h"

#include "http_test_server.h"
#include "test_support.h"

#include <QApplication>
#include <QBuffer>
#include <QLineEdit>
#include <QPainter>

#include <gtest/gtest.h>

using namespace pevra;

namespace {

// Paints the widget and its children straight into an image, without reading the screen. The image
// is cleared first because a new QImage holds undefined pixels.
QImage render(QWidget &w) {
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w.render(&image);
    return image;
}

// Black on the left half, white on the right: a hard edge to blur.
class Stripes : public QWidget {
public:
    using QWidget::QWidget;
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(0, 0, width() / 2, height(), Qt::black);
        // The white part takes the rest of the width, so an odd size leaves no gap: 201 gives 100
        // black and 101 white columns.
        p.fillRect(width() / 2, 0, width() - width() / 2, height(), Qt::white);
    }
};

TEST(PevraColors, BothLooks) {
    const struct {
        bool light;
        QRgb text, muted, accent, panel, rail;
    } cases[] = {
        {true, 0xFF282331, 0xFF716B7E, 0xFF7C52CA, 0xFFFCFCFE, 0xFFF0EEF6},
        {false, 0xFFF8F8FA, 0xFFAAA6B5, 0xFFB399F6, 0xFF111116, 0xFF0C0C10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.light);
        // Taken from the look in force at a place of the widget tree.
        QWidget root;
        applyTheme(&root, pevraTheme(c.light));
        // The child gets no theme of its own, so the colours below have to come down to it from
        // the root.
        QWidget child(&root);
        const PevraColors colors = PevraColors::of(&child);
        EXPECT_EQ(colors.light, c.light);
        EXPECT_EQ(colors.text().rgba(), c.text);
        EXPECT_EQ(colors.muted().rgba(), c.muted);
        EXPECT_EQ(colors.accent().rgba(), c.accent);
        EXPECT_EQ(colors.panel().rgba(), c.panel);
        EXPECT_EQ(colors.rail().rgba(), c.rail);
    }
    EXPECT_EQ(pevraTheme(true), pevraTheme(true));
    EXPECT_FALSE(pevraTheme(true) == pevraTheme(false));
}

TEST(PevraTheme, FieldOutlineFollowsFocusAndLook) {
    for (bool light : {true, false}) {
        SCOPED_TRACE(light);
        QWidget window;
        applyTheme(&window, pevraTheme(light));
        window.resize(300, 120);
        auto *focused = new QLineEdit(&window);
        focused->setGeometry(10, 10, 200, 44);
        auto *idle = new QLineEdit(&window);
        idle->setGeometry(10, 64, 200, 44);
        window.show();
        window.activateWindow();
        // A widget has keyboard focus only in the active window, so the window is made active
        // before setFocus() and the test waits for the focus to arrive before it draws.
        QApplication::setActiveWindow(&window);
        focused->setFocus();
        QApplication::processEvents();
        ASSERT_TRUE(test::waitUntil([&] { return focused->hasFocus(); }, std::chrono::seconds(2)));
        const QImage image = render(window);
        const PevraColors c(light);
        // The middle of the top edge: 1 px outline, accent when focused, line colour when idle.
        EXPECT_EQ(QColor(image.pixel(110, 10)).rgb(), c.accent().rgb());
        const QColor blend = QColor(image.pixel(110, 64));
        const QColor line = c.line();
        const QColor panel = c.panel();
        // One channel of a translucent line over the panel: line * alpha + panel * (1 - alpha). A
        // black line at alpha 0.1 over a panel value of 252 would give 227.
        const auto expect = [&](float l, float p) { return int(std::lround(l * line.alphaF() + p * (1 - line.alphaF()))); };
        EXPECT_NEAR(blend.red(), expect(line.red(), panel.red()), 10);
        EXPECT_NEAR(blend.green(), expect(line.green(), panel.green()), 10);
    }
}

TEST(GIcon, TableHoldsEveryNameAndSharedDrawings) {
    const QStringList &names = GIcon::names();
    EXPECT_EQ(names.size(), 96);
    QSet<QString> drawings;
    // The set keeps equal drawings once, so 96 names over 76 drawings means that 20 names reuse a
    // drawing another name already has, as volume-up does with volume-2.
    for (const QString &n : names)
        drawings.insert(GIcon::fragment(n));
    EXPECT_EQ(drawings.size(), 76);
    EXPECT_EQ(names.first(), "emoji-clock");
    EXPECT_EQ(names.last(), "volume-x");
    EXPECT_EQ(GIcon::fragment("volume-up"), GIcon::fragment("volume-2"));
    EXPECT_EQ(GIcon::fragment("volume-off"), GIcon::fragment("volume-x"));
    EXPECT_EQ(GIcon::fragment("back"), R"(<path d="m15 18-6-6 6-6"/>)");
    EXPECT_EQ(GIcon::fragment("lock"),
              R"(<rect width="18" height="11" x="3" y="11" rx="2" ry="2"/><path d="M7 11V7a5 5 0 0 1 10 0v4"/>)");
    // The document is stroked in white whatever the icon; the tint is given only to image().
    EXPECT_EQ(GIcon::document(GIcon::fragment("minus"), 1.8),
              R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#ffffff" )"
              R"(stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M5 12h14"/></svg>)");
}

TEST(GIcon, DrawsNamedPicturesTinted) {
    const QColor tint = QColor::fromRgba(0xFF7C52CA);
    const QImage info = GIcon::image("info", 48, tint);
    // An unknown name gives the info picture instead of an empty one.
    EXPECT_EQ(GIcon::image("no-such-icon", 48, tint), info);
    EXPECT_EQ(GIcon::image("x", 48, tint), GIcon::image("close", 48, tint));
    EXPECT_EQ(GIcon::image("brand", 48, tint), GIcon::image("messages-square", 48, tint));
    // Shows that "x" and "close" match above because they share a drawing, not because both fell
    // back to info.
    EXPECT_NE(GIcon::image("close", 48, tint), info);
    for (const QString &name : {QStringLiteral("info"), QStringLiteral("key"), QStringLiteral("emoji-flag")}) {
        SCOPED_TRACE(name.toStdString());
        const QImage image = GIcon::image(name, 48, tint).convertToFormat(QImage::Format_ARGB32_Premultiplied);
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                if (qAlpha(p) == 0)
                    continue;
                ++drawn;
                // Every drawn pixel has the tint's colour; only coverage varies (premultiplied).
                const int a = qAlpha(p);
                // In a premultiplied image each channel is already scaled by alpha: the tint's red
                // of 124 at alpha 128 is stored as about 62. The tolerance of 1 allows for
                // rounding.
                ASSERT_NEAR(qRed(p), tint.red() * a / 255, 1);
                ASSERT_NEAR(qGreen(p), tint.green() * a / 255, 1);
                ASSERT_NEAR(qBlue(p), tint.blue() * a / 255, 1);
            }
        }
        // An empty image would pass the loop without a single check, so a minimum of drawn pixels
        // is asked for.
        EXPECT_GT(drawn, 40);
    }
}

// The index wraps every 6 colours and ignores the sign: 6 and -12 give entry 0, and -7 gives entry
// 1. The plain remainder of -7 by 6 is -1 in C++, which cannot be used as an index.
TEST(Avatar, PaletteIndex) {
    const struct {
        qint64 color;
        QRgb expected;
    } cases[] = {{0, 0xFF3288FF}, {6, 0xFF3288FF}, {-7, 0xFFFF528C}, {1, 0xFFFF528C}, {5, 0xFF08BFDC}, {-12, 0xFF3288FF}};
    for (const auto &c : cases)
        EXPECT_EQ(Avatar::paletteColor(c.color).rgba(), c.expected) << c.color;
}

// The initial is a whole grapheme in upper case, not a single QChar. The family is four emoji held
// together by joiners, 11 UTF-16 units in all, and must stay whole; a leading space is kept, not
// trimmed.
TEST(Avatar, InitialIsFirstUserPerceivedCharacter) {
    const QString family = QStringLiteral("👨\u200D👩\u200D👧\u200D👦");
    const struct {
        QString name;
        QString expected;
    } cases[] = {
        {"анна", "А"},
        {QStringLiteral("e\u0301mile"), QStringLiteral("E\u0301")},  // combining acute
        {"ёжик", "Ё"},
        {family + " Ивановы", family},
        {" пробел", " "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Avatar::initial(c.name), c.expected) << c.name.toStdString();
}

TEST(Avatar, FallbackFacePresenceAndPictures) {
    QWidget root;
    applyTheme(&root, pevraTheme(false));
    root.resize(200, 100);
    new Avatar(Person({{"name", "иван"}, {"color", -7}, {"online", true}}), nullptr, 48, true, &root);
    // The same person but for presence_hidden, so comparing the same spot on both avatars shows
    // that the flag wins over online.
    auto *hidden = new Avatar(Person({{"name", "иван"}, {"color", -7}, {"online", true}, {"presence_hidden", true}}),
                              nullptr, 48, true, &root);
    hidden->move(60, 0);
    // A picture that cannot be loaded falls back to the initial, never an error mark.
    AvatarImages images([](const QString &) { return QUrl("http://127.0.0.1:1/none"); }, {});
    auto *broken = new Avatar(Person({{"name", "иван"}, {"color", -7}, {"avatar_id", "m1"}}), &images, 48, false, &root);
    broken->move(120, 0);
    root.show();
    (void)images.picture("m1", 96);
    // Drawing has to wait for the load to fail, as the broken avatar is checked for the face it
    // shows after that.
    ASSERT_TRUE(test::waitUntil([&] { return images.failed("m1"); }));
    const QImage image = render(root);
    const QColor dot(image.pixel(42, 42));
    EXPECT_EQ(dot.rgb(), QColor::fromRgba(kOnlineDot).rgb());
    EXPECT_NE(QColor(image.pixel(60 + 42, 42)).rgb(), QColor::fromRgba(kOnlineDot).rgb());
    // Left edge of the gradient starts at the palette colour.
    const QColor left(image.pixel(3, 24));
    // Colour -7 is 0xFFFF528C in the palette. The pixel lies 3 px in, where the gradient has
    // already moved a little, hence the tolerance.
    EXPECT_NEAR(left.red(), 0xFF, 12);
    EXPECT_NEAR(left.green(), 0x52, 12);
    const QColor brokenLeft(image.pixel(123, 24));
    // Same colour number and same offset within the avatar, 120 + 3, so the fallback must match
    // the plain avatar exactly.
    EXPECT_EQ(brokenLeft.rgb(), left.rgb());
}

TEST(Avatar, PicturesNeverFollowARedirect) {
    // Both servers are declared before the image loader, so they outlive it and the references in
    // its URL callback stay valid.
    test::HttpTestServer server, elsewhere;
    ASSERT_TRUE(server.listen());
    ASSERT_TRUE(elsewhere.listen());
    QImage face(64, 64, QImage::Format_RGB32);
    face.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    face.save(&buffer, "PNG");
    int elsewhereAsked = 0;
    // The second server offers a valid picture, so a followed redirect would show up twice: the
    // count would rise, and "moved" would load instead of failing.
    elsewhere.setFallback([&](const test::HttpRequest &, std::shared_ptr<test::HttpExchange> ex) {
        ++elsewhereAsked;
        ex->respond(200, png, {{"Content-Type", "image/png"}});
    });
    server.route("GET", "/face", [&](const test::HttpRequest &, std::shared_ptr<test::HttpExchange> ex) {
        ex->respond(200, png, {{"Content-Type", "image/png"}});
    });
    server.route("GET", "/moved", [&](const test::HttpRequest &, std::shared_ptr<test::HttpExchange> ex) {
        ex->respond(302, {}, {{"Location", (elsewhere.baseUrl() + "/x.png").toUtf8()}});
    });
    AvatarImages images([&](const QString &id) { return QUrl(server.baseUrl() + "/" + id); },
                        [] { return QList<QPair<QByteArray, QByteArray>>{{"Cookie", "pevra_session=abc"}}; });
    (void)images.picture("face", 32);
    (void)images.picture("moved", 32);
    // Both requests must have ended before the count is read; otherwise a zero could just mean
    // that nothing had happened yet.
    ASSERT_TRUE(test::waitUntil([&] { return images.picture("face", 32) && images.failed("moved"); }));
    // The server's picture is 64 px wide; the loader hands it out at the size asked for.
    EXPECT_EQ(images.picture("face", 32)->width(), 32);
    EXPECT_EQ(elsewhereAsked, 0);
}

TEST(Glass, BlursWhatLiesUnderIt) {
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(200, 100);
    // A hard black/white edge under the panel.
    auto *under = new Stripes(&root);
    under->setGeometry(root.rect());
    // The fill is fully transparent, so any change in the pixels under the panel comes from the
    // blur and not from a colour laid over it.
    auto *glass = new Glass(16, 16, QColor(0, 0, 0, 0), &root);
    glass->setGeometry(50, 20, 100, 60);
    root.show();
    (void)render(root);
    // The backdrop may not be there after the first drawing, so the test waits for it and draws
    // again.
    ASSERT_TRUE(test::waitUntil([&] { return !glass->backdrop().isNull(); }));
    const QImage image = render(root);
    // Outside the panel the edge stays hard; inside it is soft (greys on both sides of it).
    EXPECT_EQ(QColor(image.pixel(98, 5)).rgb(), QColor(Qt::black).rgb());
    // The stripes meet at x 100, and these points lie 5 px to either side, inside the panel.
    // Unblurred they would read 0 and 255; blurred, both move towards grey while the left one
    // stays darker.
    const int nearLeft = QColor(image.pixel(95, 50)).red();
    const int nearRight = QColor(image.pixel(105, 50)).red();
    EXPECT_GT(nearLeft, 20);
    EXPECT_LT(nearRight, 235);
    EXPECT_LT(nearLeft, nearRight);
    EXPECT_EQ(glass->fill(), QColor(0, 0, 0, 0));
    Glass plain(10, 0);
    plain.setPalette(pevraTheme(false).palette);
    // With no fill given, the panel takes its colours from the palette. Alpha 0x99 is 153 of 255,
    // or 60 percent, so what lies beneath still shows through.
    EXPECT_EQ(plain.fill().rgba(), 0x99202022u);
    EXPECT_EQ(plain.border().rgba(), 0x2BFFFFFFu);
}

TEST(GButton, TooltipLabelAndTap) {
    int taps = 0;
    GButton button("close", "Закрыть", [&] { ++taps; }, false, 42);
    // The button shows only an icon, so its label has to serve as both the tooltip and the name
    // that screen readers announce.
    EXPECT_EQ(button.toolTip(), "Закрыть");
    EXPECT_EQ(button.accessibleName(), "Закрыть");
    EXPECT_EQ(button.size(), QSize(42, 42));
    button.click();
    EXPECT_EQ(taps, 1);
    GButton inert("close", "Закрыть");
    inert.click(); // no action: nothing happens
}

TEST(GButton, GlassLiesUnderTheIconAndShowsWhatIsUnderTheButton) {
    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(200, 100);
    auto *under = new Stripes(&root);
    under->setGeometry(root.rect());
    // Centred on the edge.
    auto *button = new GButton("close", "Закрыть", {}, true, 42, QColor(Qt::red), &root);
    // 79 + 21 puts the middle of the 42 px button at x 100, where the two halves of the 200 px
    // root meet.
    button->move(79, 29);
    root.show();
    (void)render(root);
    // The glass is a child widget, and Qt paints children after their parent. An icon painted by
    // the button itself would therefore end up beneath it, which the count of red pixels below
    // would reveal.
    auto *glass = button->findChild<Glass *>();
    ASSERT_NE(glass, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return !glass->backdrop().isNull(); }));
    const QImage image = render(root);
    // The icon's strokes keep their colour: the glass is not drawn over them.
    int red = 0;
    for (int y = 29; y < 71; ++y) {
        for (int x = 79; x < 121; ++x) {
            const QColor c(image.pixel(x, y));
            // Only nearly pure red counts, so the soft edges of the strokes and anything blended
            // with the glass are left out.
            if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
        }
    }
    EXPECT_GT(red, 20);
    // Beside the icon the glass is darker over the black half than over the white one.
    EXPECT_LT(QColor(image.pixel(84, 50)).red() + 20, QColor(image.pixel(116, 50)).red());
}

TEST(ChatWallpaper, Tiles) {
    // A tile is 400 by 581.25. An area of exactly that size needs one and no spare column or row;
    // a little more in both directions needs two by two, and 1200 by 600 needs three by two.
    EXPECT_EQ(ChatWallpaper::tiles(QSizeF(400, 581.25)).size(), 1);
    const QList<QPointF> four = ChatWallpaper::tiles(QSizeF(401, 582));
    ASSERT_EQ(four.size(), 4);
    // Tiles are listed row by row: the second lies to the right of the first, the third starts the
    // next row.
    EXPECT_EQ(four[1], QPointF(400, 0));
    EXPECT_EQ(four[2], QPointF(0, 581.25));
    EXPECT_EQ(ChatWallpaper::tiles(QSizeF(1200, 600)).size(), 6);
}

TEST(ChatWallpaper, DecodedOnceAndShownInBothLooks) {
    const QImage &picture = ChatWallpaper::picture();
    // The picture may be absent from a build, in which case the test is skipped, not failed.
    if (picture.isNull())
        GTEST_SKIP() << "wallpaper asset not generated";
    EXPECT_EQ(picture.size(), QSize(1024, 1536));
    (void)ChatWallpaper::picture();
    // picture() has been called twice by now, so a count of 1 means the second call reused the
    // first result.
    EXPECT_EQ(ChatWallpaper::decodeCount(), 1);
    // A black opaque pixel: white at 107/255 over the light ground; black over the dark one.
    QImage black(1024, 1536, QImage::Format_ARGB32_Premultiplied);
    black.fill(Qt::black);
    const QImage &light = ChatWallpaper::lightPicture();
    EXPECT_EQ(light.size(), picture.size());
    QImage out(100, 100, QImage::Format_ARGB32_Premultiplied);
    for (bool isLight : {true, false}) {
        QPainter p(&out);
        // The output image is not cleared between the looks, so the dark pass has to paint its own
        // ground over the light one.
        ChatWallpaper::paintTiles(p, out.size(), isLight);
        // Painting must be finished before the pixels are read.
        p.end();
        const QColor ground = QColor::fromRgba(isLight ? ChatWallpaper::kLightGround : ChatWallpaper::kDarkGround);
        // Somewhere the ground shows through the transparent parts of the pattern.
        bool groundSeen = false;
        for (int x = 0; x < 100 && !groundSeen; ++x)
            groundSeen = QColor(out.pixel(x, 50)).rgb() == ground.rgb();
        EXPECT_TRUE(groundSeen) << isLight;
    }
}

TEST(MeasureSize, ReportsRealChangesOnce) {
    QWidget parent;
    auto *child = new QWidget(&parent);
    child->resize(100, 40);
    QList<QSize> reports;
    auto *measure = new MeasureSize(child, [&](QSize s) { reports.append(s); });
    parent.show();
    // Reports come in a later turn of the event loop, so the loop has to run before each check or
    // further step; this first turn delivers the starting size.
    test::spin(std::chrono::milliseconds(20));
    // Same size as before, so no second report of 100 by 40 may follow.
    child->resize(100, 40);
    test::spin(std::chrono::milliseconds(20));
    child->resize(100, 60);
    child->resize(100, 70); // two changes in one turn give one report
    test::spin(std::chrono::milliseconds(20));
    // The size of 100 by 60 is missing because a report carries the size at the time it is sent,
    // not each step on the way.
    EXPECT_EQ(reports, (QList<QSize>{QSize(100, 40), QSize(100, 70)}));
    // Leaves a change waiting when the object is deleted, so a late callback would raise the count
    // to 3.
    child->resize(100, 90);
    delete measure; // gone before its turn: nothing more
    test::spin(std::chrono::milliseconds(20));
    EXPECT_EQ(reports.size(), 2);
}

} // namespace
