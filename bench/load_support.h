#pragma once
// What the loopback load tools share: a throw-away pevra-server (killed with its parent) on a
// fresh data folder, accounts, the client's headers and session cookie, and event streams.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pevra::bench {

struct Server {
    int pid = -1;
    int port = 0;
    std::filesystem::path dir;
};

// Starts the server on a new folder named after prefix, listening on `listen`; the tool ends
// when it does not start. PEVRA_LOAD_SERVER names another server program (an older build, for
// comparisons); it gets the same `extra` arguments, so that both run with the same threads and
// limits instead of the other one's defaults.
inline Server startServer(const std::string &prefix, const std::string &listen = "127.0.0.1:0",
                          std::vector<std::string> extra = {}) {
    std::signal(SIGPIPE, SIG_IGN);
    Server s;
    s.dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(s.dir);
    const std::string dir = s.dir.string();
    int out[2];
    if (pipe(out) != 0) {
        std::exit(1);
    }
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const char *other = std::getenv("PEVRA_LOAD_SERVER");
        std::string program = other && *other ? other : PEVRA_SERVER_BIN;
        std::vector<std::string> args = {program,           "--listen", listen,          "--data", dir, "--quiet",
                                         "--password-cost", "10",       "--attempt-limit", "1000000"};
        args.insert(args.end(), extra.begin(), extra.end());
        // PEVRA_LOAD_SERVER_CPUS ("0-3") keeps the server on its own cores, the tool on the others.
        if (const char *cpus = std::getenv("PEVRA_LOAD_SERVER_CPUS"); cpus && *cpus) {
            args.insert(args.begin(), {"taskset", "-c", cpus});
            program = "/usr/bin/taskset";
        }
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char ch = 0;
    while (read(out[0], &ch, 1) == 1) {
        if (ch == '\n') {
            if (line.find("listening on ") != std::string::npos) {
                s.port = std::stoi(line.substr(line.rfind(':') + 1));
                break;
            }
            line.clear();
        } else {
            line.push_back(ch);
        }
    }
    close(out[0]);
    if (s.port == 0) {
        std::fprintf(stderr, "server did not start on %s\n", listen.c_str());
        std::exit(1);
    }
    return s;
}

inline httplib::Headers headers(const std::string &cookie) {
    httplib::Headers h = {{"X-Pevra-Client", "web"}};
    if (!cookie.empty()) {
        h.emplace("Cookie", "pevra_session=" + cookie);
    }
    return h;
}

inline std::string cookieOf(const httplib::Result &r) {
    for (const auto &[k, v] : r->headers) {
        if (k == "Set-Cookie" && v.rfind("pevra_session=", 0) == 0) {
            return v.substr(14, v.find(';') - 14);
        }
    }
    return {};
}

struct Account {
    std::string id;
    std::string cookie;
};

// A new account; the tool ends when the server refuses it.
inline Account registerUser(httplib::Client &http, const std::string &login) {
    const nlohmann::json body = {{"username", login}, {"password", "load-password-1"}, {"name", login}};
    auto r = http.Post("/api/register", headers(""), body.dump(), "application/json");
    if (!r || r->status != 200) {
        std::fprintf(stderr, "register failed\n");
        std::exit(1);
    }
    return {nlohmann::json::parse(r->body)["user"]["id"], cookieOf(r)};
}

// Waits until every stream has seen "ready"; the tool ends when they take over a minute.
template <typename Streams> void waitUntilReady(const Streams &streams) {
    const auto start = std::chrono::steady_clock::now();
    while (std::any_of(streams.begin(), streams.end(), [](const auto &s) { return !s.ready.load(); })) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            std::fprintf(stderr, "streams did not open\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The CPU time, user and system, the process has used so far.
inline double cpuSeconds(int pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) {
        return 0;
    }
    char buffer[2048] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    // Fields after the command name, which ends at the last ')': utime and stime are the 12th and 13th.
    const std::string stat(buffer, n);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        const auto space = stat.find(' ', at);
        fields.push_back(stat.substr(at, space == std::string::npos ? std::string::npos : space - at));
        if (space == std::string::npos) {
            break;
        }
        at = space + 1;
    }
    if (fields.size() < 13) {
        return 0;
    }
    return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads a number of kilobytes or a count from the server's /proc status ("VmRSS", "VmHWM", "Threads").
inline long procStatus(int pid, const std::string &key) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) {
        return -1;
    }
    char line[256];
    long value = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::string(line).rfind(key + ":", 0) == 0) {
            value = std::atol(line + key.size() + 1);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// Ends the streams and the server, and removes its folder.
template <typename Streams> void shutDown(Server &server, Streams &streams, std::atomic<bool> &stop) {
    stop = true;
    kill(server.pid, SIGTERM);
    for (auto &s : streams) {
        s.http->stop();
    }
    for (auto &s : streams) {
        s.thread.join();
    }
    int status = 0;
    waitpid(server.pid, &status, 0);
    std::filesystem::remove_all(server.dir);
}

// Reads the event stream until stop is set or the stream ends, calling onEvent(name, data)
// for every complete event.
inline void readEvents(httplib::Client &http, const std::string &cookie, const std::atomic<bool> &stop,
                       const std::function<void(const std::string &, const std::string &)> &onEvent) {
    std::string buffer;
    std::string name;
    std::string data;
    http.Get("/api/events", headers(cookie), [&](const char *p, size_t n) {
        buffer.append(p, n);
        size_t pos = 0;
        while ((pos = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, pos);
            buffer.erase(0, pos + 1);
            if (line.empty()) {
                onEvent(name, data);
                name.clear();
                data.clear();
            } else if (line.rfind("event: ", 0) == 0) {
                name = line.substr(7);
            } else if (line.rfind("data: ", 0) == 0) {
                data += line.substr(6);
            }
        }
        return !stop.load();
    });
}

} // namespace pevra::bench
