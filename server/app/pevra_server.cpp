#include "app/pevra_server.h"

#include "app/media_processor.h"
#include "areas/accounts/account_service.h"
#include "areas/chats/chat_service.h"
#include "areas/events/event_routes.h"
#include "areas/media/media_service.h"
#include "areas/people/people_service.h"
#include "areas/calls/call_service.h"
#include "areas/device_login/device_login_service.h"
#include "areas/releases/release_routes.h"
#include "areas/secret/secret_service.h"
#include "areas/stickers/sticker_service.h"
#include "areas/stories/story_service.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/migrations.h"

#include <httplib.h>
#include <list>
#include <sys/socket.h>

namespace pevra::server {

namespace {
// One thread per connection up to a bound: every open event stream holds its connection's
// thread, so a fixed small pool would starve ordinary requests.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(size_t cap) : cap_(cap) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return active_ < cap_; });
        reap(lock);
        ++active_;
        auto done = std::make_shared<bool>(false);
        // Threads are joined, never detached: their thread-local state (Qt, GStreamer) must be
        // gone before the process tears down its globals.
        threads_.push_back({std::thread([this, done, fn = std::move(fn)] {
                                fn();
                                std::lock_guard guard(mutex_);
                                *done = true;
                                --active_;
                                finished_ = true;
                                cv_.notify_all();
                            }),
                            done});
    }

    void shutdown() override {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return active_ == 0; });
        auto all = std::move(threads_);
        lock.unlock();
        for (auto &t : all) {
            t.thread.join();
        }
    }

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<bool> done;
    };

    // Joins threads that have finished; called with the lock held.
    void reap(std::unique_lock<std::mutex> &lock) {
        if (!finished_) {
            return;
        }
        finished_ = false;
        std::vector<std::thread> ended;
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (*it->done) {
                ended.push_back(std::move(it->thread));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto &t : ended) {
            t.join();
        }
        lock.lock();
    }

    size_t cap_;
    size_t active_ = 0;
    bool finished_ = false;
    std::list<Worker> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
};
} // namespace

PevraServer::PevraServer(Config config) : config_(std::move(config)) {
    log::setQuiet(config_.quiet);
    std::filesystem::create_directories(config_.dataDir / "media");
    db_ = std::make_unique<Db>((config_.dataDir / "pevra.db").string());
    migrate(*db_);
    hub_ = std::make_unique<EventHub>();
    limiter_ = std::make_unique<RateLimiter>(config_.attemptLimit, config_.attemptWindowSeconds);
    ctx_ = std::make_unique<Context>(Context{config_, *db_, *hub_, *limiter_, config_.dataDir / "media",
                                             !config_.tlsCert.empty()});
    processor_ = makeMediaProcessor();
    people_ = std::make_unique<PeopleService>(*ctx_);
    media_ = std::make_unique<MediaService>(*ctx_, *people_, processor_.get());
    accounts_ = std::make_unique<AccountService>(*ctx_, *people_, *media_);
    chats_ = std::make_unique<ChatService>(*ctx_, *people_, *media_);
    secret_ = std::make_unique<SecretService>(*ctx_, *people_, *chats_);
    calls_ = std::make_unique<CallService>(*ctx_, *people_, *chats_);
    stickers_ = std::make_unique<StickerService>(*ctx_, *chats_, *media_);
    deviceLogin_ = std::make_unique<DeviceLoginService>(*ctx_, *accounts_, *people_);
    stories_ = std::make_unique<StoryService>(*ctx_, *people_, *chats_, *media_);

    hub_->onPresence = [this](const std::string &user, bool online) {
        try {
            people_->announcePresence(user, online);
        } catch (const std::exception &e) {
            log::error(std::string("presence failed: ") + e.what());
        }
    };
    hub_->onDelivered = [this](const std::string &user, const std::string &chat, std::int64_t id) {
        chats_->delivered(user, chat, id);
    };

    if (!config_.tlsCert.empty()) {
        http_ = std::make_unique<httplib::SSLServer>(config_.tlsCert.c_str(), config_.tlsKey.c_str());
    } else {
        http_ = std::make_unique<httplib::Server>();
    }
    const size_t threads = config_.threads;
    http_->new_task_queue = [threads] { return new ConnectionThreads(threads); };
    // Nothing is ever compressed: the library would gzip text answers for any client that offers
    // it (Qt always does), and a compressed event stream stalls in the compressor's buffer.
    http_->set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        const_cast<httplib::Request &>(req).headers.erase("Accept-Encoding");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http_->set_tcp_nodelay(true);
    http_->set_keep_alive_max_count(1000);
    http_->set_keep_alive_timeout(2);
    http_->set_read_timeout(30);
    http_->set_write_timeout(30);
    http_->set_payload_max_length(static_cast<size_t>(MediaService::sizeLimit("document")) + 1024);
    http_->set_error_handler([](const httplib::Request &, httplib::Response &res) {
        if (res.body.empty()) {
            sendError(res, res.status, res.status == 404 ? "Не найдено" : "Ошибка запроса");
        }
    });

    api_ = std::make_unique<Api>(*http_, [this](const Ctx &c) { return accounts_->resolve(c); });
    registerAccountRoutes(*api_, *accounts_);
    registerPeopleRoutes(*api_, *people_);
    registerChatRoutes(*api_, *chats_);
    registerMediaRoutes(*api_, *media_);
    registerEventRoutes(*api_, *ctx_);
    registerSecretRoutes(*api_, *secret_);
    registerCallRoutes(*api_, *calls_);
    registerStickerRoutes(*api_, *stickers_);
    registerDeviceLoginRoutes(*api_, *deviceLogin_);
    registerStoryRoutes(*api_, *stories_);
    registerReleaseRoutes(*http_, config_.releasesDir);
    http_->Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content("<!doctype html><meta charset=utf-8><title>ПЕВРА</title><p>Сервер ПЕВРА работает.</p>",
                        "text/html; charset=utf-8");
    });

    if (!db_->scalar("SELECT 1 FROM users WHERE username_lc = ?", people_->supportLogin)) {
        accounts_->createAccount(people_->supportLogin, crypto::randomToken(24), "Поддержка ПЕВРА");
    }
}

