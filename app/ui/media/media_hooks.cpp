/*
 * Plugs a chat view's attach and microphone callbacks into their dialogs, and builds the voice
 * recorder's services from the controller and its API client. The callbacks hold the pane and the
 * controller through QPointer, so a click or a send that comes after either is gone finds null.
 * The recorder provider is held as a plain pointer and must outlive the hooks and an open recorder
 * dialog.
 */
#include "ui/media/media_hooks.h"

#include "core/api/api_error.h"
#include "core/api/pevra_api.h"
#include "core/controller/pevra_controller.h"
#include "core/platform/audio_recorder.h"
#include "ui/kit/async.h"
#include "ui/media/qt_audio_player.h"
#include "ui/media/voice_recorder.h"

#include <QPointer>

namespace pevra {

QWidget *recordVoice(QWidget *anchor, PevraController *controller, const Chat &chat,
                     AudioRecorderProvider *recorders) {
    if (!anchor || !controller || !recorders || chat.secret()) return nullptr;
    const QPointer<PevraController> c = controller;
    VoiceRecorderServices services;
    services.makeRecorder = [recorders] { return recorders->create(); };
    services.makePlayer = [] { return std::make_unique<QtAudioPlayer>(); };
    // Not a coroutine: with the controller gone it throws at the call itself, while a failed
    // transfer comes out of the returned task.
    services.upload = [c](QString file, QString type) -> QCoro::Task<QJsonObject> {
        if (!c || !c->api()) throw ApiError(0, QStringLiteral("Не удалось выполнить действие. Повторите попытку."));
        return c->api()->upload(std::move(file), QStringLiteral("voice"), std::move(type));
    };
    services.send = [c, chatId = chat.id()](QJsonObject special) -> QCoro::Task<bool> {
        // The inner lambda captures nothing, so its coroutine does not depend on the outer one
        // staying alive.
        if (!c) return []() -> QCoro::Task<bool> { co_return false; }();
        return c->send(chatId, QString(), std::nullopt, std::move(special));
    };
    return new VoiceRecorderDialog(anchor, chat.peer().name(), std::move(services));
}

void addMediaHooks(ChatViewHooks &hooks, PevraController *controller, QWidget *pane,
                   AudioRecorderProvider *recorders, AttachmentServices attach) {
    const QPointer<QWidget> anchor = pane;
    const QPointer<PevraController> c = controller;
    hooks.chooseAttachment = [anchor, c, attach = std::move(attach)](const Chat &chat) {
        if (!anchor || !c || chat.secret()) return;
        detach(chooseAttachment(anchor, c, chat, attach));
    };
    if (recorders) {
        hooks.recordVoice = [anchor, c, recorders](const Chat &chat) {
            if (anchor && c) recordVoice(anchor, c, chat, recorders);
        };
    }
}

} // namespace pevra
