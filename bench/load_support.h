#pragma once
// What the loopback load tools share: starting a throw-away pevra-server (killed with its
// parent), the client's headers and session cookie, and reading an event stream.

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace pevra::bench {

struct Server {
    int pid = -1;
    int port = 0;
};

inline Server startServer(const std::string &dir) {
    int out[2];
    if (pipe(out) != 0) {
        std::exit(1);
    }
    Server s;
    s.pid = fork();
    if (s.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        execl(PEVRA_SERVER_BIN, PEVRA_SERVER_BIN, "--listen", "127.0.0.1:0", "--data", dir.c_str(), "--quiet",
              "--password-cost", "10", "--attempt-limit", "1000000", static_cast<char *>(nullptr));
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
