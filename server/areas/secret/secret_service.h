#pragma once
// Secret chats: invitations, acceptance, timers and closing; sealed messages stored and relayed as
// they are, bound to the device that holds the keys; expiry that starts when the peer reads.

#include "areas/chats/chat_service.h"
#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pevra::server {

class SecretService {
public:
    SecretService(Context &ctx, PeopleService &people, ChatService &chats);
    ~SecretService();

    void create(Ctx &c);
    json state(const std::string &viewer, const std::string &chatId);
    void act(Ctx &c, const std::string &chatId);

    // Deletes messages whose time has come; returns how many went.
    int expire(std::int64_t now);

private:
    struct Record {
        std::string initiator;
        std::string acceptor;
        std::string state;
        std::int64_t timer = 0;
        std::string fromKey;
        std::string toKey;
        std::string initiatorDevice;
        std::string acceptorDevice;
    };
    std::optional<Record> load(const std::string &chatId);
    Record requireParticipant(const std::string &chatId, const std::string &viewer);
    // Timer changes, reads and sealed messages come only from the viewer's own bound device.
    static void requireBoundDevice(const Record &r, const std::string &viewer, const std::string &device);
    json view(const Record &r) const;
    std::optional<json> sendSealed(const std::string &viewer, const std::string &device, const std::string &chatId,
                                   const json &body);
    void markRead(const std::string &viewer, const std::string &chatId, std::int64_t readId);
    void remove(const std::string &chatId, const Record &r);
    void expiryLoop();

    Context &ctx_;
    PeopleService &people_;
    ChatService &chats_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread expiry_;
};

void registerSecretRoutes(Api &api, SecretService &secret);

} // namespace pevra::server
