// bench_camera_calls [calls] [seconds]: two clients call each other with video through a real
// pevra-server on loopback, their cameras the desktop's (run inside the PipeWire session of
// run.sh, whose virtual camera gives PEVRA_PIPEWIRE_CAMERA=WxH@rate). Per call it prints, over
// the measured seconds after both sides connected, the camera frames each side took in, the
// encoded frames it sent and the decoded frames it received. A call keeps video when on both
// sides at least 90 % of the frames the camera gave are sent and at least 90 % of what the other
// side sent is received, and frames still arrive in the last second. (A loaded machine may give
// fewer frames than the camera's nominal rate; the rates are printed as they were.)

#include "call_client.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

struct Side {
    const char *name;
    CallClient &client;
    qint64 captured = 0, sent = 0, received = 0, receivedBeforeLast = 0;
    [[nodiscard]] NativeCallMedia *media() const { return client.media(); }
};

struct Camera {
    QSize size{1280, 720};
    int rate = 24;
};

Camera cameraFromEnvironment() {
    Camera camera;
    static const QRegularExpression form(QStringLiteral("^(\\d+)x(\\d+)@(\\d+)$"));
    const auto match = form.match(qEnvironmentVariable("PEVRA_PIPEWIRE_CAMERA"));
    if (match.hasMatch()) {
        camera.size = QSize(match.captured(1).toInt(), match.captured(2).toInt());
        camera.rate = match.captured(3).toInt();
    }
    return camera;
}

// One call; false when it did not connect or the media went away.
bool call(const QString &base, const Camera &camera, int index, int seconds, bool &kept) {
    CallMediaSettings settings = testMedia(camera.size, camera.rate);
    settings.systemCamera = true;
    CallClient anna(base, "anna", settings);
    CallClient boris(base, "boris", settings);
    if (!waitUntil([&] { return anna.ready && boris.ready; })) return false;
    await(anna.calls.start(directChat(anna, boris), true));
    if (!waitUntil([&] { return boris.calls.phase() == CallPhase::incoming; })) return false;
    await(boris.calls.accept());
    if (!waitUntil([&] { return anna.calls.phase() == CallPhase::connected && boris.calls.phase() == CallPhase::connected; },
                   30s))
        return false;
    Side sides[] = {{"anna", anna}, {"boris", boris}};
    qint64 capturedAtStart[2], sentAtStart[2], receivedAtStart[2];
    for (int i = 0; i < 2; ++i) {
        if (!sides[i].media()) return false;
        capturedAtStart[i] = sides[i].media()->capturedVideoFrames();
        sentAtStart[i] = sides[i].media()->sentVideoFrames();
        receivedAtStart[i] = sides[i].media()->remoteVideoBuffers();
    }
    spin(std::chrono::seconds(seconds - 1));
    for (int i = 0; i < 2; ++i) {
        if (!sides[i].media()) return false;
        sides[i].receivedBeforeLast = sides[i].media()->remoteVideoBuffers();
    }
    spin(1s);
    kept = true;
    bool lastSecond[2];
    for (int i = 0; i < 2; ++i) {
        Side &s = sides[i];
        if (!s.media()) return false;
        s.captured = s.media()->capturedVideoFrames() - capturedAtStart[i];
        s.sent = s.media()->sentVideoFrames() - sentAtStart[i];
        s.received = s.media()->remoteVideoBuffers() - receivedAtStart[i];
        lastSecond[i] = s.media()->remoteVideoBuffers() > s.receivedBeforeLast;
    }
    std::printf("call %2d:", index);
    for (int i = 0; i < 2; ++i) {
        const Side &s = sides[i];
        const Side &peer = sides[1 - i];
        kept = kept && s.captured > 0 && s.sent >= 0.9 * double(s.captured) && s.received >= 0.9 * double(peer.sent) &&
               lastSecond[i];
        std::printf("  %s camera %lld (%.1f/s) sent %lld (%.1f/s) received %lld (%.1f/s)%s", s.name,
                    static_cast<long long>(s.captured), double(s.captured) / seconds, static_cast<long long>(s.sent),
                    double(s.sent) / seconds, static_cast<long long>(s.received), double(s.received) / seconds,
                    lastSecond[i] ? "" : " [nothing in the last second]");
    }
    std::printf("  %s\n", kept ? "kept video" : "BELOW THE CAMERA'S RATE");
    std::fflush(stdout);
    await(anna.calls.end());
    return waitUntil([&] { return boris.calls.phase() == CallPhase::ended; });
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 15;
    if (qEnvironmentVariableIsEmpty("PEVRA_PIPEWIRE_CAMERA")) {
        std::fputs("bench_camera_calls: no PipeWire camera (start it through bench/camera_calls/run.sh)\n", stderr);
        return 2;
    }
    const Camera camera = cameraFromEnvironment();
    std::printf("%d video calls of %d s, camera %dx%d at %d frames/s\n", calls, seconds, camera.size.width(),
                camera.size.height(), camera.rate);
    TempDir data;
    QString base;
    const auto server = serverWithTwoAccounts(data, base);
    int keptCalls = 0;
    for (int i = 1; i <= calls; ++i) {
        bool kept = false;
        if (!call(base, camera, i, seconds, kept)) std::printf("call %2d: did not connect or lost its media\n", i);
        if (kept) ++keptCalls;
    }
    std::printf("%d of %d calls kept sending video at the camera's rate on both sides\n", keptCalls, calls);
    return keptCalls == calls ? 0 : 1;
}
