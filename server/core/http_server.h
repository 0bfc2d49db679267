#pragma once
// The transport: asynchronous accept, reads and writes on a few I/O threads; handlers run on a
// worker pool with their synchronous service code. Head and body deadlines, body limits checked
// against Content-Length before reading, caps of open connections (all, and anonymous or idle
// ones per address), keep-alive, TLS, and event streams written as events come.

#include "core/http.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

namespace pevra::server {

struct TransportConfig {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string tlsCert;
    std::string tlsKey;
    int ioThreads = 2;
    int workerThreads = 16;
    // Anonymous or idle connections one address may hold.
    int connectionsPerAddress = 1000;
    // All connections together; 0 takes the open-files limit less a reserve.
    int maxConnections = 0;
    std::filesystem::path tempDir;
    // Event streams: a stream whose queue grows past these is closed (the client reconnects).
    size_t streamQueueFrames = 2000;
    size_t streamQueueBytes = 512 * 1024;
};

class HttpServer {
public:
    explicit HttpServer(TransportConfig config);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // `pattern` is matched against the whole decoded path.
    void route(const std::string &method, const std::string &pattern, RawHandler handler, RouteOptions options = {});

    // Binds and listens; false when the address cannot be taken.
    bool bind();
    [[nodiscard]] int port() const;
    // Serves until stop(); a stop() before run() makes run() return at once.
    void run();
    void stop();

    static constexpr std::int64_t kJsonLimit = 1 << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-decoding of paths and query values ('+' is a space only in queries).
std::string decodeUrl(const std::string &s, bool plusIsSpace);

} // namespace pevra::server
