#pragma once
// How a conversation's media parts reach the screens they open: the photo viewer, the video
// layer, the audio player, the file-save dialog and the message bar. Screen tests swap them.

#include "core/platform/audio_player.h"
#include "ui/media/media_preview.h"
#include "ui/media/video_backend.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace pevra {

class PevraController;
class VoicePlaybacks;
struct ChatViewHooks;

struct ChatMediaHooks {
    // The full-size photo viewer; empty: a photo tap does nothing.
    std::function<void(QWidget *anchor, QString mediaId)> showPhoto;
    // The video layer's player; empty: a video tap does nothing.
    VideoBackendFactory videoBackends;
    // One per voice message; empty: voice messages do not play.
    std::function<std::unique_ptr<AudioPlayer>()> makeAudioPlayer;
    // The file-save dialog: the chosen path, or none when cancelled.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *anchor, QString suggestedName)> chooseSavePath;
    // A transient line at the bottom of the window.
    std::function<void(QWidget *anchor, QString text)> messageBar;
};

// The voice playbacks of one conversation (or one result list), made from the hooks' player.
[[nodiscard]] VoicePlaybacks *makeVoicePlaybacks(PevraController *controller, const ChatMediaHooks &hooks,
                                                 QObject *owner);
// What media parts inside anchor do when tapped; saving reports its failures to the controller.
[[nodiscard]] MediaPreviewServices chatMediaServices(PevraController *controller, QWidget *anchor,
                                                     const ChatMediaHooks &hooks, VoicePlaybacks *voices);

// The message bar: the text on a glass chip at the bottom of anchor's window for a while.
void showMessageBar(QWidget *anchor, const QString &text, int milliseconds = 4000);

// The real implementations: the photo viewer, Qt's audio and video players, the platform's
// save dialog and the message bar.
[[nodiscard]] ChatMediaHooks realMediaHooks(PevraController *controller);
void addPreviewHooks(ChatViewHooks &hooks, PevraController *controller);

// The media part of a search result, with these hooks (none given: the real implementations); a
// voice result's player belongs to its card.
[[nodiscard]] std::function<QWidget *(const Message &, QWidget *parent)> searchMediaPreview(
    PevraController *controller, QWidget *anchor, std::optional<ChatMediaHooks> hooks = std::nullopt);

} // namespace pevra
