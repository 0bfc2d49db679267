// The emoji browser, the message picker, the sticker manager with its pack view and create form,
// and sticker art and messages, on a controller with the real sticker service over a scripted
// server.

#include "core/api/pevra_api.h"
#include "core/controller/local_state.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/stickers/pevra_stickers.h"
#include "core/stickers/sticker_location.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stickers/create_pack.h"
#include "ui/stickers/emoji_binding.h"
#include "ui/stickers/message_picker.h"
#include "ui/stickers/sticker_art.h"
#include "ui/stickers/sticker_manager.h"
#include "ui/stickers/sticker_message.h"
#include "ui/stickers/sticker_packs.h"
#include "ui/stickers/sticker_widgets.h"

#include "ui_harness.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QCoro/QCoroTimer>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// ---- fixtures ----

void loadCatalog() {
    // The fixture and the rule tests that build no fixture both come through here, so this check
    // makes every call after the first one return at once.
    if (WebEmojiCatalog::loaded())
        return;
    await(WebEmojiCatalog::load());
}

// The two sides are separate so that a picture can be uneven. The fallback route serves 40 by 20,
// and a decode to width 192 must then come out 96 high, which shows that the ratio is kept.
QByteArray png(int w, int h, QColor color) {
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A 2 by 2 GIF of two frames, each of one colour: the smallest animated picture.
QByteArray twoFrameGif() {
    QByteArray g("GIF89a");
    // The length is passed because these bytes contain zeros: built from the literal alone, the
    // array would end at the first zero and lose the rest of the block.
    g += QByteArray("\x02\x00\x02\x00\xF1\x00\x00", 7);
    g += QByteArray("\xFF\x00\x00\x00\x00\xFF\x00\xFF\x00\xFF\xFF\xFF", 12);
    g += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int k = 0; k < 2; ++k) {
        g += QByteArray("\x21\xF9\x04\x00\x05\x00\x00\x00", 8);
        g += QByteArray("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
        // Clear, four pixels of colour k, end: widths 3, 3, 3, 3, 4, 4 bits, least significant first.
        const int codes[] = {4, k, k, k, k, 5};
        const int widths[] = {3, 3, 3, 3, 4, 4};
        quint32 bits = 0;
        int at = 0;
        for (int i = 0; i < 6; ++i) {
            // Each code goes in above the bits already used, at offsets 0, 3, 6, 9, 12 and 16, 20
            // bits in all. For k = 1 this gives 0x5124C, written below as the bytes 4C 12 05; for
            // k = 0 it gives 04 00 05.
            bits |= quint32(codes[i]) << at;
            at += widths[i];
        }
        g += char(2);
        g += char(3);
        // Three bytes hold the 20 bits, low byte first. A change to the codes or widths above must
        // keep this count and the length byte written before it in step.
        for (int i = 0; i < 3; ++i)
            g += char((bits >> (8 * i)) & 0xFF);
        g += char(0);
    }
    g += char(0x3B);
    return g;
}

// A red disc on a transparent square, as an own sticker's poster with its alpha kept.
QByteArray clearArt(const char *format) {
    QImage image(64, 64, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so this fill is what makes the area around the disc
    // clear. The disc spans 16 to 48 on both axes: drawn at 96 by 96, the centre (48, 48) falls
    // inside it and (4, 4) outside, which are the two points the poster test samples.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::red);
    p.drawEllipse(QRectF(16, 16, 32, 32));
    // The painter object lives until the function returns, so painting is ended by hand before the
    // image is read for saving.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format comes from the caller, and writing WEBP needs Qt's WebP image plugin. Without it
    // nothing is written, the route serves an empty body, and the WebP cases run into their time
    // limit.
    image.save(&buffer, format, 100);
    return bytes;
}

// It has the same two to one shape as the PNG, so a drawing asked for at width 40 must be 20 high.
QByteArray svg() { return "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='5'><rect width='10' height='5' fill='red'/></svg>"; }

// Without a poster the key is left out altogether, so the item looks like one that never had a
// poster and not like one with an empty address.
QJsonObject item(const QString &id, const QString &src, const QString &poster = {}) {
    QJsonObject o{{"id", id}, {"title", "Стикер " + id}, {"src", src}};
    if (!poster.isEmpty())
        o.insert("poster", poster);
    return o;
}

QJsonObject pack(const QString &id, const QString &title, bool installed, bool builtin, QJsonArray items,
                 QJsonObject extra = {}) {
    // The kind is "sticker" unless the extra fields say otherwise. They are inserted last, and
    // insert replaces an existing key, so {"kind", "emoji"} turns the pack into an emoji pack.
    QJsonObject o{{"id", id}, {"title", title}, {"kind", "sticker"}, {"items", items},
                  {"installed", installed}, {"builtin", builtin}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// What the scripted server answers; shared with its handlers, which outlive a test.
struct Script {
    // Read again for every GET of the pack list. A test changes it and then calls refresh(); until
    // a fetch happens the client still has the old list.
    QJsonArray packs;
    QJsonObject prefs;
    // While set, a pack list request is counted and parked in heldStickers without an answer. The
    // test must answer the parked ones itself, or the client stays in its loading state.
    bool holdStickers = false;
    QList<std::shared_ptr<HttpExchange>> heldStickers;
    int stickerFetches = 0;
    QList<QByteArray> artRequests;
    QList<QJsonObject> created;
    // Any value but 200 makes pack creation fail with this status and an error text, which the
    // form is expected to show.
    int createStatus = 200;
    // It also numbers the media ids, so the first upload is "m1" and the third "m3".
    int uploads = 0;
    // Pairs of request target and Cookie header, in order of arrival, for the check that art is
    // fetched with the session cookie.
    QList<QPair<QByteArray, QByteArray>> artCookies;
};

// A signed-out client with its scripted server and a shown root window. Signing in is left to the
// test, which can set up the script either before or after the first fetch of packs.
struct Stickers {
    Stickers() : h(servicesWithStickers()) {
        // Each handler captures this copy of the shared pointer and not the fixture, so the script
        // stays alive for as long as a handler does.
        auto s = script;
        h.server->route("GET", "/api/stickers", [s](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            // Counted before the hold check, so a parked request counts as a fetch too.
            ++s->stickerFetches;
            if (s->holdStickers) {
                s->heldStickers.append(ex);
                return;
            }
            ex->respondJson(200, {{"packs", s->packs}});
        });
        h.server->route("POST", "/api/stickers", [s](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            // Recorded before the status is looked at, so a refused attempt is in the list as
            // well: one entry after the failed publish, two after the retry.
            s->created.append(QJsonDocument::fromJson(req.body).object());
            if (s->createStatus != 200) {
                ex->respondJson(s->createStatus, {{"error", "Сервер занят"}});
                return;
            }
            // The new pack is neither in this answer nor added to the script, so a client sees
            // only what its next GET of the list returns.
            ex->respondJson(200, {});
        });
        h.server->route("POST", "/api/uploads", [s](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ++s->uploads;
            ex->respondJson(200, {{"id", QStringLiteral("m%1").arg(s->uploads)}});
        });
        h.server->route("GET", "/api/account/security", [s](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"preferences", s->prefs}});
        });
        // Art is picked by its name: moving.gif gets the two frames, clear.webp the transparent
        // disc, moved.png a redirect, and any other name the 40 by 20 red PNG. A new special name
        // must be tested above that last branch, which takes the rest.
        h.server->setFallback([s](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.path.startsWith("/stickers/") || req.path.startsWith("/api/media/")) {
                s->artRequests.append(req.target);
                s->artCookies.append(qMakePair(req.target, req.header("cookie")));
                if (req.path.endsWith(".gif"))
                    ex->respond(200, twoFrameGif(), {{"Content-Type", "image/gif"}});
                else if (req.path.endsWith(".svg") || req.path.endsWith(".SVG"))
                    ex->respond(200, svg(), {{"Content-Type", "image/svg+xml"}});
                else if (req.path.contains("/clear."))
                    ex->respond(200, clearArt(req.path.endsWith(".webp") ? "WEBP" : "PNG"),
                                {{"Content-Type", req.path.endsWith(".webp") ? "image/webp" : "image/png"}});
                else if (req.path.endsWith("/moved.png"))
                    ex->respond(302, {}, {{"Location", "/stickers/p/a.png"}});
                else
                    ex->respond(200, png(40, 20, Qt::red), {{"Content-Type", "image/png"}});
                return;
            }
            // Other requests the client makes get an empty success, so a test needs a route only
            // for the answers it depends on.
            ex->respondJson(200, {});
        });
        loadCatalog();
        applyTheme(&root, pevraTheme(true));
        root.resize(900, 820);
        // A child widget counts as visible only when its ancestors are shown, so without this the
        // isVisible() checks in the tests would fail.
        root.show();
    }
    // Static because it is called while h is still being constructed. The service has to be in
    // place before the controller is built from these services.
    static ControllerServices servicesWithStickers() {
        ControllerServices services;
        services.stickers = stickersFactory();
        return services;
    }
    PevraStickers *stickers() const { return stickersOf(h.controller.get()); }
    void signIn() {
        h.signIn();
        // Waits for the first pack fetch to end, so a fetch count read after sign-in does not move
        // because of it. With holdStickers already set this would wait for an answer that does not
        // come.
        waitUntil([&] { return !stickers()->loading(); });
    }
    // On return the service has the new packs. Widgets may follow on the event loop, so tests
    // usually spin for a few milliseconds before they look at them.
    void refresh() { await(stickers()->refresh()); }

    // Declared before h and root because members are destroyed in reverse order: the root window
    // with its child widgets goes first, then the controller and server they use, and the script
    // last.
    std::shared_ptr<Script> script = std::make_shared<Script>();
    UiHarness h;
    QWidget root;
};

