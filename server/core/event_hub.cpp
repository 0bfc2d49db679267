/*
 * Keeps a bounded queue of event frames for each open stream and fans events out to the streams of
 * a user or a session. An emitter looks streams up under the hub's mutex, releases it, then
 * pushes; each push wakes the stream through its waker, and the frames are collected with drain().
 * Streams are indexed by user and by session, and both maps change under the same hub lock. Each
 * subscriber has its own mutex, taken after the hub's when both are held. Closing is final for a
 * subscriber, and unsubscribe() takes it out of the maps.
 */
#include "core/event_hub.h"

#include <algorithm>

namespace pevra::server {

// Frames queued before close() still come out together with `closed`, so they must be written
// before the stream ends. After an overflow the deque is empty and both flags are true.
std::deque<EventFrame> EventSubscriber::drain(bool &closed, bool &overflowed) {
    std::lock_guard lock(mutex_);
    std::deque<EventFrame> out;
    out.swap(frames_);
    bytes_ = 0;
    closed = closed_;
    overflowed = overflowed_;
    return out;
}

void EventSubscriber::push(EventFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Both limits are inclusive: with 2000 frames allowed, the 2000th is queued and the 2001st
        // ends the stream. One frame larger than maxBytes_ overflows even an empty queue.
        if (frames_.size() + 1 > maxFrames_ || bytes_ + frame.text.size() > maxBytes_) {
            // Too far behind: memory stays bounded and the stream ends.
            frames_.clear();
            bytes_ = 0;
            closed_ = true;
            overflowed_ = true;
        } else {
            bytes_ += frame.text.size();
            frames_.push_back(std::move(frame));
        }
    }
    // Must run after the block above, since wake() takes the same non-recursive mutex. An overflow
    // wakes the stream too, so that it learns it has ended.
    wake();
}

void EventSubscriber::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake();
}

bool EventSubscriber::overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

void EventSubscriber::setWaker(std::function<void()> waker) {
    bool pending = false;
    {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
        // Frames can arrive before a waker is set, as `ready` does in subscribe(). Without this
        // check they would wait for the next push.
        pending = !frames_.empty() || closed_;
    }
    if (pending) {
        wake();
    }
}

void EventSubscriber::wake() {
    std::function<void()> waker;
    {
        std::lock_guard lock(mutex_);
        // Called on a copy outside the lock, so the waker may itself call drain() without
        // deadlock.
        waker = waker_;
    }
    if (waker) {
        waker();
    }
}

// Compact JSON escapes line breaks inside strings, so the payload stays on one `data:` line and
// the blank line ends the event. Invalid UTF-8 is replaced instead of making dump() throw. An
// empty object named `ready` gives "event: ready\ndata: {}\n\n".
std::string EventHub::frame(const std::string &name, const nlohmann::json &data) {
    return "event: " + name + "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n\n";
}

void EventHub::setQueueLimits(size_t frames, size_t bytes) {
    std::lock_guard lock(mutex_);
    maxFrames_ = frames;
    maxBytes_ = bytes;
}

void EventHub::setStreamsPerUser(size_t streams) {
    std::lock_guard lock(mutex_);
    maxPerUser_ = std::max<size_t>(1, streams);
}

std::shared_ptr<EventSubscriber> EventHub::subscribe(const std::string &userId, const std::string &sessionId) {
    std::shared_ptr<EventSubscriber> sub;
    std::shared_ptr<EventSubscriber> replaced;
    std::shared_ptr<EventSubscriber> oldest;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        sub = std::make_shared<EventSubscriber>(userId, sessionId, maxFrames_, maxBytes_);
        sub->opened = ++opened_;
        // After closeAll() the caller still gets a subscriber, but one already closed and in
        // neither map, so its first drain() reports the end.
        if (closing_) {
            sub->close();
            return sub;
        }
        auto old = bySession_.find(sessionId);
        if (old != bySession_.end()) {
            replaced = old->second;
            byUser_[userId].erase(replaced);
        }
        auto &set = byUser_[userId];
        // Replacing a session's own stream may leave the set empty for a moment, but the user was
        // online already, so no presence change is reported.
        first = set.empty() && !replaced;
        // With a cap of 20 and 20 streams open, the one with the lowest `opened` goes and the new
        // one makes 20 again.
        if (set.size() >= maxPerUser_) {
            // The account's cap, not the address's, bounds its streams: the oldest goes.
            oldest = *std::min_element(set.begin(), set.end(),
                                       [](const auto &a, const auto &b) { return a->opened < b->opened; });
            set.erase(oldest);
            if (auto s = bySession_.find(oldest->sessionId); s != bySession_.end() && s->second == oldest) {
                bySession_.erase(s);
            }
        }
        set.insert(sub);
        bySession_[sessionId] = sub;
        // Queued after registration, so nothing emitted after `ready` can be missed.
        sub->push({frame("ready", nlohmann::json::object()), {}, 0});
    }
    // Closed only after the hub's lock is released, because close() runs the stream's waker, which
    // may call back into the hub.
    if (replaced) {
        replaced->close();
    }
    if (oldest) {
        oldest->close();
    }
    if (first && onPresence) {
        onPresence(userId, true);
    }
    return sub;
}

