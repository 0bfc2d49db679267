// bench_photo_scroll [messages]: a chat of photo messages (1,000 by default) in the painted list
// (offscreen raster, 800x900), each picture a 1280x853 JPEG served by a loopback server. It
// scrolls from the newest to the oldest by 120 px a frame, letting the event loop run between
// frames as a display would, then back down 15 screens. Reports the UI thread's time per
// frame (layout and paint), the time spent on arriving pictures, the decode time per picture
// on the workers, and what scrolling back fetched or decoded again.
#include "core/api/pevra_api.h"
#include "core/storage/secure_session.h"
#include "http_test_server.h"
#include "memory_protected_store.h"
#include "test_support.h"
#include "ui/conversation/message_list_view.h"
#include "ui/kit/design.h"
#include "ui/media/media_images.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QPainter>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace pevra;
using namespace pevra::test;

namespace {

QByteArray photoJpeg() {
    // Something with detail, so the decoder has real work: gradients and noise.
    QImage image(1280, 853, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int n = int(random.bounded(40));
            line[x] = qRgb((x * 255 / 1280 + n) % 256, (y * 255 / 853 + n) % 256, (x + y + n) % 256);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

struct Stats {
    double median, p95, max, mean;
};
Stats stats(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0, 0};
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v)
        sum += x;
    return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))], v.back(),
            sum / double(v.size())};
}

double loadAverage() {
    QFile f("/proc/loadavg");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    return f.readAll().split(' ').value(0).toDouble();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::max(10, atoi(argv[1])) : 1000;

    const QByteArray jpeg = photoJpeg();
    HttpTestServer server;
    int requests = 0;
    QHash<QByteArray, int> perPicture;
    server.setFallback([&](const HttpRequest &req, std::shared_ptr<HttpExchange> ex) {
        ++requests;
        ++perPicture[req.path];
        ex->respond(200, jpeg, {{"Content-Type", "image/jpeg"}});
    });
    if (!server.listen()) return 1;
    MemoryProtectedStore store;
    SecureSession session{store};
    PevraApi api(&session, server.baseUrl());

    QList<Message> list;
    for (int i = 1; i <= count; ++i) {
        list.append(Message(QJsonObject{{"id", i},
                                        {"client_id", QStringLiteral("c%1").arg(i)},
                                        {"chat_id", "chat"},
                                        {"sender_id", i % 3 ? "peer" : "me"},
                                        {"kind", "image"},
                                        {"meta", QJsonObject{{"mediaId", QStringLiteral("photo-%1").arg(i)},
                                                             {"caption", i % 4 ? "" : "Фото с прогулки"}}},
                                        {"created_at", 1'700'000'000'000.0 + i * 60'000.0}}));
    }

    QWidget root;
    applyTheme(&root, pevraTheme(true));
    root.resize(800, 900);
    auto *view = new MessageListView(&root);
    view->setGeometry(root.rect());
    view->setContext({QStringLiteral("me"), Chat(QJsonObject{{"id", "chat"}}), false, std::nullopt, nullptr});
    MediaPreviewServices services;
    services.api = &api;
    view->setMediaServices(services);
    view->setMessages(MessageList(list), false, false);
    root.show();
    MediaImages *images = MediaImages::of(&api);
    QImage frame(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);

    std::vector<double> frames, arrivals;
    QElapsedTimer timer;
    auto step = [&](qreal position) {
        timer.start();
        view->jumpTo(position);
        view->viewport()->render(&frame);
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        // The rest of a 60 Hz frame: network replies and decoded pictures arrive here; the
        // longest single pass of the event loop is what could hold up the next frame. (The
        // loopback server answers on this thread too, so its work counts here.)
        QElapsedTimer slice;
        slice.start();
        while (slice.elapsed() < 8) {
            timer.start();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            arrivals.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
    };

    // One frame first, unmeasured: the first paint of a process fills the font and glyph caches
    // (the start-up benchmark measures that one).
    view->viewport()->render(&frame);
    const double loadBefore = loadAverage();
    qreal position = 0;
    while (position < view->extent()) {
        step(position);
        position += 120;
    }
    // Let the last pictures land.
    waitUntil([&] { return images->pending() == 0; }, std::chrono::seconds(20));
    const int fetchesDown = images->fetches();
    const int decodesDown = images->decodes();
    const Stats up = stats(frames);
    const size_t upFrames = frames.size();
    const auto upSlow = std::count_if(frames.begin(), frames.end(), [](double ms) { return ms >= 8; });

    // Back down over the last 15 screens: all of them are within the cache's budget.
    frames.clear();
    const qreal top = view->extent();
    for (qreal p = top; p > top - 15 * 900 && p > 0; p -= 120)
        step(p);
    const Stats back = stats(frames);
    // Pictures asked for a second time (the topmost may be asked for the first time here).
    int refetched = 0;
    for (const int n : std::as_const(perPicture))
        refetched += n > 1 ? 1 : 0;
    const int newOnTheWayBack = images->fetches() - fetchesDown - refetched;
    const int redecoded = images->decodes() - decodesDown - newOnTheWayBack;

    // Frame work alone, with every picture in view already decoded.
    frames.clear();
    for (int i = 0; i < 200; ++i) {
        timer.start();
        view->viewport()->render(&frame);
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const Stats still = stats(frames);
    const Stats arrive = stats(arrivals);
    const double loadAfter = loadAverage();

    std::printf("photo messages: %d, pictures fetched %d (server requests %d), decoded %d\n", count, fetchesDown,
                requests, decodesDown);
    std::printf("scrolling up through all (%zu frames, 120 px each): frame median %.2f ms, p95 %.2f ms, max %.2f ms, "
                "mean %.2f ms; %lld frames of 8 ms or more\n",
                upFrames, up.median, up.p95, up.max, up.mean, static_cast<long long>(upSlow));
    std::printf("scrolling back down 15 screens: frame median %.2f ms, p95 %.2f ms, max %.2f ms; fetched again %d, "
                "decoded again %d\n",
                back.median, back.p95, back.max, refetched, redecoded);
    std::printf("repainting one screen of ready pictures: median %.2f ms, p95 %.2f ms\n", still.median, still.p95);
    std::printf("decode per picture (1280x853 JPEG to 640x427, worker thread): %.2f ms mean\n",
                decodesDown ? double(images->decodeNanoseconds()) / 1e6 / images->decodes() : 0.0);
    std::printf("one pass of the event loop between frames (replies, arriving pictures): p95 %.2f ms, max %.2f ms\n",
                arrive.p95, arrive.max);
    std::printf("cache: %.1f MiB held\n", double(images->cachedBytes()) / (1 << 20));
    std::printf("load average: %.2f before, %.2f after (%d cores)\n", loadBefore, loadAfter, QThread::idealThreadCount());
    return 0;
}