// A static list lets the send callback record without captures. That matters because the callback
// is a coroutine: captures live in the lambda object and not in the coroutine frame, so they could
// be gone after a suspension. The list lasts for the whole process, so another test that records
// here has to clear it first.
QStringList &sentIds() {
    static QStringList ids;
    return ids;
}

// Searches all descendants and gives null when the name is missing or the object has another type.
// Tests use the null to check that something is not shown.
template <typename T = QWidget> T *find(QObject *root, const QString &name) { return root->findChild<T *>(name); }

void click(QWidget *w) {
    // A null widget is recorded as a failure and nothing is clicked. ASSERT leaves only this
    // helper, so the calling test goes on with its next line.
    ASSERT_TRUE(w);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
}

QStringList glyphs(const QList<EmojiCell> &cells, int n) {
    QStringList out;
    // A list shorter than n gives fewer glyphs, so the comparison in the test fails with a
    // readable difference instead of reading past the end.
    for (int i = 0; i < std::min<qsizetype>(n, cells.size()); ++i)
        out << cells[i].glyph;
    return out;
}

// ---- the emoji browser ----

TEST(EmojiBrowserRules, TabWidthsColumnsAndTones) {
    struct Width {
        qreal strip;
        qreal tab;
    };
    // The expected widths are the strip divided by 11 and held between 29 and 38: 319 / 11 is 29,
    // 350 / 11 is about 31.8 and 418 / 11 is 38. A strip of 220 stays at the lower limit and one
    // of 500 at the upper.
    for (const Width &w : {Width{220, 29}, Width{319, 29}, Width{350, 350 / 11.0}, Width{418, 38}, Width{500, 38}})
        EXPECT_DOUBLE_EQ(emojiTabWidth(w.strip), w.tab) << w.strip;
    EXPECT_EQ(emojiColumns(349), 7);
    // The step to eight columns comes at exactly 350 with no rounding up before it, and wider
    // grids stay at eight.
    EXPECT_EQ(emojiColumns(349.9), 7);
    EXPECT_EQ(emojiColumns(350), 8);
    EXPECT_EQ(emojiColumns(1000), 8);
    int tone = 0;
    QStringList tips;
    // Six steps from 0 pass tones 1 to 5 and come back to 0, so the first tip belongs to tone 1
    // and the last to the default.
    for (int i = 0; i < 6; ++i) {
        tone = nextTone(tone);
        tips << toneTooltip(tone);
    }
    EXPECT_EQ(tone, 0);
    EXPECT_EQ(tips.first(), "Оттенок кожи: 1");
    EXPECT_EQ(tips.last(), "Оттенок кожи: стандартный");
    EXPECT_EQ(toneColor(0), QColor::fromRgba(0xFFFFD45B));
    EXPECT_EQ(toneColor(5), QColor::fromRgba(0xFF674838));
}

