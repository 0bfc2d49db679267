/*
 * Runs secret chats between two users, storing ciphertext it does not decrypt and deleting
 * messages once their time after reading is over. create stores an invitation with the initiator's
 * key, act accepts it, changes its timer or deletes the chat, and sendSealed and markRead then
 * handle the messages. The constructor hands several of these methods to ChatService as callbacks,
 * and the destructor takes them back. Each side is tied to one device, checked before sending or
 * changing the timer. Hub events are sent after the transaction commits, and a background thread
 * looks for expired messages about once a second or sooner.
 */
#include "areas/secret/secret_service.h"

#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <map>
#include <regex>

namespace pevra::server {

namespace {
constexpr const char *kNotFound = "Чат не найден";
// In seconds; markRead multiplies by 1000 to get milliseconds. With 0 a message gets no expiry
// time.
constexpr std::int64_t kTimers[] = {0, 15, 60, 3600, 86400, 604800};

// The parameter is unsigned because std::isalnum is undefined for negative values. An empty string
// passes, so callers test the length as well.
bool isBase64Url(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) {
        return std::isalnum(ch) || ch == '-' || ch == '_';
    });
}

// The client picks the id, so its form is fixed before it becomes a key: a lowercase version 4
// UUID. Uppercase digits are refused, which leaves one spelling for each id.
bool validChatId(const std::string &id) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, re);
}

// The 65-byte uncompressed point in base64url begins with "B" (0x04).
bool validKey(const std::string &key) { return key.size() == 87 && key[0] == 'B' && isBase64Url(key); }

bool validDevice(const std::string &device) { return device.size() == 43 && isBase64Url(device); }

// The type is tested before the value is read, so a missing, textual or fractional timer ends in
// the same 400 as an unlisted number. 60 passes, 30 does not.
std::int64_t requireTimer(const json &body) {
    const auto t = body.contains("timer") && body["timer"].is_number_integer() ? bodyInt(body, "timer") : std::nullopt;
    if (!t || std::find(std::begin(kTimers), std::end(kTimers), *t) == std::end(kTimers)) {
        fail(400, "Выберите время удаления");
    }
    return *t;
}

std::string requireKey(const json &body) {
    const std::string key = bodyString(body, "publicKey");
    if (!validKey(key)) {
        fail(400, "Неверный ключ шифрования");
    }
    return key;
}

// Looks at the form alone. Whether it is the device tied to the chat is for requireBoundDevice to
// decide.
std::string requireDevice(const std::string &device) {
    if (!validDevice(device)) {
        fail(400, "Устройство не привязано");
    }
    return device;
}
} // namespace

// The callbacks capture this object, so `chats` must outlive it for the destructor to clear them.
// The thread starts last, when everything it uses is in place.
SecretService::SecretService(Context &ctx, PeopleService &people, ChatService &chats)
    : ctx_(ctx), people_(people), chats_(chats) {
    chats_.secretSender = [this](const std::string &viewer, const std::string &device, const std::string &chatId,
                                 const json &body) { return sendSealed(viewer, device, chatId, body); };
    chats_.secretView = [this](const std::string &chatId) {
        auto r = load(chatId);
        return r ? view(*r) : json(nullptr);
    };
    // Adds the times to the message object in place. A message without a row in secret_messages is
    // left as it was; otherwise read_at is null until it is read and expires_at is 0 while no
    // expiry is set.
    chats_.secretMessageView = [this](json &m) {
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare("SELECT read_at, expires_at FROM secret_messages WHERE message_id = ?");
        st.bindAll(m["id"].get<std::int64_t>());
        if (st.step()) {
            m["read_at"] = st.isNull(0) ? json(nullptr) : json(st.integer(0));
            m["expires_at"] = st.isNull(1) ? json(0) : json(st.integer(1));
        }
    };
    chats_.secretRead = [this](const std::string &viewer, const std::string &chatId, std::int64_t readId) {
        markRead(viewer, chatId, readId);
    };
    // Someone outside the chat gets 404 before devices are compared; a participant on another
    // device gets 403.
    chats_.secretDevice = [this](const std::string &viewer, const std::string &device, const std::string &chatId) {
        requireBoundDevice(requireParticipant(chatId, viewer), viewer, device);
    };
    expiry_ = std::thread([this] { expiryLoop(); });
}

