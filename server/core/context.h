#pragma once
// What every area shares: settings, the storage layer, the event hub, rate limits and the clock.

#include "core/db.h"
#include "core/event_hub.h"
#include "core/rate_limiter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pevra::server {

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::filesystem::path dataDir;
    std::string tlsCert;
    std::string tlsKey;
    bool demo = false;
    std::string demoPassword;
    int keepaliveSeconds = 25;
    bool quiet = false;
    int passwordCost = 15;       // scrypt log2(N)
    int attemptLimit = 10;       // failed sign-in checks per window before 429
    int attemptWindowSeconds = 300;
    int ioThreads = 2;              // the transport's I/O threads
    int workerThreads = 16;         // threads that run the handlers
    int connectionsPerAddress = 1000; // anonymous or idle connections of one address
    int maxConnections = 0;           // all connections; 0: the open-files limit less a reserve
    int streamsPerAccount = 20;       // open event streams of one account; a new one ends the oldest
    // Calls, secret chats, stickers, the update feed.
    std::int64_t callRingMs = 60000;     // unanswered ringing ends as "missed"
    std::int64_t callSilenceMs = 30000;  // no heartbeat this long ends the call as "disconnected"
    std::string stunUrl;                 // STUN is offered only when one is configured
    std::string turnUrl;                 // TURN only with short-lived credentials from turnSecretFile
    std::string turnSecretFile;
    std::filesystem::path releasesDir;   // signed feed and installers, served as they are
    std::filesystem::path stickersDir;   // built-in sticker art
};

inline std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Context {
    Config config;
    Db &db;
    EventHub &hub;
    RateLimiter &limiter;
    std::filesystem::path mediaDir;
    bool https = false;
};

} // namespace pevra::server
