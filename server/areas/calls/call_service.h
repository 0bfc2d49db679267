#pragma once
// One-to-one calls: ringing, acceptance on one device, signal relay to the other party, time-outs
// for unanswered rings and silent parties, and the call history.

#include "areas/chats/chat_service.h"
#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pevra::server {

class CallService {
public:
    CallService(Context &ctx, PeopleService &people, ChatService &chats);
    ~CallService();

    json rtcConfig(const std::string &viewer);
    // `session` is the caller's sign-in session: signals of a call go only to the session that
    // started it and the one that accepted it.
    json start(const std::string &viewer, const std::string &session, const json &body);
    void action(const std::string &viewer, const std::string &session, const std::string &callId, const json &body);
    void signal(const std::string &viewer, const std::string &callId, const json &body);
    json current(const std::string &viewer);
    json history(const std::string &viewer);

    // Ends rings and silent calls whose time has passed.
    void sweep(std::int64_t now);

private:
    struct Call {
        std::string id;
        std::string chat;
        std::string caller;
        std::string callee;
        bool video = false;
        std::string state;
        std::int64_t createdAt = 0;
        std::string callerDevice;
        std::string calleeDevice;
    };
    // The sessions of the two devices of a call; calls do not outlive the process, so neither
    // do these.
    struct Sessions {
        std::string caller;
        std::string callee;
    };
    std::optional<Call> load(const std::string &id);
    Call requireParty(const std::string &id, const std::string &viewer, bool open);
    // Once a device holds the call for its party, no other device of that party may act on it.
    static void requireDevice(const Call &c, const std::string &viewer, const std::string &device);
    json view(const std::string &viewer, const Call &c);
    // Marks the call ended and tells both parties, each with the reason that fits them.
    void finish(const Call &c, const std::string &forCaller, const std::string &forCallee);
    void sweepLoop();

    Context &ctx_;
    PeopleService &people_;
    ChatService &chats_;
    std::string turnSecret_;
    std::mutex sessionsMutex_;
    std::map<std::string, Sessions> sessions_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread sweeper_;
};

void registerCallRoutes(Api &api, CallService &calls);

} // namespace pevra::server