// The flag is set under the mutex so that the thread cannot miss the wake-up between testing it
// and going to sleep. Joining comes before the members are destroyed, because the loop still uses
// them.
SecretService::~SecretService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    expiry_.join();
    chats_.secretSender = nullptr;
    chats_.secretView = nullptr;
    chats_.secretMessageView = nullptr;
    chats_.secretRead = nullptr;
    chats_.secretDevice = nullptr;
}

// The fields of Record are filled by position, so the column order and the struct must change
// together. to_key is null until the invitation is accepted and becomes "" here.
std::optional<SecretService::Record> SecretService::load(const std::string &chatId) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT initiator, acceptor, state, timer, from_key, to_key, initiator_device, "
                              "acceptor_device FROM secret_chats WHERE id = ?");
    st.bindAll(chatId);
    if (!st.step()) {
        return std::nullopt;
    }
    return Record{st.text(0), st.text(1), st.text(2), st.integer(3),
                  st.text(4), st.optText(5).value_or(""), st.text(6), st.text(7)};
}

// An unknown chat and one the viewer is not part of give the same 404, so outsiders cannot find
// out which ids exist. Code after this call may rely on a viewer who is not the initiator being
// the acceptor.
SecretService::Record SecretService::requireParticipant(const std::string &chatId, const std::string &viewer) {
    auto r = load(chatId);
    if (!r || (r->initiator != viewer && r->acceptor != viewer)) {
        fail(404, kNotFound);
    }
    return *r;
}

// Expects a viewer who has passed requireParticipant, since everyone but the initiator is compared
// with the acceptor's device. Before acceptance that device is empty and the call fails, even for
// an empty header.
void SecretService::requireBoundDevice(const Record &r, const std::string &viewer, const std::string &device) {
    const std::string &bound = viewer == r.initiator ? r.initiatorDevice : r.acceptorDevice;
    if (bound.empty() || device != bound) {
        fail(403, "Секретный чат открыт на другом устройстве");
    }
}

// The device ids are left out of what clients see. "to_key" is present once the acceptor's key is
// known.
json SecretService::view(const Record &r) const {
    json v = {{"state", r.state}, {"initiator", r.initiator}, {"from_key", r.fromKey}, {"timer", r.timer}};
    if (!r.toKey.empty()) {
        v["to_key"] = r.toKey;
    }
    return v;
}

// The body is checked before the transaction opens, and the chat and blocking checks run inside it
// together with the inserts. Leaving early by return or fail skips the commit.
void SecretService::create(Ctx &c) {
    const std::string viewer = c.userId();
    const std::string id = bodyString(c.body, "id");
    const std::string peer = bodyString(c.body, "peerId");
    if (!validChatId(id)) {
        fail(400, "Неверный идентификатор чата");
    }
    const std::int64_t timer = requireTimer(c.body);
    const std::string key = requireKey(c.body);
    const std::string device = requireDevice(c.header("X-Pevra-Device"));
    if (peer.empty() || peer == viewer) {
        fail(400, "Укажите собеседника");
    }
    if (!people_.exists(peer)) {
        fail(404, "Пользователь не найден");
    }
    {
        Transaction tx(ctx_.db);
        // An exact repeat returns success without new rows or a second event. If one compared
        // value differs, such as a timer of 60 where 15 was stored, the answer is 409.
        if (auto existing = load(id)) {
            // The client repeats exactly its first request after a failure.
            if (existing->initiator == viewer && existing->acceptor == peer && existing->fromKey == key &&
                existing->timer == timer) {
                return;
            }
            fail(409, "Секретный чат уже существует");
        }
        // load looks in secret_chats alone, so an id already taken by another kind of chat is
        // caught here.
        if (ctx_.db.scalar("SELECT 1 FROM chats WHERE id = ?", id)) {
            fail(409, "Секретный чат уже существует");
        }
        // The viewer's own block is named openly. The peer's block and the peer's "messages" rule
        // share one text, so the viewer cannot tell which of them applied.
        if (people_.isBlocked(viewer, peer)) {
            fail(403, "Вы заблокировали этого пользователя");
        }
        if (people_.isBlocked(peer, viewer) || !people_.allowed(peer, viewer, "messages")) {
            fail(403, "Пользователь ограничил круг тех, кто может ему писать");
        }
        const std::int64_t now = nowMs();
        ctx_.db.run("INSERT INTO chats(id, kind, created_by, created_at, last_at) VALUES(?,?,?,?,?)", id, "secret",
                    viewer, now, now);
        for (const auto &member : {viewer, peer}) {
            ctx_.db.run("INSERT INTO chat_members(chat_id, user_id, role, listed, joined_at) VALUES(?,?,?,?,?)", id,
                        member, "member", 1, now);
        }
        // The acceptor's key and device are not written yet; act fills them in on acceptance, and
        // until then the acceptor cannot send.
        ctx_.db.run("INSERT INTO secret_chats(id, initiator, acceptor, state, timer, from_key, initiator_device, "
                    "created_at) VALUES(?,?,?,?,?,?,?,?)",
                    id, viewer, peer, "pending", timer, key, device, now);
        tx.commit();
    }
    ctx_.hub.toUsers({viewer, peer}, "chats", json::object());
}

