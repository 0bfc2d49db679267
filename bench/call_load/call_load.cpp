// call_load: starts pevra-server on a free loopback port with a throw-away data directory, pairs
// users in direct chats, and has every pair run calls back to back for a fixed time: start,
// accept, an offer and an answer, ICE candidates both ways, connected, end. It reports calls set
// up per second, signals relayed and signals lost.
//
//   call_load [--pairs N] [--ice K] [--seconds S]

#include "load_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
using pevra::bench::Server;
using pevra::bench::headers;
using pevra::bench::startServer;

// One user's event stream: counts relayed signals per call and notes calls that rang.
struct Stream {
    // Set by main before the stream's thread starts, and only read after that.
    std::string cookie;
    // Atomic because the stream's own thread sets it while the main thread waits for it.
    std::atomic<bool> ready{false};
    // Guards the three maps below: the stream's thread updates them while main may be counting.
    std::mutex mutex;
    // Call id to the number of signals received, whatever their type.
    std::map<std::string, int> signals;
    // Call id to the number of candidates that did not carry a higher number than the one before.
    std::map<std::string, int> outOfOrder;
    std::map<std::string, int> lastIce;
    // Held here rather than inside readStream, so that code with access to the Stream can reach
    // the client while the thread is reading.
    std::unique_ptr<httplib::Client> http;
    std::thread thread;
};

// Body of a stream's thread. It fills the Stream through the callback, which main later reads to
// learn what was delivered.
void readStream(Stream &s, int port, const std::atomic<bool> &stop) {
    s.http = std::make_unique<httplib::Client>("127.0.0.1", port);
    s.http->set_read_timeout(120);
    pevra::bench::readEvents(*s.http, s.cookie, stop, [&s](const std::string &name, const std::string &data) {
        if (name == "ready") {
            s.ready = true;
        } else if (name == "call-signal") {
            // Parsing without exceptions gives a discarded value for bad input, which is not an
            // object and is therefore ignored.
            json m = json::parse(data, nullptr, false);
            if (m.is_object()) {
                const std::string id = m.value("id", "");
                std::lock_guard lock(s.mutex);
                ++s.signals[id];
                if (m.value("type", "") == "ice") {
                    // The workers number their candidates "c:0", "c:1" and so on; cutting two
                    // characters leaves the number.
                    const int seq = std::stoi(m["data"].value("candidate", "c:0").substr(2));
                    // A stream receives only the other party's candidates, so each call has a
                    // single rising sequence here. For 0, 1, 3, 2 the last one counts as out of
                    // order. A repeat counts too, but a gap does not: losses are found by
                    // comparing totals.
                    auto [it, fresh] = s.lastIce.emplace(id, seq);
                    if (!fresh) {
                        if (seq <= it->second) {
                            ++s.outOfOrder[id];
                        }
                        it->second = seq;
                    }
                }
            }
        }
    });
}

// True only for status 200; a failed connection and any other status both give false and leave out
// untouched. A body that is not JSON still returns true, with a discarded value in out.
bool post(httplib::Client &http, const std::string &cookie, const std::string &path, const json &body,
          json *out = nullptr) {
    auto r = http.Post(path, headers(cookie), body.dump(), "application/json");
    if (!r || r->status != 200) {
        return false;
    }
    if (out) {
        *out = json::parse(r->body, nullptr, false);
    }
    return true;
}
} // namespace

