#pragma once
// Runs the real pevra-server on a free loopback port with a private data directory, and talks
// to it over HTTP the way the client does (cookie session, client header, event stream).

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pevra::server::test {

using json = nlohmann::json;

class ServerProcess {
public:
    // Starts the server over `dataDir`; extra arguments are appended to the command line.
    // `openFiles` > 0 sets the program's open-files limit (soft and hard).
    explicit ServerProcess(std::string dataDir, std::vector<std::string> extra = {}, int openFiles = 0);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] bool running() const { return pid_ > 0; }
    [[nodiscard]] const std::string &output() const { return output_; }
    // Sends SIGTERM and waits; returns the exit status.
    int stop();

private:
    std::string dataDir_;
    int pid_ = -1;
    int port_ = 0;
    std::string output_;
};

struct Reply {
    int status = 0;
    json body;
    std::string raw;
    httplib::Headers headers;
    [[nodiscard]] std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
    [[nodiscard]] std::string header(const std::string &name) const;
};

class Client {
public:
    explicit Client(int port);

    Reply get(const std::string &path);
    Reply post(const std::string &path, const json &body = json::object());
    Reply patch(const std::string &path, const json &body);
    Reply del(const std::string &path, const json &body = json());
    Reply upload(const std::string &kind, const std::string &name, const std::string &mime, const std::string &bytes);
    Reply raw(const std::string &method, const std::string &path, const std::string &body,
              const httplib::Headers &headers, bool withSession = true);

    // Registers and signs in; returns the user object.
    json signUp(const std::string &login, const std::string &name, const std::string &password = "correct-horse-1");
    json signIn(const std::string &login, const std::string &password = "correct-horse-1");

    [[nodiscard]] const std::string &cookie() const { return cookie_; }
    void setCookie(std::string cookie) { cookie_ = std::move(cookie); }
    [[nodiscard]] int port() const { return port_; }

private:
    Reply finish(const httplib::Result &res);
    httplib::Headers headers(bool withSession) const;

    int port_;
    std::string cookie_;
    httplib::Client http_;
};

struct Event {
    std::string name;
    json data;
};

// Reads /api/events on its own thread and collects events.
class EventStream {
public:
    EventStream(int port, std::string cookie);
    ~EventStream();

    // Waits until `ready` arrived.
    bool ready(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits for the next event named `name` matching `pred` (earlier non-matching ones stay queued).
    std::optional<Event> waitFor(const std::string &name, const std::function<bool(const json &)> &pred = {},
                                 std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True if such an event arrives within `limit`.
    bool sees(const std::string &name, const std::function<bool(const json &)> &pred = {},
              std::chrono::milliseconds limit = std::chrono::milliseconds(700));
    [[nodiscard]] int status() const { return status_; }
    [[nodiscard]] bool ended() const;
    [[nodiscard]] std::string contentType() const;
    [[nodiscard]] size_t comments() const;
    void close();

private:
    void feed(const char *data, size_t len);

    httplib::Client http_;
    std::string cookie_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::string buffer_;
    std::string name_;
    std::string data_;
    bool hasData_ = false;
    size_t comments_ = 0;
    bool ended_ = false;
    bool stop_ = false;
    int status_ = 0;
    std::string contentType_;
};

std::string newClientId();

// Raw connections, for what the client library would hide: another loopback source address
// (127.0.0.0/8 all reach the server), requests sent in pieces, answers read as bytes.
class RawConnection {
public:
    // `receiveBuffer` > 0 shrinks the socket's receive buffer (set before connecting).
    RawConnection(int port, const std::string &fromAddress = "127.0.0.1", int receiveBuffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    bool send(const std::string &bytes);
    // Reads until `marker` shows up (an empty one: until the server closes) or `limit` passes;
    // `closed` tells whether the server closed.
    std::string readUntil(const std::string &marker, std::chrono::milliseconds limit, bool *closed = nullptr);

private:
    int fd_ = -1;
};

// One request on its own connection; the answer's status and JSON body.
Reply rawRequest(int port, const std::string &fromAddress, const std::string &request);
std::string jsonPost(const std::string &path, const json &body, const std::string &cookie = {});

} // namespace pevra::server::test
