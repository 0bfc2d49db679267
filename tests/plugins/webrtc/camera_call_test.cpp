// A video call between two media whose cameras are the desktop's: run inside a PipeWire session
// with a virtual camera node (tests/support/with_pipewire_camera.sh), so that the capture takes
// PipeWire's own buffers as a real camera gives them.

#include "test_support.h"
#include "test_media.h"
#include "webrtc/native_call_media.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pevra::test {
namespace {

using namespace std::chrono_literals;

// Both sides of one call, their candidates handed straight to the other side.
struct CameraCall {
    explicit CameraCall(const CallMediaSettings &settings) : caller(settings), callee(settings) {
        caller.onCandidate = [this](QJsonObject c) { detach(callee.candidate(std::move(c))); };
        callee.onCandidate = [this](QJsonObject c) { detach(caller.candidate(std::move(c))); };
    }
    ~CameraCall() {
        await(caller.close());
        await(callee.close());
    }
    void connect() {
        await(caller.prepare({}, true));
        await(callee.prepare({}, true));
        const QJsonObject offer = await(caller.offer());
        const QJsonObject answer = await(callee.answer(offer));
        await(caller._setRemote(answer));
    }
    static QCoro::Task<void> detach(QCoro::Task<void> task) {
        try {
            co_await std::move(task);
        } catch (...) {
        }
    }
    NativeCallMedia caller;
    NativeCallMedia callee;
};

TEST(CameraCallTest, BothSidesKeepSendingAndReceivingTheCamerasVideo) {
    if (qEnvironmentVariableIsEmpty("PEVRA_PIPEWIRE_CAMERA"))
        GTEST_SKIP() << "no PipeWire camera (run through with_pipewire_camera.sh)";
    // The camera's own size and rate, as the virtual camera offers them.
    CallMediaSettings settings = testMedia(QSize(1280, 720), 24);
    settings.systemCamera = true;
    CameraCall call(settings);
    call.connect();
    // Three seconds of the camera's frames on each side: a capture that stalls after its first
    // second, or dies on a camera buffer, never gets there.
    constexpr qint64 kFrames = 3 * 24;
    const bool flowing = waitUntil(
        [&] {
            return call.caller.remoteVideoBuffers() >= kFrames && call.callee.remoteVideoBuffers() >= kFrames;
        },
        30s);
    EXPECT_TRUE(flowing) << "sent " << call.caller.sentVideoFrames() << " / " << call.callee.sentVideoFrames()
                         << ", received " << call.caller.remoteVideoBuffers() << " / "
                         << call.callee.remoteVideoBuffers();
    EXPECT_GE(call.caller.sentVideoFrames(), kFrames);
    EXPECT_GE(call.callee.sentVideoFrames(), kFrames);
    EXPECT_GT(call.caller.localRenderer()->frames(), 0) << "the self-view shows the camera too";
}

} // namespace
} // namespace pevra::test
