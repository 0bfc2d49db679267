/*
 * Connects the replaceable media hooks to the callbacks that media parts call: showing a photo or
 * video, saving a file and playing a voice message. chatMediaServices leaves a callback unset when
 * its hook, or the voice registry, is missing. The callbacks outlive the call that made them, so
 * they hold the controller, client and anchor through QPointer and check them when they run.
 * realMediaHooks supplies the working hooks, and searchMediaPreview joins all of this into a
 * factory for search result cards.
 */
#include "ui/media/preview_hooks.h"

#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "ui/conversation/chat_view.h"
#include "ui/kit/async.h"
#include "ui/kit/design.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/layers.h"
#include "ui/media/pevra_video.h"
#include "ui/media/photo_viewer.h"
#include "ui/media/qt_audio_player.h"
#include "ui/media/qt_video_backend.h"
#include "ui/media/save_media.h"
#include "ui/media/voice_playback.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

namespace pevra {

namespace {
// PevraApi::download while the client lives.
std::function<QCoro::Task<void>(QString, QString)> downloader(const QPointer<PevraApi> &api) {
    // api is read only before the co_await, and the two strings live in the coroutine's own frame,
    // so the closure is not needed once the download is waiting. The exception for a vanished
    // client is stored in the task and reaches whoever awaits it.
    return [api](QString mediaId, QString file) -> QCoro::Task<void> {
        if (!api) throw ApiError(0, QStringLiteral("Файл недоступен"));
        auto download = api->download(mediaId, file);
        co_await std::move(download);
    };
}
} // namespace

// Gives null without a controller, a client or a player hook; chatMediaServices accepts that null
// and then offers no voice playback.
VoicePlaybacks *makeVoicePlaybacks(PevraController *controller, const ChatMediaHooks &hooks, QObject *owner) {
    if (!controller || !controller->api() || !hooks.makeAudioPlayer) return nullptr;
    const QPointer<PevraApi> api = controller->api();
    VoiceServices services;
    services.makePlayer = hooks.makeAudioPlayer;
    services.download = downloader(api);
    services.listened = [api](qint64 id) {
        if (!api || id < 1) return;
        // Without waiting; a failure is of no interest.
        detach(api->request(QStringLiteral("/api/messages/%1/listened").arg(id), QJsonValue(QJsonObject()),
                            QStringLiteral("POST")),
               [](std::exception_ptr) {});
    };
    return new VoicePlaybacks(std::move(services), owner);
}

// The hooks are copied into the callbacks, so the reference passed in need not outlive this call.
// Without a controller every service stays empty.
MediaPreviewServices chatMediaServices(PevraController *controller, QWidget *anchor, const ChatMediaHooks &hooks,
                                       VoicePlaybacks *voices) {
    MediaPreviewServices s;
    if (!controller) return s;
    s.api = controller->api();
    const QPointer<QWidget> where = anchor;
    const QPointer<PevraController> c = controller;
    const QPointer<PevraApi> api = controller->api();
    if (hooks.showPhoto) {
        s.showPhoto = [where, show = hooks.showPhoto](QString mediaId) {
            if (where) show(where, mediaId);
        };
    }
    if (hooks.videoBackends) {
        s.showVideo = [where, api, backends = hooks.videoBackends](QString mediaId) {
            if (!where || !api) return;
            showPevraVideo(where, downloader(api), mediaId, backends);
        };
    }
    if (hooks.chooseSavePath) {
        s.save = [where, api, c, choose = hooks.chooseSavePath, bar = hooks.messageBar](QString mediaId,
                                                                                          QString name) {
            if (!where || !api) return;
            SaveMediaServices services;
            services.download = downloader(api);
            services.choosePath = [where, choose](QString suggested) -> QCoro::Task<std::optional<QString>> {
                // A vanished anchor counts as a cancelled dialog.
                if (!where) co_return std::nullopt;
                auto chosen = choose(where, suggested);
                co_return co_await std::move(chosen);
            };
            services.notify = [where, bar](QString text) {
                // Checked when the notice is due, not when saving began: the window may have been
                // closed or hidden during the download.
                if (where && where->isVisible() && bar) bar(where, text);
            };
            services.report = [c](std::exception_ptr e) {
                if (c) c->report(e);
            };
            detach(saveMedia(std::move(services), mediaId, name));
        };
    }
    if (voices) {
        const QPointer<VoicePlaybacks> registry = voices;
        s.voice = [registry](const Message &message, bool create) -> VoicePlayback * {
            // With create false, a message the registry does not hold yet gives null instead of
            // reaching forKey, so a mere query adds no playback.
            if (!registry || (!create && !registry->holds(message.key()))) return nullptr;
            return registry->forKey(message.key(), message.id(),
                                    message.raw().value(QLatin1String("meta")).toObject());
        };
    }
    return s;
}

void showMessageBar(QWidget *anchor, const QString &text, int milliseconds) {
    QWidget *host = anchor ? layerHost(anchor) : nullptr;
    if (!host) return;
    auto *bar = new Glass(18, 18, std::nullopt, host);
    bar->setObjectName(QStringLiteral("message-bar"));
    // The bar lies over the window's lower controls; clicks pass through to them.
    bar->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(18, 10, 18, 10);
    auto *label = new QLabel(text, bar);
    // Markup characters in the text are shown as they are.
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label);
    bar->adjustSize();
    const QSize size = bar->sizeHint();
    // Placed by hand and only once: centred, 24 above the bottom edge. A bar of 200 × 40 in a host
    // of 800 × 600 lands at 300, 536.
    bar->setGeometry((host->width() - size.width()) / 2, host->height() - size.height() - 24, size.width(),
                     size.height());
    bar->show();
    bar->raise();
    // With bar as the timer's context, the call is dropped if the host is destroyed first and
    // takes the bar with it.
    QTimer::singleShot(milliseconds, bar, [bar] { bar->deleteLater(); });
}