PevraServer::~PevraServer() {
    stop();
    if (maintenance_.joinable()) {
        maintenance_.join();
    }
    api_.reset();
    http_.reset();
    stories_.reset();
    deviceLogin_.reset();
    stickers_.reset();
    calls_.reset();
    secret_.reset();
    chats_.reset();
}

bool PevraServer::bind() {
    int listenFd = -1;
    http_->set_socket_options([&listenFd](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listenFd = sock;
    });
    if (config_.port == 0) {
        port_ = http_->bind_to_any_port(config_.host);
        if (port_ <= 0) {
            return false;
        }
    } else {
        if (!http_->bind_to_port(config_.host, config_.port)) {
            return false;
        }
        port_ = config_.port;
    }
    // The library listens with a tiny backlog; many streams reconnecting at once need more.
    if (listenFd >= 0) {
        ::listen(listenFd, 4096);
    }
    http_->set_socket_options(nullptr);
    return true;
}

void PevraServer::run() {
    maintenance_ = std::thread([this] { maintenanceLoop(); });
    {
        std::lock_guard lock(stopMutex_);
        if (stopped_) {
            return;
        }
        listening_ = true;
    }
    log::info("listening on " + config_.host + ":" + std::to_string(port_));
    http_->listen_after_bind();
    std::lock_guard lock(stopMutex_);
    listening_ = false;
    stopCv_.notify_all();
}

void PevraServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    stopCv_.notify_all();
    hub_->closeAll();
    if (!http_) {
        return;
    }
    // Stopping a listener that has not started yet does nothing, and it would then listen on
    // for good: wait until it runs, or until run() has given up.
    {
        std::unique_lock lock(stopMutex_);
        while (listening_ && !http_->is_running()) {
            stopCv_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    http_->stop();
}

void PevraServer::maintenanceLoop() {
    std::unique_lock lock(stopMutex_);
    while (!stopped_) {
        lock.unlock();
        try {
            accounts_->purgeDeletedAccounts();
        } catch (const std::exception &e) {
            log::error(std::string("maintenance failed: ") + e.what());
        }
        lock.lock();
        stopCv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopped_; });
    }
}

std::vector<std::string> PevraServer::seedDemo(const std::string &password, bool reset) {
    struct Person {
        const char *login;
        const char *name;
    };
    const Person people[] = {{"anna", "Анна Смирнова"}, {"boris", "Борис Петров"}, {"vera", "Вера Иванова"}};
    std::vector<std::string> ids;
    std::vector<std::string> existing;
    for (const auto &p : people) {
        if (auto id = db_->scalarText("SELECT id FROM users WHERE username_lc = ?", p.login)) {
            ids.push_back(*id);
            existing.emplace_back(p.login);
            if (reset) {
                accounts_->setPassword(*id, password);
            }
            continue;
        }
        ids.push_back(accounts_->createAccount(p.login, password, p.name));
        for (const auto &other : ids) {
            if (other != ids.back()) {
                std::unique_lock lock(db_->mutex());
                db_->run("INSERT OR IGNORE INTO contacts(owner_id, contact_id, created_at) VALUES(?,?,?)", ids.back(),
                         other, nowMs());
                db_->run("INSERT OR IGNORE INTO contacts(owner_id, contact_id, created_at) VALUES(?,?,?)", other,
                         ids.back(), nowMs());
            }
        }
    }
    if (!db_->scalar("SELECT 1 FROM messages LIMIT 1")) {
        const std::string chat = chats_->startDirect(ids[0], ids[1]);
        chats_->send(ids[0], chat, json{{"clientId", crypto::randomId(16)}, {"body", "Привет! Это демонстрационный чат."}});
        chats_->send(ids[1], chat, json{{"clientId", crypto::randomId(16)}, {"body", "Привет, Анна!"}});
        const std::string group = chats_->createGroup(ids[0], json{{"title", "Демо-группа"}, {"members", {ids[1], ids[2]}}});
        chats_->send(ids[2], group, json{{"clientId", crypto::randomId(16)}, {"body", "Всем привет!"}});
    }
    return existing;
}

} // namespace pevra::server
