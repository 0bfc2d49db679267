#pragma once
// The media settings every call test uses: test sources and sinks, ICE on loopback only.

#include "webrtc/media_session.h"

namespace pevra::test {

inline CallMediaSettings testMedia(QSize size = QSize(320, 240), int frameRate = 15) {
    CallMediaSettings settings;
    settings.testDevices = true;
    settings.loopbackOnly = true;
    settings.videoSize = size;
    settings.frameRate = frameRate;
    return settings;
}

} // namespace pevra::test
