#pragma once
// The conversation's media buttons: the attach button opens the attachment dialog, the
// microphone the voice recorder (when the host has a recorder). Neither acts in a secret chat.

#include "ui/conversation/chat_view.h"
#include "ui/media/attachment_dialog.h"

class QWidget;

namespace pevra {

class AudioRecorderProvider;
class PevraController;

// attach: stand-ins for some of the attachment services (tests); the rest are the real ones.
void addMediaHooks(ChatViewHooks &hooks, PevraController *controller, QWidget *pane,
                   AudioRecorderProvider *recorders, AttachmentServices attach = {});

// The voice recorder over anchor, sending into chat; it closes itself.
QWidget *recordVoice(QWidget *anchor, PevraController *controller, const Chat &chat,
                     AudioRecorderProvider *recorders);

} // namespace pevra