json SecretService::state(const std::string &viewer, const std::string &chatId) {
    return json{{"secret", view(requireParticipant(chatId, viewer))}};
}

// Accepting is for the acceptor and cancelling for the initiator, both while the chat is pending.
// The timer may be changed from a participant's bound device, and closing is open to either
// participant.
void SecretService::act(Ctx &c, const std::string &chatId) {
    const std::string viewer = c.userId();
    const std::string action = bodyString(c.body, "action");
    if (action != "accept" && action != "timer" && action != "close" && action != "cancel") {
        fail(400, "Неизвестное действие");
    }
    // Declared outside the transaction because the events below need both user ids after cancel or
    // close has deleted the chat.
    Record r;
    {
        Transaction tx(ctx_.db);
        r = requireParticipant(chatId, viewer);
        if (action == "accept") {
            const std::string key = requireKey(c.body);
            const std::string device = requireDevice(c.header("X-Pevra-Device"));
            if (viewer != r.acceptor) {
                fail(403, "Принять приглашение может только собеседник");
            }
            // Has to stand before the pending test: the state is already "active" on a retry,
            // which would otherwise get 409. Key and device must both match, so accepting again
            // from a second device is refused.
            if (r.state == "active" && r.toKey == key && r.acceptorDevice == device) {
                return; // a repeat of an acceptance that went through
            }
            if (r.state != "pending") {
                fail(409, "Приглашение уже недействительно");
            }
            // State, key and device change in one statement, so an accepted chat has all three.
            ctx_.db.run("UPDATE secret_chats SET state = 'active', to_key = ?, acceptor_device = ? WHERE id = ?", key,
                        device, chatId);
        } else if (action == "timer") {
            const std::int64_t timer = requireTimer(c.body);
            // An acceptor who has not accepted has no bound device and gets 403, while the
            // initiator can change the timer of a pending invitation.
            requireBoundDevice(r, viewer, c.header("X-Pevra-Device"));
            if (r.state == "closed") {
                fail(409, "Секретный чат закрыт");
            }
            ctx_.db.run("UPDATE secret_chats SET timer = ? WHERE id = ?", timer, chatId);
        } else if (action == "cancel") {
            if (viewer != r.initiator) {
                fail(403, "Отменить приглашение может только его автор");
            }
            if (r.state != "pending") {
                fail(409, "Приглашение уже принято");
            }
            remove(chatId, r);
        } else {
            remove(chatId, r);
        }
        tx.commit();
    }
    const std::vector<std::string> both = {r.initiator, r.acceptor};
    const std::string other = viewer == r.initiator ? r.acceptor : r.initiator;
    if (action == "accept") {
        // The initiator now needs the acceptor's key, so the event goes to them alone. A timer
        // change likewise goes just to the other side, whereas closing is announced to both.
        ctx_.hub.toUser(r.initiator, "secret-ready", json{{"chat", chatId}});
    } else if (action == "timer") {
        ctx_.hub.toUser(other, "secret-ready", json{{"chat", chatId}});
    } else {
        ctx_.hub.toUsers(both, "secret-closed", json{{"chat", chatId}});
    }
    ctx_.hub.toUsers(both, "chats", json::object());
}

