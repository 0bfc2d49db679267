// Screenshots of the emoji and sticker screens in both looks, for a look by eye (not a test):
//   pevra_sticker_shots <dir>
#include "shots_support.h"
#include "core/emoji/web_emoji_catalog.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/emoji/web_emoji_browser.h"
#include "ui/kit/design.h"
#include "ui/kit/emoji.h"
#include "ui/stickers/create_pack.h"
#include "ui/stickers/emoji_binding.h"
#include "ui/stickers/message_picker.h"
#include "ui/stickers/sticker_manager.h"
#include "ui/stickers/sticker_message.h"

#include "ui_harness.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

// A round face in a colour, with eyes and a mouth: art that looks like a sticker.
QByteArray face(int hue, int mood) {
    QImage image(256, 256, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so it is cleared first; the corners outside the circle
    // then stay transparent in the PNG.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(40, 30, 50), 8));
    // The hue has to lie within 0 to 359. Callers keep to that: the files use i * 55, at most 275,
    // and the server handler takes a remainder of 360.
    p.setBrush(QColor::fromHsv(hue, 150, 250));
    p.drawEllipse(QRectF(20, 20, 216, 216));
    p.setBrush(QColor(40, 30, 50));
    p.drawEllipse(QRectF(80, 90, 22, 30));
    p.drawEllipse(QRectF(154, 90, 22, 30));
    p.setBrush(Qt::NoBrush);
    // The remainder by three picks the mouth. Arc angles are in sixteenths of a degree, counted
    // anticlockwise from three o'clock: going from -20 by -140 passes through the bottom and gives
    // a smile, while 20 by 140 passes over the top and gives a frown. A mood of 5 leaves 2 and
    // draws a round mouth.
    if (mood % 3 == 0)
        p.drawArc(QRectF(70, 110, 116, 80), -20 * 16, -140 * 16);
    else if (mood % 3 == 1)
        p.drawArc(QRectF(80, 160, 96, 60), 20 * 16, 140 * 16);
    else
        p.drawEllipse(QRectF(110, 160, 36, 36));
    // Painting is ended before the image is encoded, so no painter is active on it while it is
    // saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Makes n entries for a pack, with ids and paths counted from 0 but titles from 1. For "faces" and
// 6 the last entry is faces5, titled "Лицо 6", at /stickers/faces/5.png. The sticker messages in
// main refer to these ids, and the server handler reads the digit before the suffix, so both
// depend on this pattern.
QJsonArray items(const QString &pack, int n) {
    QJsonArray out;
    for (int i = 0; i < n; ++i) {
        const QString src = QStringLiteral("/stickers/%1/%2.png").arg(pack).arg(i);
        out.append(QJsonObject{{"id", pack + QString::number(i)}, {"title", QStringLiteral("Лицо %1").arg(i + 1)},
                               {"src", src}, {"poster", src}});
    }
    return out;
}

// The delay gives images requested from the fake server time to arrive and be painted before the
// widget is grabbed. Any widget can be passed, not just the window.
void shoot(QWidget &w, const QString &file) {
    spin(350ms);
    w.grab().save(file);
}

} // namespace

// Takes the same pictures for the light and then the dark theme, each with its own server,
// controller and window. Within a pass the picker, the manager, the pack view and the conversation
// follow one another, and each is removed before the next is built, because they share one root
// and would otherwise show up in each other's pictures.
int main(int argc, char **argv) {
    // Must be set before QApplication is constructed, as Qt chooses its platform plugin there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir out = pevra::test::prepareShots(argc, argv);
    // Declared outside the theme loop because both passes hand the same six file paths to the pack
    // form.
    TempDir files;
    QStringList chosen;
    for (int i = 0; i < 6; ++i) {
        const QString path = files.file(QStringLiteral("стикер-%1.png").arg(i + 1));
        // The file object lives for one round only, so it is flushed and closed before its path is
        // used. The six faces run through the three moods twice.
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(face(i * 55, i));
        chosen << path;
    }

    for (bool light : {true, false}) {
        ControllerServices services;
        // The sticker factory has to be in place before the services are moved into the harness,
        // since the controller is later asked for its stickers.
        services.stickers = stickersFactory();
        UiHarness h(std::move(services));
        // The four packs mix the cases the screens have to tell apart: sticker or emoji kind,
        // installed or not, built in or not, and with or without a description. The ids "faces"
        // and "signs" are used again further down.
        const QJsonArray packs{
            QJsonObject{{"id", "faces"}, {"title", "Смайлики"}, {"kind", "sticker"}, {"items", items("faces", 6)},
                        {"installed", true}, {"builtin", true}, {"description", "Весёлые лица на каждый день"},
                        {"keywords", "лицо смайлик"}, {"source", "https://packs.example/faces"}},
            QJsonObject{{"id", "signs"}, {"title", "Знаки"}, {"kind", "emoji"}, {"items", items("signs", 6)},
                        {"installed", true}, {"builtin", true}, {"description", "Простые знаки"}},
            QJsonObject{{"id", "mine"}, {"title", "Мой кот"}, {"kind", "sticker"}, {"items", items("mine", 3)},
                        {"installed", false}, {"builtin", false}},
            QJsonObject{{"id", "more"}, {"title", "Ещё лица"}, {"kind", "sticker"}, {"items", items("more", 4)},
                        {"installed", false}, {"builtin", true}, {"description", "Каталог сервера"}}};
        h.server->route("GET", "/api/stickers", [packs](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ex->respondJson(200, {{"packs", packs}});
        });
        h.server->route("POST", "/api/uploads", [](const HttpRequest &, std::shared_ptr<HttpExchange>) {
            // Held: the form stays in its publishing state for the picture.
        });
        // Answers requests that have no route of their own. Sticker pictures are drawn on demand,
        // and anything else gets an empty object with status 200.
        h.server->setFallback([](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.path.startsWith("/stickers/")) {
                // The suffix ".png" takes four characters, so the fifth from the end is the index
                // digit: "/stickers/faces/2.png" gives 2, a round mouth. This reads a single
                // digit, which is enough while packs hold at most ten items.
                const int n = req.path.at(req.path.size() - 5) - '0';
                // The hue comes from a hash of the path, so a sticker keeps its colour wherever it
                // appears in the run. The remainder is taken before the cast, while the value is
                // still unsigned, so it cannot be negative.
                ex->respond(200, face(int(qHash(req.path) % 360), n), {{"Content-Type", "image/png"}});
                return;
            }
            ex->respondJson(200, {});
        });
        QWidget root;
        applyTheme(&root, pevraTheme(light));
        root.setObjectName("pevraApplication");
        root.resize(900, 820);
        root.show();
        h.signIn();
        spin(200ms);
        const QString look = light ? "light" : "dark";
        PevraStickers *stickers = stickersOf(h.controller.get());
        // These two emoji are remembered before the picker is built, so that the picture of recent
        // ones is not empty.
        stickers->rememberEmoji(QStringLiteral("🔥"));
        stickers->rememberEmoji(QStringLiteral("🐱"));

        // The picker on a panel the size of the composer's.
        auto *frame = new QWidget(&root);
        // The frame is grabbed by itself, so it has to paint its own background instead of relying
        // on the window behind it.
        frame->setAutoFillBackground(true);
        frame->setGeometry(0, 0, 420, 350);
        auto *fl = new QVBoxLayout(frame);
        fl->setContentsMargins(0, 0, 0, 0);
        // The callbacks do nothing, and the coroutine finishes at once: the picker is only
        // photographed, so no choice needs handling.
        auto *picker = new MessagePicker(h.controller.get(), [](QString) {}, true,
                                         [](QString) -> QCoro::Task<void> { co_return; }, frame);
        fl->addWidget(picker);
        // Root is already visible, and Qt does not show children that are added to a visible
        // parent until they are asked to show.
        frame->show();
        shoot(*frame, out.filePath("picker-emoji-" + look + ".png"));
        picker->browser()->search()->setText(QStringLiteral("сердце"));
        shoot(*frame, out.filePath("picker-search-" + look + ".png"));
        // The search text is cleared first so that the following pictures show tabs rather than
        // matches for the old word.
        picker->browser()->search()->clear();
        picker->browser()->selectTab(2);
        for (int i = 0; i < 3; ++i)
            picker->browser()->cycleTone();
        shoot(*frame, out.filePath("picker-tone-" + look + ".png"));
        picker->browser()->selectTab(0);
        shoot(*frame, out.filePath("picker-recent-" + look + ".png"));
        picker->showStickerTab();
        shoot(*frame, out.filePath("picker-stickers-" + look + ".png"));
        picker->selectPack("signs");
        shoot(*frame, out.filePath("picker-emoji-pack-" + look + ".png"));
        // Deleting the frame also deletes the picker inside it. Left in place, it would cover the
        // top left corner of the root pictures that follow.
        delete frame;

        auto *manager = showStickerManager(&root, h.controller.get());
        shoot(root, out.filePath("manager-mine-" + look + ".png"));
        manager->setTab(1);
        shoot(root, out.filePath("manager-catalog-" + look + ".png"));
        manager->setTab(2);
        CreatePackForm *form = manager->createForm();
        form->title()->setText(QStringLiteral("Мои лица"));
        form->addFiles(chosen);
        shoot(root, out.filePath("manager-create-" + look + ".png"));
        // The upload route gives no reply, so publishing cannot complete and the next picture
        // catches the form at work.
        form->publish();
        shoot(root, out.filePath("manager-create-busy-" + look + ".png"));
        // With no reply to end the publishing state, it is lifted by hand before the manager is
        // closed.
        manager->setBusy(false);
        manager->finish();
        // A short pause lets the closed layer go before the next one opens over the same root.
        spin(50ms);

        auto *view = showPack(&root, h.controller.get(), "faces");
        shoot(root, out.filePath("pack-view-" + look + ".png"));
        view->finish();
        spin(50ms);

        // Sticker messages and a jumbo emoji message as bubbles would hold them.
        auto *chat = new QWidget(&root);
        chat->setAutoFillBackground(true);
        chat->setGeometry(0, 0, 520, 620);
        auto *cl = new QVBoxLayout(chat);
        cl->setContentsMargins(20, 20, 20, 20);
        cl->setSpacing(14);
        // Wraps the given meta in a minimal sticker message. The messages share the id 1, and chat
        // becomes the parent, so deleting chat removes them all.
        const auto sticker = [&](const QJsonObject &meta) {
            return new StickerMessage(h.controller.get(), Message(QJsonObject{{"id", 1}, {"kind", "sticker"}, {"meta", meta}}),
                                      chat);
        };
        cl->addWidget(sticker({{"sticker", "faces2"}}), 0, Qt::AlignLeft);
        cl->addWidget(sticker({{"sticker", "signs1"}, {"variant", "emoji"}}), 0, Qt::AlignRight);
        // No pack has an item with this id, so the picture also shows how a message looks when its
        // sticker cannot be found.
        cl->addWidget(sticker({{"sticker", "missing"}}), 0, Qt::AlignLeft);
        QFont font = chat->font();
        font.setPixelSize(15);
        cl->addWidget(new EmojiText(QStringLiteral("😂🔥❤️"), emojiPreferencesFor(h.controller.get()), font, std::nullopt,
                                    false, true, chat),
                      0, Qt::AlignRight);
        // The stretch takes the spare height, which keeps the messages together at the top at
        // their own sizes.
        cl->addStretch(1);
        chat->show();
        shoot(*chat, out.filePath("conversation-stickers-" + look + ".png"));
        delete chat;
    }
    return 0;
}
