#pragma once
// What the media screens can play on this machine, checked once at start-up.

#include <QString>
#include <QStringList>

namespace pevra {

struct MediaSupport {
    QString backend;          // the Qt Multimedia back-end in force
    QStringList codecs;       // the needed codecs that decode here
    QStringList missing;      // the needed codecs that do not
    // AAC (voice messages), H.264 and VP8 (videos) decode: Qt 6.4's table for GStreamer leaves out
    // Opus and VP9 even where their decoders are installed, so those two only inform.
    bool essentials = false;
    bool recorderAac = false; // the recorder's AAC-LC encoder and M4A muxer exist
};

// Pins Qt Multimedia to its GStreamer back-end unless QT_MEDIA_BACKEND chose one already;
// must run before the first media object is made.
void pinMediaBackend();

// Lists the decoders of AAC, H.264, VP8, VP9 and Opus and whether they are present.
[[nodiscard]] MediaSupport checkMediaSupport();

} // namespace pevra