// Closing deletes the messages and the chat on both sides; called inside a transaction.
void SecretService::remove(const std::string &chatId, const Record &) {
    ctx_.db.run("DELETE FROM messages WHERE chat_id = ?", chatId);
    ctx_.db.run("DELETE FROM chats WHERE id = ?", chatId);
}

// Stores the nonce and ciphertext as received, after checking their form, the chat's state and the
// sender's device. The result is the message as ChatService shows it to the sender.
std::optional<json> SecretService::sendSealed(const std::string &viewer, const std::string &device,
                                              const std::string &chatId, const json &body) {
    const Record r = requireParticipant(chatId, viewer);
    // Extra fields are refused, not dropped, so a client that puts readable content beside the
    // ciphertext learns of it: a body with "text" gets 400.
    for (const auto &[key, value] : body.items()) {
        if (key != "kind" && key != "clientId" && key != "iv" && key != "cipher") {
            fail(400, "Секретное сообщение содержит лишние поля");
        }
    }
    const std::string clientId = bodyString(body, "clientId");
    const std::string iv = bodyString(body, "iv");
    const std::string cipher = bodyString(body, "cipher");
    if (!text::isPathSafeId(clientId, 16, 64)) {
        fail(400, "Неверный идентификатор сообщения");
    }
    // 12 bytes of nonce; at least the 16-byte tag of ciphertext. Unpadded base64url never leaves
    // a single character in its last group.
    if (iv.size() != 16 || !isBase64Url(iv) || cipher.size() < 22 || cipher.size() > 24000 || cipher.size() % 4 == 1 ||
        !isBase64Url(cipher)) {
        // 12 bytes are 96 bits, or 16 characters of 6 bits; 16 bytes are 128 bits, which round up
        // to 22 characters. A cipher of 25 characters fails because 25 % 4 is 1.
        fail(400, "Неверный формат зашифрованного сообщения");
    }
    // Tested before the device, so an acceptor who has not accepted yet hears that the chat is not
    // ready instead of that it is open elsewhere.
    if (r.state != "active") {
        fail(409, "Секретный чат ещё не готов");
    }
    requireDevice(device);
    requireBoundDevice(r, viewer, device);
    std::int64_t id = 0;
    {
        Transaction tx(ctx_.db);
        // A client that repeats a send after losing the reply gets the first message back, with no
        // second row and no second announcement. The id counts per sender and chat.
        if (auto existing =
                ctx_.db.scalar("SELECT id FROM messages WHERE sender_id = ? AND chat_id = ? AND client_id = ?", viewer,
                               chatId, clientId)) {
            tx.commit();
            return chats_.message(viewer, *existing);
        }
        id = chats_.insertMessage(chatId, viewer, clientId, "secret", "",
                                  json{{"v", 1}, {"iv", iv}, {"cipher", cipher}}, std::nullopt, std::nullopt);
        // The timer in force now applies to this message, whatever changes later.
        const std::int64_t timer = ctx_.db.scalar("SELECT timer FROM secret_chats WHERE id = ?", chatId).value_or(0);
        // `timer` was read inside the transaction because `r` was loaded before it, and another
        // request may have changed the value since.
        ctx_.db.run("INSERT INTO secret_messages(message_id, chat_id, timer) VALUES(?,?,?)", id, chatId, timer);
        tx.commit();
    }
    chats_.announceMessage(chatId, id, viewer);
    return chats_.message(viewer, id);
}

