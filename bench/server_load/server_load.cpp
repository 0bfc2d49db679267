// server_load: starts pevra-server on a free loopback port with a throw-away data directory,
// opens N event streams (two sessions per user, users paired in direct chats), sends M messages
// per second for a fixed time after a warm-up that is not counted, then reports the send rate, delivery latency, lost events, the
// server's memory and threads, and how fast ordinary requests stayed meanwhile. Two abuse modes
// run beside it: slow clients sending their headers a byte every 5 s, and anonymous requests
// with 100 MiB bodies. Loopback only, bounded in time.
//
// Sends the server refuses as overloaded (503) are counted apart from failures; --idle S first
// measures the server's CPU with every stream open and nothing sent, and --rate 0 sends nothing.
//
//   server_load [--streams N] [--rate M] [--seconds S] [--slow-headers N] [--big-bodies N]
//               [--stalled-streams N] [--pad BYTES] [--warmup S] [--idle S] [--max-connections N]
//
// --max-connections goes to the server: its own cap keeps a sixteenth of the open-files limit
// back for the files it reads, so near the limit only an explicit cap lets every stream open.

#include "load_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

int connectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Stream {
    std::string cookie;
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::set<std::int64_t> seen;
    std::vector<std::int64_t> latencies;
    // Read by one of the readers below.
    int fd = -1;
    std::string in;
    bool headDone = false;
    std::string line;
    std::string name;
    std::string data;
};

void onEvent(Stream &s, const std::string &name, const std::string &data) {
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
}

// The event text of one chunk's payload, line by line; an empty line ends an event.
void feedEvents(Stream &s, std::string_view text) {
    for (char ch : text) {
        if (ch != '\n') {
            s.line.push_back(ch);
            continue;
        }
        if (s.line.empty()) {
            onEvent(s, s.name, s.data);
            s.name.clear();
            s.data.clear();
        } else if (s.line.rfind("event: ", 0) == 0) {
            s.name = s.line.substr(7);
        } else if (s.line.rfind("data: ", 0) == 0) {
            s.data += s.line.substr(6);
        }
        s.line.clear();
    }
}

// Takes what arrived on a stream: the answer's head, then chunks. False once the server refused
// the stream or ended it.
bool parseStream(Stream &s) {
    if (!s.headDone) {
        const auto end = s.in.find("\r\n\r\n");
        if (end == std::string::npos) {
            return s.in.size() < 16384;
        }
        if (s.in.rfind("HTTP/1.1 200", 0) != 0) {
            return false;
        }
        s.in.erase(0, end + 4);
        s.headDone = true;
    }
    size_t at = 0;
    for (;;) {
        const auto eol = s.in.find("\r\n", at);
        if (eol == std::string::npos) {
            break;
        }
        const size_t size = std::strtoul(s.in.c_str() + at, nullptr, 16);
        if (s.in.size() < eol + 2 + size + 2) {
            break; // the chunk is not complete yet
        }
        if (size == 0) {
            return false; // the last chunk: the server ended the stream
        }
        feedEvents(s, std::string_view(s.in).substr(eol + 2, size));
        at = eol + 2 + size + 2;
    }
    s.in.erase(0, at);
    return true;
}

// A few threads read every stream through epoll: one thread per stream would put thousands of
// threads of the tool's own on the cores the server is measured on.
class StreamReaders {
public:
    StreamReaders(std::vector<Stream> &streams, int port, int threads) : streams_(streams) {
        for (int t = 0; t < threads; ++t) {
            epolls_.push_back(epoll_create1(0));
        }
        for (size_t i = 0; i < streams.size(); ++i) {
            Stream &s = streams[i];
            s.fd = connectLoopback(port);
            if (s.fd < 0) {
                continue;
            }
            const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pevra-Client: web\r\n"
                                    "Cookie: pevra_session=" + s.cookie + "\r\n\r\n";
            send(s.fd, req.data(), req.size(), MSG_NOSIGNAL);
            fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &s;
            epoll_ctl(epolls_[i % epolls_.size()], EPOLL_CTL_ADD, s.fd, &ev);
        }
        for (int ep : epolls_) {
            threads_.emplace_back([this, ep] { run(ep); });
        }
    }
    ~StreamReaders() { stop(); }
    StreamReaders(const StreamReaders &) = delete;
    StreamReaders &operator=(const StreamReaders &) = delete;

