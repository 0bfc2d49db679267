/*
 * Runs one-to-one calls: the database row holds each call's state, which goes from ringing to
 * active to ended, while an in-memory map holds the sign-in session at each end. A request first
 * loads the row and checks that the viewer is a party, then changes it with an UPDATE that names
 * the expected state, so a stale copy cannot revive or end a call twice. Parties learn of changes
 * through hub events, and signalling data is relayed between the two sessions once the call is
 * accepted. A background thread ends calls that ring too long or stop sending heartbeats.
 */
#include "areas/calls/call_service.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace pevra::server {

namespace {
constexpr const char *kNoCall = "Звонок не найден";
constexpr const char *kFinished = "Звонок уже завершён";
constexpr std::int64_t kTurnLifetimeSeconds = 3600;
constexpr int kHistoryLimit = 200;

// The output size is four characters for each started group of three bytes: a 20-byte HMAC-SHA1
// gives 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a closing NUL, which lands on the string's
// own terminator.
std::string base64(const std::string &raw) {
    std::string out(4 * ((raw.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Checked in start and accept, where a device id gets stored; elsewhere the id is only compared
// with the stored one.
bool isDevice(const std::string &device) { return text::isPathSafeId(device, 1, 64); }
} // namespace

// The sweeper thread starts last, because an exception thrown after it began would destroy a
// joinable std::thread and terminate the process. A configured secret file that yields nothing but
// whitespace stops construction.
CallService::CallService(Context &ctx, PeopleService &people, ChatService &chats)
    : ctx_(ctx), people_(people), chats_(chats) {
    if (!ctx_.config.turnSecretFile.empty()) {
        std::ifstream in(ctx_.config.turnSecretFile);
        std::stringstream ss;
        ss << in.rdbuf();
        turnSecret_ = text::trim(ss.str());
        if (turnSecret_.empty()) {
            throw std::runtime_error("the TURN secret file is empty or unreadable");
        }
    }
    // Calls cannot survive a restart: nobody is heartbeating them any more.
    {
        std::unique_lock lock(ctx_.db.mutex());
        ctx_.db.run("UPDATE calls SET state = 'ended', reason = 'disconnected', ended_at = ? "
                    "WHERE state IN ('ringing', 'active')",
                    nowMs());
    }
    sweeper_ = std::thread([this] { sweepLoop(); });
}

CallService::~CallService() {
    {
        // Setting the flag under the mutex keeps the sweeper from missing it between testing its
        // condition and going to sleep. The join then waits out a sweep already in progress.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    sweeper_.join();
}

json CallService::rtcConfig(const std::string &viewer) {
    json servers = json::array();
    if (!ctx_.config.stunUrl.empty()) {
        servers.push_back(json{{"urls", json::array({ctx_.config.stunUrl})}});
    }
    // A TURN URL without a secret is left out, since no credential could be signed for it. With
    // neither server configured the client gets an empty list.
    if (!ctx_.config.turnUrl.empty() && !turnSecret_.empty()) {
        // Time-limited credentials: "<expiry>:<user>" signed with the shared secret.
        const std::string username = std::to_string(nowMs() / 1000 + kTurnLifetimeSeconds) + ":" + viewer;
        // The expiry is in seconds: at nowMs() = 5000000 the name is "8600:" plus the viewer, from
        // 5000 + 3600. The HMAC covers the whole name, so changing the expiry or the user
        // invalidates the credential.
        servers.push_back(json{{"urls", json::array({ctx_.config.turnUrl})},
                               {"username", username},
                               {"credential", base64(crypto::hmacSha1(turnSecret_, username))}});
    }
    return json{{"iceServers", servers}};
}

std::optional<CallService::Call> CallService::load(const std::string &id) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT id, chat_id, caller, callee, video, state, created_at, caller_device, "
                              "callee_device FROM calls WHERE id = ?");
    st.bindAll(id);
    if (!st.step()) {
        return std::nullopt;
    }
    return Call{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0, st.text(5), st.integer(6),
                st.text(7), st.text(8)};
}

// A stranger gets the same 404 as for an unknown id, so the reply does not reveal that the call
// exists. The returned call is a snapshot taken before the lock was released; later writes must
// test the state again in SQL. With open set, an ended call is refused with 410.
CallService::Call CallService::requireParty(const std::string &id, const std::string &viewer, bool open) {
    auto c = load(id);
    if (!c || (c->caller != viewer && c->callee != viewer)) {
        fail(404, kNoCall);
    }
    if (open && c->state != "ringing" && c->state != "active") {
        fail(410, kFinished);
    }
    return *c;
}

// An empty holder means no device has claimed that side yet, so any device passes. That is the
// callee's side while ringing, which lets the callee end the call from any client.
void CallService::requireDevice(const Call &c, const std::string &viewer, const std::string &device) {
    const std::string &holder = viewer == c.caller ? c.callerDevice : c.calleeDevice;
    if (!holder.empty() && device != holder) {
        fail(403, "Звонок идёт на другом устройстве");
    }
}

json CallService::view(const std::string &viewer, const Call &c) {
    return json{{"id", c.id},
                {"state", c.state},
                {"from", people_.person(viewer, c.caller)},
                {"to", people_.person(viewer, c.callee)},
                {"video", c.video},
                {"chat", c.chat},
                {"created_at", c.createdAt}};
}

json CallService::start(const std::string &viewer, const std::string &session, const json &body) {
    const std::string chat = bodyString(body, "chat");
    const std::string device = bodyString(body, "device");
    if (!isDevice(device)) {
        fail(400, "Неверное устройство звонка");
    }
    if (!chats_.role(chat, viewer)) {
        fail(404, "Чат не найден");
    }
    if (chats_.kindOf(chat) != "direct") {
        fail(400, "Звонки возможны только в личных чатах");
    }
    // Stays empty when the viewer is the chat's only member, and such a chat cannot be called.
    std::string peer;
    for (const auto &m : chats_.members(chat)) {
        if (m != viewer) {
            peer = m;
        }
    }
    if (peer.empty()) {
        fail(400, "Звонки возможны только в личных чатах");
    }
    if (people_.isBlocked(viewer, peer)) {
        fail(403, "Вы заблокировали этого пользователя");
    }
    // Being blocked by the peer and being excluded by their call setting give the same message, so
    // the caller cannot tell which applies.
    if (people_.isBlocked(peer, viewer) || !people_.allowed(peer, viewer, "calls")) {
        fail(403, "Пользователь ограничил круг тех, кто может ему звонить");
    }
    // The last field, the callee's device, stays empty until accept fills it in.
    Call c{crypto::randomId(20), chat, viewer, peer, bodyBool(body, "video").value_or(false), "ringing", nowMs(),
           device, ""};
    bool listed = false;
    {
        // A ringing call counts like an active one, for either party.
        static constexpr const char *kBusy =
            "SELECT 1 FROM calls WHERE state IN ('ringing', 'active') AND (caller = ? OR callee = ?)";
        // Both busy checks and the insert belong to one transaction, so the answer they give still
        // holds when the row is written. The party's id is bound twice, once for each role.
        Transaction tx(ctx_.db);
        if (ctx_.db.scalar(kBusy, viewer, viewer).has_value()) {
            fail(409, "Сначала завершите текущий звонок");
        }
        if (ctx_.db.scalar(kBusy, peer, peer).has_value()) {
            fail(409, "Собеседник сейчас разговаривает");
        }
        // The caller's heartbeat starts at the creation time; starting from zero, the first sweep
        // would see a huge silence and end the call.
        ctx_.db.run("INSERT INTO calls(id, chat_id, caller, callee, video, state, caller_device, created_at, "
                    "caller_beat) VALUES(?,?,?,?,?,?,?,?,?)",
                    c.id, chat, viewer, peer, c.video, "ringing", device, c.createdAt, c.createdAt);
        // The callee's call history points at this chat, so calling back must find it listed.
        listed = chats_.listForMembers(chat);
        tx.commit();
    }
    {
        // Recorded only after the commit, so a refused or failed start leaves no entry behind.
        // signal needs this session to reach the caller.
        std::lock_guard lock(sessionsMutex_);
        sessions_[c.id].caller = session;
    }
    const json reply = json{{"call", view(viewer, c)}};
    if (listed) {
        ctx_.hub.toUser(peer, "chats", json::object());
    }
    ctx_.hub.toUser(peer, "call", json{{"event", "incoming"}, {"call", view(peer, c)}});
    cv_.notify_all();
    return reply;
}

// Ends a call once, however many requests and sweeps try. The UPDATE matches only an open call, so
// the first to arrive wins and the others return without sending events. The row keeps the
// caller's reason; the callee may be told a different one, as when a rejected call is simply
// "ended" for the one who rejected it.
void CallService::finish(const Call &c, const std::string &forCaller, const std::string &forCallee) {
    {
        std::unique_lock lock(ctx_.db.mutex());
        ctx_.db.run("UPDATE calls SET state = 'ended', reason = ?, ended_at = ? WHERE id = ? AND state IN "
                    "('ringing', 'active')",
                    forCaller, nowMs(), c.id);
        // Someone else finished it first: they told the parties.
        if (ctx_.db.changes() == 0) {
            return;
        }
    }
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(c.id);
    }
    // The snapshot still says ringing or active, so a copy carries the final state into both
    // views.
    Call ended = c;
    ended.state = "ended";
    ctx_.hub.toUser(c.caller, "call",
                    json{{"event", "ended"}, {"reason", forCaller}, {"call", view(c.caller, ended)}});
    ctx_.hub.toUser(c.callee, "call",
                    json{{"event", "ended"}, {"reason", forCallee}, {"call", view(c.callee, ended)}});
}

void CallService::action(const std::string &viewer, const std::string &session, const std::string &callId,
                         const json &body) {
    const std::string act = bodyString(body, "action");
    const std::string device = bodyString(body, "device");
    if (act != "accept" && act != "reject" && act != "end" && act != "heartbeat" && act != "connected") {
        fail(400, "Неизвестное действие");
    }
    Call c = requireParty(callId, viewer, true);
    // Accept and reject skip the device check so that a second device of the callee, arriving
    // late, gets the 409 for a call already taken instead of a 403.
    if (act != "accept" && act != "reject") {
        requireDevice(c, viewer, device);
    }
    const bool isCaller = viewer == c.caller;
    const std::int64_t now = nowMs();
    if (act == "heartbeat") {
        std::unique_lock lock(ctx_.db.mutex());
        ctx_.db.run(isCaller ? "UPDATE calls SET caller_beat = ? WHERE id = ?" : "UPDATE calls SET callee_beat = ? WHERE id = ?",
                    now, callId);
    } else if (act == "connected") {
        std::unique_lock lock(ctx_.db.mutex());
        // Only the first report counts: once connected_at is set, later ones from either side
        // match no row. History measures the duration from this moment.
        ctx_.db.run("UPDATE calls SET connected_at = ? WHERE id = ? AND connected_at = 0 AND state = 'active'", now,
                    callId);
    } else if (act == "accept") {
        if (isCaller) {
            fail(403, "Принять звонок может только собеседник");
        }
        if (!isDevice(device)) {
            fail(400, "Неверное устройство звонка");
        }
        {
            std::unique_lock lock(ctx_.db.mutex());
            // Several devices of the callee may ring at once; the state condition lets one of them
            // through, and the rest change no row and get 409. The callee's heartbeat starts here
            // because sweep begins to check it as soon as the call is active.
            ctx_.db.run("UPDATE calls SET state = 'active', callee_device = ?, accepted_at = ?, callee_beat = ? "
                        "WHERE id = ? AND state = 'ringing'",
                        device, now, now, callId);
            if (ctx_.db.changes() == 0) {
                fail(409, "Звонок уже принят");
            }
        }
        {
            std::lock_guard lock(sessionsMutex_);
            sessions_[c.id].callee = session;
        }
        c.state = "active";
        for (const auto &party : {c.caller, c.callee}) {
            // Goes to all of both users' clients, with the accepting device's id to tell it from
            // the others that rang.
            ctx_.hub.toUser(party, "call", json{{"event", "accepted"}, {"device", device}, {"call", view(party, c)}});
        }
    } else if (act == "reject") {
        if (isCaller || c.state != "ringing") {
            fail(409, "Отклонить можно только входящий звонок");
        }
        finish(c, "rejected", "ended");
    } else {
        // Ending works in either open state, so a caller also cancels an unanswered call this way.
        finish(c, "ended", "ended");
    }
}

void CallService::signal(const std::string &viewer, const std::string &callId, const json &body) {
    const std::string type = bodyString(body, "type");
    if (type != "offer" && type != "answer" && type != "ice") {
        fail(400, "Неверный тип сигнала");
    }
    if (!body.contains("data") || !body["data"].is_object()) {
        fail(400, "Неверные данные сигнала");
    }
    const Call c = requireParty(callId, viewer, true);
    // Descriptions and candidates carry network addresses: they flow only between the two devices
    // of an accepted call, never to a device that merely rang.
    if (c.state != "active") {
        fail(409, "Звонок ещё не принят");
    }
    requireDevice(c, viewer, bodyString(body, "device"));
    // The target is the other party's session, copied out so that the lock is not held while
    // sending. finish erases the entry, so a call that ended after the check above yields an empty
    // target and 410.
    std::string target;
    {
        std::lock_guard lock(sessionsMutex_);
        const auto it = sessions_.find(callId);
        if (it != sessions_.end()) {
            target = viewer == c.caller ? it->second.callee : it->second.caller;
        }
    }
    if (target.empty()) {
        fail(410, kFinished);
    }
    // Relayed as they are; the server neither reads nor logs descriptions and candidates.
    ctx_.hub.toSession(target, "call-signal", json{{"id", callId}, {"type", type}, {"data", body["data"]}});
}

json CallService::current(const std::string &viewer) {
    std::vector<Call> calls;
    {
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare("SELECT id, chat_id, caller, callee, video, state, created_at FROM calls "
                                  "WHERE state IN ('ringing', 'active') AND (caller = ? OR callee = ?) "
                                  "ORDER BY created_at");
        st.bindAll(viewer, viewer);
        while (st.step()) {
            // The device fields stay empty because view does not use them.
            calls.push_back(Call{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0, st.text(5),
                                 st.integer(6), {}, {}});
        }
    }
    json list = json::array();
    for (const auto &c : calls) {
        list.push_back(view(viewer, c));
    }
    return json{{"calls", list}};
}

json CallService::history(const std::string &viewer) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT caller, callee, video, chat_id, created_at, connected_at, ended_at FROM calls "
                              "WHERE state = 'ended' AND (caller = ? OR callee = ?) ORDER BY created_at DESC LIMIT ?");
    st.bindAll(viewer, viewer, kHistoryLimit);
    json list = json::array();
    while (st.step()) {
        const bool outgoing = st.text(0) == viewer;
        const std::int64_t connected = st.integer(5);
        const std::int64_t ended = st.integer(6);
        // Whole seconds of talk, rounded down: connected at 10000 and ended at 75500 gives 65. A
        // call that never connected has connected_at = 0 and counts as 0.
        const std::int64_t duration = connected > 0 && ended > connected ? (ended - connected) / 1000 : 0;
        list.push_back(json{{"peer", people_.person(viewer, outgoing ? st.text(1) : st.text(0))},
                            {"outgoing", outgoing},
                            {"duration", duration},
                            {"time", st.integer(4)},
                            {"video", st.integer(2) != 0},
                            {"chat", st.text(3)}});
    }
    return json{{"calls", list}};
}

