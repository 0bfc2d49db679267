/*
 * Publishes the provider member by address, so it lives inside the plug-in.
 */
#include "webrtc/webrtc_plugin.h"

namespace pevra {

void WebRtcPlugin::registerWith(PluginRegistrar &registrar) {
    registrar.publish(QString::fromLatin1(CallMediaProvider::kServiceName), &provider);
}

} // namespace pevra