// Starts the countdown for the other side's messages up to readId; the viewer's own are not
// touched. Messages already read are skipped, so calling it again does not extend their time.
void SecretService::markRead(const std::string &viewer, const std::string &chatId, std::int64_t readId) {
    std::vector<json> events;
    {
        Transaction tx(ctx_.db);
        const std::int64_t now = nowMs();
        auto st = ctx_.db.prepare("SELECT sm.message_id, sm.timer FROM secret_messages sm "
                                  "JOIN messages m ON m.id = sm.message_id WHERE sm.chat_id = ? AND m.sender_id <> ? "
                                  "AND sm.message_id <= ? AND sm.read_at IS NULL ORDER BY sm.message_id");
        st.bindAll(chatId, viewer, readId);
        // Collected first so that the updates do not change the table while the query is still
        // stepping through it.
        std::vector<std::pair<std::int64_t, std::int64_t>> unread;
        while (st.step()) {
            unread.emplace_back(st.integer(0), st.integer(1));
        }
        for (const auto &[id, timer] : unread) {
            // With a timer of 60 and `now` at 1000000 the message expires at 1060000. A timer of 0
            // stores null, which expire passes over.
            const DbValue expires = timer > 0 ? DbValue(now + timer * 1000) : DbValue(Null{});
            ctx_.db.run("UPDATE secret_messages SET read_at = ?, expires_at = ? WHERE message_id = ?", now, expires, id);
            events.push_back(json{{"chat", chatId},
                                  {"id", id},
                                  {"read_at", now},
                                  {"expires_at", timer > 0 ? json(now + timer * 1000) : json(nullptr)}});
        }
        tx.commit();
    }
    if (events.empty()) {
        return;
    }
    const auto both = chats_.members(chatId);
    for (const auto &e : events) {
        ctx_.hub.toUsers(both, "secret-read", e);
    }
    cv_.notify_all();
}

// Deletes messages due at or before `now` and returns how many it found. Grouping them by chat
// gives one event per chat with all its ids, sent after the commit so that clients drop only what
// is really gone.
int SecretService::expire(std::int64_t now) {
    std::map<std::string, std::vector<std::int64_t>> gone;
    {
        Transaction tx(ctx_.db);
        auto st = ctx_.db.prepare("SELECT message_id, chat_id FROM secret_messages WHERE expires_at IS NOT NULL AND "
                                  "expires_at <= ? ORDER BY message_id");
        st.bindAll(now);
        while (st.step()) {
            gone[st.text(1)].push_back(st.integer(0));
        }
        for (const auto &[chat, ids] : gone) {
            for (auto id : ids) {
                ctx_.db.run("DELETE FROM messages WHERE id = ?", id);
            }
        }
        tx.commit();
    }
    int count = 0;
    for (const auto &[chat, ids] : gone) {
        ctx_.hub.toUsers(chats_.members(chat), "secret-expired", json{{"chat", chat}, {"ids", ids}});
        count += static_cast<int>(ids.size());
    }
    return count;
}

// mutex_ guards the stop flag and is released during the database work, so the destructor can set
// the flag without waiting for a pass to end.
void SecretService::expiryLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        std::int64_t wait = 1000;
        try {
            const std::int64_t now = nowMs();
            expire(now);
            std::unique_lock db(ctx_.db.mutex());
            if (auto next = ctx_.db.scalar("SELECT MIN(expires_at) FROM secret_messages WHERE expires_at IS NOT NULL")) {
                // Sleeps until the next expiry within limits: 300 ms ahead waits 300, one already
                // due waits 10, and one a day ahead waits 1000. The upper limit means an expiry
                // set during the sleep is still noticed within about a second.
                wait = std::clamp<std::int64_t>(*next - now, 10, 1000);
            }
        } catch (const std::exception &e) {
            // An exception leaving a thread function would end the process. Caught here, it costs
            // one pass, and `wait` is still 1000, so the next try follows a second later.
            log::error(std::string("secret expiry failed: ") + e.what());
        }
        lock.lock();
        // The condition ends the wait at once when the stop was requested during the work above,
        // and it ignores spurious wake-ups.
        cv_.wait_for(lock, std::chrono::milliseconds(wait), [this] { return stopping_; });
    }
}

// Covers creating, reading and changing the chat itself; sending and marking as read arrive
// through the ChatService callbacks. The path accepts more ids than validChatId does, and one that
// names no secret chat ends in the 404 of requireParticipant.
void registerSecretRoutes(Api &api, SecretService &s) {
    static const std::string chatRe = R"(([A-Za-z0-9_-]{1,64}))";
    api.post("/api/secret-chats", Access::User, [&s](Ctx &c) {
        s.create(c);
        return json::object();
    });
    api.get("/api/chats/" + chatRe + "/secret", Access::User, [&s](Ctx &c) { return s.state(c.userId(), c.path(1)); });
    api.post("/api/chats/" + chatRe + "/secret", Access::User, [&s](Ctx &c) {
        s.act(c, c.path(1));
        return json::object();
    });
}

} // namespace pevra::server