    void stop() {
        stop_ = true;
        for (auto &t : threads_) {
            t.join();
        }
        threads_.clear();
        for (int ep : epolls_) {
            close(ep);
        }
        epolls_.clear();
        for (Stream &s : streams_) {
            if (s.fd >= 0) {
                close(s.fd);
                s.fd = -1;
            }
        }
    }

private:
    void run(int ep) {
        std::vector<epoll_event> events(256);
        std::vector<char> buffer(1 << 16);
        while (!stop_) {
            const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                auto &s = *static_cast<Stream *>(events[i].data.ptr);
                bool alive = true;
                for (;;) {
                    const auto got = recv(s.fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        s.in.append(buffer.data(), static_cast<size_t>(got));
                        continue;
                    }
                    alive = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
                    break;
                }
                if (!parseStream(s) || !alive) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
                    close(s.fd);
                    s.fd = -1;
                }
            }
        }
    }

    std::vector<Stream> &streams_;
    std::atomic<bool> stop_{false};
    std::vector<int> epolls_;
    std::vector<std::thread> threads_;
};

// Ordinary requests while the load runs: GET /api/me every 50 ms, timed.
struct Probe {
    std::vector<double> ms;
    int failed = 0;
    std::thread thread;
    void start(int port, const std::string &cookie, const std::atomic<bool> &stop) {
        thread = std::thread([this, port, cookie, &stop] {
            while (!stop) {
                httplib::Client http("127.0.0.1", port);
                http.set_read_timeout(30);
                const auto t0 = Clock::now();
                auto r = http.Get("/api/me", headers(cookie));
                const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!r || r->status != 200) {
                    ++failed;
                } else {
                    ms.push_back(took);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void report() {
        thread.join();
        std::sort(ms.begin(), ms.end());
        auto at = [&](double p) { return ms.empty() ? 0.0 : ms[static_cast<size_t>(p * (ms.size() - 1))]; };
        std::printf("ordinary requests meanwhile: %zu ok, %d failed; p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    ms.size(), failed, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back());
    }
};

// Connections that send their request head one byte every 5 s and never finish it.
void slowHeaders(int port, int count, const std::atomic<bool> &stop, std::atomic<int> &open, std::atomic<int> &cut) {
    std::vector<int> fds;
    for (int i = 0; i < count && !stop; ++i) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            fds.push_back(fd);
        }
    }
    open = static_cast<int>(fds.size());
    const std::string head = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
    for (size_t k = 0; !stop; ++k) {
        int alive = 0;
        for (int &fd : fds) {
            if (fd < 0) {
                continue;
            }
            // A server that gave up on the head has closed: a read sees the end at once.
            char scratch[256];
            const auto got = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
            const char byte = k < head.size() ? head[k] : 'a';
            if (got == 0 || (send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)) {
                close(fd);
                fd = -1;
                continue;
            }
            ++alive;
        }
        cut = static_cast<int>(fds.size()) - alive;
        for (int i = 0; i < 50 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    for (int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Event streams that are opened and never read (a small receive buffer, nothing taken from it).
std::vector<int> stalledStreams(int port, const std::vector<std::string> &cookies) {
    std::vector<int> fds;
    for (const auto &cookie : cookies) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            continue;
        }
        const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: pevra_session=" + cookie +
                                "\r\n\r\n";
        send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    return fds;
}

// How many of them the server has closed (their end shows once the buffered bytes are read).
int closedStreams(std::vector<int> &fds) {
    int closed = 0;
    std::vector<char> scratch(1 << 20);
    for (int fd : fds) {
        for (;;) {
            const auto n = recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++closed;
                break;
            }
            if (n < 0) {
                break;
            }
        }
        close(fd);
    }
    return closed;
}

// An anonymous request declaring a 100 MiB body, then sending it.
void bigBody(int port, const std::atomic<bool> &stop, std::atomic<long> &refused) {
    const int fd = connectLoopback(port);
    if (fd < 0) {
        return;
    }
    const long size = 100L << 20;
    const std::string head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pevra-Client: load\r\n"
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string block(1 << 20, ' ');
    for (long sent = 0; sent < size && !stop;) {
        const auto n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += n;
    }
    char answer[64] = {};
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (recv(fd, answer, sizeof answer - 1, 0) > 12 && std::string(answer).rfind("HTTP/1.1 413", 0) == 0) {
        ++refused;
    }
    close(fd);
}

// The cores the server runs on: PEVRA_LOAD_SERVER_CPUS ("0-3", "0,2,4-5"), else the tool's own.
int serverCores() {
    const char *list = std::getenv("PEVRA_LOAD_SERVER_CPUS");
    if (!list || !*list) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    }
    int count = 0;
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto dash = item.find('-');
        const int from = std::atoi(item.c_str());
        const int to = dash == std::string::npos ? from : std::atoi(item.c_str() + dash + 1);
        count += std::max(0, to - from + 1);
    }
    return count;
}
} // namespace

int main(int argc, char **argv) {
    int streams = 500;
    int rate = 1000;
    int seconds = 10;
    int slow = 0;
    int big = 0;
    int stalled = 0;
    int pad = 0;
    int warmup = 2;
    int idle = 0;
    int maxConnections = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::stoi(argv[i + 1]);
        if (a == "--streams") {
            streams = std::max(4, v - v % 4);
        } else if (a == "--rate") {
            rate = std::max(0, v);
        } else if (a == "--seconds") {
            seconds = std::clamp(v, 1, 120);
        } else if (a == "--slow-headers") {
            slow = std::clamp(v, 0, 20000);
        } else if (a == "--big-bodies") {
            big = std::clamp(v, 0, 100);
        } else if (a == "--pad") {
            pad = std::clamp(v, 0, 3900);
        } else if (a == "--warmup") {
            warmup = std::clamp(v, 0, 60);
        } else if (a == "--idle") {
            idle = std::clamp(v, 0, 600);
        } else if (a == "--stalled-streams") {
            stalled = std::clamp(v, 0, 1000);
        } else if (a == "--max-connections") {
            maxConnections = std::max(0, v);
        }
    }
    // Every stream and slow client is a descriptor here and in the server.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // All load comes from one address; the per-address cap would otherwise be what is measured.
    // A send holds its worker until its group commit: more workers, larger commits. I/O threads
    // as the server picks them for the cores it runs on, given to an older build compared
    // against it too.
    const std::string ioThreads = std::to_string(std::clamp(serverCores(), 4, 8));
    std::vector<std::string> serverArgs{"--max-connections-per-address", "100000", "--workers", "64", "--io-threads",
                                        ioThreads};
    if (maxConnections > 0) {
        serverArgs.insert(serverArgs.end(), {"--max-connections", std::to_string(maxConnections)});
    }
    Server server = startServer("pevra-load", "127.0.0.1:0", serverArgs);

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
    // Chats as they are after some use, each already holding a message: a chat's first message
    // also lists it for the peer, a one-time cost that is not what is measured here.
    {
        std::vector<std::thread> openers;
        const int n = 8;
        for (int t = 0; t < n; ++t) {
            openers.emplace_back([&, t] {
                httplib::Client http("127.0.0.1", server.port);
                http.set_keep_alive(true);
                for (size_t p = static_cast<size_t>(t); p < chats.size(); p += n) {
                    const json body = {{"body", "привет"}, {"clientId", "W" + std::to_string(p)}};
                    http.Post("/api/chats/" + chats[p] + "/messages", headers(conns[4 * p].cookie), body.dump(),
                              "application/json");
                }
            });
        }
        for (auto &t : openers) {
            t.join();
        }
    }
    const auto openStart = Clock::now();
    StreamReaders readers(conns, server.port, 2);
    pevra::bench::waitUntilReady(conns);
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    // Further sessions of the first users, whose streams never read what they are sent.
    std::vector<int> stalledFds;
    if (stalled > 0) {
        httplib::Client http("127.0.0.1", server.port);
        std::vector<std::string> cookies;
        for (int i = 0; i < stalled; ++i) {
            json again = {{"username", "load" + std::to_string(i % users)}, {"password", "load-password-1"}};
            cookies.push_back(cookieOf(http.Post("/api/login", headers(""), again.dump(), "application/json")));
        }
        stalledFds = stalledStreams(server.port, cookies);
    }
    const long rssOpen = pevra::bench::procStatus(server.pid, "VmRSS");
    if (idle > 0) {
        const double before = pevra::bench::cpuSeconds(server.pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle));
        const double used = pevra::bench::cpuSeconds(server.pid) - before;
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("idle: the server used %.2f %% of a core over %.0f s with %d streams open\n", 100.0 * used / wall,
                    wall, streams);
    }