TEST(EmojiBrowserRules, CellsFollowSearchCategoryRecentAndTone) {
    loadCatalog();
    const QString thumbs = QStringLiteral("👍");
    const QString thumbsTone3 = QStringLiteral("👍🏽");
    const QString wave4 = QStringLiteral("👋🏾");
    // Recent first on the recent tab, then the defaults without repeats.
    const QList<EmojiCell> recent = emojiCells(-1, "", {QStringLiteral("🔥"), QStringLiteral("🐱")}, 0);
    // Category -1 is the recent tab. Two recent emoji were given, so the third cell is already the
    // first of the defaults.
    EXPECT_EQ(glyphs(recent, 3), (QStringList{QStringLiteral("🔥"), QStringLiteral("🐱"), QStringLiteral("❤️")}));
    EXPECT_EQ(std::count_if(recent.cbegin(), recent.cend(), [](const EmojiCell &c) { return c.glyph == QStringLiteral("🔥"); }), 1);
    // A plain recent emoji follows the tone; a toned one keeps its own.
    const QList<EmojiCell> toned = emojiCells(-1, "", {thumbs, wave4}, 3);
    EXPECT_EQ(glyphs(toned, 2), (QStringList{thumbsTone3, wave4}));
    // Tone 3 in a category: variants where they exist, the plain emoji elsewhere.
    const QList<EmojiCell> people = emojiCells(1, "", {}, 3);
    // Both checks are needed: the toned thumb has to be there and the plain one gone, which shows
    // that the variant replaces the emoji and is not added beside it.
    EXPECT_TRUE(std::any_of(people.cbegin(), people.cend(), [&](const EmojiCell &c) { return c.glyph == thumbsTone3; }));
    EXPECT_FALSE(std::any_of(people.cbegin(), people.cend(), [&](const EmojiCell &c) { return c.glyph == thumbs; }));
    const QList<EmojiCell> faces = emojiCells(0, "", {}, 3);
    // This face has no skin tone variants, so it stays as it is although tone 3 is chosen.
    EXPECT_EQ(faces.first().glyph, QStringLiteral("😀"));
    // A search covers every category, whatever the current one; the Russian words find emoji.
    for (const char *query : {"сердце", "кот", "радость", "  КОТ  "}) {
        // Category 8 is passed as the current one, and the check below wants at least one hit from
        // another category. That fails if the search stays inside the current tab. The last query
        // also shows that spaces at the ends and letter case do not matter.
        const QList<EmojiCell> found = emojiCells(8, QString::fromUtf8(query), {}, 0);
        EXPECT_FALSE(found.isEmpty()) << query;
        EXPECT_TRUE(std::any_of(found.cbegin(), found.cend(), [](const EmojiCell &c) {
            return WebEmojiCatalog::find(c.glyph) && WebEmojiCatalog::find(c.glyph)->category != 8;
        })) << query;
    }
    // The defaults and the category are not used to fill up a search without hits; the list is
    // simply empty.
    EXPECT_TRUE(emojiCells(0, "zzzzqqq", {}, 0).isEmpty());
}

