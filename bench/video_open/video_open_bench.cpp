// bench_video_open [runs]: prints the time from creating PevraVideo to its first frame for a
// ~20 MB VP8 file served by pevra-server on loopback, and its parts.
#include "core/api/pevra_api.h"
#include "core/media/media_helpers.h"
#include "server_harness.h"
#include "test_support.h"
#include "ui/media/pevra_video.h"
#include "ui/media/qt_video_backend.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>

using namespace pevra;
using namespace std::chrono_literals;
namespace srv = pevra::server::test;

// Making the clip, starting the server, signing up, logging in and uploading happen once, before
// the loop, so they stay outside the measured times. Every run opens the same uploaded id.
int main(int argc, char **argv) {
    // Qt reads both variables while it starts up, so they have to be set before QApplication
    // exists.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    QApplication app(argc, argv);
    // atoi() gives 0 for text that is not a number, so "abc", "0" and "-3" each lead to one run.
    // At least one run keeps the median, front() and back() below valid.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    test::TempDir tmp, data;
    qputenv("TMPDIR", tmp.path().toUtf8());

    const QString clip = tmp.file(QStringLiteral("clip.webm"));
    QProcess make;
    // 190 frames at 25 per second last 7.6 seconds; 28,000,000 bits per second over that time
    // would be about 26.6 million bytes. Snow is noise and compresses badly, which keeps the file
    // large. The size reached is measured below.
    make.start(QStringLiteral("gst-launch-1.0"),
               {"-q", "videotestsrc", "pattern=snow", "num-buffers=190", "!", "video/x-raw,width=1280,height=720,framerate=25/1",
                "!", "vp8enc", "deadline=1", "target-bitrate=28000000", "!", "webmmux", "!", "filesink",
                "location=" + clip});
    make.waitForFinished(300000);
    const double megabytes = double(QFileInfo(clip).size()) / (1024 * 1024);

    srv::ServerProcess server(data.path().toStdString());
    srv::Client(server.port()).signUp("anna", "Анна");
    PevraApi api(nullptr, QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    test::await(api.request(QStringLiteral("/api/login"),
                            QJsonValue(QJsonObject{{"username", "anna"}, {"password", "correct-horse-1"}}),
                            QStringLiteral("POST")));
    const QString id = test::await(api.upload(clip, QStringLiteral("video"), mimeFor(clip))).value("id").toString();

    std::printf("video %.1f MB, %d runs\n", megabytes, runs);
    QList<double> totals;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        double downloaded = 0, ready = 0, firstFrame = 0;
        PevraVideo::Download download = [&](QString mediaId, QString file) -> QCoro::Task<void> {
            auto fetching = api.download(mediaId, file);
            co_await std::move(fetching);
            downloaded = double(timer.nsecsElapsed()) / 1e6;
        };
        PevraVideo::Options options;
        // All three figures count from the same timer start, so they are points in time and not
        // durations to add up.
        options.onReady = [&] { ready = double(timer.nsecsElapsed()) / 1e6; };
        timer.start();
        PevraVideo video(download, id, options, QtVideoBackend::factory());
        video.resize(960, 540);
        test::waitUntil([&] { return video.backend() && !video.loading(); }, 30s);
        if (video.backend()) {
            QObject::connect(video.backend(), &VideoBackend::frameChanged, [&] {
                if (firstFrame == 0) firstFrame = double(timer.nsecsElapsed()) / 1e6;
            });
            test::waitUntil([&] { return firstFrame > 0 || !video.backend()->frame().isNull(); }, 30s);
            // A frame that came before the signal was connected ends the wait through frame(), and
            // its time is taken here instead.
            if (firstFrame == 0) firstFrame = double(timer.nsecsElapsed()) / 1e6;
        }
        std::printf("run %d: download %.1f ms, ready %.1f ms, first frame %.1f ms\n", i + 1, downloaded, ready, firstFrame);
        totals << firstFrame;
    }
    std::sort(totals.begin(), totals.end());
    // With 5 runs the median is the third value; with 4 it is the higher of the middle two.
    std::printf("first frame: median %.1f ms, min %.1f ms, max %.1f ms\n", totals[totals.size() / 2], totals.front(),
                totals.back());
    return 0;
}
