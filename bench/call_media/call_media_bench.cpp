// bench_call_media [runs]: two clients with the GStreamer media call each other through a real
// pevra-server on loopback, at 1280x720 and 24 frames per second from the test sources. Prints,
// per run, the time from accept to "connected" on both sides and to the first decoded remote
// video frame on both sides, then the process CPU time over wall time during 10 s of the call
// (both sides live in this process, so one side is about half of it).

#include "call_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <sys/resource.h>

#include <cstdio>

using namespace pevra;
using namespace pevra::test;
using namespace std::chrono_literals;

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool run(const QString &base, bool measureCpu) {
    CallMediaSettings hd = testMedia(QSize(1280, 720), 24);
    CallClient anna(base, "anna", hd);
    CallClient boris(base, "boris", hd);
    if (!waitUntil([&] { return anna.ready && boris.ready; })) return false;
    await(anna.calls.start(directChat(anna, boris), true));
    if (!waitUntil([&] { return boris.calls.phase() == CallPhase::incoming; })) return false;

    QElapsedTimer clock;
    clock.start();
    await(boris.calls.accept());
    qint64 connected = -1;
    qint64 firstFrame = -1;
    const bool ok = waitUntil(
        [&] {
            const bool both = anna.calls.phase() == CallPhase::connected && boris.calls.phase() == CallPhase::connected;
            if (both && connected < 0) connected = clock.elapsed();
            const bool frames = anna.media() && boris.media() && anna.media()->remoteRenderer()->frames() > 0 &&
                                boris.media()->remoteRenderer()->frames() > 0;
            if (frames && firstFrame < 0) firstFrame = clock.elapsed();
            return connected >= 0 && firstFrame >= 0;
        },
        30s);
    if (!ok) return false;
    std::printf("accept to connected: %lld ms, to first remote frame: %lld ms\n", static_cast<long long>(connected),
                static_cast<long long>(firstFrame));
    if (measureCpu) {
        const double cpu = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        const qint64 framesBefore = anna.media()->remoteRenderer()->frames();
        spin(10s);
        const double share = (cpuSeconds() - cpu) / (double(wall.elapsed()) / 1000.0);
        const qint64 frames = anna.media()->remoteRenderer()->frames() - framesBefore;
        std::printf("10 s of 720p video: process CPU %.0f %% (one side about %.0f %%), %lld remote frames shown\n",
                    share * 100, share * 50, static_cast<long long>(frames));
    }
    await(anna.calls.end());
    return waitUntil([&] { return boris.calls.phase() == CallPhase::ended; });
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    TempDir data;
    QString base;
    const auto server = serverWithTwoAccounts(data, base);
    for (int i = 0; i < runs; ++i) {
        if (!run(base, i == runs - 1)) {
            std::fprintf(stderr, "run %d did not connect\n", i + 1);
            return 1;
        }
    }
    return 0;
}