TEST(EmojiBrowser, TabsSearchTonesAndPicks) {
    Stickers s;
    s.signIn();
    QStringList picked;
    auto *browser = new WebEmojiBrowser(s.stickers(), [&](QString g) { picked << g; }, &s.root);
    browser->setGeometry(0, 0, 360, 350);
    browser->show();
    spin(20ms);
    EXPECT_EQ(browser->category(), 0);
    // Tab 0 is the recent tab, so a tab's index is its category plus one. Category 0 selects tab
    // 1, and the clicks below on tabs 4 and 2 show categories 3 and 1.
    EXPECT_TRUE(browser->tabSelected(1));
    EXPECT_EQ(browser->grid()->columns(), 8);

    // Search text and a selected tab exclude each other: typing leaves no tab selected, and a
    // click on a tab empties the field again.
    browser->search()->insert(QStringLiteral("кот"));
    for (int i = 0; i < emojiTabs().size(); ++i)
        EXPECT_FALSE(browser->tabSelected(i));
    EXPECT_FALSE(browser->grid()->cells().isEmpty());
    click(find(browser, "emoji-tab-4"));
    EXPECT_TRUE(browser->search()->text().isEmpty());
    EXPECT_TRUE(browser->tabSelected(4));
    EXPECT_EQ(browser->grid()->cells().first().glyph, emojiCells(3, "", {}, 0).first().glyph);

    QTest::keyClicks(browser->search(), QStringLiteral("qqqzzz"));
    EXPECT_TRUE(find<QLabel>(browser, "emoji-empty")->isVisible());
    EXPECT_FALSE(browser->grid()->isVisible());
    browser->search()->clear();

    // Tone 3, then a tap on the thumbs-up cell of the people tab: stored and handed on toned.
    for (int i = 0; i < 3; ++i)
        click(find(browser, "emoji-tone"));
    EXPECT_EQ(browser->toneIndex(), 3);
    EXPECT_EQ(find(browser, "emoji-tone")->toolTip(), "Оттенок кожи: 3");
    click(find(browser, "emoji-tab-2"));
    const QList<EmojiCell> &cells = browser->grid()->cells();
    const auto it = std::find_if(cells.cbegin(), cells.cend(), [](const EmojiCell &c) { return c.glyph == QStringLiteral("👍🏽"); });
    ASSERT_NE(it, cells.cend());
    const int index = int(it - cells.cbegin());
    // The wanted cell may lie below the visible part, and a click there would miss it. The grid is
    // scrolled until the cell is about 20 pixels from the top, as far as the scroll range allows.
    browser->grid()->verticalScrollBar()->setValue(browser->grid()->cellRect(index).top() - 20);
    // Asked for again after the scroll because the click needs the cell's present place in the
    // viewport. The cellAt check confirms that this point belongs to the same cell.
    const QRect rect = browser->grid()->cellRect(index);
    ASSERT_EQ(browser->grid()->cellAt(rect.center()), index);
    QTest::mouseClick(browser->grid()->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
    EXPECT_EQ(picked, QStringList{QStringLiteral("👍🏽")});
    // The toned glyph itself is stored, not the plain one with a tone beside it, which is why it
    // also comes first on the recent tab below.
    EXPECT_EQ(s.stickers()->recentEmoji().first(), QStringLiteral("👍🏽"));
    click(find(browser, "emoji-tab-0"));
    EXPECT_EQ(browser->grid()->cells().first().glyph, QStringLiteral("👍🏽"));
    // Narrow: seven columns.
    browser->setGeometry(0, 0, 340, 350);
    spin(5ms);
    EXPECT_EQ(browser->grid()->columns(), 7);
}

// ---- the message picker ----

TEST(MessagePicker, HeightFollowsTheUncoveredWindow) {
    // The second number is taken off the first, and 520 is the smallest rest that gives the tall
    // picker: 600 - 100 = 500 gives 255, 520 gives 350 and 519 gives 255 again.
    EXPECT_EQ(pickerHeight(600, 100), 255);
    EXPECT_EQ(pickerHeight(600, 0), 350);
    EXPECT_EQ(pickerHeight(520, 0), 350);
    EXPECT_EQ(pickerHeight(519, 0), 255);
}

TEST(MessagePicker, InASecretChatOnlyEmojiAndNoFetch) {
    Stickers s;
    s.signIn();
    ASSERT_TRUE(s.stickers()->packs().isEmpty()); // a picker with stickers would fetch them now
    const int before = s.script->stickerFetches;
    auto *picker = new MessagePicker(s.h.controller.get(), [](QString) {}, false,
                                     [](QString) -> QCoro::Task<void> { co_return; }, &s.root);
    picker->setGeometry(0, 0, 400, 350);
    picker->show();
    // Leaves time for a fetch to start, so that the unchanged count below means something.
    spin(30ms);
    EXPECT_EQ(find(picker, "picker-tab-stickers"), nullptr);
    EXPECT_TRUE(find(picker, "picker-manage"));
    EXPECT_EQ(s.script->stickerFetches, before);
    // With stickers turned off by the third constructor argument, a direct request for the tab
    // must have no effect either.
    picker->showStickerTab();
    EXPECT_FALSE(picker->stickerTabShown());
}

TEST(MessagePicker, StickerTabEmptyStatePacksAndOneSendAtATime) {
    Stickers s;
    s.signIn();
    // Set only after sign-in, which waits for its own fetch to finish. From here the picker's
    // fetch stays unanswered, so the loading state can be seen.
    s.script->holdStickers = true;
    auto *picker = new MessagePicker(s.h.controller.get(), [](QString) {}, true,
                                     [](QString id) -> QCoro::Task<void> {
                                         sentIds().append(id);
                                         co_await QCoro::sleepFor(50ms);
                                     },
                                     &s.root);
    picker->setGeometry(0, 0, 420, 350);
    picker->show();
    click(find(picker, "picker-tab-stickers"));
    ASSERT_TRUE(waitUntil([&] { return !s.script->heldStickers.isEmpty(); }));
    EXPECT_TRUE(find(picker, "sticker-loading"));
    // Cleared before the parked requests are answered, so that fetches from now on, including
    // refresh() below, get their answer from the route again.
    s.script->holdStickers = false;
    for (auto &ex : s.script->heldStickers)
        ex->respondJson(200, {{"packs", QJsonArray{}}});
    s.script->heldStickers.clear();
    ASSERT_TRUE(waitUntil([&] { return find(picker, "sticker-empty") != nullptr; }));
    EXPECT_EQ(find<QLabel>(picker, "sticker-empty")->text(),
              QStringLiteral("Добавьте понравившийся набор\nиз каталога или создайте свой."));
    EXPECT_TRUE(find(picker, "sticker-open-catalog"));

    s.script->packs = QJsonArray{
        pack("faces", "Лица", true, true, {item("f1", "/stickers/faces/f1.png"), item("f2", "/stickers/faces/f2.png")}),
        pack("off", "Выкл", false, true, {item("o1", "/stickers/off/o1.png")}),
        pack("signs", "Знаки", true, true, {item("s1", "/stickers/signs/s1.png")}, {{"kind", "emoji"}})};
    s.refresh();
    spin(10ms);
    EXPECT_TRUE(find(picker, "sticker-pack-faces"));
    // The pack is known to the client but not installed, and the picker's strip offers installed
    // packs only.
    EXPECT_EQ(find(picker, "sticker-pack-off"), nullptr);
    EXPECT_EQ(find<QLabel>(picker, "sticker-caption")->text(), "Лица");
    click(find(picker, "sticker-pack-signs"));
    spin(5ms);
    EXPECT_EQ(find<QLabel>(picker, "sticker-caption")->text(), "Знаки · эмодзи");
    EXPECT_EQ(find(picker, "sticker-s1")->toolTip(), Qt::convertFromPlainText("Отправить Стикер s1"));

    // The callback sleeps for 50 ms, so the second tap comes while the first send is running. A
    // single recorded id at the end shows that this tap is dropped.
    picker->tapSticker("s1");
    picker->tapSticker("s1"); // still sending: nothing
    EXPECT_TRUE(picker->sending());
    ASSERT_TRUE(waitUntil([&] { return !picker->sending(); }));
    EXPECT_EQ(sentIds(), QStringList{"s1"});

    // A title with markup is shown as it is written.
    s.script->packs.append(pack("html", "<b>жирный</b>", true, true, {item("h1", "/stickers/h/h1.png")}));
    s.refresh();
    spin(5ms);
    EXPECT_EQ(find(picker, "sticker-pack-html")->toolTip(), Qt::convertFromPlainText("<b>жирный</b>"));
    // The line above uses the same Qt function as its expected value; this one pins the result
    // itself, with the angle brackets escaped so that the tooltip does not render them as markup.
    EXPECT_TRUE(find(picker, "sticker-pack-html")->toolTip().contains("&lt;b&gt;"));
    s.script->packs.removeLast();

    // The selected pack removed elsewhere: the first remaining installed pack is current.
    s.script->packs.removeAt(2);
    s.refresh();
    spin(5ms);
    EXPECT_EQ(find<QLabel>(picker, "sticker-caption")->text(), "Лица");
}

} // namespace

