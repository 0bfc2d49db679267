/*
 * Sets up everything a sticker message needs to be drawn and lets a test steer it while it runs.
 * The constructor adds the server's answers before it signs in, waits for the packs to load and
 * then builds the list; show() gives that list a fresh context and messages. The script is shared
 * with the route's handler, so a test can swap the packs or read the fetch count at any time.
 */
#pragma once
// A message list over a controller with the real sticker service and a scripted server: one pack
// ("faces", item "s1"), art as solid green squares, for the sticker bubble's test and screenshots.

#include "core/controller/pevra_controller.h"
#include "core/stickers/pevra_stickers.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"

#include "../ui_harness.h"
#include "message_samples.h"

#include <QBuffer>
#include <QImage>

#include <memory>

namespace pevra::test {

// PNG keeps colours exactly, so the sticker tests can find the art by comparing pixels for
// equality.
inline const QColor kArtColour(0, 200, 0);

inline QJsonObject stickerPack(const QStringList &ids) {
    QJsonArray items;
    for (const QString &id : ids)
        items.append(QJsonObject{{"id", id}, {"title", "Стикер " + id}, {"src", "/stickers/faces/" + id + ".png"}});
    return QJsonObject{{"id", "faces"},     {"title", "Лица"},     {"kind", "sticker"},
                       {"items", items},    {"installed", true},   {"builtin", true}};
}

struct StickerScript {
    QJsonArray packs{stickerPack({"s1"})};
    int packFetches = 0;
};

struct StickerScene {
    explicit StickerScene(bool light = true) : h(services()) {
        // The handler holds its own shared pointer, so the script lives as long as the route does,
        // without capturing the scene.
        auto s = script;
        h.server->route("GET", "/api/stickers", [s](const HttpRequest &, std::shared_ptr<HttpExchange> ex) {
            ++s->packFetches;
            ex->respondJson(200, {{"packs", s->packs}});
        });
        h.server->setFallback([](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.path.startsWith("/stickers/") || req.path.startsWith("/api/media/")) {
                QImage image(60, 60, QImage::Format_ARGB32);
                image.fill(kArtColour);
                QByteArray bytes;
                QBuffer buffer(&bytes);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                ex->respond(200, bytes, {{"Content-Type", "image/png"}});
                return;
            }
            ex->respondJson(200, {});
        });
        h.signIn();
        waitUntil([&] { return stickersOf(h.controller.get()) && !stickersOf(h.controller.get())->loading(); });
        applyTheme(&root, pevraTheme(light));
        root.resize(560, 700);
        list = new MessageListView(&root);
        list->setGeometry(root.rect());
        root.show();
    }
    static ControllerServices services() {
        ControllerServices services;
        services.stickers = stickersFactory();
        return services;
    }
    void show(const QList<Message> &messages, bool withController = true) {
        MessageListContext context;
        context.meId = QStringLiteral("me");
        context.controller = withController ? h.controller.get() : nullptr;
        list->setContext(context);
        list->setMessages(MessageList(messages), false, false);
    }

    std::shared_ptr<StickerScript> script = std::make_shared<StickerScript>();
    UiHarness h;
    // Declared after the harness and so destroyed before it: the list, a child of this widget,
    // goes while the controller in its context still exists.
    QWidget root;
    MessageListView *list = nullptr;
};

// Each id adds a minute to the time, so samples sort by id: 2 gives 1'700'000'120'000.
inline Message stickerSample(qint64 id, const QString &sender, const QJsonObject &meta) {
    return sampleMessage({id, sender, QString(), 1'700'000'000'000 + id * 60'000, QStringLiteral("sticker"),
                          {{"meta", meta}}});
}

} // namespace pevra::test
