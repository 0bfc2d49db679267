#pragma once
// The platform's media devices as GStreamer's device monitor sees them: microphones, speakers
// and cameras, each with a stable id, its label and its kind.

#include "core/calls/call_media.h"
#include "webrtc/gst_handles.h"

#include <QList>
#include <QString>

namespace pevra {

class CallDevices {
public:
    CallDevices();
    // Every device of the three classes, sources before sinks, in the monitor's order.
    [[nodiscard]] QList<MediaDevice> list() const;
    // The device with this id (as list() gives it) and kind, or none.
    [[nodiscard]] gst::Device find(const QString &id, const QString &kind) const;
    [[nodiscard]] bool any(const QString &kind) const;

private:
    gst::DeviceMonitor monitor_;
};

} // namespace pevra