void CallService::sweep(std::int64_t now) {
    std::vector<std::pair<Call, std::string>> due;
    {
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare(
            "SELECT id, chat_id, caller, callee, video, state, created_at, caller_beat, callee_beat FROM calls "
            "WHERE state IN ('ringing', 'active')");
        while (st.step()) {
            Call c{st.text(0), st.text(1), st.text(2), st.text(3), st.integer(4) != 0, st.text(5), st.integer(6), {}, {}};
            const std::int64_t callerBeat = st.integer(7);
            const std::int64_t calleeBeat = st.integer(8);
            // While ringing only the caller must be heard from: the callee may not have a client open.
            const bool silent = now - callerBeat >= ctx_.config.callSilenceMs ||
                                (c.state == "active" && now - calleeBeat >= ctx_.config.callSilenceMs);
            if (silent) {
                due.emplace_back(c, "disconnected");
            } else if (c.state == "ringing" && now - c.createdAt >= ctx_.config.callRingMs) {
                due.emplace_back(c, "missed");
            }
        }
    }
    // Runs after the block above has released the database lock, which finish takes itself. A call
    // that ended in the meantime is skipped there.
    for (const auto &[c, reason] : due) {
        finish(c, reason, reason);
    }
}

void CallService::sweepLoop() {
    // A tenth of the shorter limit, held between 20 and 1000 ms: limits of 30000 and 5000 give 500
    // ms. A call may thus outlast its limit by about one step.
    const auto step = std::chrono::milliseconds(
        std::clamp<std::int64_t>(std::min(ctx_.config.callRingMs, ctx_.config.callSilenceMs) / 10, 20, 1000));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The mutex is released during the sweep so the destructor can set the flag without
        // waiting for database work. Exceptions are logged here because one leaving the thread
        // function would terminate the process, and the next round tries again.
        lock.unlock();
        try {
            sweep(nowMs());
        } catch (const std::exception &e) {
            log::error(std::string("call sweep failed: ") + e.what());
        }
        lock.lock();
        cv_.wait_for(lock, step, [this] { return stopping_; });
    }
}

// The handlers keep a reference to the service, so it must outlive the Api. The outer parentheses
// of callRe belong to the raw string; the inner pair captures the call id read by path(1).
void registerCallRoutes(Api &api, CallService &s) {
    static const std::string callRe = R"(([A-Za-z0-9_-]{1,64}))";
    api.get("/api/rtc-config", Access::User, [&s](Ctx &c) { return s.rtcConfig(c.userId()); });
    api.post("/api/calls", Access::User, [&s](Ctx &c) { return s.start(c.userId(), c.sessionId(), c.body); });
    api.get("/api/calls", Access::User, [&s](Ctx &c) { return s.current(c.userId()); });
    api.get("/api/calls/history", Access::User, [&s](Ctx &c) { return s.history(c.userId()); });
    api.post("/api/calls/" + callRe + "/action", Access::User, [&s](Ctx &c) {
        s.action(c.userId(), c.sessionId(), c.path(1), c.body);
        return json::object();
    });
    api.post("/api/calls/" + callRe + "/signal", Access::User, [&s](Ctx &c) {
        s.signal(c.userId(), c.path(1), c.body);
        return json::object();
    });
}

} // namespace pevra::server
