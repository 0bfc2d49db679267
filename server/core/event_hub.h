#pragma once
// Fans events out to every open event stream of the users they concern.

#include <nlohmann/json.hpp>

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
    EventSubscriber(std::string userId, std::string sessionId, size_t maxFrames = 2000, size_t maxBytes = 512 * 1024)
        : userId(std::move(userId)), sessionId(std::move(sessionId)), maxFrames_(maxFrames), maxBytes_(maxBytes) {}
    const std::string userId;
    const std::string sessionId;
    std::uint64_t opened = 0; // the hub's count of streams when this one opened

    // Takes every queued frame. `closed` tells the stream to end; `overflowed` that it fell so far
    // behind that it was closed (its frames are dropped; the client's reconnect catches up).
    std::deque<EventFrame> drain(bool &closed, bool &overflowed);
    void push(EventFrame frame);
    void close();
    [[nodiscard]] bool overflowed();
    // Called from any thread when frames arrive or the stream closes.
    void setWaker(std::function<void()> waker);

private:
    void wake();

    std::mutex mutex_;
    std::deque<EventFrame> frames_;
    size_t bytes_ = 0;
    size_t maxFrames_;
    size_t maxBytes_;
    bool closed_ = false;
    bool overflowed_ = false;
    std::function<void()> waker_;
};

class EventHub {
public:
    static std::string frame(const std::string &name, const nlohmann::json &data);

    // Queue bounds of streams opened from now on.
    void setQueueLimits(size_t frames, size_t bytes);
    // Open streams one user may have; the oldest one ends when another one opens.
    void setStreamsPerUser(size_t streams);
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
    size_t maxFrames_ = 2000;
    size_t maxBytes_ = 512 * 1024;
    size_t maxPerUser_ = 20;
    std::uint64_t opened_ = 0;
};

} // namespace pevra::server
