/*
 * Ties each GStreamer or GLib pointer to the one function that frees it, chosen at compile time by
 * the alias. A handle takes over a reference the caller already owns and adds none, so a borrowed
 * pointer must be referenced before it is wrapped. Ownership leaves through release() or a move,
 * both of which empty the handle.
 */
#pragma once
// Owning handles for the GStreamer objects the call media holds: each frees its object once,
// with the function that belongs to it, and moves but never copies.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <utility>

namespace pevra::gst {

template <typename T, void (*Free)(T *)>
class Handle {
public:
    Handle() = default;
    explicit Handle(T *owned) : p_(owned) {}
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle(Handle &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    ~Handle() { reset(); }

    [[nodiscard]] T *get() const { return p_; }
    T *operator->() const { return p_; }
    [[nodiscard]] T *release() { return std::exchange(p_, nullptr); }
    // The new pointer is stored before the old one is freed, and an empty handle frees nothing.
    // Never pass the pointer already held: it would be freed and still kept.
    void reset(T *owned = nullptr) {
        if (T *old = std::exchange(p_, owned)) Free(old);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

namespace detail {
// These wrappers give each free function the exact void(T *) signature the template parameter
// needs; gst_object_unref, for one, takes an untyped pointer.
template <typename T> void unrefObject(T *object) { gst_object_unref(object); }
inline void unrefCaps(GstCaps *caps) { gst_caps_unref(caps); }
inline void unrefPromise(GstPromise *promise) { gst_promise_unref(promise); }
inline void freeStructure(GstStructure *s) { gst_structure_free(s); }
inline void freeSdp(GstSDPMessage *sdp) { gst_sdp_message_free(sdp); }
inline void freeDescription(GstWebRTCSessionDescription *d) { gst_webrtc_session_description_free(d); }
inline void freeText(gchar *text) { g_free(text); }
inline void freeError(GError *error) { g_error_free(error); }
inline void unrefSample(GstSample *sample) { gst_sample_unref(sample); }
} // namespace detail

using Element = Handle<GstElement, detail::unrefObject<GstElement>>;
using Pad = Handle<GstPad, detail::unrefObject<GstPad>>;
using Bus = Handle<GstBus, detail::unrefObject<GstBus>>;
using Device = Handle<GstDevice, detail::unrefObject<GstDevice>>;
using DeviceMonitor = Handle<GstDeviceMonitor, detail::unrefObject<GstDeviceMonitor>>;
using Caps = Handle<GstCaps, detail::unrefCaps>;
using Promise = Handle<GstPromise, detail::unrefPromise>;
using Structure = Handle<GstStructure, detail::freeStructure>;
using Sdp = Handle<GstSDPMessage, detail::freeSdp>;
using Description = Handle<GstWebRTCSessionDescription, detail::freeDescription>;
using Text = Handle<gchar, detail::freeText>;
using Error = Handle<GError, detail::freeError>;
using Sample = Handle<GstSample, detail::unrefSample>;

} // namespace pevra::gst
