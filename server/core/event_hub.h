#pragma once
// Fans events out to every open event stream of the users they concern.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pevra::server {

struct EventFrame {
    std::string text;       // the serialised "event: ...\ndata: ...\n\n"
    std::string chatId;     // set for message events, so delivery can be recorded
    std::int64_t messageId = 0;
};

class EventSubscriber {
public:
    EventSubscriber(std::string userId, std::string sessionId) : userId(std::move(userId)), sessionId(std::move(sessionId)) {}
    const std::string userId;
    const std::string sessionId;

    // Waits up to `wait` for frames; returns them (possibly none). `closed` tells the stream to end.
    std::deque<EventFrame> take(std::chrono::milliseconds wait, bool &closed);
    void push(EventFrame frame);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<EventFrame> frames_;
    bool closed_ = false;
};

class EventHub {
public:
    static std::string frame(const std::string &name, const nlohmann::json &data);

    // Registers a stream and queues its `ready` event. An older stream of the same session is closed.
    std::shared_ptr<EventSubscriber> subscribe(const std::string &userId, const std::string &sessionId);
    void unsubscribe(const std::shared_ptr<EventSubscriber> &sub);

    void toUser(const std::string &userId, const std::string &name, const nlohmann::json &data,
                const std::string &exceptSession = {});
    void toUsers(const std::vector<std::string> &userIds, const std::string &name, const nlohmann::json &data);
    void toSession(const std::string &sessionId, const std::string &name, const nlohmann::json &data);
    // A message event, remembered per frame so that the stream can report delivery.
    void messageToUser(const std::string &userId, const std::string &name, const nlohmann::json &data,
                       const std::string &chatId, std::int64_t messageId);

    // Sends `logout` to the session's streams and ends them.
    void logoutSession(const std::string &sessionId);
    void closeAll();

    [[nodiscard]] bool isOnline(const std::string &userId) const;
    [[nodiscard]] size_t streamCount() const;

    // Called outside the hub's lock: a user's first stream opened (true) or last one closed (false).
    std::function<void(const std::string &userId, bool online)> onPresence;
    // Called from the stream's thread after a message frame reached the socket.
    std::function<void(const std::string &userId, const std::string &chatId, std::int64_t messageId)> onDelivered;

private:
    void pushTo(const std::vector<std::shared_ptr<EventSubscriber>> &subs, const EventFrame &frame);
    std::vector<std::shared_ptr<EventSubscriber>> ofUser(const std::string &userId) const;

    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::shared_ptr<EventSubscriber>>> byUser_;
    std::map<std::string, std::shared_ptr<EventSubscriber>> bySession_;
    bool closing_ = false;
};

} // namespace pevra::server
