/*
 * Tracks open connections and chooses which idle one gives way when a cap is reached. Each idle
 * connection sits in two queues, a global one and its address's own, and keeps its position in
 * both so that it can be taken out directly. State changes follow one pattern under the mutex:
 * unlist, change the flag, list again. A shed connection leaves the queues at once but stays in
 * the open count until release.
 */
#include "core/connection_table.h"

#include <vector>

namespace pevra::server {

// Uses known to pick the queues to erase from, so call it before that flag changes.
void ConnectionTable::unlist(Connection &c) {
    auto &a = addresses_[c.address];
    if (c.listed) {
        (c.known ? idleKnown_ : idleAnonymous_).erase(c.globalPos);
        (c.known ? a.idleKnown : a.idleAnonymous).erase(c.addressPos);
        c.listed = false;
    }
    if (c.counted) {
        --a.counted;
        c.counted = false;
    }
}

// The listed and counted flags make a repeated call harmless. A busy, signed-in connection is
// neither queued nor counted.
void ConnectionTable::list(const Ref &c) {
    if (c->shed) {
        return;
    }
    auto &a = addresses_[c->address];
    if (c->idle && !c->listed) {
        auto &global = c->known ? idleKnown_ : idleAnonymous_;
        auto &own = c->known ? a.idleKnown : a.idleAnonymous;
        c->globalPos = global.insert(global.end(), c);
        c->addressPos = own.insert(own.end(), c);
        c->listed = true;
    }
    const bool counts = c->idle || !c->known;
    if (counts && !c->counted) {
        ++a.counted;
        c->counted = true;
    }
}

// New entries go to the back, so the front has been idle longest.
ConnectionTable::Ref ConnectionTable::victim(Queue &anonymous, Queue &known) {
    if (!anonymous.empty()) {
        return anonymous.front();
    }
    if (!known.empty()) {
        return known.front();
    }
    return nullptr;
}

void ConnectionTable::shed(const Ref &c) {
    unlist(*c);
    c->shed = true;
}

ConnectionTable::Ref ConnectionTable::admit(const std::string &address, std::function<void()> close) {
    std::vector<Ref> victims;
    Ref c;
    {
        std::lock_guard lock(mutex_);
        auto &a = addresses_[address];
        Ref local;
        if (a.counted >= perAddress_) {
            local = victim(a.idleAnonymous, a.idleKnown);
            // With a cap of 2 and two busy anonymous connections, nothing can give way and the
            // newcomer is refused.
            if (!local) {
                if (a.counted == 0 && a.idleAnonymous.empty() && a.idleKnown.empty()) {
                    addresses_.erase(address);
                }
                return nullptr;
            }
        }
        Ref global;
        // A connection shed for the address also frees a descriptor, once it is closed.
        if (open_ >= maxOpen_ && !local) {
            global = victim(idleAnonymous_, idleKnown_);
            if (!global) {
                // The lookup above may have created this entry, so an empty one is dropped again.
                if (a.counted == 0 && a.idleAnonymous.empty() && a.idleKnown.empty()) {
                    addresses_.erase(address);
                }
                return nullptr;
            }
        }
        for (const auto &v : {local, global}) {
            if (v) {
                shed(v);
                victims.push_back(v);
            }
        }
        c = std::make_shared<Connection>();
        c->address = address;
        c->close = std::move(close);
        ++open_;
        list(c);
    }
    // Called after unlocking, since a callback that re-entered the table would otherwise deadlock
    // on the mutex.
    for (const auto &v : victims) {
        if (v->close) {
            v->close();
        }
    }
    return c;
}

void ConnectionTable::busy(const Ref &c) {
    std::lock_guard lock(mutex_);
    if (c->shed || !c->idle) {
        return;
    }
    unlist(*c);
    c->idle = false;
    list(c);
}

void ConnectionTable::idle(const Ref &c) {
    std::lock_guard lock(mutex_);
    if (c->shed || c->idle) {
        return;
    }
    c->idle = true;
    list(c);
}

void ConnectionTable::authenticated(const Ref &c) {
    std::lock_guard lock(mutex_);
    if (c->shed || c->known) {
        return;
    }
    unlist(*c);
    c->known = true;
    list(c);
}

// Call exactly once per admitted connection, shed or not, as the open count drops each time.
void ConnectionTable::release(const Ref &c) {
    std::lock_guard lock(mutex_);
    unlist(*c);
    c->shed = true;
    c->close = nullptr;
    --open_;
    auto it = addresses_.find(c->address);
    if (it != addresses_.end() && it->second.counted == 0 && it->second.idleAnonymous.empty() &&
        it->second.idleKnown.empty()) {
        addresses_.erase(it);
    }
}

size_t ConnectionTable::open() {
    std::lock_guard lock(mutex_);
    return open_;
}

} // namespace pevra::server
