#pragma once
// Publishes the call media on GStreamer WebRTC.

#include "engine/plugin_registry.h"
#include "webrtc/native_call_media.h"

namespace pevra {

class WebRtcPlugin : public Plugin {
public:
    static constexpr const char *kRegistrarName = "PevraWebRtcPlugin";
    void registerWith(PluginRegistrar &registrar) override;
    NativeCallMediaProvider provider;
};

} // namespace pevra
