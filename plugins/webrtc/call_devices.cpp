/*
 * Lists, finds and checks for media devices by walking what one GStreamer device monitor reports.
 * The constructor sets three class filters, and each query then goes through forEachDevice(), with
 * kindOf() and idOf() turning a device into the strings that callers compare. The monitor is never
 * started here, so a query asks for the current devices and may probe the hardware.
 */
#include "webrtc/call_devices.h"

namespace pevra {

namespace {

QString kindOf(GstDevice *device) {
    if (gst_device_has_classes(device, "Audio/Source")) return QStringLiteral("audioinput");
    if (gst_device_has_classes(device, "Audio/Sink")) return QStringLiteral("audiooutput");
    if (gst_device_has_classes(device, "Video/Source")) return QStringLiteral("videoinput");
    return {};
}

// The id: the system's own name of the device where its properties give one, else its label.
QString idOf(GstDevice *device) {
    gst::Structure props(gst_device_get_properties(device));
    if (props) {
        // The keys are tried in this order and the first one present wins. Changing the order
        // changes the ids that find() matches against.
        for (const char *key : {"device.name", "api.v4l2.path", "device.path", "object.path", "node.name"}) {
            if (const gchar *value = gst_structure_get_string(props.get(), key)) return QString::fromUtf8(value);
        }
    }
    gst::Text name(gst_device_get_display_name(device));
    return QString::fromUtf8(name.get());
}

// The list owns a reference to each device and drops it after the walk, so a visitor that keeps a
// device must take its own.
template <typename Visit> void forEachDevice(GstDeviceMonitor *monitor, Visit visit) {
    GList *devices = gst_device_monitor_get_devices(monitor);
    for (GList *it = devices; it; it = it->next) visit(GST_DEVICE(it->data));
    g_list_free_full(devices, gst_object_unref);
}

} // namespace

CallDevices::CallDevices() : monitor_(gst_device_monitor_new()) {
    gst_device_monitor_add_filter(monitor_.get(), "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor_.get(), "Audio/Sink", nullptr);
    gst_device_monitor_add_filter(monitor_.get(), "Video/Source", nullptr);
}

QList<MediaDevice> CallDevices::list() const {
    QList<MediaDevice> out;
    forEachDevice(monitor_.get(), [&](GstDevice *device) {
        const QString kind = kindOf(device);
        if (kind.isEmpty()) return;
        gst::Text label(gst_device_get_display_name(device));
        out.append({idOf(device), QString::fromUtf8(label.get()), kind});
    });
    return out;
}

gst::Device CallDevices::find(const QString &id, const QString &kind) const {
    gst::Device found;
    forEachDevice(monitor_.get(), [&](GstDevice *device) {
        // The first match wins; the extra reference keeps it alive once the list is freed.
        if (!found && kindOf(device) == kind && idOf(device) == id) found.reset(GST_DEVICE(gst_object_ref(device)));
    });
    return found;
}

bool CallDevices::any(const QString &kind) const {
    bool seen = false;
    forEachDevice(monitor_.get(), [&](GstDevice *device) { seen = seen || kindOf(device) == kind; });
    return seen;
}

} // namespace pevra