namespace {

TEST(MessagePicker, APackGridFetchesAndDecodesOnlyTheStickersInView) {
    Stickers s;
    s.signIn();
    QJsonArray many;
    for (int i = 0; i < 40; ++i)
        many.append(item(QStringLiteral("m%1").arg(i), QStringLiteral("/stickers/many/%1.png").arg(i)));
    s.script->packs = QJsonArray{pack("many", "Много", true, true, many)};
    // The packs are loaded before the picker exists, so the grid is built from a full list at once
    // and the counts below come from this one picker.
    s.refresh();
    auto *picker = new MessagePicker(s.h.controller.get(), [](QString) {}, true,
                                     [](QString) -> QCoro::Task<void> { co_return; }, &s.root);
    picker->setGeometry(0, 0, 420, 350);
    picker->show();
    picker->showStickerTab();
    StickerImages *images = StickerImages::of(s.h.controller.get());
    ASSERT_TRUE(waitUntil([&] { return images->decodes() > 0; }));
    // The wait ends at the first decode, so this gives further fetches time to show up. Without it
    // the upper limits could hold only because the count was taken too early.
    spin(50ms);
    // The strip's first item and two rows of the grid at most.
    EXPECT_LE(images->fetches(), 1 + 6);
    EXPECT_LE(images->decodes(), 1 + 6);
}

// ---- packs, manager and pack view ----

TEST(StickerPackRules, TabsSearchSummaryAndLines) {
    const QList<QJsonObject> packs = {
        pack("own-off", "Мой кот", false, false, {item("a", "/x"), item("b", "/x")}),
        pack("cat-on", "Смайлики", true, true, {item("c", "/x")}, {{"description", "Весёлые ЛИЦА"}}),
        pack("cat-off", "Знаки", false, true, {item("d", "/x"), item("e", "/x"), item("f", "/x")},
             {{"keywords", "сердце звезда"}, {"kind", "emoji"}}),
    };
    const auto ids = [](const QList<QJsonObject> &list) {
        QStringList out;
        for (const QJsonObject &p : list)
            out << packId(p);
        return out;
    };
    // Tab 0 holds installed packs and own ones, where own means not built in, so "own-off" is
    // listed although it is not installed. Tab 1 holds the built-in packs, installed or not.
    EXPECT_EQ(ids(visiblePacks(packs, 0, "")), (QStringList{"own-off", "cat-on"}));
    EXPECT_EQ(ids(visiblePacks(packs, 1, "")), (QStringList{"cat-on", "cat-off"}));
    EXPECT_EQ(ids(visiblePacks(packs, 1, "   ")), (QStringList{"cat-on", "cat-off"}));
    // The three searches match in different fields: the description here, then the keywords, then
    // the title. Case and outer spaces are ignored, and a query of spaces alone counts as no
    // query.
    EXPECT_EQ(ids(visiblePacks(packs, 1, "лица")), QStringList{"cat-on"});
    EXPECT_EQ(ids(visiblePacks(packs, 1, " ЗВЕЗДА ")), QStringList{"cat-off"});
    EXPECT_EQ(ids(visiblePacks(packs, 0, "КОТ")), QStringList{"own-off"});
    // The summary adds up the items of the packs listed: 1 in "cat-on" and 3 in "cat-off" give 4.
    // The noun keeps one form whatever the number, as the single item two checks further on also
    // shows.
    EXPECT_EQ(packSummary(visiblePacks(packs, 1, "")), "Наборов: 2 · 4 стикеров");
    EXPECT_EQ(packSummary(visiblePacks(packs, 0, "ничего")), "Наборов: 0 · 0 стикеров");
    EXPECT_EQ(packCardLine(packs[0]), "2 стикеров · свой набор");
    EXPECT_EQ(packCardLine(packs[2]), "3 эмодзи · анимированные");
    EXPECT_EQ(packViewLine(packs[0]), "Ваш набор · 2 изображений");
    EXPECT_EQ(packViewLine(packs[1]), "Весёлые ЛИЦА · 1 изображений");
    EXPECT_EQ(packCaption(packs[2]), "Знаки · эмодзи");
    // The selected id no longer exists, so the first installed pack is taken. With no packs there
    // is nothing to fall back on and the result is empty, so callers must check before they
    // dereference it.
    EXPECT_EQ(packId(*currentPack(installedPacks(packs), QString("gone"))), "cat-on");
    EXPECT_FALSE(currentPack({}, std::nullopt));
}

TEST(StickerPackRules, OnlyHttpsSourcesWithAHostAndNoUserOpen) {
    struct Case {
        const char *source;
        bool opens;
    };
    for (const Case &c : {Case{"https://packs.example/faces", true}, Case{"https://packs.example", true},
                          Case{"http://packs.example/faces", false}, Case{"https://me@packs.example/", false},
                          Case{"https://me:pw@packs.example/", false}, Case{"https:///faces", false},
                          Case{"https:faces", false}, Case{"javascript:alert(1)", false}, Case{"file:///etc/passwd", false},
                          Case{"", false}, Case{"packs.example", false}})
        EXPECT_EQ(openableSource(QString::fromUtf8(c.source)), c.opens) << c.source;
}

TEST(StickerManager, ListsPacksAddsAndRemovesAndOpensAPack) {
    Stickers s;
    s.signIn();
    s.script->packs = QJsonArray{
        pack("own", "Мой набор", false, false, {item("o1", "/api/media/m1")}),
        pack("faces", "Смайлики", true, true, {item("f1", "/stickers/faces/f1.png")},
             {{"description", "Лица"}, {"source", "https://packs.example/faces"}}),
        pack("signs", "Знаки", false, true, {item("s1", "/stickers/signs/s1.png")},
             {{"source", "http://packs.example/signs"}})};
    auto *manager = showStickerManager(&s.root, s.h.controller.get());
    // The packs were set after sign-in and no refresh is called, so their arrival shows that
    // opening the manager fetches them.
    ASSERT_TRUE(waitUntil([&] { return s.stickers()->packs().size() == 3; }));
    spin(10ms);
    ASSERT_FALSE(manager->closing());
    ASSERT_TRUE(manager->isVisible());
    EXPECT_EQ(find<QLabel>(manager, "manager-summary")->text(), "Наборов: 2 · 2 стикеров");
    EXPECT_TRUE(find(manager, "pack-card-own"));
    // Each card has a button of this name, so the search starts from the card and not from the
    // manager.
    EXPECT_EQ(find<QPushButton>(find(manager, "pack-card-own"), "pack-toggle")->text(), "Добавить");
    EXPECT_EQ(find<QPushButton>(find(manager, "pack-card-faces"), "pack-toggle")->text(), "Убрать");
    EXPECT_EQ(find(manager, "pack-card-signs"), nullptr);
    click(find(manager, "manager-tab-1"));
    spin(5ms);
    ASSERT_EQ(manager->tab(), 1);
    EXPECT_EQ(find(manager, "pack-card-own"), nullptr);
    EXPECT_TRUE(find(manager, "pack-card-signs"));
    manager->search()->insert(QStringLiteral("ничего"));
    EXPECT_TRUE(find(manager, "manager-empty"));
    manager->search()->clear();

    // While an add runs, every add/remove button is disabled.
    s.h.server->route("PATCH", "/api/stickers/signs", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        // The delay keeps the install running long enough to look at the buttons. The exchange is
        // captured by value, which keeps it alive until the timer answers.
        QTimer::singleShot(80, [ex] { ex->respondJson(200, {{"packs", QJsonArray{}}}); });
    });
    spin(5ms);
    click(find<QPushButton>(find(manager, "pack-card-signs"), "pack-toggle"));
    spin(5ms);
    ASSERT_TRUE(s.stickers()->installing());
    int toggles = 0;
    for (auto *toggle : manager->findChildren<QPushButton *>("pack-toggle")) {
        // Hidden buttons are passed over, since findChildren returns them too. The count checked
        // after the loop makes sure that at least one visible button was tested.
        if (toggle->isVisible()) {
            ++toggles;
            EXPECT_FALSE(toggle->isEnabled());
        }
    }
    EXPECT_GT(toggles, 0);
    ASSERT_TRUE(waitUntil([&] { return !s.stickers()->installing(); }));
    // The PATCH above answered with an empty pack list, so the three packs are read again before
    // two of them are opened.
    s.refresh();