int main(int argc, char **argv) {
    int pairs = 20;
    int ice = 4;
    int seconds = 5;
    // Takes arguments as flag and value; a last flag without a value is ignored, and an unknown
    // flag is skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::stoi(argv[i + 1]);
        if (a == "--pairs") {
            pairs = std::clamp(v, 1, 500);
        } else if (a == "--ice") {
            ice = std::clamp(v, 0, 50);
        } else if (a == "--seconds") {
            seconds = std::clamp(v, 1, 120);
        }
    }
    Server server = startServer("pevra-calls");

    // Sized once and never grown: a Stream holds a mutex and atomics and cannot be moved, and the
    // threads keep references to the elements. Users 2p and 2p + 1 form pair p, the even one
    // calling.
    std::vector<Stream> conns(static_cast<size_t>(2 * pairs));
    std::vector<std::string> ids(conns.size());
    std::vector<std::string> chats(static_cast<size_t>(pairs));
    {
        httplib::Client http("127.0.0.1", server.port);
        for (size_t u = 0; u < conns.size(); ++u) {
            const pevra::bench::Account account = pevra::bench::registerUser(http, "call" + std::to_string(u));
            ids[u] = account.id;
            conns[u].cookie = account.cookie;
        }
        for (int p = 0; p < pairs; ++p) {
            json out;
            post(http, conns[2 * p].cookie, "/api/chats", {{"peerId", ids[2 * p + 1]}}, &out);
            chats[p] = out["id"];
        }
    }
    std::atomic<bool> stop{false};
    for (auto &c : conns) {
        c.thread = std::thread([&c, &server, &stop] { readStream(c, server.port, stop); });
    }
    // Calls begin only after the streams are up; a signal sent before its receiver listens could
    // be counted as lost.
    pevra::bench::waitUntilReady(conns);

    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
    std::atomic<long> relayed{0};
    std::mutex expectMutex;
    std::vector<std::pair<std::string, int>> expectations; // (call id, signals both parties together should get)
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int p = 0; p < pairs; ++p) {
        // p is captured by value because the loop changes it while the threads run. Each side has
        // its own client, kept alive so that the requests reuse one connection.
        workers.emplace_back([&, p] {
            httplib::Client caller("127.0.0.1", server.port);
            httplib::Client callee("127.0.0.1", server.port);
            caller.set_keep_alive(true);
            caller.set_tcp_nodelay(true);
            callee.set_tcp_nodelay(true);
            callee.set_keep_alive(true);
            const std::string &a = conns[2 * p].cookie;
            const std::string &b = conns[2 * p + 1].cookie;
            // The deadline is checked only between calls, so a call under way at the end is still
            // finished.
            while (Clock::now() < end) {
                json started;
                if (!post(caller, a, "/api/calls", {{"chat", chats[p]}, {"video", false}, {"device", "bench-caller-01"}},
                          &started)) {
                    ++failed;
                    continue;
                }
                const std::string id = started["call"]["id"];
                const std::string path = "/api/calls/" + id;
                // From here on ok chains the steps: after the first failure the remaining requests
                // are not sent.
                bool ok = post(callee, b, path + "/action", {{"action", "accept"}, {"device", "bench-callee-01"}});
                ok = ok && post(caller, a, path + "/signal",
                                {{"type", "offer"}, {"data", {{"type", "offer"}, {"sdp", "v=0"}}}, {"device", "bench-caller-01"}});
                ok = ok && post(callee, b, path + "/signal",
                                {{"type", "answer"}, {"data", {{"type", "answer"}, {"sdp", "v=0"}}}, {"device", "bench-callee-01"}});
                for (int k = 0; ok && k < ice; ++k) {
                    const json cand = {{"candidate", "c:" + std::to_string(k)}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
                    ok = post(caller, a, path + "/signal", {{"type", "ice"}, {"data", cand}, {"device", "bench-caller-01"}}) &&
                         post(callee, b, path + "/signal", {{"type", "ice"}, {"data", cand}, {"device", "bench-callee-01"}});
                }
                ok = ok && post(caller, a, path + "/action", {{"action", "connected"}, {"device", "bench-caller-01"}});
                ok = ok && post(caller, a, path + "/action", {{"action", "end"}, {"device", "bench-caller-01"}});
                if (!ok) {
                    // A failed call adds no expectation, so signals it never sent are not reported
                    // as lost.
                    ++failed;
                    continue;
                }
                ++calls;
                // One offer, one answer and the candidates of both sides: with 4 candidates each
                // way, 10 signals.
                relayed += 2 + 2 * ice;
                std::lock_guard lock(expectMutex);
                expectations.emplace_back(id, 2 + 2 * ice);
            }
        });
    }
    for (auto &t : workers) {
        t.join();
    }
    // Taken after the joins, so it includes the calls that ran past the deadline and the rate is
    // not overstated.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    // Signals are counted per call over every stream: each party gets only the other's.
    const auto missing = [&] {
        long lost = 0;
        long disordered = 0;
        std::map<std::string, int> got;
        for (auto &c : conns) {
            std::lock_guard lock(c.mutex);
            for (const auto &[id, n] : c.signals) {
                got[id] += n;
            }
            for (const auto &[id, n] : c.outOfOrder) {
                disordered += n;
            }
        }
        for (const auto &[id, want] : expectations) {
            // Clamped per call so that a surplus in one cannot hide a loss in another: 8 of 10
            // adds 2, 12 of 10 adds 0. A call no stream has seen reads as 0 and counts in full.
            lost += std::max(0, want - got[id]);
        }
        return std::pair{lost, disordered};
    };
    // The last signals may still be on their way when the workers finish, so the count is repeated
    // every 100 ms until nothing is missing or 10 seconds have passed.
    const auto drainUntil = Clock::now() + std::chrono::seconds(10);
    auto [lost, disordered] = missing();
    while (lost > 0 && Clock::now() < drainUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::tie(lost, disordered) = missing();
    }

    std::printf("pairs %d, %d candidates each way, %d s\n", pairs, ice, seconds);
    std::printf("calls: %d set up and ended, %d failed, %.1f calls/s\n", calls.load(), failed.load(), calls / elapsed);
    std::printf("signals: %ld relayed, %ld lost, %ld out of order\n", relayed.load(), lost, disordered);

    pevra::bench::shutDown(server, conns, stop);
    return lost == 0 && failed == 0 && disordered == 0 ? 0 : 2;
}
