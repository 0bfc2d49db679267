/*
 * Assembles the server and governs its life. The constructor opens and migrates the database,
 * builds the services in the order in which they need one another, and connects the hub and the
 * routes to them; after that the owner calls bind() and then run(). Two threads matter here: the
 * caller of run() serves HTTP, while a maintenance thread cleans up in rounds. They meet in
 * stopped_, which stop() sets under stopMutex_.
 */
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

#include "core/http_server.h"

namespace pevra::server {

PevraServer::PevraServer(Config config) : config_(std::move(config)) {
    log::setQuiet(config_.quiet);
    // Creates the data directory as well as "media" in it, so it has to come before the database
    // file is opened there.
    std::filesystem::create_directories(config_.dataDir / "media");
    db_ = std::make_unique<Db>((config_.dataDir / "pevra.db").string());
    // Must precede the services: AccountService may create triggers on the sessions and users
    // tables in its constructor.
    migrate(*db_);
    hub_ = std::make_unique<EventHub>();
    limiter_ = std::make_unique<RateLimiter>(config_.attemptLimit, config_.attemptWindowSeconds);
    ctx_ = std::make_unique<Context>(Context{config_, *db_, *hub_, *limiter_, config_.dataDir / "media",
                                             !config_.tlsCert.empty()});
    processor_ = makeMediaProcessor();
    people_ = std::make_unique<PeopleService>(*ctx_);
    media_ = std::make_unique<MediaService>(*ctx_, *people_, processor_.get());
    // Runs before the HTTP server exists, so no upload of this process can be under way.
    media_->removePartialUploads();
    accounts_ = std::make_unique<AccountService>(*ctx_, *people_, *media_);
    chats_ = std::make_unique<ChatService>(*ctx_, *people_, *media_);
    secret_ = std::make_unique<SecretService>(*ctx_, *people_, *chats_);
    calls_ = std::make_unique<CallService>(*ctx_, *people_, *chats_);
    stickers_ = std::make_unique<StickerService>(*ctx_, *chats_, *media_);
    deviceLogin_ = std::make_unique<DeviceLoginService>(*ctx_, *accounts_, *people_);
    stories_ = std::make_unique<StoryService>(*ctx_, *people_, *chats_, *media_);

    hub_->onPresence = [this](const std::string &user, bool online) {
        // A failed announcement is logged here and does not travel back into the hub.
        try {
            people_->announcePresence(user, online);
        } catch (const std::exception &e) {
            log::error(std::string("presence failed: ") + e.what());
        }
    };
    hub_->onDelivered = [this](const std::string &user, const std::string &chat, std::int64_t id) {
        chats_->delivered(user, chat, id);
    };

    TransportConfig transport;
    transport.host = config_.host;
    transport.port = config_.port;
    transport.tlsCert = config_.tlsCert;
    transport.tlsKey = config_.tlsKey;
    transport.ioThreads = config_.ioThreads;
    transport.workerThreads = config_.workerThreads;
    transport.connectionsPerAddress = config_.connectionsPerAddress;
    transport.maxConnections = config_.maxConnections;
    transport.tempDir = config_.dataDir / "media" / "tmp";
    // Nothing above sets these two limits, so the defaults of TransportConfig reach the hub.
    hub_->setQueueLimits(transport.streamQueueFrames, transport.streamQueueBytes);
    hub_->setStreamsPerUser(static_cast<size_t>(config_.streamsPerAccount));
    http_ = std::make_unique<HttpServer>(transport);

    // The resolver reads accounts_ through `this`, so the service has to outlive the Api. The flag
    // is only ever raised: a request already marked as authenticated stays so without a session.
    api_ = std::make_unique<Api>(*http_, [this](const Ctx &c) {
        auto session = accounts_->resolve(c);
        c.res.authenticated = c.res.authenticated || session.has_value();
        return session;
    });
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
    // Registered on the HTTP server itself, so it is answered without the session lookup above.
    http_->route("GET", "/", [](const HttpRequest &, HttpResponse &res) {
        res.set_content("<!doctype html><meta charset=utf-8><title>ПЕВРА</title><p>Сервер ПЕВРА работает.</p>",
                        "text/html; charset=utf-8");
    });

    // Only the first start creates this account. Its random password is neither logged nor
    // returned, so nobody can sign in with it until another one is set.
    if (!db_->scalar("SELECT 1 FROM users WHERE username_lc = ?", people_->supportLogin)) {
        accounts_->createAccount(people_->supportLogin, crypto::randomToken(24), "Поддержка ПЕВРА");
    }
}

// stop() raises the flag the maintenance thread waits on, and the join must come before any reset,
// because that thread uses limiter_, accounts_ and media_. The Api goes before the HTTP server it
// was given, then the services in reverse order of creation. Members not named here follow by
// themselves, last declared first.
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
    if (!http_->bind()) {
        return false;
    }
    // Read back from the server rather than from the configuration, so port() and the log line in
    // run() show the port in use.
    port_ = http_->port();
    return true;
}

void PevraServer::run() {
    // Call run() once, after bind(): assigning to a thread that is still joinable would terminate
    // the process.
    maintenance_ = std::thread([this] { maintenanceLoop(); });
    log::info("listening on " + config_.host + ":" + std::to_string(port_));
    http_->run();
}

void PevraServer::stop() {
    {
        std::lock_guard lock(stopMutex_);
        // Makes repeated calls harmless, such as an explicit stop() followed by the destructor. A
        // second caller returns at once, even if the first is still closing.
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    stopCv_.notify_all();
    hub_->closeAll();
    if (http_) {
        http_->stop();
    }
}

void PevraServer::maintenanceLoop() {
    std::unique_lock lock(stopMutex_);
    while (!stopped_) {
        // The work runs without the lock, so stop() never waits for a cleaning round to finish
        // before it can set the flag. The first round starts at once.
        lock.unlock();
        try {
            limiter_->sweep(nowMs());
            accounts_->purgeDeletedAccounts();
            media_->removeExpired();
        } catch (const std::exception &e) {
            // A step that throws skips the remaining steps of this round; all are tried again in
            // the next.
            log::error(std::string("maintenance failed: ") + e.what());
        }
        lock.lock();
        // Sleeps up to 30 seconds; the predicate covers early wake-ups and a stop() that came
        // while the work ran.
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
    // `ids` gets one entry per person whether found or created, so indexes 0, 1 and 2 below are
    // anna, boris and vera.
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
        // Links a new person both ways with everyone before it in the list: if only vera is
        // missing, four rows are added. People who already existed are not linked to each other.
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
    // One message anywhere in the database is enough to skip this, so the sample chats are not
    // added twice or mixed into real ones.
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
