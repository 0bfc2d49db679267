// server_load: starts pevra-server on a free loopback port with a throw-away data directory,
// opens N event streams (two sessions per user, users paired in direct chats), sends M messages
// per second for a fixed time, then reports the send rate, delivery latency and lost events.
//
//   server_load [--streams N] [--rate M] [--seconds S]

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
#include <set>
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
using pevra::bench::cookieOf;
using pevra::bench::headers;
using pevra::bench::startServer;

std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Stream {
    std::string cookie;
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> latencies;
    std::unique_ptr<httplib::Client> http;
    std::thread thread;
};

void readStream(Stream &s, int port, const std::atomic<bool> &stop) {
    s.http = std::make_unique<httplib::Client>("127.0.0.1", port);
    s.http->set_read_timeout(120);
    pevra::bench::readEvents(*s.http, s.cookie, stop, [&s](const std::string &name, const std::string &data) {
        if (name == "ready") {
            s.ready = true;
        } else if (name == "message" && !data.empty()) {
            const auto received = nowUs();
            json m = json::parse(data, nullptr, false);
            if (m.is_object()) {
                const std::string body = m.value("body", "");
                std::lock_guard lock(s.mutex);
                s.seen.insert(m.value("id", 0LL));
                if (body.rfind("t=", 0) == 0) {
                    s.latencies.push_back(received - std::stoll(body.substr(2)));
                }
            }
        }
    });
}
} // namespace

int main(int argc, char **argv) {
    int streams = 500;
    int rate = 1000;
    int seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::stoi(argv[i + 1]);
        if (a == "--streams") {
            streams = std::max(4, v - v % 4);
        } else if (a == "--rate") {
            rate = std::max(1, v);
        } else if (a == "--seconds") {
            seconds = std::clamp(v, 1, 120);
        }
    }
    Server server = startServer("pevra-load");

    // Users in pairs, two sessions each: every message reaches four streams.
    const int users = streams / 2;
    std::vector<std::string> userIds(users);
    std::vector<Stream> conns(static_cast<size_t>(streams));
    {
        httplib::Client http("127.0.0.1", server.port);
        for (int u = 0; u < users; ++u) {
            const std::string login = "load" + std::to_string(u);
            const pevra::bench::Account account = pevra::bench::registerUser(http, login);
            userIds[u] = account.id;
            conns[2 * u].cookie = account.cookie;
            json login2 = {{"username", login}, {"password", "load-password-1"}};
            auto l = http.Post("/api/login", headers(""), login2.dump(), "application/json");
            conns[2 * u + 1].cookie = cookieOf(l);
        }
    }
    std::vector<std::string> chats(users / 2);
    {
        httplib::Client http("127.0.0.1", server.port);
        for (int p = 0; p < users / 2; ++p) {
            auto r = http.Post("/api/chats", headers(conns[4 * p].cookie), json{{"peerId", userIds[2 * p + 1]}}.dump(),
                               "application/json");
            chats[p] = json::parse(r->body)["id"];
        }
    }
    std::atomic<bool> stop{false};
    const auto openStart = Clock::now();
    for (auto &c : conns) {
        c.thread = std::thread([&c, &server, &stop] { readStream(c, server.port, stop); });
    }
    pevra::bench::waitUntilReady(conns);
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();

    // Paced senders, each with its own connection.
    const int senders = 64;
    std::atomic<int> sent{0};
    std::atomic<int> failed{0};
    std::mutex idsMutex;
    std::vector<std::pair<int, std::int64_t>> sentIds; // (pair, message id)
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int w = 0; w < senders; ++w) {
        workers.emplace_back([&, w] {
            httplib::Client http("127.0.0.1", server.port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            const double interval = static_cast<double>(senders) / rate;
            for (long k = 0;; ++k) {
                const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>((static_cast<double>(k) + w / double(senders)) * interval));
                if (due >= end) {
                    break;
                }
                std::this_thread::sleep_until(due);
                const int pair = static_cast<int>((k * senders + w) % chats.size());
                const int who = 4 * pair + 2 * static_cast<int>(k % 2);
                json body = {{"body", "t=" + std::to_string(nowUs())},
                             {"clientId", "L" + std::to_string(w) + "x" + std::to_string(k)}};
                auto r = http.Post("/api/chats/" + chats[pair] + "/messages", headers(conns[who].cookie), body.dump(),
                                   "application/json");
                if (!r || r->status != 200) {
                    ++failed;
                    continue;
                }
                ++sent;
                std::lock_guard lock(idsMutex);
                sentIds.emplace_back(pair, json::parse(r->body)["message"]["id"].get<std::int64_t>());
            }
        });
    }
    for (auto &t : workers) {
        t.join();
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Let the last events arrive, then count.
    const auto expected = [&] {
        size_t missing = 0;
        for (const auto &[pair, id] : sentIds) {
            for (int k = 0; k < 4; ++k) {
                auto &c = conns[static_cast<size_t>(4 * pair + k)];
                std::lock_guard lock(c.mutex);
                missing += c.seen.count(id) ? 0 : 1;
            }
        }
        return missing;
    };
    const auto drainUntil = Clock::now() + std::chrono::seconds(10);
    size_t lost = expected();
    while (lost > 0 && Clock::now() < drainUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lost = expected();
    }
    std::vector<std::int64_t> all;
    for (auto &c : conns) {
        std::lock_guard lock(c.mutex);
        all.insert(all.end(), c.latencies.begin(), c.latencies.end());
    }
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1000.0; };

    std::printf("streams %d (opened in %.2f s), target %d sends/s for %d s\n", streams, openSeconds, rate, seconds);
    std::printf("sends: %d ok, %d failed, %.0f sends/s\n", sent.load(), failed.load(), sent / sendSeconds);
    std::printf("events: %zu delivered, %zu lost; delivery latency p50 %.2f ms, p99 %.2f ms\n", all.size(), lost,
                pct(0.50), pct(0.99));

    pevra::bench::shutDown(server, conns, stop);
    return lost == 0 && failed == 0 ? 0 : 2;
}