    std::atomic<bool> stopAbuse{false};
    Probe probe;
    probe.start(server.port, conns[0].cookie, stopAbuse);
    std::atomic<int> slowOpen{0};
    std::atomic<int> slowCut{0};
    std::thread slowThread;
    if (slow > 0) {
        slowThread = std::thread([&] { slowHeaders(server.port, slow, stopAbuse, slowOpen, slowCut); });
    }
    std::atomic<long> bigRefused{0};
    std::vector<std::thread> bigThreads;
    const long hwmBefore = pevra::bench::procStatus(server.pid, "VmHWM");
    for (int i = 0; i < big; ++i) {
        bigThreads.emplace_back([&] { bigBody(server.port, stopAbuse, bigRefused); });
    }

    // Paced senders, each with its own connection, waiting for each answer: enough of them that
    // a slow answer delays only its own sender's next turn (about 16 sends/s each).
    const int senders = rate == 0 ? 0 : std::clamp(rate / 16, 256, 4096);
    std::atomic<int> sent{0};
    std::atomic<int> refused{0}; // answered 503: overloaded, to be sent again later
    std::vector<std::vector<float>> answerMs(static_cast<size_t>(senders)); // accepted sends' round trips
    std::atomic<int> late{0}; // sends that started more than 100 ms after their turn
    std::atomic<int> failed{0};
    std::mutex idsMutex;
    std::vector<std::pair<int, std::int64_t>> sentIds; // (pair, message id)
    // The first seconds at the asked rate warm the server up (its connections, caches, the log's
    // first checkpoints) and are not counted.
    const auto warmStart = Clock::now();
    double cpuAtStart = -1; // the server's CPU time when the counted sends begin
    const auto start = warmStart + std::chrono::seconds(warmup);
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int w = 0; w < senders; ++w) {
        workers.emplace_back([&, w] {
            httplib::Client http("127.0.0.1", server.port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            const double interval = static_cast<double>(senders) / rate;
            for (long k = 0;; ++k) {
                const auto due = warmStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>((static_cast<double>(k) + w / double(senders)) * interval));
                if (due >= end) {
                    break;
                }
                std::this_thread::sleep_until(due);
                if (due >= start && Clock::now() - due > std::chrono::milliseconds(100)) {
                    ++late;
                }
                const int pair = static_cast<int>((k * senders + w) % chats.size());
                const int who = 4 * pair + 2 * static_cast<int>(k % 2);
                const std::string padding(static_cast<size_t>(pad), 'x');
                const bool warming = due < start;
                json body = {{"body", (warming ? "w=" : "t=") + std::to_string(nowUs()) + " " + padding},
                             {"clientId", "L" + std::to_string(w) + "x" + std::to_string(k)}};
                const auto asked = Clock::now();
                auto r = http.Post("/api/chats/" + chats[pair] + "/messages", headers(conns[who].cookie), body.dump(),
                                   "application/json");
                if (r && r->status == 503) {
                    refused += warming ? 0 : 1;
                    continue;
                }
                if (!r || r->status != 200) {
                    ++failed;
                    continue;
                }
                if (warming) {
                    continue;
                }
                ++sent;
                answerMs[static_cast<size_t>(w)].push_back(
                    std::chrono::duration<float, std::milli>(Clock::now() - asked).count());
                std::lock_guard lock(idsMutex);
                sentIds.emplace_back(pair, json::parse(r->body)["message"]["id"].get<std::int64_t>());
            }
        });
    }
    if (senders > 0) {
        std::this_thread::sleep_until(start);
        cpuAtStart = pevra::bench::cpuSeconds(server.pid);
    }
    for (auto &t : workers) {
        t.join();
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double sendCpu = cpuAtStart < 0 ? 0 : pevra::bench::cpuSeconds(server.pid) - cpuAtStart;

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
    const long rssEnd = pevra::bench::procStatus(server.pid, "VmRSS");
    const long hwm = pevra::bench::procStatus(server.pid, "VmHWM");
    const long threads = pevra::bench::procStatus(server.pid, "Threads");
    for (auto &t : bigThreads) {
        t.join();
    }
    const long hwmAfterBig = pevra::bench::procStatus(server.pid, "VmHWM");
    stopAbuse = true;
    if (slowThread.joinable()) {
        slowThread.join();
    }

    std::printf("streams %d (opened in %.2f s), target %d sends/s for %d s after %d s of warm-up\n", streams,
                openSeconds, rate, seconds, warmup);
    const double achieved = sent / sendSeconds;
    const double offered = (sent + refused) / sendSeconds;
    std::vector<float> answers;
    for (const auto &own : answerMs) {
        answers.insert(answers.end(), own.begin(), own.end());
    }
    std::sort(answers.begin(), answers.end());
    auto answerAt = [&](double p) { return answers.empty() ? 0.0 : answers[static_cast<size_t>(p * (answers.size() - 1))]; };
    std::printf("sends: %d ok, %d refused as overloaded (503), %d failed; %.0f sends/s accepted of %.0f offered by %d "
                "senders; accepted answers p50 %.2f ms, p99 %.2f ms\n",
                sent.load(), refused.load(), failed.load(), achieved, offered, senders, answerAt(0.5), answerAt(0.99));
    if (sent > 0) {
        std::printf("server CPU while sending: %.2f cores, %.0f us a send accepted\n", sendCpu / sendSeconds,
                    1e6 * sendCpu / sent);
    }
    if (rate > 0 && (offered < 0.97 * rate || late > (sent + refused) / 100)) {
        std::printf("NOTE: the asked rate was not kept: %.0f of %d sends/s offered, %d sends started over 100 ms late\n",
                    offered, rate, late.load());
    }
    std::printf("events: %zu delivered, %zu lost; delivery latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                all.size(), lost, pct(0.50), pct(0.99), all.empty() ? 0.0 : all.back() / 1000.0);
    std::printf("server: RSS %.0f MB with streams open, %.0f MB at the end, peak %.0f MB; %ld threads\n",
                rssOpen / 1024.0, rssEnd / 1024.0, hwm / 1024.0, threads);
    probe.report();
    if (slow > 0) {
        std::printf("slow-header clients: %d opened, %d cut off by the server\n", slowOpen.load(), slowCut.load());
    }
    if (stalled > 0) {
        const size_t opened = stalledFds.size();
        std::printf("stalled streams: %zu opened, %d closed by the server\n", opened, closedStreams(stalledFds));
    }
    if (big > 0) {
        std::printf("big bodies: %d sent, %ld answered 413; server peak RSS %.0f MB before, %.0f MB after\n", big,
                    bigRefused.load(), hwmBefore / 1024.0, hwmAfterBig / 1024.0);
    }

    readers.stop();
    kill(server.pid, SIGTERM);
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::filesystem::remove_all(server.dir);
    return lost == 0 && failed == 0 ? 0 : 2;
}
