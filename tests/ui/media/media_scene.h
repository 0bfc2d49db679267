#pragma once
// A message list with the real media parts over a scripted server: pictures are served as PNG
// under /api/media/<id>, the players and the save dialog are fakes that record what they got.

#include "core/controller/pevra_controller.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/media/preview_hooks.h"
#include "ui/media/voice_playback.h"

#include "../conversation/message_samples.h"
#include "../ui_harness.h"
#include "fake_audio_player.h"
#include "fake_video_backend.h"

#include <QApplication>
#include <QJsonArray>
#include <QMouseEvent>

#include <memory>

namespace pevra::test {

// A picture in two colours (left half, right half) so a covered crop shows its middle.
inline QImage twoColours(QSize size, QColor left, QColor right) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(left);
    for (int y = 0; y < size.height(); ++y)
        for (int x = size.width() / 2; x < size.width(); ++x)
            image.setPixelColor(x, y, right);
    return image;
}

inline Message mediaSample(qint64 id, const QString &sender, const QString &kind, const QJsonObject &meta) {
    return sampleMessage({id, sender, QString(), 1'700'000'000'000 + id * 60'000, kind, {{"meta", meta}}});
}

inline QJsonArray samplePeaks() {
    QJsonArray peaks;
    for (int i = 0; i < 48; ++i)
        peaks.append(20 + (i * 37) % 80);
    return peaks;
}

// Opens at once with a known length.
class OpenVideo : public FakeVideoBackend {
public:
    QCoro::Task<void> initialise(std::chrono::milliseconds) override {
        set([](VideoValue &v) { v.durationMs = 5000; });
        co_return;
    }
};

struct MediaScene {
    explicit MediaScene(bool light = true, QSize size = {560, 760}) {
        h.server->setFallback([this](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
            if (req.method == "GET" && req.path.startsWith("/api/media/")) {
                const QString id = QString::fromUtf8(req.path.mid(int(qstrlen("/api/media/"))));
                ++mediaRequests[id];
                if (h.media.contains(id)) {
                    ex->respond(200, UiHarness::pngOf(h.media.value(id)), {{"Content-Type", "image/png"}});
                    return;
                }
                if (files.contains(id)) {
                    ex->respond(200, files.value(id), {{"Content-Type", "application/octet-stream"}});
                    return;
                }
                ex->respondJson(404, {{"error", "Файл недоступен"}});
                return;
            }
            if (req.method == "POST") posts << QString::fromUtf8(req.path);
            ex->respondJson(200, {});
        });
        h.signIn();
        applyTheme(&root, pevraTheme(light));
        root.resize(size);
        list = new MessageListView(&root);
        list->setGeometry(root.rect());
        hooks.showPhoto = [this](QWidget *, QString id) { photos << id; };
        hooks.videoBackends = [this](const QString &file) -> std::unique_ptr<VideoBackend> {
            videoFiles << file;
            return std::make_unique<OpenVideo>();
        };
        hooks.makeAudioPlayer = [this] {
            auto p = std::make_unique<FakeAudioPlayer>();
            players << p.get();
            return p;
        };
        hooks.chooseSavePath = [this](QWidget *, QString suggested) -> QCoro::Task<std::optional<QString>> {
            suggestions << suggested;
            co_return savePath;
        };
        hooks.messageBar = [this](QWidget *, QString text) { bars << text; };
        voices = makeVoicePlaybacks(h.controller.get(), hooks, &root);
        list->setMediaServices(chatMediaServices(h.controller.get(), list, hooks, voices));
        root.show();
    }
    // Requests still on their way while the harness ends find a server that no longer looks
    // at this scene's members (they are gone by then).
    ~MediaScene() {
        h.server->setFallback([](const HttpRequest &, std::shared_ptr<HttpExchange> ex) { ex->respondJson(503, {}); });
    }
    MediaScene(const MediaScene &) = delete;
    MediaScene &operator=(const MediaScene &) = delete;

    void show(const QList<Message> &messages) {
        MessageListContext context;
        context.meId = QStringLiteral("me");
        context.controller = h.controller.get();
        list->setContext(context);
        list->setMessages(MessageList(messages), false, false);
    }
    [[nodiscard]] MediaImages *images() const { return MediaImages::of(h.api.get()); }
    // Paints (which asks for the pictures in view) and waits until none is on its way.
    bool settle() {
        frame();
        const bool done = waitUntil([&] { return images()->pending() == 0; });
        frame();
        return done;
    }
    // Paints the list (laying out what is in view) and returns the picture.
    QImage frame() const { return list->viewport()->grab().toImage(); }
    // The media part of a message on screen, in viewport coordinates (a null rectangle when
    // it is not in view).
    [[nodiscard]] QRectF mediaRect(const Message &m) const { return list->mediaRect(m.key()).value_or(QRectF()); }
    void click(QPointF at) const {
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent e(type, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(list->viewport(), &e);
        }
    }

    UiHarness h;
    QWidget root;
    MessageListView *list = nullptr;
    ChatMediaHooks hooks;
    VoicePlaybacks *voices = nullptr;
    QHash<QString, QByteArray> files; // other media by id
    QHash<QString, int> mediaRequests;
    QStringList photos, videoFiles, suggestions, bars, posts;
    QList<FakeAudioPlayer *> players;
    std::optional<QString> savePath;
};

} // namespace pevra::test