    // The pack view: the http source does nothing, the https one opens.
    QList<QUrl> opened;
    // The opener is kept outside this test and refers to its local list, so it has to be replaced
    // before the test returns. The last line does that with one that opens nothing.
    setStickerSourceOpener([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    auto *signs = showPack(&s.root, s.h.controller.get(), "signs");
    spin(5ms);
    ASSERT_TRUE(find(signs, "pack-source"));
    click(find(signs, "pack-source"));
    EXPECT_TRUE(opened.isEmpty());
    auto *faces = showPack(&s.root, s.h.controller.get(), "faces");
    spin(5ms);
    EXPECT_EQ(find<QLabel>(faces, "pack-line")->text(), "Лица · 1 изображений");
    EXPECT_EQ(find<QPushButton>(faces, "pack-toggle")->text(), "Убрать из моих наборов");
    click(find(faces, "pack-source"));
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://packs.example/faces")});
    // The pack goes away while its view is open.
    s.script->packs.removeAt(1);
    s.refresh();
    spin(5ms);
    EXPECT_TRUE(find(faces, "pack-missing"));
    setStickerSourceOpener([](const QUrl &) { return false; });
}

TEST(StickerManager, StyleAndAnimationGoToTheServiceAndFailuresToTheBanner) {
    Stickers s;
    s.signIn();
    auto *manager = showStickerManager(&s.root, s.h.controller.get());
    spin(10ms);
    // The preferences sent are echoed back as the saved ones, so the service takes up the new
    // style from the answer.
    s.h.server->route("PATCH", "/api/account/preferences", [](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(200, {{"preferences", QJsonDocument::fromJson(req.body).object()}});
    });
    auto *style = find<QComboBox>(manager, "manager-style");
    style->setCurrentIndex(1);
    // Qt emits activated only for a choice made by the user and not for setCurrentIndex, so the
    // test emits it to stand for that choice.
    emit style->activated(1);
    ASSERT_TRUE(waitUntil([&] { return s.stickers()->emojiStyle() == "system"; }));
    EXPECT_TRUE(emojiPreferencesFor(s.h.controller.get())->system());
    s.h.server->route("PATCH", "/api/account/preferences", [](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
        ex->respondJson(500, {{"error", "Не сохранилось"}});
    });
    find<QAbstractButton>(manager, "manager-animation")->click();
    ASSERT_TRUE(waitUntil([&] { return s.h.controller->error().has_value(); }));
    EXPECT_EQ(*s.h.controller->error(), "Не сохранилось");
    // After the refused save the old value counts: the service still has animation on, and the
    // switch, already clicked, has to show it as on again.
    EXPECT_TRUE(s.stickers()->animation());
    EXPECT_TRUE(find<QAbstractButton>(manager, "manager-animation")->isChecked());
}

// ---- pack creation ----

TEST(CreatePack, FileLimitsAndTitleLength) {
    // Stands in for the disk, so the limits are tested without writing files of 5 MiB. The size
    // depends on the name alone, and names other than these two count as 100 bytes.
    const auto sizes = [](const QString &path) -> qint64 {
        if (path.endsWith("exact.png"))
            return CreatePackLimits::kMaxFileBytes;
        if (path.endsWith("over.png"))
            return CreatePackLimits::kMaxFileBytes + 1;
        return 100;
    };
    QStringList thirty;
    for (int i = 0; i < 30; ++i)
        thirty << QStringLiteral("/p/%1.png").arg(i);
    struct Case {
        const char *name;
        QStringList current;
        QStringList chosen;
        qsizetype count; // -1: fails
        const char *error;
    };
    QStringList eleven;
    // Numbers 30 to 40 do not overlap with the first thirty, so no file is dropped as a duplicate:
    // all eleven make 41, one too many, and the first ten make exactly 40.
    for (int i = 30; i < 41; ++i)
        eleven << QStringLiteral("/p/%1.png").arg(i);
    QStringList ten = eleven.mid(0, 10);
    const QList<Case> cases = {
        {"duplicates in one pick", {}, {"/p/a.png", "/p/a.png", "file:///p/a.png"}, 1, ""},
        {"duplicates across picks", {"/p/a.png"}, {"/p/a.png", "/p/b.png"}, 2, ""},
        {"not local", {}, {"https://h/p/a.png"}, 0, ""},
        {"exactly 5 MiB", {}, {"/p/exact.png"}, 1, ""},
        {"one byte more", {"/p/a.png"}, {"/p/b.png", "/p/over.png"}, -1, "Каждый стикер должен быть до 5 МБ"},
        {"30 then 10", thirty, ten, 40, ""},
        {"30 then 11", thirty, eleven, -1, "В наборе может быть до 40 стикеров"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Both wrong outcomes are caught: a normal return where failure is expected compares a
            // size with -1, and an error where success is expected compares the count with -1 in
            // the handler.
            const QStringList got = addPackFiles(c.current, c.chosen, sizes);
            EXPECT_EQ(got.size(), c.count);
        } catch (const ApiError &e) {
            EXPECT_EQ(c.count, -1);
            EXPECT_EQ(e.message(), QString::fromUtf8(c.error));
        }
    }
    // The title limit counts user-perceived characters: 50 family emoji are 50, not 400.
    const QString family = QStringLiteral("👨‍👩‍👧‍👦");
    EXPECT_EQ(limitPackTitle(family.repeated(50)), family.repeated(50));
    EXPECT_EQ(limitPackTitle(family.repeated(51)), family.repeated(50));
    EXPECT_EQ(limitPackTitle(QString(51, 'a')), QString(50, 'a'));
    // The ending is matched without regard to case, and one that is not mapped gets the general
    // binary type.
    EXPECT_EQ(packFileType("/a/b.WEBP"), "image/webp");
    EXPECT_EQ(packFileType("/a/b.jpeg"), "application/octet-stream");
}

TEST(CreatePack, PublishUploadsOnceLocksTheManagerAndRetriesWithCachedUploads) {
    Stickers s;
    s.signIn();
    TempDir dir;
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        const QString path = dir.file(QStringLiteral("кадр %1.png").arg(i));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(png(8, 8, Qt::blue));
        files << path;
    }
    auto *manager = showStickerManager(&s.root, s.h.controller.get());
    spin(10ms);
    click(find(manager, "manager-tab-2"));
    CreatePackForm *form = manager->createForm();
    // Publishing an empty form only sets the error. The later check for exactly one creation
    // request also covers this click and the one with the blank title.
    click(find(form, "create-publish"));
    EXPECT_EQ(form->error(), QStringLiteral("Введите название и выберите изображения"));
    form->addFiles(files);
    form->addFiles({files[0]});
    EXPECT_EQ(form->files().size(), 3);
    QTest::keyClicks(form->title(), "   ");
    click(find(form, "create-publish"));
    EXPECT_EQ(form->error(), QStringLiteral("Введите название и выберите изображения"));
    // The outer spaces belong to the test: the request has to carry the trimmed title.
    form->title()->setText(QStringLiteral(" Мой набор "));
    form->setKind("emoji");

    s.script->createStatus = 503;
    click(find(form, "create-publish"));
    // Checked right after the click with no event loop in between, so the lock must be set as part
    // of the click itself and not when the first upload starts.
    EXPECT_TRUE(form->busy());
    EXPECT_TRUE(manager->busy());
    // Locked: no close, no tab switch, no second publish, no Escape, no click outside.
    EXPECT_FALSE(find(manager, "manager-close")->isEnabled());
    EXPECT_FALSE(find(manager, "manager-tab-0")->isEnabled());
    EXPECT_EQ(find<QPushButton>(form, "create-publish")->text(), "Создаём…");
    // A direct call goes past the button, so the form has to turn down a second publish itself.
    // Three uploads and one creation request afterwards show that it did.
    form->publish();
    QTest::keyClick(manager, Qt::Key_Escape);
    QTest::mouseClick(manager, Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    spin(5ms);
    EXPECT_FALSE(manager->closing());
    ASSERT_TRUE(waitUntil([&] { return !form->busy(); }));
    EXPECT_EQ(s.script->uploads, 3);
    ASSERT_EQ(s.script->created.size(), 1);
    EXPECT_EQ(form->error(), QStringLiteral("Сервер занят"));
    EXPECT_FALSE(manager->busy());
    EXPECT_TRUE(find(manager, "manager-close")->isEnabled());
    const QJsonObject body = s.script->created.first();
    EXPECT_EQ(body.value("title").toString(), "Мой набор");
    EXPECT_EQ(body.value("kind").toString(), "emoji");
    const QJsonArray items = body.value("items").toArray();
    ASSERT_EQ(items.size(), 3);
    // Items keep the order in which files were added, and each title is the file name with its
    // ending but without the folder.
    EXPECT_EQ(items.at(0).toObject(), (QJsonObject{{"mediaId", "m1"}, {"title", "кадр 0.png"}}));
    EXPECT_EQ(items.at(2).toObject().value("mediaId").toString(), "m3");

    // The retry sends the request again with the cached media and uploads nothing.
    s.script->createStatus = 200;
    // Taken just before the retry: a successful publish must fetch the pack list exactly once
    // more, while the failed one is not part of this count.
    const int fetches = s.script->stickerFetches;
    click(find(form, "create-publish"));
    ASSERT_TRUE(waitUntil([&] { return !form->busy(); }));
    EXPECT_EQ(s.script->uploads, 3);
    ASSERT_EQ(s.script->created.size(), 2);
    // The same media ids in the same order show that the uploads of the failed attempt were used
    // again.
    EXPECT_EQ(s.script->created.last().value("items"), body.value("items"));
    EXPECT_FALSE(form->error());
    EXPECT_EQ(s.script->stickerFetches, fetches + 1);
    EXPECT_EQ(manager->tab(), 0);
    EXPECT_EQ(form->files().size(), 3); // the form keeps its content
}

// ---- sticker art and sticker messages ----

Message stickerMessage(const QJsonObject &meta) {
    return Message(QJsonObject{{"id", 1}, {"kind", "sticker"}, {"meta", meta}});
}

TEST(StickerMessage, AMediaIdFromThePeerCannotChangeTheRequest) {
    // This object only builds addresses here and sends no request, so no server is needed.
    const PevraApi api(nullptr, QStringLiteral("http://127.0.0.1:9"));
    for (const char *id : {"abc?thumb=0", "abc#x", "a/../../api/uploads", "%2e%2e", "..%2F..%2Fapi", "a b"}) {
        SCOPED_TRACE(id);
        const std::optional<QJsonObject> item = mediaStickerItem(api, QJsonObject{{"mediaId", id}});
        ASSERT_TRUE(item);
        const QUrl src(item->value("src").toString());
        // The encoded form is compared on purpose. A decoded path would turn an escaped slash back
        // into a real one and hide whether the id stayed in one segment.
        EXPECT_TRUE(src.path(QUrl::FullyEncoded).startsWith("/api/media/"));
        EXPECT_EQ(src.path(QUrl::FullyEncoded).count('/'), 3); // one segment after the prefix
        // A question mark or hash inside the id must come out escaped as part of the path, and not
        // start a query or fragment.
        EXPECT_FALSE(src.hasQuery());
        EXPECT_FALSE(src.hasFragment());
        EXPECT_EQ(QUrl(item->value("poster").toString()).query(), "thumb=1");
        EXPECT_EQ(stickerLocation(api, *item, true), item->value("src").toString());
    }
    // Only dots name no medium: nothing is fetched.
    const std::optional<QJsonObject> dots = mediaStickerItem(api, QJsonObject{{"mediaId", ".."}});
    ASSERT_TRUE(dots);
    // Escaping cannot help here, because dots are ordinary path characters and ".." as a segment
    // means the parent folder. The location is therefore left empty.
    EXPECT_EQ(stickerLocation(api, *dots, true), "");
}

TEST(StickerMessage, SizesAndTheMissingStickerReloadsThePacks) {
    Stickers s;
    s.signIn();
    const Message missing = stickerMessage({{"sticker", "f1"}});
    EXPECT_FALSE(stickerMessageItem(s.h.controller.get(), missing));
    // A sticker that cannot be found still takes up a fixed placeholder of 150 by 110, so the
    // click at (75, 55) below lands in its middle.
    EXPECT_EQ(stickerMessageSize(s.h.controller.get(), missing), QSizeF(150, 110));
    auto *widget = new StickerMessage(s.h.controller.get(), missing, &s.root);
    widget->show();
    EXPECT_EQ(widget->size(), QSize(150, 110));
    s.script->packs = QJsonArray{pack("faces", "Лица", true, true, {item("f1", "/stickers/faces/f1.png")})};
    const int fetches = s.script->stickerFetches;
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(75, 55));
    ASSERT_TRUE(waitUntil([&] { return s.script->stickerFetches == fetches + 1 && !s.stickers()->loading(); }));
    // The widget that showed the placeholder changes its own size once the packs arrive; it does
    // not have to be built again.
    EXPECT_EQ(widget->size(), QSize(180, 180));
    // The pack id is not part of the item the server sent. The lookup adds it to the result, so a
    // message can lead to its pack.
    EXPECT_EQ(stickerMessageItem(s.h.controller.get(), missing)->value("packId").toString(), "faces");
    EXPECT_EQ(stickerMessageSize(s.h.controller.get(), stickerMessage({{"mediaId", "m"}, {"variant", "emoji"}})),
              QSizeF(68, 68));
    EXPECT_EQ(stickerMessageSize(s.h.controller.get(), stickerMessage({{"mediaId", "m"}, {"variant", "sticker"}})),
              QSizeF(180, 180));
}

TEST(StickerArt, DecodesAtTwiceItsSizeWithTheSessionCookieAndFollowsNoRedirect) {
    Stickers s;
    s.signIn();
    StickerImages *images = StickerImages::of(s.h.controller.get());
    const QString base = s.h.server->baseUrl();
    StickerImages::Frame f;
    // frame() does not wait: it reports loading until the picture is there, so it is asked again
    // and again. The last answer stays in f for the checks after the loop.
    ASSERT_TRUE(waitUntil([&] {
        f = images->frame(base + "/stickers/p/a.png", stickerDecodeWidth(96), false);
        return !f.loading;
    }));
    // The display size of 96 is decoded at 192, twice as wide for sharp drawing, and the 40 by 20
    // source then gives a height of 96.
    EXPECT_EQ(f.image.width(), 192);
    EXPECT_EQ(f.image.height(), 96);
    ASSERT_FALSE(s.script->artCookies.isEmpty());
    EXPECT_TRUE(s.script->artCookies.last().second.contains("pevra_session=abc"));
    // An SVG is drawn at the size asked, also with a query after its path.
    ASSERT_TRUE(waitUntil([&] {
        f = images->frame(base + "/stickers/p/a.svg?v=1", 40, false);
        return !f.loading;
    }));
    EXPECT_EQ(f.image.size(), QSize(40, 20));
    // A redirect is not followed: the picture counts as failed.
    const int requests = int(s.script->artRequests.size());
    ASSERT_TRUE(waitUntil([&] {
        f = images->frame(base + "/stickers/p/moved.png", 40, false);
        return !f.loading;
    }));
    EXPECT_TRUE(f.failed);
    // Exactly one more request: following the redirect would have asked for its target as a second
    // one.
    EXPECT_EQ(s.script->artRequests.size(), requests + 1);
    // Each address is fetched once and each size decoded once.
    const int fetches = images->fetches();
    const int decodes = images->decodes();
    (void)images->frame(base + "/stickers/p/a.png", 192, false);
    (void)images->frame(base + "/stickers/p/a.png", 192, false);
    // Width 192 is what stickerDecodeWidth(96) gave above, so both calls name the address and size
    // already held and must add neither a fetch nor a decode.
    EXPECT_EQ(images->fetches(), fetches);
    EXPECT_EQ(images->decodes(), decodes);
}

TEST(StickerArt, ATransparentPosterShowsWhatLiesBehindIt) {
    Stickers s;
    s.signIn();
    // With animation off, the cases that allow it must also draw the poster and not the GIF.
    s.stickers()->applyPreferences({{"sticker_animation", false}});
    const struct {
        const char *what;
        QString poster;
        bool animate; // false: the pack strip; true: a sticker in a chat, animation off
    } cases[] = {
        {"PNG in the pack strip", "/stickers/p/clear.png", false},
        {"WebP in the pack strip", "/stickers/p/clear.webp", false},
        {"PNG in a chat with animation off", "/stickers/p/clear.png", true},
        {"WebP in a chat with animation off", "/stickers/p/clear.webp", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject sticker = item("t", "/stickers/p/moving.gif", c.poster);
        QImage shot(96, 96, QImage::Format_ARGB32_Premultiplied);
        // Drawn again until the art has arrived (a spinner stands in meanwhile).
        ASSERT_TRUE(waitUntil([&] {
            // Filled again on each try, so that nothing of a spinner drawn earlier is left in the
            // pixels compared at the end.
            shot.fill(Qt::white);
            QPainter p(&shot);
            paintStickerArt(p, QRectF(0, 0, 96, 96), s.h.controller.get(), sticker, c.animate, Qt::gray);
            p.end();
            // The limits leave room for small colour shifts from scaling and WebP. The white
            // ground does not pass, as its green is 255.
            return shot.pixelColor(48, 48).red() > 200 && shot.pixelColor(48, 48).green() < 60;
        }));
        EXPECT_EQ(shot.pixelColor(4, 4), QColor(Qt::white)) << "no black box around the art";
    }
}

TEST(StickerArt, AnimatedArtPlaysOnlyWhileShownAndWithAnimationOn) {
    Stickers s;
    s.signIn();
    const QJsonObject animated = item("g", "/stickers/p/moving.gif", "/stickers/p/still.png");
    auto *art = new StickerArt(s.h.controller.get(), animated, 96, true, &s.root);
    art->show();
    EXPECT_TRUE(art->location().endsWith("/stickers/p/moving.gif"));
    StickerImages *images = StickerImages::of(s.h.controller.get());
    ASSERT_TRUE(waitUntil([&] {
        // Painting is what asks for the picture, so the widget is repainted on each try until the
        // animation is running.
        art->repaint();
        return images->playing() == 1;
    }));
    art->hide();
    // Playback may end some time after the widget is hidden, so this wait has a limit of 3
    // seconds.
    ASSERT_TRUE(waitUntil([&] { return images->playing() == 0; }, 3s));
    art->show();
    ASSERT_TRUE(waitUntil([&] {
        art->repaint();
        return images->playing() == 1;
    }));
    // Animation off for the account, or reduced motion on the platform: the poster is drawn.
    s.stickers()->applyPreferences({{"sticker_animation", false}});
    EXPECT_TRUE(art->location().endsWith("/stickers/p/still.png"));
    // Takes back the setting above, so that reduced motion alone is the reason for the poster in
    // the next check.
    s.stickers()->applyPreferences({});
    emojiPreferencesFor(s.h.controller.get())->setReduceMotion(true);
    EXPECT_TRUE(art->location().endsWith("/stickers/p/still.png"));
    // Put back so that the last two cases depend only on their own arguments and item.
    emojiPreferencesFor(s.h.controller.get())->setReduceMotion(false);
    // A place that does not animate, such as the pack strip, always uses the poster.
    StickerArt still(s.h.controller.get(), animated, 42, false);
    EXPECT_TRUE(still.location().endsWith("/stickers/p/still.png"));
    // An item with only a poster is drawn from it even where animation is allowed.
    StickerArt posterOnly(s.h.controller.get(), QJsonObject{{"poster", "/stickers/p/only.png"}}, 42, true);
    EXPECT_TRUE(posterOnly.location().endsWith("/stickers/p/only.png"));
}

} // namespace