// Also fits streams that subscribe() has already replaced or evicted: they are no longer in the
// user's set, so erase() returns 0 and no offline event is sent. The session entry is removed only
// if it still points to this stream, which keeps a newer one registered.
void EventHub::unsubscribe(const std::shared_ptr<EventSubscriber> &sub) {
    sub->close();
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = byUser_.find(sub->userId);
        if (it != byUser_.end() && it->second.erase(sub) > 0) {
            if (it->second.empty()) {
                // Empty sets are not kept, since isOnline() only checks that the key exists.
                byUser_.erase(it);
                last = true;
            }
        }
        auto s = bySession_.find(sub->sessionId);
        if (s != bySession_.end() && s->second == sub) {
            bySession_.erase(s);
        }
    }
    if (last && onPresence) {
        onPresence(sub->userId, false);
    }
}

// Returns a snapshot whose shared pointers keep the streams alive after the lock is released. A
// push to one closed in the meantime does nothing.
std::vector<std::shared_ptr<EventSubscriber>> EventHub::ofUser(const std::string &userId) const {
    std::lock_guard lock(mutex_);
    auto it = byUser_.find(userId);
    if (it == byUser_.end()) {
        return {};
    }
    return {it->second.begin(), it->second.end()};
}

void EventHub::pushTo(const std::vector<std::shared_ptr<EventSubscriber>> &subs, const EventFrame &f) {
    for (const auto &s : subs) {
        s->push(f);
    }
}

void EventHub::toUser(const std::string &userId, const std::string &name, const nlohmann::json &data,
                      const std::string &exceptSession) {
    auto subs = ofUser(userId);
    if (subs.empty()) {
        return;
    }
    const EventFrame f{frame(name, data), {}, 0};
    for (const auto &s : subs) {
        if (s->sessionId != exceptSession) {
            s->push(f);
        }
    }
}

void EventHub::toUsers(const std::vector<std::string> &userIds, const std::string &name, const nlohmann::json &data) {
    const EventFrame f{frame(name, data), {}, 0};
    std::set<std::string> seen;
    for (const auto &u : userIds) {
        // A user listed twice, such as a member named by two sources, gets the event once.
        if (seen.insert(u).second) {
            pushTo(ofUser(u), f);
        }
    }
}

void EventHub::messageToUser(const std::string &userId, const std::string &name, const nlohmann::json &data,
                             const std::string &chatId, std::int64_t messageId) {
    auto subs = ofUser(userId);
    if (!subs.empty()) {
        pushTo(subs, {frame(name, data), chatId, messageId});
    }
}

void EventHub::toSession(const std::string &sessionId, const std::string &name, const nlohmann::json &data) {
    std::shared_ptr<EventSubscriber> sub;
    {
        std::lock_guard lock(mutex_);
        auto it = bySession_.find(sessionId);
        if (it == bySession_.end()) {
            return;
        }
        sub = it->second;
    }
    sub->push({frame(name, data), {}, 0});
}

void EventHub::logoutSession(const std::string &sessionId) {
    std::shared_ptr<EventSubscriber> sub;
    {
        std::lock_guard lock(mutex_);
        auto it = bySession_.find(sessionId);
        if (it == bySession_.end()) {
            return;
        }
        sub = it->second;
    }
    // The order matters: push() ignores closed streams, while close() leaves queued frames for
    // drain(), so `logout` can still be delivered.
    sub->push({frame("logout", nlohmann::json::object()), {}, 0});
    sub->close();
}

void EventHub::closeAll() {
    std::vector<std::shared_ptr<EventSubscriber>> all;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that subscribe() holds while registering, so a stream is either in
        // the list below or refused.
        closing_ = true;
        for (auto &[_, s] : bySession_) {
            all.push_back(s);
        }
    }
    for (auto &s : all) {
        s->close();
    }
}

bool EventHub::isOnline(const std::string &userId) const {
    std::lock_guard lock(mutex_);
    return byUser_.count(userId) > 0;
}

size_t EventHub::streamCount() const {
    std::lock_guard lock(mutex_);
    return bySession_.size();
}

} // namespace pevra::server
