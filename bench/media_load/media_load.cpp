// media_load: starts pevra-server on a free loopback port with a throw-away data directory, then
// measures GET /api/me (p50, p99, max) first alone and then while N uploads of files that hold no
// audio (a 43-byte GIF, sent as kind "voice") are probed at once, each upload again as soon as the
// previous one is answered. Also reports how long those uploads took. Loopback only, bounded in time.
//
//   media_load [--uploads N] [--seconds S]

#include "load_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {
// The smallest GIF: one transparent pixel.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
                       "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                       43);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) {
        return f;
    }
    std::sort(v.begin(), v.end());
    f.count = v.size();
    f.p50 = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    f.max = v.back();
    return f;
}

// GET /api/me one after another for `seconds`; the latency of each.
std::vector<double> measureMe(int port, const std::string &cookie, int seconds) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(120);
    std::vector<double> out;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        auto r = http.Get("/api/me", pevra::bench::headers(cookie));
        out.push_back(r && r->status == 200 ? ms(Clock::now() - t0) : 1e9);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
}

void print(const char *what, const Figures &f) {
    std::printf("%-34s n=%-5zu p50=%8.2f ms  p99=%8.2f ms  max=%8.2f ms\n", what, f.count, f.p50, f.p99, f.max);
}
} // namespace

int main(int argc, char **argv) {
    int uploads = 16;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--uploads") {
            uploads = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--seconds") {
            seconds = std::clamp(std::atoi(argv[i + 1]), 1, 120);
        }
    }
    pevra::bench::Server server = pevra::bench::startServer("pevra-media-load");
    httplib::Client http("127.0.0.1", server.port);
    const std::string cookie = pevra::bench::registerUser(http, "loadmedia").cookie;

    print("GET /api/me alone", figures(measureMe(server.port, cookie, seconds)));

    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<double> uploadTimes;
    std::vector<std::thread> uploaders;
    for (int i = 0; i < uploads; ++i) {
        uploaders.emplace_back([&] {
            httplib::Client up("127.0.0.1", server.port);
            up.set_read_timeout(120);
            while (!stop) {
                const auto t0 = Clock::now();
                auto r = up.Post("/api/uploads?kind=voice&name=v.gif", pevra::bench::headers(cookie), kGif, "audio/ogg");
                std::lock_guard lock(mutex);
                uploadTimes.push_back(r ? ms(Clock::now() - t0) : 1e9);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Figures during = figures(measureMe(server.port, cookie, seconds));
    stop = true;
    for (auto &t : uploaders) {
        t.join();
    }
    char what[64];
    std::snprintf(what, sizeof what, "GET /api/me during %d uploads", uploads);
    print(what, during);
    print("the uploads (kind voice, GIF)", figures(uploadTimes));

    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::filesystem::remove_all(server.dir);
    return 0;
}
