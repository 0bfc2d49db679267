#pragma once
// The composition root: storage, hub and areas built in order and torn down in reverse.

#include "core/context.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace pevra::server {

class Db;
class EventHub;
class RateLimiter;
class PeopleService;
class MediaService;
class MediaProcessor;
class AccountService;
class ChatService;
class Api;
class HttpServer;
class SecretService;
class CallService;
class StickerService;
class DeviceLoginService;
class StoryService;

class PevraServer {
public:
    explicit PevraServer(Config config);
    ~PevraServer();

    // Binds the listening socket; false when the address is taken.
    bool bind();
    [[nodiscard]] int port() const { return port_; }
    // Serves until stop() is called.
    void run();
    void stop();

    // Seeds the demo accounts: missing ones get `password`; existing ones keep theirs unless
    // `reset` is set, which gives them `password` too. Returns the logins that already existed.
    std::vector<std::string> seedDemo(const std::string &password, bool reset);

    AccountService &accounts() { return *accounts_; }

private:
    void maintenanceLoop();

    Config config_;
    int port_ = 0;
    std::unique_ptr<Db> db_;
    std::unique_ptr<EventHub> hub_;
    std::unique_ptr<RateLimiter> limiter_;
    std::unique_ptr<Context> ctx_;
    std::unique_ptr<MediaProcessor> processor_;
    std::unique_ptr<PeopleService> people_;
    std::unique_ptr<MediaService> media_;
    std::unique_ptr<AccountService> accounts_;
    std::unique_ptr<ChatService> chats_;
    std::unique_ptr<SecretService> secret_;
    std::unique_ptr<CallService> calls_;
    std::unique_ptr<StickerService> stickers_;
    std::unique_ptr<DeviceLoginService> deviceLogin_;
    std::unique_ptr<StoryService> stories_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<Api> api_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopped_ = false;
    std::thread maintenance_;
};

} // namespace pevra::server