ChatMediaHooks realMediaHooks(PevraController *controller) {
    ChatMediaHooks media;
    const QPointer<PevraController> c = controller;
    media.showPhoto = [c](QWidget *anchor, QString mediaId) {
        if (anchor && c && c->api()) showPhotoViewer(anchor, c->api(), mediaId);
    };
    media.videoBackends = QtVideoBackend::factory();
    media.makeAudioPlayer = [] { return std::make_unique<QtAudioPlayer>(); };
    media.chooseSavePath = [](QWidget *anchor, QString suggested) { return chooseSaveFile(anchor, suggested); };
    media.messageBar = [](QWidget *anchor, QString text) { showMessageBar(anchor, text); };
    return media;
}

void addPreviewHooks(ChatViewHooks &hooks, PevraController *controller) { hooks.media = realMediaHooks(controller); }

std::function<QWidget *(const Message &, QWidget *parent)> searchMediaPreview(PevraController *controller,
                                                                           QWidget *anchor,
                                                                           std::optional<ChatMediaHooks> given) {
    const QPointer<PevraController> c = controller;
    const QPointer<QWidget> where = anchor;
    return [c, where, given](const Message &message, QWidget *parent) -> QWidget * {
        if (!c) return nullptr;
        const ChatMediaHooks hooks = given ? *given : realMediaHooks(c);
        // Made without an owner, because the preview that will own it needs the services built
        // from it first. It may be null when there is no client or player hook.
        VoicePlaybacks *voices = makeVoicePlaybacks(c, hooks, nullptr);
        // If the original anchor is gone, the card's parent takes its place as the widget that
        // viewers and dialogs open over.
        auto *preview = new MediaPreview(chatMediaServices(c, where ? where.data() : parent, hooks, voices), message,
                                         parent);
        // From here the registry, and with it the card's playback, is destroyed together with the
        // card.
        if (voices) voices->setParent(preview);
        return preview;
    };
}

} // namespace pevra
