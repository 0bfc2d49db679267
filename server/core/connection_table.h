#pragma once
// The open connections and what they cost. Two caps: all connections together (descriptors are
// finite), and per address only the connections that are anonymous (no valid session yet) or
// idle (waiting for a request), so that the people behind one address are not shut out by the
// signed-in work of one another. At a cap the idle connections make room, anonymous ones first
// and the longest idle of them first; only when none is idle is the newcomer refused.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pevra::server {

class ConnectionTable {
public:
    struct Connection;
    using Ref = std::shared_ptr<Connection>;

    ConnectionTable(size_t maxOpen, int perAddress) : maxOpen_(maxOpen), perAddress_(perAddress) {}

    // A new connection, idle and anonymous, or null when it is refused. `shed` closes it when
    // it has to make room (from any thread, without the table's lock held).
    Ref admit(const std::string &address, std::function<void()> shed);
    // Reading a request or answering it / waiting for the next one.
    void busy(const Ref &c);
    void idle(const Ref &c);
    // A request on the connection carried a valid session.
    void authenticated(const Ref &c);
    void release(const Ref &c);

    [[nodiscard]] size_t open();
    [[nodiscard]] size_t maxOpen() const { return maxOpen_; }

private:
    using Queue = std::list<Ref>;
    struct Address {
        int counted = 0;
        Queue idleAnonymous;
        Queue idleKnown;
    };
    // Takes the connection out of the idle queues and the count; true when it was counted.
    void unlist(Connection &c);
    void list(const Ref &c);
    // Picks the connection that makes room among these queues; null when all are empty.
    Ref victim(Queue &anonymous, Queue &known);
    void shed(const Ref &c);

    const size_t maxOpen_;
    const int perAddress_;
    std::mutex mutex_;
    size_t open_ = 0;
    Queue idleAnonymous_;
    Queue idleKnown_;
    std::map<std::string, Address> addresses_;
};

struct ConnectionTable::Connection {
    std::string address;
    std::function<void()> close;
    bool idle = true;
    bool known = false;
    bool counted = false;
    bool shed = false;
    bool listed = false;
    Queue::iterator globalPos;
    Queue::iterator addressPos;
};

} // namespace pevra::server
