/*
 * Stores chats, members and messages in SQLite and pushes changes to connected members through the
 * hub. A send passes the checks in send(), is inserted by store() through insertRow(), and
 * announceTo() then builds a separate copy for each online member, because authors, replies and
 * reactions look different to different viewers. Reading a page queues delivery marks that a
 * background loop writes in bursts, while a second loop moves new messages into the search index.
 * listChats() answers from kept rows and rereads those the change log or the hub shows to be
 * stale. Events go out after the commit, so a client that reacts to one reads the new state.
 */
#include "areas/chats/chat_service.h"

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

namespace pevra::server {

namespace {
// The order is a contract with rowOf(), which reads these columns by position from 0 to 10. A
// query that uses them has to name the messages table m and put no column in front of them.
constexpr const char *kMsgCols =
    "m.id, m.chat_id, m.sender_id, m.client_id, m.kind, m.body, m.meta, m.reply_to, m.forwarded_from, m.created_at, "
    "m.edited_at";
// Visible to the viewer bound as the first parameter.
constexpr const char *kVisible =
    "m.deleted = 0 AND NOT EXISTS (SELECT 1 FROM hidden_messages h WHERE h.message_id = m.id AND h.user_id = ?)";

// Given both for a chat that does not exist and for one the viewer is not in, so the answer does
// not tell the two apart.
constexpr const char *kNotMember = "Чат не найден";

// The media a stored message's meta refers to (none or one).
std::vector<std::string> mediaIds(const std::string &metaText) {
    // Parsing without exceptions turns broken text into a discarded value, which is not an object,
    // so unreadable meta counts as having no media.
    const json meta = json::parse(metaText, nullptr, false);
    if (meta.is_object() && meta.contains("mediaId") && meta["mediaId"].is_string()) {
        return {meta["mediaId"].get<std::string>()};
    }
    return {};
}

// What kept chat lists are read from, marked on every change (see ChangeLog): 'c' a chat, its
// members' rows, messages and secret state; 'p' a person's card and rules; 'm' a user's own
// chats and who has them as a contact or blocked them. Members' unread counts and last messages
// follow messages, hidden messages and read marks, which mark the chat themselves.
constexpr const char *kListTriggers = R"SQL(
CREATE TEMP TRIGGER IF NOT EXISTS list_member_in AFTER INSERT ON main.chat_members BEGIN
  SELECT changed('c', new.chat_id), changed('m', new.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_member_out AFTER DELETE ON main.chat_members BEGIN
  SELECT changed('c', old.chat_id), changed('m', old.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_member_set
  AFTER UPDATE OF role, listed, read_id, delivered_id, pinned, archived, muted_until ON main.chat_members BEGIN
  SELECT changed('c', new.chat_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_member_listed AFTER UPDATE OF listed ON main.chat_members
  WHEN new.listed <> old.listed BEGIN SELECT changed('m', new.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_chat_set AFTER UPDATE ON main.chats BEGIN SELECT changed('c', new.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_chat_out AFTER DELETE ON main.chats BEGIN SELECT changed('c', old.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_message_in AFTER INSERT ON main.messages BEGIN
  SELECT changed('c', new.chat_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_message_set AFTER UPDATE ON main.messages BEGIN
  SELECT changed('c', new.chat_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_message_out AFTER DELETE ON main.messages BEGIN
  SELECT changed('c', old.chat_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_hidden_in AFTER INSERT ON main.hidden_messages BEGIN
  SELECT changed('c', (SELECT chat_id FROM main.messages WHERE id = new.message_id)); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_hidden_out AFTER DELETE ON main.hidden_messages BEGIN
  SELECT changed('c', (SELECT chat_id FROM main.messages WHERE id = old.message_id)); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_person_set
  AFTER UPDATE OF username, name, status, bio, avatar_id, color, phone, last_seen ON main.users BEGIN
  SELECT changed('p', new.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_person_out AFTER DELETE ON main.users BEGIN
  SELECT changed('p', old.id), changed('m', old.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_rule_in AFTER INSERT ON main.privacy BEGIN
  SELECT changed('p', new.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_rule_set AFTER UPDATE ON main.privacy BEGIN
  SELECT changed('p', new.user_id), changed('p', old.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_rule_out AFTER DELETE ON main.privacy BEGIN
  SELECT changed('p', old.user_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_contact_in AFTER INSERT ON main.contacts BEGIN
  SELECT changed('m', new.contact_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_contact_set AFTER UPDATE ON main.contacts BEGIN
  SELECT changed('m', new.contact_id), changed('m', old.contact_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_contact_out AFTER DELETE ON main.contacts BEGIN
  SELECT changed('m', old.contact_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_block_in AFTER INSERT ON main.blocked BEGIN
  SELECT changed('m', new.blocked_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_block_set AFTER UPDATE ON main.blocked BEGIN
  SELECT changed('m', new.blocked_id), changed('m', old.blocked_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_block_out AFTER DELETE ON main.blocked BEGIN
  SELECT changed('m', old.blocked_id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_secret_in AFTER INSERT ON main.secret_chats BEGIN
  SELECT changed('c', new.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_secret_set AFTER UPDATE ON main.secret_chats BEGIN
  SELECT changed('c', new.id); END;
CREATE TEMP TRIGGER IF NOT EXISTS list_secret_out AFTER DELETE ON main.secret_chats BEGIN
  SELECT changed('c', old.id); END;
)SQL";

// Returns the trimmed body, so the limits apply to what is stored and a body of nothing but blanks
// counts as empty. With allowEmpty, used for captions, an empty result passes; the upper limit
// holds either way.
std::string checkBody(const std::string &raw, bool allowEmpty) {
    std::string body = text::trim(raw);
    if (!text::validUtf8(body)) {
        fail(400, "Неверный текст сообщения");
    }
    // The length is in UTF-16 units, as JavaScript counts it: a character outside the basic plane
    // takes two, so 2000 such emoji fill the 4000. Validity is checked first because the count
    // needs well-formed text.
    const size_t n = text::utf16Length(body);
    if ((!allowEmpty && n == 0) || n > 4000) {
        fail(400, "Сообщение должно содержать от 1 до 4000 символов");
    }
    return body;
}

// One line that stands for a message in a reply quote. A photo with the caption "sea" gives
// "Фотография · sea", and without a caption the label alone. Voice messages and stickers ignore
// the body; text and kinds without a label here return it unchanged.
std::string previewOf(const std::string &kind, const std::string &body) {
    auto with = [&](const std::string &label) { return body.empty() ? label : label + " · " + body; };
    if (kind == "image") {
        return with("Фотография");
    }
    if (kind == "video") {
        return with("Видео");
    }
    if (kind == "album") {
        return with("Альбом");
    }
    if (kind == "document") {
        return with("Файл");
    }
    if (kind == "voice") {
        return "Голосовое сообщение";
    }
    if (kind == "sticker") {
        return "Стикер";
    }
    return body;
}
} // namespace

// Prepares the writer's state before the two background threads exist: the last used creation
// time, the triggers that feed the change log, and a search index that has caught up with the
// stored messages.
ChatService::ChatService(Context &ctx, PeopleService &people, MediaService &media)
    : ctx_(ctx), people_(people), media_(media) {
    std::unique_lock lock(ctx_.db.mutex());
    // Seeds the clock of insertRow() from the newest stored message. If the system clock was set
    // back between two runs, new messages still get times no earlier than the old ones.
    lastCreatedAt_ = ctx_.db.scalar("SELECT MAX(created_at) FROM messages").value_or(0);
    // The triggers call changed(), so they are created only where changes are tracked. Being
    // temporary they live with the connection, not in the database file, and must be created again
    // at each start.
    if (ctx_.db.changesTracked()) {
        ctx_.db.exec(kListTriggers);
    }
    lock.unlock();
    // What an earlier run left unindexed is searchable from the first request on either way;
    // indexing it here keeps the direct reads of search short.
    while (indexForSearch(kIndexBatch)) {
    }
    // Started last, when the constructor's own indexing is over, so both loops meet a service that
    // is fully set up.
    deliveryThread_ = std::thread([this] { deliveryLoop(); });
    indexThread_ = std::thread([this] { indexLoop(); });
}

// Stops both loops and waits for them, since they use this object's members. Delivery marks still
// waiting in pendingDelivery_ are not written: the loop returns as soon as it sees stopping_.
ChatService::~ChatService() {
    {
        // Both loops test stopping_ under this mutex, each on its own condition variable. Setting
        // it without the lock could fall between a loop's test and its wait, and the notification
        // would be lost.
        std::lock_guard lock(deliveryMutex_);
        stopping_ = true;
    }
    deliveryCv_.notify_all();
    indexCv_.notify_all();
    deliveryThread_.join();
    indexThread_.join();
}

// Copies the next stretch of messages into the full-text index and returns whether more remain, so
// that callers loop until it says false. Copying in limited stretches lets other writes in
// between.
bool ChatService::indexForSearch(std::int64_t limit) {
    bool more = false;
    ctx_.db.write([&] {
        const std::int64_t from = ctx_.db.scalar("SELECT indexed_to FROM search_state").value_or(0);
        const std::int64_t newest = ctx_.db.scalar("SELECT MAX(id) FROM messages").value_or(0);
        if (newest <= from) {
            return;
        }
        // The limit is a width in ids, not a count of rows. With indexed_to at 100, the newest id
        // 250 and a limit of 100, the first call takes 101 to 200 and returns true, the second
        // takes 201 to 250 and returns false. Gaps in the ids just make a stretch smaller.
        const std::int64_t to = std::min(newest, from + limit);
        ctx_.db.run("INSERT INTO messages_fts(rowid, folded) SELECT id, folded FROM messages WHERE id > ? AND id <= ?",
                    from, to);
        // Moved in the same write as the insert. If the two were apart, a stop between them would
        // index a stretch twice or skip it, and search() relies on this number to know which
        // messages it must read directly.
        ctx_.db.run("UPDATE search_state SET indexed_to = ?", to);
        more = to < newest;
    });
    return more;
}

// Runs on its own thread and looks once per pause whether a message was inserted since the last
// round, so sending a message does not pay for its indexing.
void ChatService::indexLoop() {
    for (;;) {
        {
            std::unique_lock lock(deliveryMutex_);
            // With a predicate the wait returns true only when stopping; an ordinary time-out
            // returns false and falls through to the work.
            if (indexCv_.wait_for(lock, kIndexPause, [this] { return stopping_; })) {
                return;
            }
        }
        // The flag is lowered before the table is read. A message stored while the index is being
        // filled raises it again and is picked up in the next round; lowering it afterwards would
        // lose that signal.
        if (!unindexed_.exchange(false)) {
            continue;
        }
        try {
            while (indexForSearch(kIndexServingBatch)) {
            }
        } catch (const std::exception &e) {
            // Raised again so that the next round retries even if no further message arrives to
            // raise it.
            unindexed_.store(true);
            log::error(std::string("search indexing failed: ") + e.what());
        }
    }
}

// Doubles as the membership test: no value means that the user is not in the chat or that there is
// no such chat.
std::optional<std::string> ChatService::role(const std::string &chatId, const std::string &userId) {
    return ctx_.db.scalarText("SELECT role FROM chat_members WHERE chat_id = ? AND user_id = ?", chatId, userId);
}

// An unknown chat gives an empty string, which matches none of the kinds compared here.
std::string ChatService::kindOf(const std::string &chatId) {
    return ctx_.db.scalarText("SELECT kind FROM chats WHERE id = ?", chatId).value_or("");
}

// The members in the order they joined, with rowid settling equal times. recipients() returns the
// same people without the sort, for sends, where the order does not matter.
std::vector<std::string> ChatService::members(const std::string &chatId) {
    auto st = ctx_.db.prepare("SELECT user_id FROM chat_members WHERE chat_id = ? ORDER BY joined_at, rowid");
    st.bindAll(chatId);
    std::vector<std::string> out;
    while (st.step()) {
        out.push_back(st.text(0));
    }
    return out;
}

// Leaves by exception when the user is not a member, so code after the call can take membership
// for granted.
void ChatService::requireMember(const std::string &chatId, const std::string &userId) {
    if (!role(chatId, userId)) {
        fail(404, kNotMember);
    }
}

// The other member of a two-person chat. There is no value for a chat with oneself or when the
// other member is gone. In a group this would be an arbitrary member, so ask only where there can
// be a single other one.
std::optional<std::string> ChatService::peerOf(const std::string &chatId, const std::string &userId) {
    return ctx_.db.scalarText("SELECT user_id FROM chat_members WHERE chat_id = ? AND user_id <> ? LIMIT 1", chatId,
                              userId);
}

// Reads the part of a message that does not depend on the viewer: the author's card and who
// reacted with what. Announcing to many members reads it once and lets messageFromRow() derive
// each viewer's form from it.
ChatService::SharedView ChatService::sharedView(std::int64_t id, const std::string &sender) {
    SharedView v{people_.card(sender), {}};
    auto rs = ctx_.db.prepare("SELECT emoji, user_id FROM reactions WHERE message_id = ? ORDER BY id");
    rs.bindAll(id);
    while (rs.step()) {
        const std::string_view emoji = rs.view(0);
        // Groups the reactions in the order in which each emoji first appeared. Rows A by u1, B by
        // u2 and A by u3 give A with u1 and u3, then B with u2, so a later reaction with A does
        // not move it behind B.
        auto it = std::find_if(v.reactions.begin(), v.reactions.end(), [&](const auto &r) { return r.first == emoji; });
        if (it == v.reactions.end()) {
            it = v.reactions.insert(v.reactions.end(), {std::string(emoji), {}});
        }
        it->second.push_back(rs.text(1));
    }
    return v;
}

// Turns a row selected with kMsgCols into a value that outlives the statement, so it can be used
// after the next step and for several viewers.
ChatService::MessageRow ChatService::rowOf(Statement &st) {
    MessageRow r;
    r.id = st.integer(0);
    r.chatId = st.text(1);
    r.sender = st.text(2);
    r.clientId = st.optText(3);
    r.kind = st.text(4);
    r.body = st.text(5);
    r.meta = parseJson(st.text(6));
    // messageFromRow() sets keys in meta, which would throw on an array or a string; meta that is
    // not an object is replaced with an empty one.
    if (!r.meta.is_object()) {
        r.meta = json::object();
    }
    // A null column stays an empty optional, so "no reply" is not confused with a reply to some
    // id.
    if (!st.isNull(7)) {
        r.replyTo = st.integer(7);
    }
    r.forwardedFrom = st.optText(8);
    r.createdAt = st.integer(9);
    r.editedAt = st.integer(10);
    return r;
}

json ChatService::messageFromRow(const std::string &viewer, Statement &st, SharedView *shared) {
    return messageFromRow(viewer, rowOf(st), shared);
}

// Builds the message as one viewer may see it. The author's card, the listened mark, the reply
// quote and the "mine" flags depend on the viewer, so the result must not be sent to anyone else.
// `shared` carries what is common to all viewers; without it that part is read here and held in
// `own` for the length of the call.
json ChatService::messageFromRow(const std::string &viewer, const MessageRow &row, SharedView *shared) {
    const std::int64_t id = row.id;
    const std::string &sender = row.sender;
    std::optional<SharedView> own;
    if (!shared) {
        shared = &own.emplace(sharedView(id, sender));
    }
    const std::string &kind = row.kind;
    json meta = row.meta;
    // With keptAuthor set, shared->author was never filled and the card comes from the kept people
    // instead. Whoever fills a SharedView must do one or the other.
    json author = shared->keptAuthor ? keptPerson(viewer, sender) : people_.person(viewer, shared->author);
    json m = {{"id", id},
              {"chat_id", row.chatId},
              {"sender_id", sender},
              {"author", std::move(author)},
              {"kind", kind},
              {"body", row.body},
              {"created_at", row.createdAt},
              {"edited_at", row.editedAt}};
    if (row.clientId) {
        m["client_id"] = *row.clientId;
    }
    if (row.forwardedFrom) {
        m["forwarded"] = json{{"name", *row.forwardedFrom}};
    }
    if (kind == "voice") {
        // The mark means different things to the two sides: the sender sees whether somebody else
        // has listened, anyone else sees whether they themselves have.
        const bool heard =
            sender == viewer
                ? ctx_.db.scalar("SELECT 1 FROM listened WHERE message_id = ? AND user_id <> ?", id, viewer).has_value()
                : ctx_.db.scalar("SELECT 1 FROM listened WHERE message_id = ? AND user_id = ?", id, viewer).has_value();
        meta["listened"] = heard;
    }
    m["meta"] = std::move(meta);
    // Runs once meta is in the object, so the hook can work on the complete stored part. The reply
    // and the reactions are added after it.
    if (kind == "secret" && secretMessageView) {
        secretMessageView(m);
    }
    if (row.replyTo) {
        // The quoted message is checked for this viewer's own visibility. If it was deleted for
        // everyone or hidden by the viewer, the message simply has no "reply" key, while another
        // member may still get the quote.
        auto r = ctx_.db.prepare(std::string("SELECT m.id, m.body, m.sender_id, m.kind FROM messages m WHERE m.id = ? AND ") +
                                 kVisible);
        r.bindAll(*row.replyTo, viewer);
        if (r.step()) {
            m["reply"] = json{{"id", r.integer(0)},
                              {"body", previewOf(r.text(3), r.text(1))},
                              {"author", people_.person(viewer, r.text(2))}};
        }
    }
    json reactions = json::array();
    for (const auto &[emoji, users] : shared->reactions) {
        // The list of users is reduced to a count and the viewer's own flag; who else reacted is
        // not sent.
        const bool mine = std::find(users.begin(), users.end(), viewer) != users.end();
        reactions.push_back(json{{"emoji", emoji}, {"count", static_cast<std::int64_t>(users.size())}, {"mine", mine}});
    }
    m["reactions"] = reactions;
    return m;
}

// Consumes the statement to its end and keeps its order, so the query decides whether the result
// runs from old to new or the other way round.
json ChatService::messages(const std::string &viewer, Statement &st) {
    json list = json::array();
    while (st.step()) {
        list.push_back(messageFromRow(viewer, st));
    }
    return list;
}

// The snapshot makes the row, its author, its reactions and its quote come from the same state of
// the database. An unknown id gives a null value, not an error.
json ChatService::message(const std::string &viewer, std::int64_t id) {
    ReadSnapshot snapshot(ctx_.db);
    auto st = ctx_.db.prepare(std::string("SELECT ") + kMsgCols + " FROM messages m WHERE m.id = ?");
    st.bindAll(id);
    if (!st.step()) {
        return json();
    }
    return messageFromRow(viewer, st);
}

namespace {
// One row per chat of the viewer, from the kept unread count and last message: a few indexed
// reads per chat whatever the chat's length.
constexpr const char *kChatRow =
    "SELECT c.id, c.kind, c.title, c.avatar_id, c.color, c.invite_token, c.last_at, cm.role, cm.pinned, "
    "cm.archived, cm.muted_until, cm.unread, lm.kind, lm.body, "
    "CASE WHEN c.kind = 'group' THEN (SELECT COUNT(*) FROM chat_members g WHERE g.chat_id = c.id) END, "
    "CASE WHEN c.kind <> 'group' THEN (SELECT o.user_id FROM chat_members o WHERE o.chat_id = c.id "
    "AND o.user_id <> cm.user_id LIMIT 1) END, "
    "(SELECT MAX(o.read_id) FROM chat_members o WHERE o.chat_id = c.id AND o.user_id <> cm.user_id), "
    "(SELECT MAX(o.delivered_id) FROM chat_members o WHERE o.chat_id = c.id AND o.user_id <> cm.user_id) "
    "FROM chat_members cm JOIN chats c ON c.id = cm.chat_id LEFT JOIN messages lm ON lm.id = cm.last_id ";
// The whole list in one pass of nested lookups, no sorting in SQL: a direct or secret chat's
// other member and their profile are joined in (at most one row each), only groups count and
// mark with sub-selects. What the peer's rules depend on comes along as flags.
constexpr const char *kChatListRows =
    "SELECT c.rowid, c.id, c.kind, c.title, c.avatar_id, c.color, c.invite_token, c.last_at, "
    "cm.role, cm.pinned, cm.archived, cm.muted_until, cm.unread, lm.kind, lm.body, "
    "CASE WHEN c.kind = 'group' THEN (SELECT COUNT(*) FROM chat_members g WHERE g.chat_id = c.id) END, "
    "CASE WHEN c.kind = 'group' THEN (SELECT MAX(g.read_id) FROM chat_members g "
    "WHERE g.chat_id = c.id AND g.user_id <> cm.user_id) ELSE o.read_id END, "
    "CASE WHEN c.kind = 'group' THEN (SELECT MAX(g.delivered_id) FROM chat_members g "
    "WHERE g.chat_id = c.id AND g.user_id <> cm.user_id) ELSE o.delivered_id END, "
    "o.user_id, u.username, u.name, u.status, u.bio, u.avatar_id, u.color, u.phone, u.last_seen, "
    "EXISTS (SELECT 1 FROM privacy p WHERE p.user_id = u.id) "
    "FROM chat_members cm JOIN chats c ON c.id = cm.chat_id LEFT JOIN messages lm ON lm.id = cm.last_id "
    "LEFT JOIN chat_members o ON c.kind <> 'group' AND o.chat_id = cm.chat_id AND o.user_id <> cm.user_id "
    "LEFT JOIN users u ON u.id = o.user_id "
    "WHERE cm.user_id = ? AND cm.listed = 1";
} // namespace

// Reads the columns of kChatRow by position, so the two change together. writeListRow() writes the
// same object as text from another query, and a key added here belongs there too, or the single
// chat and the list would differ.
json ChatService::chatFromRow(const std::string &viewer, Statement &st) {
    const std::string chatId = st.text(0);
    const std::string kind = st.text(1);
    const std::string myRole = st.text(7);
    json c = {{"id", chatId},
              {"pinned", st.integer(8) != 0},
              {"archived", st.integer(9) != 0},
              {"muted_until", st.integer(10)},
              {"last_at", st.integer(6)}};
    if (kind == "group") {
        // A group has no other person to show, so it appears as its own peer, with its title and
        // colour and never online.
        json peer = {{"id", chatId}, {"name", st.text(2)}, {"color", st.integer(4)}, {"online", false}};
        if (!st.isNull(3)) {
            peer["avatar_id"] = st.text(3);
        }
        c["peer"] = std::move(peer);
        json group = {{"count", st.integer(14)}, {"role", myRole}};
        // The invitation token lets its holder join, so ordinary members do not receive it.
        if (myRole == "owner" || myRole == "admin") {
            group["invite"] = st.text(5);
        }
        c["group"] = std::move(group);
    } else if (!st.isNull(15)) {
        c["peer"] = people_.person(viewer, st.text(15));
    } else {
        // No other member is left, as in a chat with oneself: the viewer's own card stands in, and
        // the client finds a peer in every case.
        c["peer"] = people_.self(viewer);
    }
    if (!st.isNull(12)) {
        // The client puts the kind's label in front itself; a labelled body here showed it twice.
        c["last_kind"] = st.text(12);
        c["last_body"] = st.text(13);
    } else {
        c["last_kind"] = "";
        c["last_body"] = "";
    }
    c["unread"] = st.integer(11);
    c["peer_read"] = st.integer(16);
    // What was read was also delivered, though the two marks are kept apart. With 40 read and 35
    // delivered this answers 40.
    c["peer_delivered"] = std::max(st.integer(16), st.integer(17));
    if (kind == "secret" && secretView) {
        c["secret"] = secretView(chatId);
    }
    return c;
}

// A null value when the viewer is not in the chat. Unlike the list this does not ask for listed =
// 1, so it also finds a direct chat whose first message has yet to arrive.
json ChatService::chat(const std::string &viewer, const std::string &chatId) {
    ReadSnapshot snapshot(ctx_.db);
    auto st = ctx_.db.prepare(std::string(kChatRow) + "WHERE cm.chat_id = ? AND cm.user_id = ?");
    st.bindAll(chatId, viewer);
    if (!st.step()) {
        return json();
    }
    return chatFromRow(viewer, st);
}

// Loads the two relations in the direction the rules need: who has the viewer among their
// contacts, and who has blocked the viewer. They are kept with the list, and rows refreshed later
// use them again until the viewer's 'm' is marked.
void ChatService::readRelations(const std::string &viewer, ChatListCache::List &list) {
    // Two short reads here instead of two lookups for every chat.
    auto st = ctx_.db.prepare("SELECT owner_id FROM contacts WHERE contact_id = ?");
    st.bindAll(viewer);
    while (st.step()) {
        list.contactOf.insert(st.text(0));
    }
    auto bt = ctx_.db.prepare("SELECT owner_id FROM blocked WHERE blocked_id = ?");
    bt.bindAll(viewer);
    while (bt.step()) {
        list.blockedBy.insert(bt.text(0));
    }
}

// Writes one chat straight to JSON text from a row of kChatListRows and records in the Row what
// the text depends on, which listChats() later checks for changes. The columns sit differently
// from kChatRow, since rowid comes first and the peer's profile is joined in at the end. `self` is
// filled on first need and shared by the rows of one listing.
void ChatService::writeListRow(const std::string &viewer, Statement &st, const ChatListCache::List &list,
                               std::optional<std::string> &self, ChatListCache::Row &row) {
    const std::string_view id = st.view(1);
    const std::string_view kind = st.view(2);
    row.chatId = id;
    // A stale row is written again into the same Row, so everything the branches below may leave
    // alone is reset first. Without this an old peer or presence would survive, and the text would
    // be appended to the old one.
    row.peerId.clear();
    row.presence = false;
    row.online = false;
    row.pinned = st.integer(9);
    row.lastAt = st.integer(7);
    row.rowid = st.integer(0);
    row.text.clear();
    const std::int64_t peerRead = st.integer(16);
    // The last message is joined from the left, so a null kind means that the chat has none; the
    // two fields then become empty strings.
    const bool hasLast = !st.isNull(13);
    // The keys in the order chatFromRow()'s object keeps them.
    jsontext::Object o(row.text);
    o.boolean("archived", st.integer(10) != 0);
    const bool group = kind == "group";
    if (group) {
        const std::string_view role = st.view(8);
        jsontext::Object g(o.key("group"));
        g.integer("count", st.integer(15));
        if (role == "owner" || role == "admin") {
            g.string("invite", st.view(6));
        }
        g.string("role", role);
    }
    o.string("id", id);
    o.integer("last_at", row.lastAt);
    o.string("last_body", hasLast ? st.view(14) : std::string_view());
    o.string("last_kind", hasLast ? st.view(13) : std::string_view());
    o.integer("muted_until", st.integer(11));
    if (group) {
        jsontext::Object p(o.key("peer"));
        if (!st.isNull(4)) {
            p.string("avatar_id", st.view(4));
        }
        p.integer("color", st.integer(5));
        p.string("id", id);
        p.string("name", st.view(3));
        p.boolean("online", false);
    } else if (!st.isNull(19)) {
        // Stored before the facts are gathered, because they and both relation look-ups refer to
        // row.peerId. It also ties the row to this person's 'p' marks.
        row.peerId = st.view(18);
        const PeopleService::PersonFacts peer{row.peerId,
                                              st.view(19),
                                              st.view(20),
                                              st.view(21),
                                              st.view(22),
                                              st.view(25),
                                              st.isNull(23) ? std::nullopt
                                                            : std::optional<std::string_view>(st.view(23)),
                                              st.integer(24),
                                              st.integer(26),
                                              st.integer(27) != 0,
                                              list.contactOf.count(row.peerId) > 0,
                                              list.blockedBy.count(row.peerId) > 0};
        // No value means that the card does not show presence to this viewer. Such a row is not
        // compared with the hub later, so the person coming and going does not make it stale.
        const std::optional<bool> online = people_.appendPerson(o.key("peer"), viewer, peer);
        row.presence = online.has_value();
        row.online = online.value_or(false);
    } else {
        // The chat with oneself, or one whose other member is gone: the viewer's own card.
        row.peerId = viewer;
        row.presence = true;
        row.online = ctx_.hub.isOnline(viewer);
        // Made at most once per listing, however many rows need it.
        if (!self) {
            // Invalid UTF-8 is replaced instead of raising an exception, so one damaged name
            // cannot fail the whole list.
            self = people_.self(viewer).dump(-1, ' ', false, json::error_handler_t::replace);
        }
        o.raw("peer", *self);
    }
    o.integer("peer_delivered", std::max(peerRead, st.integer(17)));
    o.integer("peer_read", peerRead);
    o.boolean("pinned", row.pinned != 0);
    if (kind == "secret" && secretView) {
        o.raw("secret", secretView(row.chatId).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    o.integer("unread", st.integer(12));
}

// Joins the ready row texts into the answer without parsing them. Rows come in display order, so
// when the limit is reached the chats at the end of the list are the ones left out.
std::string ChatService::writeList(const std::vector<ChatListCache::Row> &rows) {
    // The wrapper takes 12 bytes, ten before the rows and two after, so 16 covers it. Together
    // with one comma per row the text fits into a single allocation.
    size_t total = 16;
    for (const auto &r : rows) {
        total += r.text.size() + 1;
    }
    std::string out;
    out.reserve(std::min(total, kMaxListBytes + 16));
    out = "{\"chats\":[";
    // Every chat, as long as the answer stays within what the client reads.
    size_t size = 0;
    for (const auto &r : rows) {
        size += r.text.size() + 1;
        // Stops at the first row that does not fit instead of looking for a shorter one further
        // down, which would leave a hole in the order.
        if (size > kMaxListBytes) {
            break;
        }
        // Before the first row the text ends with the opening bracket; afterwards it ends with the
        // brace of the previous row and needs a comma.
        if (out.back() != '[') {
            out += ',';
        }
        out += r.text;
    }
    out += "]}";
    return out;
}

// Takes the viewer's kept list, finds the stale rows, rereads those or the whole list, sorts if
// something was read, and puts the list back. Where changes are not tracked or reads are not
// fresh, nothing is kept and each call reads everything.
std::string ChatService::listChats(const std::string &viewer) {
    using Row = ChatListCache::Row;
    ChangeLog &log = ctx_.db.changeLog();
    // Kept lists rely on every commit being stamped, and on this read starting its own snapshot.
    const bool keep = ctx_.db.changesTracked() && ctx_.db.readsFresh();
    if (keep) {
        ctx_.db.noticeOtherWriters();
    }
    // Taken before anything is read: whatever is stamped later may be missing from the reads.
    const std::uint64_t now = log.now();
    // Taking the list out makes this request its sole owner, so the work below needs no lock. A
    // second request of the same viewer finds none and reads its own; if this one ends in an
    // exception the list is gone and the next reads afresh.
    std::unique_ptr<ChatListCache::List> list = keep ? listCache_.take(viewer) : nullptr;
    std::vector<bool> stale;
    size_t staleCount = 0;
    if (list) {
        stale.assign(list->rows.size(), false);
        const bool whole = log.inspect([&](const auto &last) {
            if (last('m', viewer) > list->seq) {
                return true; // chats joined or left, contacts or blocks: read everything again
            }
            for (size_t i = 0; i < list->rows.size(); ++i) {
                const Row &r = list->rows[i];
                // A row is stale when its chat or the person it shows was marked after the read it
                // came from. A group has no peerId and depends on its chat alone.
                stale[i] = last('c', r.chatId) > r.seq || (!r.peerId.empty() && last('p', r.peerId) > r.seq);
            }
            return false;
        });
        for (size_t i = 0; i < list->rows.size(); ++i) {
            const Row &r = list->rows[i];
            // Connections are not part of the change log, so presence is compared with the hub
            // directly, and only for rows that show it.
            stale[i] = stale[i] || (r.presence && ctx_.hub.isOnline(r.peerId) != r.online);
            staleCount += stale[i] ? 1 : 0;
        }
        // Many changed rows cost more one by one than one read of all.
        if (whole || staleCount > list->rows.size() / 4 + 1) {
            list.reset();
        }
    }
    std::optional<std::string> self;
    const bool read = !list || staleCount > 0; // rows written anew: their order may have changed
    if (!list) {
        list = std::make_unique<ChatListCache::List>();
        // This number is compared with the viewer's 'm' marks, those of the rows with 'c' and 'p'.
        // Refreshing single rows later raises their own numbers but not this one, since the
        // relations are not read again then.
        list->seq = now;
        ReadSnapshot snapshot(ctx_.db);
        readRelations(viewer, *list);
        auto st = ctx_.db.prepare(kChatListRows);
        st.bindAll(viewer);
        while (st.step()) {
            if (!list->rows.empty() && list->rows.back().chatId == st.view(1)) {
                continue; // a second other member where only one can be
            }
            Row &r = list->rows.emplace_back();
            writeListRow(viewer, st, *list, self, r);
            // The number from before the snapshot, not the current one: a change committed during
            // the read is then newer than the row and makes it stale next time.
            r.seq = now;
        }
    } else if (staleCount > 0) {
        ReadSnapshot snapshot(ctx_.db);
        const std::string oneRow = std::string(kChatListRows) + " AND cm.chat_id = ?";
        for (size_t i = 0; i < list->rows.size(); ++i) {
            if (!stale[i]) {
                continue;
            }
            Row &r = list->rows[i];
            auto st = ctx_.db.prepare(oneRow);
            st.bindAll(viewer, r.chatId);
            if (st.step()) {
                // The kept relations can be used again here, because a change to them would have
                // marked the viewer's 'm' and led to a full read.
                writeListRow(viewer, st, *list, self, r);
                r.seq = now;
            } else {
                // Only flagged for now. Erasing inside the loop would shift the later rows away
                // from their entries in `stale`.
                r.chatId.clear(); // no longer listed
            }
        }
        std::erase_if(list->rows, [](const Row &r) { return r.chatId.empty(); });
    }
    if (read) {
        // Comparing b with a sorts downward: pinned chats first, then the latest message, then
        // rowid, which settles equal times so that the order does not change between calls.
        std::sort(list->rows.begin(), list->rows.end(), [](const Row &a, const Row &b) {
            return std::tie(b.pinned, b.lastAt, b.rowid) < std::tie(a.pinned, a.lastAt, a.rowid);
        });
    }
    std::string out = writeList(list->rows);
    if (keep) {
        listCache_.put(viewer, std::move(list));
        // Marks are trimmed in two steps: first those no kept list depends on, and if more than
        // half the limit still remains, everything up to now. The second step keeps the log
        // bounded even when one old list would hold on to its marks.
        if (log.size() > kMaxChangeMarks) {
            log.forgetUpTo(listCache_.oldestSeq(log.now()));
            if (log.size() > kMaxChangeMarks / 2) {
                log.forgetUpTo(log.now());
            }
        }
    }
    return out;
}

// Returns the chat between the two people and creates it when there is none. The peer's blocks and
// rules are asked only for a new chat; an existing one is opened without them, and send() checks
// them for each message.
std::string ChatService::startDirect(const std::string &viewer, const std::string &peerId) {
    if (peerId.empty()) {
        fail(400, "Укажите собеседника");
    }
    if (peerId == viewer) {
        fail(400, "Нельзя начать чат с собой");
    }
    if (!people_.exists(peerId)) {
        fail(404, "Пользователь не найден");
    }
    // Putting the smaller id first gives both sides the same key: "b" writing to "a" and "a"
    // writing to "b" both look for "a|b".
    const std::string key = std::min(viewer, peerId) + "|" + std::max(viewer, peerId);
    std::string id;
    {
        // The look-up and the inserts share one transaction, so two people opening the same chat
        // at once cannot both find it missing.
        Transaction tx(ctx_.db);
        if (auto existing = ctx_.db.scalarText("SELECT id FROM chats WHERE direct_key = ?", key)) {
            id = *existing;
            // Brings the chat back for the viewer alone; the peer's row keeps its state.
            ctx_.db.run("UPDATE chat_members SET listed = 1 WHERE chat_id = ? AND user_id = ?", id, viewer);
        } else {
            if (people_.isBlocked(peerId, viewer) || !people_.allowed(peerId, viewer, "messages")) {
                fail(403, "Пользователь ограничил круг тех, кто может ему писать");
            }
            id = crypto::uuid4();
            const std::int64_t now = nowMs();
            ctx_.db.run("INSERT INTO chats(id, kind, direct_key, created_by, created_at, last_at) VALUES(?,?,?,?,?,?)",
                        id, "direct", key, viewer, now, now);
            ctx_.db.run("INSERT INTO chat_members(chat_id, user_id, role, listed, joined_at) VALUES(?,?,?,?,?)", id,
                        viewer, "member", 1, now);
            // The peer sees the chat once the first message arrives.
            ctx_.db.run("INSERT INTO chat_members(chat_id, user_id, role, listed, joined_at) VALUES(?,?,?,?,?)", id,
                        peerId, "member", 0, now);
        }
        tx.commit();
    }
    ctx_.hub.toUser(viewer, "chats", json::object());
    return id;
}

// Changes the viewer's own member row, so the other members' settings stay as they are. Keys
// missing from the body leave their setting alone.
void ChatService::updateSettings(const std::string &viewer, const std::string &sessionId, const std::string &chatId,
                                 const json &body) {
    (void)sessionId;
    Transaction tx(ctx_.db);
    requireMember(chatId, viewer);
    if (auto v = bodyBool(body, "pinned")) {
        ctx_.db.run("UPDATE chat_members SET pinned = ? WHERE chat_id = ? AND user_id = ?", *v, chatId, viewer);
    }
    if (auto v = bodyBool(body, "archived")) {
        ctx_.db.run("UPDATE chat_members SET archived = ? WHERE chat_id = ? AND user_id = ?", *v, chatId, viewer);
    }
    // Tested for presence first, so a value of the wrong type is refused instead of being taken
    // for a missing one. The refusal comes before commit(), so pinned and archived from the same
    // request are not committed either.
    if (body.contains("muted_until")) {
        const auto v = bodyInt(body, "muted_until");
        if (!v || *v < 0) {
            fail(400, "Неверное время отключения звука");
        }
        ctx_.db.run("UPDATE chat_members SET muted_until = ? WHERE chat_id = ? AND user_id = ?", *v, chatId, viewer);
    }
    tx.commit();
    // Sent to the viewer's sessions without leaving out the one that asked, which is why the
    // session id goes unused.
    ctx_.hub.toUser(viewer, "chats", json::object());
}

// Makes a chat appear in the list of members who did not have it yet, such as the peer of a new
// direct chat on its first message. Returns whether a row changed. If `members` is given it
// receives every member, listed or not, from the same read.
bool ChatService::listForMembers(const std::string &chatId, std::vector<std::string> *members) {
    // Most chats are listed for everyone already: the read costs far less than an update that
    // changes nothing, which still opens a statement journal and its triggers.
    if (members) {
        auto st = ctx_.db.prepare("SELECT user_id, listed FROM chat_members WHERE chat_id = ?");
        st.bindAll(chatId);
        bool unlisted = false;
        while (st.step()) {
            members->push_back(st.text(0));
            unlisted = unlisted || st.integer(1) == 0;
        }
        if (!unlisted) {
            return false;
        }
    } else if (!ctx_.db.scalar("SELECT 1 FROM chat_members WHERE chat_id = ? AND listed = 0 LIMIT 1",
                               chatId)) {
        return false;
    }
    // The condition on listed leaves rows that are already right untouched, so their triggers do
    // not fire and do not mark those users' lists.
    ctx_.db.run("UPDATE chat_members SET listed = 1 WHERE chat_id = ? AND listed = 0", chatId);
    return ctx_.db.changes() > 0;
}

void ChatService::markDeliveredUpTo(const std::string &viewer, const std::string &chatId, std::int64_t id) {
    if (id > 0) {
        delivered(viewer, chatId, id);
    }
}

// One page of messages older than `before`, or the newest page without it, from old to new.
// Reading counts as delivery, so the newest message of the page is queued as a delivery mark once
// the snapshot has ended.
json ChatService::page(const std::string &viewer, const std::string &chatId, std::optional<std::int64_t> before) {
    json list;
    bool more = false;
    {
        ReadSnapshot snapshot(ctx_.db);
        requireMember(chatId, viewer);
        auto st = ctx_.db.prepare(std::string("SELECT * FROM (SELECT ") + kMsgCols +
                                  " FROM messages m WHERE m.chat_id = ? AND m.id < ? AND " + kVisible +
                                  " ORDER BY m.id DESC LIMIT ?) ORDER BY id ASC");
        // One row more than a page is asked for; its presence tells whether an older page exists,
        // without a count.
        st.bindAll(chatId, before.value_or(INT64_MAX), viewer, kPageSize + 1);
        list = messages(viewer, st);
        if (list.size() > static_cast<size_t>(kPageSize)) {
            // The rows run from old to new, so the surplus one is the first. With a page size of 3
            // and ids 1 to 10, before = 8 reads 4, 5, 6 and 7, drops 4 and sets hasMore.
            list.erase(list.begin());
            more = true;
        }
    }
    if (!list.empty()) {
        markDeliveredUpTo(viewer, chatId, list.back()["id"].get<std::int64_t>());
    }
    return json{{"messages", list}, {"hasMore", more}};
}

// The page that ends with the given message. page() excludes its bound, hence the one added: for
// id 120 it reads messages below 121.
json ChatService::around(const std::string &viewer, const std::string &chatId, std::int64_t id) {
    if (id < 1) {
        fail(400, "Неверный номер сообщения");
    }
    return page(viewer, chatId, id + 1);
}

// The full check for one chat, used by forward(). send() asks the same questions in a single query
// of its own.
void ChatService::requireCanPost(const std::string &viewer, const std::string &chatId) {
    const auto myRole = role(chatId, viewer);
    if (!myRole) {
        fail(404, kNotMember);
    }
    requireCanPostAs(viewer, chatId, kindOf(chatId));
}

// Only direct chats have a rule beyond membership. When the other member is gone there is nobody
// to ask and the post is let through.
void ChatService::requireCanPostAs(const std::string &viewer, const std::string &chatId, const std::string &kind) {
    if (kind == "direct") {
        const auto peer = peerOf(chatId, viewer);
        if (peer) {
            requirePeerTakes(viewer, *peer, people_.isBlocked(viewer, *peer), people_.isBlocked(*peer, viewer));
        }
    }
}

// Decides whether the peer of a direct chat accepts messages from the viewer. The caller supplies
// both block flags, since send() has them from its combined read.
void ChatService::requirePeerTakes(const std::string &viewer, const std::string &peer, bool blockedByViewer,
                                   bool blockedByPeer) {
    // Asked first, so that viewers who blocked the peer learn that the cause is their own. A block
    // by the peer and the peer's rules share one answer, which does not show which of them
    // applied.
    if (blockedByViewer) {
        fail(403, "Вы заблокировали этого пользователя");
    }
    if (blockedByPeer || !people_.allowed(peer, viewer, "messages")) {
        fail(403, "Пользователь ограничил круг тех, кто может ему писать");
    }
}

// For callers that have already ruled out a repeated client id: here a repeat is an SQL error and
// not a quiet 0. The member list is not handed back.
std::int64_t ChatService::insertMessage(const std::string &chatId, const std::string &sender,
                                        const std::optional<std::string> &clientId, const std::string &kind,
                                        const std::string &body, const json &meta, std::optional<std::int64_t> replyTo,
                                        const std::optional<std::string> &forwardedFrom) {
    return insertRow(chatId, sender, clientId, kind, body, meta, replyTo, forwardedFrom, false);
}

// Inserts a message and brings up to date what hangs on it: the chat's last message and time, the
// listing for its members and the sender's read mark. These belong together, so call it inside a
// transaction or a write. With unlessRepeated a known client id inserts nothing and returns 0;
// real ids are above that.
std::int64_t ChatService::insertRow(const std::string &chatId, const std::string &sender,
                                    const std::optional<std::string> &clientId, const std::string &kind,
                                    const std::string &body, const json &meta,
                                    std::optional<std::int64_t> replyTo,
                                    const std::optional<std::string> &forwardedFrom, bool unlessRepeated,
                                    std::vector<std::string> *members) {
    // Held to the end, because lastCreatedAt_, changes() and lastInsertId() must all speak of this
    // insert and not of one from another thread.
    std::unique_lock lock(ctx_.db.mutex());
    // Ids rise with created_at, so created_at never goes backwards.
    const std::int64_t created = std::max(nowMs(), lastCreatedAt_);
    // A repeated client id is found by the insert's own probe of its unique index, instead of a
    // lookup of its own before it.
#define INSERT_MESSAGE                                                                                       \
    "INSERT INTO messages(chat_id, sender_id, client_id, kind, body, folded, meta, reply_to, forwarded, "    \
    "forwarded_from, has_link, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"
    // The values follow the column list of the macro. The folded body is what search compares, and
    // has_link is set for text messages alone, so links in captions do not appear in the links
    // section.
    ctx_.db.run(unlessRepeated ? INSERT_MESSAGE " ON CONFLICT DO NOTHING" : INSERT_MESSAGE, chatId, sender,
                clientId, kind, body, text::fold(body), meta.dump(),
                replyTo ? DbValue(*replyTo) : DbValue(Null{}), forwardedFrom.has_value(), forwardedFrom,
                kind == "text" && text::containsHttpUrl(body), created);
#undef INSERT_MESSAGE
    // Returns before lastCreatedAt_, the chat or the members are touched, so a repeated send
    // leaves no trace.
    if (unlessRepeated && ctx_.db.changes() == 0) {
        return 0;
    }
    lastCreatedAt_ = created;
    const std::int64_t id = ctx_.db.lastInsertId();
    // Relaxed order is enough: the flag only tells the index loop to look, and what it indexes
    // comes from the database.
    unindexed_.store(true, std::memory_order_relaxed);
    ctx_.db.run("UPDATE chats SET last_message_id = ?, last_at = ? WHERE id = ?", id, created, chatId);
    listForMembers(chatId, members);
    // Senders have read their own message. MAX keeps the mark from falling if it is already
    // further on.
    ctx_.db.run("UPDATE chat_members SET read_id = MAX(read_id, ?) WHERE chat_id = ? AND user_id = ?", id, chatId,
                sender);
    return id;
}

void ChatService::announceMessage(const std::string &chatId, std::int64_t id, const std::string &sender) {
    announce(chatId, id, sender);
}

// Tells the online members about a message that is already stored, reading it back first; store()
// skips this since it still has the row. Returns the sender's copy, or null when nobody is online,
// the sender is not, or the message is gone.
json ChatService::announce(const std::string &chatId, std::int64_t id, const std::string &sender) {
    ReadSnapshot snapshot(ctx_.db);
    const auto online = onlineOf(recipients(chatId));
    // Asked before the message is read: with nobody connected, the row, the author and the
    // reactions need not be fetched.
    if (online.empty()) {
        return json();
    }
    // One read of the row for every member; only what each may see is theirs.
    auto st = ctx_.db.prepare(std::string("SELECT ") + kMsgCols + " FROM messages m WHERE m.id = ?");
    st.bindAll(id);
    if (!st.step()) {
        return json();
    }
    const MessageRow row = rowOf(st);
    SharedView shared = sharedView(id, row.sender);
    return announceTo(online, row, shared, sender);
}

std::vector<std::string> ChatService::recipients(const std::string &chatId) {
    // In no particular order: the covering index alone, no sort.
    auto st = ctx_.db.prepare("SELECT user_id FROM chat_members WHERE chat_id = ?");
    st.bindAll(chatId);
    std::vector<std::string> out;
    while (st.step()) {
        out.push_back(st.text(0));
    }
    return out;
}

// Takes its own copy of the list and shrinks it, so a caller that no longer needs the list can
// move it in.
std::vector<std::string> ChatService::onlineOf(std::vector<std::string> members) const {
    std::erase_if(members, [this](const std::string &m) { return !ctx_.hub.isOnline(m); });
    return members;
}

// Builds and sends one copy per online member, since no two viewers need see the same author card
// or quote. The sender's copy is returned, so that store() can answer with it instead of building
// it again; it is null if the sender is not in `online`.
json ChatService::announceTo(const std::vector<std::string> &online, const MessageRow &row, SharedView &shared,
                             const std::string &sender) {
    json own;
    for (const auto &member : online) {
        json m = messageFromRow(member, row, &shared);
        if (member == sender) {
            ctx_.hub.toUser(member, "message", m);
            // Moved only after the hub has been given it; the other way round the sender's devices
            // would receive an empty value.
            own = std::move(m);
        } else {
            ctx_.hub.messageToUser(member, "message", m, row.chatId, row.id);
        }
    }
    return own;
}

// The card of userId as the viewer may see it, kept per pair of viewer and person because privacy
// rules make it differ. Without a number to keep it under, the card is read each time. Presence is
// left out of what is kept and filled in anew on each call.
json ChatService::keptPerson(const std::string &viewer, const std::string &userId) {
    const std::optional<std::uint64_t> now = ctx_.db.keepableSince();
    if (!now) {
        return people_.person(viewer, userId);
    }
    const std::string key = viewer + '/' + userId;
    std::optional<KeptPerson> kept = keptPeople_.get(key);
    // The person's row and rules mark 'p'; their contact with the viewer and blocking the viewer
    // mark 'm' of the viewer.
    if (kept && ctx_.db.changeLog().inspect([&](const auto &last) {
            return last('p', userId) > kept->seq || last('m', viewer) > kept->seq;
        })) {
        kept.reset();
    }
    if (!kept) {
        json p;
        {
            ReadSnapshot snapshot(ctx_.db);
            p = people_.person(viewer, userId);
        }
        kept.emplace();
        // Remembers whether presence may be shown at all. A card without the field counts as
        // hidden, so the person then appears offline.
        kept->presence = !p.value("presence_hidden", true);
        // Removed before keeping, since going online or offline marks nothing in the change log
        // and a kept value would go stale unnoticed.
        p.erase("online");
        kept->person = std::move(p);
        // Taken before the read, so a change committed meanwhile is newer than this number and the
        // next call reads the card again.
        kept->seq = *now;
        keptPeople_.put(key, *kept);
    }
    json p = std::move(kept->person);
    if (!p.is_object() || p.empty()) {
        return json::object(); // unknown
    }
    // Both must hold: the rules let this viewer see presence, and the person is connected now.
    p["online"] = kept->presence && ctx_.hub.isOnline(userId);
    return p;
}

// Checks a message and passes it to store(), or to secretSender for a secret chat. There are two
// ways through: a short one for plain text from a member whose checks are remembered, and the full
// one, which reads everything and remembers the result. In both, repeating a clientId returns the
// first message instead of storing a second.
json ChatService::send(const std::string &viewer, const std::string &chatId, const json &body,
                       const std::string &device) {
    const std::string clientId = bodyString(body, "clientId");
    if (!text::isPathSafeId(clientId, 1, 64)) {
        fail(400, "Неверный идентификатор сообщения");
    }
    // A member who posted here lately, whose standing has not changed since, sends plain text
    // without the checks' read; anything else, a failing body among it, takes the whole way.
    const std::optional<std::uint64_t> checkedAt = ctx_.db.keepableSince();
    if (checkedAt) {
        // A missing kind counts as text on both ways. Remembered posters are recorded further
        // down, after secret chats have returned, so this way is not taken for a secret chat.
        if (bodyString(body, "kind", "text") == "text" && keptPoster(viewer, chatId)) {
            std::optional<std::string> text;
            try {
                // A body that fails here is not reported yet. The full way checks it again, so
                // that membership and blocks are asked first and errors come in the same order on
                // both ways.
                text = checkBody(bodyString(body, "body"), false);
            } catch (const HttpError &) {
            }
            if (text) {
                // Skips the look-up of an earlier send: the insert in store() finds a repeated
                // clientId by itself.
                return store(viewer, chatId, clientId, body, "text", *text, json::object(), std::nullopt);
            }
        }
    }
    // The checks before the write read one snapshot; it ends before anything is written.
    std::optional<ReadSnapshot> checks(std::in_place, ctx_.db);
    // Membership, the chat's kind, an earlier send of this id and, in a direct chat, the blocks
    // either way: one read.
    std::string chatKind;
    std::optional<std::string> peer;
    bool blockedByViewer = false;
    bool blockedByPeer = false;
    std::optional<std::int64_t> existing;
    {
        auto st = ctx_.db.prepare(
            "SELECT c.kind, (SELECT m.id FROM messages m WHERE m.sender_id = ?1 AND m.chat_id = ?2 AND m.client_id = ?3), "
            "o.user_id, EXISTS (SELECT 1 FROM blocked b WHERE b.owner_id = ?1 AND b.blocked_id = o.user_id), "
            "EXISTS (SELECT 1 FROM blocked b WHERE b.owner_id = o.user_id AND b.blocked_id = ?1) "
            "FROM chat_members cm LEFT JOIN chats c ON c.id = cm.chat_id "
            "LEFT JOIN chat_members o ON c.kind = 'direct' AND o.chat_id = cm.chat_id AND o.user_id <> cm.user_id "
            "WHERE cm.chat_id = ?2 AND cm.user_id = ?1 LIMIT 1");
        st.bindAll(viewer, chatId, clientId);
        // The query starts from the viewer's member row, so no row means no membership. The other
        // member is joined for direct chats alone and stays null in other chats, with both block
        // flags then false.
        if (!st.step()) {
            fail(404, kNotMember);
        }
        if (!st.isNull(1)) {
            existing = st.integer(1);
        }
        chatKind = st.optText(0).value_or("");
        peer = st.optText(2);
        blockedByViewer = st.integer(3) != 0;
        blockedByPeer = st.integer(4) != 0;
    }
    // A repeated send returns what was stored the first time and announces nothing.
    if (existing) {
        // Decided before the blocks and the content are looked at: a client that repeats a send
        // after losing the answer gets its message even if the peer has blocked it since.
        return json{{"message", message(viewer, *existing)}};
    }
    const std::string kind = bodyString(body, "kind", "text");
    if (chatKind == "secret" || kind == "secret") {
        // Chat and message must both be secret or neither: plain text must not enter a secret
        // chat, nor an encrypted message an ordinary one.
        if (chatKind != "secret" || kind != "secret") {
            fail(400, chatKind == "secret" ? "В секретном чате можно отправлять только зашифрованные сообщения"
                                           : "Зашифрованные сообщения только для секретных чатов");
        }
        if (!secretSender) {
            fail(400, "Секретные чаты недоступны");
        }
        // Ended first, because secretSender takes over the storing of the message.
        checks.reset();
        auto out = secretSender(viewer, device, chatId, body);
        return json{{"message", out.value_or(json())}};
    }
    if (chatKind == "direct" && peer) {
        requirePeerTakes(viewer, *peer, blockedByViewer, blockedByPeer);
    }
    json meta = json::object();
    std::string text;
    std::optional<std::string> mediaId;
    if (kind == "text") {
        text = checkBody(bodyString(body, "body"), false);
    } else if (kind == "image" || kind == "video" || kind == "document" || kind == "voice") {
        // A voice message has no text. For the other uploads the body is a caption and may be
        // empty.
        text = kind == "voice" ? "" : checkBody(bodyString(body, "body"), true);
        mediaId = bodyString(body, "mediaId");
        const auto rec = media_.record(*mediaId);
        // The upload must exist, belong to the sender and be of the kind the message claims, so a
        // document cannot be sent as a photo. One answer covers the three cases and does not
        // reveal that another person's file exists.
        if (!rec || rec->owner != viewer || rec->kind != kind) {
            fail(403, "Файл не найден среди ваших загрузок");
        }
        meta["mediaId"] = rec->id;
        if (kind == "voice") {
            // The client's number comes first, then the one recorded with the upload, and 0 if
            // there is neither. The limit is 24 * 3600 = 86400 seconds, one day.
            double duration = 0;
            if (body.contains("duration") && body["duration"].is_number()) {
                duration = body["duration"].get<double>();
            } else if (rec->duration) {
                duration = *rec->duration;
            }
            if (duration < 0 || duration > 24 * 3600) {
                fail(400, "Неверная длительность");
            }
            meta["duration"] = duration;
            meta["mime"] = rec->mime;
            meta["peaks"] = rec->peaks.is_array() ? rec->peaks : json::array();
        } else {
            meta["caption"] = text;
            // An upload without a name gets a general one by kind, so meta always carries a name
            // to show.
            meta["name"] = rec->name.empty() ? (kind == "video" ? "video.mp4" : kind == "image" ? "image" : "file")
                                             : rec->name;
            meta["size"] = rec->size;
            meta["mime"] = rec->mime;
        }
    } else if (kind == "sticker") {
        const std::string item = bodyString(body, "sticker");
        const std::string stickerMedia = bodyString(body, "mediaId");
        // A sticker comes either as the sender's own upload or as the id of an item; if both are
        // sent the upload wins and the item is ignored.
        if (!stickerMedia.empty()) {
            if (!media_.isOwnUpload(viewer, stickerMedia, "sticker")) {
                fail(403, "Стикер не найден среди ваших загрузок");
            }
            mediaId = stickerMedia;
            meta["mediaId"] = stickerMedia;
        } else if (!item.empty()) {
            std::optional<json> resolved;
            // With a resolver the item must be known to it, and its result becomes the whole meta.
            // Without one, a well-formed id is accepted and stored as it came.
            if (stickerResolver) {
                resolved = stickerResolver(viewer, item);
                if (!resolved) {
                    fail(400, "Стикер не найден");
                }
            } else if (!text::isPathSafeId(item)) {
                fail(400, "Стикер не найден");
            }
            meta = resolved.value_or(json{{"sticker", item}});
            // A resolved sticker may bring media of its own, which store() then ties to the chat
            // like an upload.
            if (meta.contains("mediaId") && meta["mediaId"].is_string()) {
                mediaId = meta["mediaId"].get<std::string>();
            }
        } else {
            fail(400, "Стикер не найден");
        }
    } else {
        fail(400, "Неизвестный вид сообщения");
    }
    // The read ends here, before store() waits for the writer; everything the write needs has been
    // copied out.
    checks.reset();
    if (checkedAt) {
        // Recorded only after all checks have passed, under the number taken before them, so a
        // block set during the checks is already newer. The peer is kept for direct chats; in a
        // group the viewer's own marks decide alone.
        keptPosters_.put(viewer + '/' + chatId,
                         KeptPoster{chatKind == "direct" ? peer.value_or("") : "", *checkedAt});
    }
    return store(viewer, chatId, clientId, body, kind, text, std::move(meta), mediaId);
}

// Whether this viewer passed the full checks in this chat and nothing they rest on has been marked
// since. A false answer costs only the full way.
bool ChatService::keptPoster(const std::string &viewer, const std::string &chatId) {
    const std::optional<KeptPoster> kept = keptPosters_.get(viewer + '/' + chatId);
    // Leaving or losing the chat marks the viewer's 'm'; blocks either way mark the blocked one's
    // 'm'; the peer's rules and their contact with the viewer mark the peer's 'p' and the viewer's
    // 'm'.
    return kept && !ctx_.db.changeLog().inspect([&](const auto &last) {
        return last('m', viewer) > kept->seq ||
               (!kept->peer.empty() && (last('m', kept->peer) > kept->seq || last('p', kept->peer) > kept->seq));
    });
}

// Stores a checked message and announces it. The content must have passed send(): only the reply
// target and a repeated clientId are examined here, inside the write, where they cannot change
// before the insert.
json ChatService::store(const std::string &viewer, const std::string &chatId, const std::string &clientId,
                        const json &body, const std::string &kind, const std::string &text, json meta,
                        const std::optional<std::string> &mediaId) {
    std::optional<std::int64_t> replyTo;
    std::int64_t id = 0;
    std::int64_t created = 0;
    std::vector<std::string> members;
    json repeated;
    // Sends that queue up for the writer share one commit; this returns once it is done.
    ctx_.db.write([&] {
        // A reply target that is in another chat, deleted or hidden from the sender is dropped,
        // and the message is stored without a quote instead of being refused.
        if (auto r = bodyInt(body, "replyTo"); r && *r > 0) {
            auto st = ctx_.db.prepare(std::string("SELECT 1 FROM messages m WHERE m.id = ? AND m.chat_id = ? AND ") +
                                      kVisible);
            st.bindAll(*r, chatId, viewer);
            if (st.step()) {
                replyTo = *r;
            }
        }
        // Who gets it is read with the listing, where the pages are at hand, rather than in a
        // snapshot of its own.
        id = insertRow(chatId, viewer, clientId, kind, text, meta, replyTo, std::nullopt, true, &members);
        if (id == 0) {
            // Reached on the short way, or when the same send arrives twice at once and both
            // passed the earlier look-up. The stored message is read inside the write, so the
            // first insert is certain to be seen.
            const auto existing = ctx_.db.scalar(
                "SELECT id FROM messages WHERE sender_id = ? AND chat_id = ? AND client_id = ?", viewer,
                chatId, clientId);
            repeated = message(viewer, existing.value_or(0));
            return;
        }
        created = lastCreatedAt_; // still the writer's: this message's
        if (mediaId) {
            // Ties the media to the chat. The pair may be there already when the same upload is
            // sent twice, which is no error.
            ctx_.db.run("INSERT OR IGNORE INTO media_chats(media_id, chat_id) VALUES(?,?)", *mediaId, chatId);
        }
    });
    if (id == 0) {
        // The first send already announced the message, so a repeat returns without telling
        // anyone.
        return json{{"message", repeated}};
    }
    // The row as stored, without reading it back.
    MessageRow row;
    row.id = id;
    row.chatId = chatId;
    row.sender = viewer;
    row.clientId = clientId;
    row.kind = kind;
    row.body = text;
    row.meta = std::move(meta);
    row.replyTo = replyTo;
    row.createdAt = created;
    const auto online = onlineOf(std::move(members));
    // Nobody has reacted to a message that is only now announced. A plain message needs no read
    // beyond its author, who is most often kept.
    SharedView shared;
    std::optional<ReadSnapshot> snapshot;
    // A quote and the listened mark need reads for each member, so these share one snapshot and a
    // card read up front. Other messages take the author from the kept cards and open no snapshot
    // here.
    if (replyTo || kind == "voice") {
        snapshot.emplace(ctx_.db);
        shared.author = people_.card(viewer);
    } else {
        shared.keptAuthor = true;
    }
    // The sender's own copy, when it was announced to them, is also the answer.
    json own = announceTo(online, row, shared, viewer);
    // If the sender has no live connection there was no copy to announce, and one is built for the
    // answer.
    return json{{"message", own.is_null() ? messageFromRow(viewer, row, &shared) : std::move(own)}};
}

// Sends the user's marks as they stand now, not the one that caused the call, so a receipt that
// comes late still carries the newest state. A user who has left the chat sends nothing. With 40
// read and 35 delivered, both numbers go out as 40.
void ChatService::sendReceipt(const std::string &userId, const std::string &chatId) {
    std::int64_t readId = 0;
    std::int64_t deliveredId = 0;
    {
        auto st = ctx_.db.prepare("SELECT read_id, delivered_id FROM chat_members WHERE chat_id = ? AND user_id = ?");
        st.bindAll(chatId, userId);
        if (!st.step()) {
            return;
        }
        readId = st.integer(0);
        deliveredId = std::max(st.integer(0), st.integer(1));
    }
    const json data = {{"user", userId}, {"chat", chatId}, {"read_id", readId}, {"delivered_id", deliveredId}};
    for (const auto &m : members(chatId)) {
        if (m != userId) {
            ctx_.hub.toUser(m, "receipt", data);
        }
    }
}

// Raises the viewer's read or delivered mark and tells the others if it moved. Marks move upward
// only, so receipts that arrive late or twice change nothing and announce nothing.
void ChatService::receipt(const std::string &viewer, const std::string &sessionId, const std::string &chatId,
                          const json &body, const std::string &device) {
    const std::string kind = bodyString(body, "kind", "read");
    const auto id = bodyInt(body, "id");
    if (!id || *id < 1) {
        fail(400, "Неверный номер сообщения");
    }
    // A kind not known here is ignored without an error and without a change.
    if (kind != "read" && kind != "delivered") {
        return;
    }
    bool risen = false;
    std::int64_t mark = 0;
    {
        Transaction tx(ctx_.db);
        requireMember(chatId, viewer);
        // Reads start a secret chat's timers: only the two bound devices may report them.
        if (secretDevice && kindOf(chatId) == "secret") {
            secretDevice(viewer, device, chatId);
        }
        const std::int64_t last =
            ctx_.db.scalar("SELECT last_message_id FROM chats WHERE id = ?", chatId).value_or(0);
        // Capped at the chat's last message: a client that reports 900 where the last is 120 gets
        // 120. Otherwise messages yet to be written would count as read on arrival.
        mark = std::min(*id, last);
        if (kind == "read") {
            // Reading implies delivery, so both marks rise together. The last condition leaves the
            // row untouched when the mark is not higher, and that is what makes changes() zero for
            // a repeat.
            ctx_.db.run("UPDATE chat_members SET read_id = ?, delivered_id = MAX(delivered_id, ?) "
                        "WHERE chat_id = ? AND user_id = ? AND read_id < ?",
                        mark, mark, chatId, viewer, mark);
        } else {
            ctx_.db.run("UPDATE chat_members SET delivered_id = ? WHERE chat_id = ? AND user_id = ? AND delivered_id < ?",
                        mark, chatId, viewer, mark);
        }
        // Read right after the update and before anything else writes, since it speaks of the
        // latest statement.
        risen = ctx_.db.changes() > 0;
        tx.commit();
    }
    // Called after the commit and also when the mark did not rise, so a repeated read reaches the
    // hook as well.
    if (kind == "read" && secretRead && kindOf(chatId) == "secret") {
        secretRead(viewer, chatId, mark);
    }
    if (risen) {
        sendReceipt(viewer, chatId);
        if (kind == "read") {
            // A read lowers the viewer's own unread count, so their list has to be refreshed too;
            // a delivery mark changes nothing they see. The reporting session's id goes along.
            ctx_.hub.toUser(viewer, "chats", json::object(), sessionId);
        }
    }
}

// Queues a mark and returns without touching the database. For each user and chat only the highest
// id waits: 5, 9 and 7 within one burst become a single mark of 9.
void ChatService::delivered(const std::string &userId, const std::string &chatId, std::int64_t messageId) {
    bool first = false;
    {
        std::lock_guard lock(deliveryMutex_);
        // Asked before the insert below, under the same lock. The loop empties the map in one go,
        // so the next mark after that is a first one again and wakes it.
        first = pendingDelivery_.empty();
        auto &v = pendingDelivery_[{userId, chatId}];
        v = std::max(v, messageId);
    }
    // Only the first mark of a burst wakes the loop; each later one woke it too, in the middle of
    // its gathering wait, only for it to go back to sleep: thousands of wake-ups a second.
    if (first) {
        deliveryCv_.notify_one();
    }
}

// Runs on its own thread: waits for a mark, lets more gather, writes them in slices and then sends
// the receipts. Errors are caught inside, since one that left the thread would end the process.
void ChatService::deliveryLoop() {
    while (true) {
        std::map<std::pair<std::string, std::string>, std::int64_t> batch;
        {
            std::unique_lock lock(deliveryMutex_);
            deliveryCv_.wait(lock, [this] { return stopping_ || !pendingDelivery_.empty(); });
            if (stopping_) {
                return;
            }
            // Let a burst gather so that one receipt covers it.
            deliveryCv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
            // Leaves pendingDelivery_ empty and releases the lock soon, so that delivered() can go
            // on queuing while this batch is written.
            batch.swap(pendingDelivery_);
        }
        // The burst in slices of a few marks, each one write sharing the commit (and the pages) of
        // the sends beside it: one write for all of them held every send queued behind it for
        // milliseconds. The receipts follow.
        std::vector<std::pair<std::string, std::string>> risen;
        auto from = batch.begin();
        while (from != batch.end()) {
            auto to = from;
            // Finds the end of the next slice, cut short by the end of the batch. With a slice of
            // 4, ten marks are written as 4, 4 and 2.
            for (size_t n = 0; to != batch.end() && n < kDeliverySlice; ++n) {
                ++to;
            }
            const size_t kept = risen.size();
            try {
                ctx_.db.write([&] {
                    // Starts this slice's part of the list afresh, so running the function more
                    // than once would not announce a pair twice.
                    risen.resize(kept);
                    for (auto it = from; it != to; ++it) {
                        const auto &[key, id] = *it;
                        // The key is the user first and the chat second, while the statement asks
                        // for them the other way round. The last condition skips marks that a read
                        // or an earlier burst has already passed.
                        ctx_.db.run("UPDATE chat_members SET delivered_id = ? WHERE chat_id = ? AND user_id = ? AND "
                                    "delivered_id < ?",
                                    id, key.second, key.first, id);
                        if (ctx_.db.changes() > 0) {
                            risen.push_back(key);
                        }
                    }
                });
            } catch (const std::exception &e) {
                log::error(std::string("delivery marks failed: ") + e.what());
                // Marks that were not committed must not be announced, so the failed slice's pairs
                // are taken out; earlier slices keep theirs and later ones still run.
                risen.resize(kept);
            }
            from = to;
        }
        // The burst's receipts read one snapshot, not two of their own each.
        std::optional<ReadSnapshot> snapshot;
        try {
            if (!risen.empty()) {
                snapshot.emplace(ctx_.db);
            }
        } catch (const std::exception &e) {
            log::error(std::string("delivery receipts: ") + e.what()); // each reads on its own then
        }
        for (const auto &[userId, chatId] : risen) {
            // Caught one by one, so a failing receipt does not keep the rest of the burst from
            // being sent.
            try {
                sendReceipt(userId, chatId);
            } catch (const std::exception &e) {
                log::error(std::string("delivery receipt failed: ") + e.what());
            }
        }
    }
}

// The chat's pinned message, or null when there is none. A pinned message that this viewer has
// hidden also gives null, while the others still see it.
json ChatService::pinned(const std::string &viewer, const std::string &chatId) {
    requireMember(chatId, viewer);
    auto st = ctx_.db.prepare(std::string("SELECT ") + kMsgCols +
                              " FROM pins p JOIN messages m ON m.id = p.message_id WHERE p.chat_id = ? AND " + kVisible);
    st.bindAll(chatId, viewer);
    if (!st.step()) {
        return json{{"message", nullptr}};
    }
    return json{{"message", messageFromRow(viewer, st)}};
}

// Sets, replaces or removes the single pin of a chat. In a group this takes the owner or an
// administrator; elsewhere each member may do it.
void ChatService::pin(const std::string &viewer, const std::string &chatId, const json &body) {
    {
        Transaction tx(ctx_.db);
        const auto myRole = role(chatId, viewer);
        if (!myRole) {
            fail(404, kNotMember);
        }
        if (kindOf(chatId) == "group" && *myRole != "owner" && *myRole != "admin") {
            fail(403, "Закреплять сообщения могут только владелец и администраторы");
        }
        // Only null unpins: a value of another type is a faulty request, not an unpin.
        const auto it = body.find("messageId");
        if (it == body.end() || (!it->is_null() && !it->is_number_integer())) {
            fail(400, "Неверный номер сообщения");
        }
        if (it->is_null()) {
            ctx_.db.run("DELETE FROM pins WHERE chat_id = ?", chatId);
        } else {
            const auto id = *jsonInt(*it);
            // The message has to be in this very chat and visible to the viewer; otherwise an id
            // from another chat would show its text here.
            auto st = ctx_.db.prepare(std::string("SELECT m.kind FROM messages m WHERE m.id = ? AND m.chat_id = ? AND ") +
                                      kVisible);
            st.bindAll(id, chatId, viewer);
            if (!st.step()) {
                fail(404, "Сообщение не найдено");
            }
            // A chat has one row in pins, so pinning a second message replaces the first without
            // an unpin in between.
            ctx_.db.run("INSERT INTO pins(chat_id, message_id) VALUES(?,?) "
                        "ON CONFLICT(chat_id) DO UPDATE SET message_id = excluded.message_id",
                        chatId, id);
        }
        tx.commit();
    }
    // Carries the chat alone and not the message, because what pinned() answers depends on who
    // asks.
    ctx_.hub.toUsers(members(chatId), "pin", json{{"chat", chatId}});
}

// Replaces the text of the viewer's own message and sends each member a copy made for them. The
// new body obeys the same limits as a sent one and is checked before the transaction starts.
json ChatService::edit(const std::string &viewer, std::int64_t id, const json &body) {
    const std::string text = checkBody(bodyString(body, "body"), false);
    std::string chatId;
    {
        Transaction tx(ctx_.db);
        auto st = ctx_.db.prepare(std::string("SELECT m.chat_id, m.sender_id, m.kind FROM messages m WHERE m.id = ? AND ") +
                                  kVisible);
        st.bindAll(id, viewer);
        // Having written the message is not enough: a sender who has left the chat can no longer
        // change it, and gets the same answer as for an unknown id.
        if (!st.step() || !role(st.text(0), viewer)) {
            fail(404, "Сообщение не найдено");
        }
        if (st.text(1) != viewer || st.text(2) != "text") {
            fail(403, "Изменить можно только свои текстовые сообщения");
        }
        chatId = st.text(0);
        // The folded text and the link flag are derived from the body and must change with it, or
        // search and the links section would go by the old text. The time is at least 1, so an
        // edited message does not end up with 0.
        ctx_.db.run("UPDATE messages SET body = ?, folded = ?, has_link = ?, edited_at = ? WHERE id = ?", text,
                    text::fold(text), text::containsHttpUrl(text), std::max<std::int64_t>(nowMs(), 1), id);
        tx.commit();
    }
    for (const auto &m : members(chatId)) {
        ctx_.hub.toUser(m, "message-update", message(m, id));
    }
    return json{{"message", message(viewer, id)}};
}

// Sets, replaces or removes the viewer's one reaction to a message. An empty emoji only removes.
// The limit of 64 is in bytes, which leaves room for emoji made of several joined characters.
json ChatService::react(const std::string &viewer, std::int64_t id, const json &body) {
    const std::string emoji = bodyString(body, "emoji");
    if (emoji.size() > 64 || !text::validUtf8(emoji)) {
        fail(400, "Неверная реакция");
    }
    std::string chatId;
    {
        Transaction tx(ctx_.db);
        auto st = ctx_.db.prepare(std::string("SELECT m.chat_id, m.kind FROM messages m WHERE m.id = ? AND ") + kVisible);
        st.bindAll(id, viewer);
        if (!st.step() || !role(st.text(0), viewer)) {
            fail(404, "Сообщение не найдено");
        }
        if (st.text(1) == "secret" || st.text(1) == "system") {
            fail(403, "На это сообщение нельзя реагировать");
        }
        chatId = st.text(0);
        // Read before the deletion, which would otherwise leave nothing to compare with.
        const auto current =
            ctx_.db.scalarText("SELECT emoji FROM reactions WHERE message_id = ? AND user_id = ?", id, viewer);
        // Deleting first keeps it to one reaction per person. After A, sending A again leaves
        // none, and sending B leaves B.
        ctx_.db.run("DELETE FROM reactions WHERE message_id = ? AND user_id = ?", id, viewer);
        // The same emoji again takes the reaction back; another one replaces it.
        if (!emoji.empty() && current != emoji) {
            ctx_.db.run("INSERT INTO reactions(message_id, user_id, emoji) VALUES(?,?,?)", id, viewer, emoji);
        }
        tx.commit();
    }
    for (const auto &m : members(chatId)) {
        ctx_.hub.toUser(m, "message-update", message(m, id));
    }
    return json{{"message", message(viewer, id)}};
}

// Deletes up to 100 messages, either for everyone or by hiding them from the viewer. Ids that are
// unknown, no longer visible or in a chat the viewer has left are passed over, while an id the
// viewer may not delete for everyone refuses the whole request before commit().
void ChatService::remove(const std::string &viewer, const json &body) {
    if (!body.contains("ids") || !body["ids"].is_array() || body["ids"].empty() || body["ids"].size() > 100) {
        fail(400, "Не выбраны сообщения");
    }
    const bool everyone = bodyBool(body, "everyone").value_or(false);
    std::map<std::string, std::vector<std::int64_t>> byChat;
    std::set<std::string> unpinned;
    std::vector<std::string> released;
    {
        Transaction tx(ctx_.db);
        for (const auto &v : body["ids"]) {
            if (!v.is_number_integer()) {
                fail(400, "Неверный номер сообщения");
            }
            const std::int64_t id = *jsonInt(v);
            auto st = ctx_.db.prepare(
                std::string("SELECT m.chat_id, m.sender_id, m.meta FROM messages m WHERE m.id = ? AND ") + kVisible);
            st.bindAll(id, viewer);
            if (!st.step()) {
                continue;
            }
            const std::string chatId = st.text(0);
            const auto myRole = role(chatId, viewer);
            if (!myRole) {
                continue;
            }
            if (everyone) {
                // Owners and administrators may delete other people's messages in groups only; in
                // a chat of two each side can remove just its own for everyone.
                const bool moderator = kindOf(chatId) == "group" && (*myRole == "owner" || *myRole == "admin");
                if (st.text(1) != viewer && !moderator) {
                    fail(403, "Удалить для всех можно только свои сообщения");
                }
                // Taken from meta before the next statement empties it; afterwards nothing would
                // tell which media the message had used.
                const std::vector<std::string> media = mediaIds(st.text(2));
                // The row stays and only its content is wiped, so its id remains taken and
                // kVisible filters it out from now on.
                ctx_.db.run("UPDATE messages SET deleted = 1, body = '', folded = '', meta = '{}' WHERE id = ?", id);
                for (const auto &mediaId : media) {
                    media_.unlinkFromChat(mediaId, chatId);
                }
                released.insert(released.end(), media.begin(), media.end());
                ctx_.db.run("DELETE FROM reactions WHERE message_id = ?", id);
                ctx_.db.run("DELETE FROM pins WHERE chat_id = ? AND message_id = ?", chatId, id);
                // Tells whether the deletion from pins just above removed something, so it has to
                // follow that statement directly.
                if (ctx_.db.changes() > 0) {
                    unpinned.insert(chatId);
                }
            } else {
                ctx_.db.run("INSERT OR IGNORE INTO hidden_messages(user_id, message_id) VALUES(?,?)", viewer, id);
            }
            byChat[chatId].push_back(id);
        }
        tx.commit();
    }
    // Left until after the commit: had the transaction failed, the messages would still refer to
    // these files. The media may also be in use in other chats, which is for this call to find
    // out.
    media_.removeIfUnused(released);
    for (const auto &[chatId, ids] : byChat) {
        // One event per chat with all its ids. Deleting for everyone goes to the members, hiding
        // to the viewer's own sessions alone.
        const json data = {{"chat", chatId}, {"ids", ids}};
        if (everyone) {
            ctx_.hub.toUsers(members(chatId), "message-delete", data);
        } else {
            ctx_.hub.toUser(viewer, "message-delete", data);
        }
    }
    for (const auto &chatId : unpinned) {
        ctx_.hub.toUsers(members(chatId), "pin", json{{"chat", chatId}});
    }
}

// Copies messages into other chats under the viewer's name. Targets and sources are checked first,
// then the copies are written in one transaction and announced after it, so a refused chat or
// message means that nothing is forwarded.
void ChatService::forward(const std::string &viewer, const json &body) {
    const std::string clientId = bodyString(body, "clientId");
    // Shorter than the 64 allowed in send(), because a number is appended. At most 100 messages go
    // to 20 chats, so the longest suffix is ".1999", five characters, and an id stays within 53.
    if (!text::isPathSafeId(clientId, 1, 48)) {
        fail(400, "Неверный идентификатор сообщения");
    }
    if (!body.contains("ids") || !body["ids"].is_array() || body["ids"].empty() || body["ids"].size() > 100 ||
        !body.contains("chats") || !body["chats"].is_array() || body["chats"].empty() || body["chats"].size() > 20) {
        fail(400, "Не выбраны сообщения или чаты");
    }
    // The first copy carries the plain id and all copies are committed together, so finding it
    // means that the whole forward was done before and a repeat has nothing left to do.
    if (ctx_.db.scalar("SELECT 1 FROM messages WHERE sender_id = ? AND client_id = ?", viewer, clientId)) {
        return;
    }
    // The first copy carries the forward's id, the others that id with "." and their number: a
    // client's own ids cannot hold a ".", so later copies never meet one.
    const auto copyId = [&clientId](int n) { return n == 0 ? clientId : clientId + "." + std::to_string(n); };
    std::vector<std::string> targets;
    for (const auto &c : body["chats"]) {
        if (!c.is_string()) {
            fail(400, "Неверный чат");
        }
        const std::string chatId = c.get<std::string>();
        requireCanPost(viewer, chatId);
        if (kindOf(chatId) == "secret") {
            fail(403, "В секретный чат нельзя пересылать");
        }
        targets.push_back(chatId);
    }
    struct Source {
        std::string kind, body, meta, authorName;
    };
    std::vector<Source> sources;
    {
        for (const auto &v : body["ids"]) {
            if (!v.is_number_integer()) {
                fail(400, "Неверный номер сообщения");
            }
            auto st = ctx_.db.prepare(
                std::string("SELECT m.chat_id, m.kind, m.body, m.meta, m.sender_id, m.forwarded_from FROM messages m "
                            "WHERE m.id = ? AND ") +
                kVisible);
            st.bindAll(*jsonInt(v), viewer);
            // The viewer must be able to see the original and still be in its chat. One unusable
            // source refuses the forward, unlike remove(), which passes over such ids.
            if (!st.step() || !role(st.text(0), viewer)) {
                fail(404, "Сообщение не найдено");
            }
            if (st.text(1) == "secret" || st.text(1) == "system") {
                fail(403, "Это сообщение нельзя переслать");
            }
            // A message that was itself forwarded keeps the name it already carries, so passing it
            // on again still names the first author. Otherwise the author's name is taken as this
            // viewer sees it.
            std::string name = st.isNull(5) ? people_.person(viewer, st.text(4)).value("name", "") : st.text(5);
            sources.push_back({st.text(1), st.text(2), st.text(3), name});
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> created;
    {
        Transaction tx(ctx_.db);
        // Counts across all targets. Three messages to two chats give the plain id and then ".1"
        // to ".5", with the first chat receiving the first three.
        int n = 0;
        for (const auto &chatId : targets) {
            for (const auto &s : sources) {
                const std::string cid = copyId(n++);
                json meta = parseJson(s.meta);
                if (!meta.is_object()) {
                    meta = json::object();
                }
                // Whether something was listened to is worked out per viewer when a message is
                // built, so a stored value must not travel with the copy.
                meta.erase("listened");
                const std::int64_t id =
                    insertMessage(chatId, viewer, cid, s.kind, s.body, meta, std::nullopt, s.authorName);
                if (meta.contains("mediaId") && meta["mediaId"].is_string()) {
                    // Ties the media to the target chat as well, so that deleting the original,
                    // which unlinks only its own chat, leaves this link in place.
                    ctx_.db.run("INSERT OR IGNORE INTO media_chats(media_id, chat_id) VALUES(?,?)",
                                meta["mediaId"].get<std::string>(), chatId);
                }
                created.emplace_back(chatId, id);
            }
        }
        tx.commit();
    }
    for (const auto &[chatId, id] : created) {
        announceMessage(chatId, id, viewer);
    }
}

// Notes that the viewer has listened to a voice message. The first time is kept and later calls
// change nothing. No event is sent: the sender sees the mark when the message is next built for
// them.
void ChatService::listened(const std::string &viewer, std::int64_t id) {
    Transaction tx(ctx_.db);
    auto st = ctx_.db.prepare(std::string("SELECT m.chat_id, m.kind FROM messages m WHERE m.id = ? AND ") + kVisible);
    st.bindAll(id, viewer);
    if (!st.step() || !role(st.text(0), viewer)) {
        fail(404, "Сообщение не найдено");
    }
    if (st.text(1) != "voice") {
        fail(400, "Это не голосовое сообщение");
    }
    ctx_.db.run("INSERT OR IGNORE INTO listened(user_id, message_id, at) VALUES(?,?,?)", viewer, id, nowMs());
    tx.commit();
}

// Finds messages that contain the query, newest first, in one chat or in all of the viewer's chats
// when chatId is empty. Secret chats are left out. Messages not yet in the index are read
// directly, so a new message is found before the index loop gets to it.
json ChatService::search(const std::string &viewer, const std::string &rawQuery, const std::string &chatId,
                         std::optional<std::int64_t> before) {
    const std::string q = text::trim(rawQuery);
    if (q.empty() || text::charLength(q) > 100) {
        fail(400, "Введите от 1 до 100 символов");
    }
    ReadSnapshot snapshot(ctx_.db);
    if (!chatId.empty()) {
        requireMember(chatId, viewer);
    }
    const std::string folded = text::fold(q);
    // The start of three queries below, which must bind the viewer, the folded text and the chat
    // twice, in this order, before their own values. The join on the member row limits the result
    // to the viewer's chats, and instr() makes the final decision on a match, whatever the index
    // proposes.
    const std::string filters = std::string("SELECT ") + kMsgCols +
                                " FROM messages m JOIN chat_members cm ON cm.chat_id = m.chat_id AND cm.user_id = ? "
                                "JOIN chats c ON c.id = m.chat_id WHERE c.kind <> 'secret' AND m.kind <> 'secret' "
                                "AND instr(m.folded, ?) > 0 AND (? = '' OR m.chat_id = ?) AND ";
    // One more than a page, to learn whether another follows.
    const std::int64_t wanted = kPageSize + 1;
    json list = json::array();
    if (text::charLength(folded) < 3 || folded.find('\0') != std::string::npos) {
        // Shorter than the index's pieces, or with a NUL its query syntax cannot hold: a scan,
        // newest first.
        auto st = ctx_.db.prepare(filters + "m.id < ? AND " + kVisible + " ORDER BY m.id DESC LIMIT ?");
        st.bindAll(viewer, folded, chatId, chatId, before.value_or(INT64_MAX), viewer, wanted);
        list = messages(viewer, st);
    } else {
        // The trigram index gives the candidates newest first, a batch at a time; the usual
        // filters pick from each batch until a page is full.
        std::string phrase = "\"";
        for (char ch : folded) {
            // The query is passed as one quoted phrase, in which a quote is written twice: a"b
            // becomes "a""b". Without the quoting, words and signs in the text would be read as
            // operators of the index's query language.
            phrase += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        }
        phrase += "\"";
        std::int64_t cursor = before.value_or(INT64_MAX);
        const std::int64_t indexedTo = ctx_.db.scalar("SELECT indexed_to FROM search_state").value_or(0);
        // Both bounds are exclusive. With indexedTo at 500 and the cursor at 600, messages 501 to
        // 599 are read here and the cursor falls to 501, so the index goes on from 500 with no gap
        // or overlap.
        if (cursor > indexedTo + 1) {
            // Messages newer than the index (a moment's worth) are read directly.
            auto st = ctx_.db.prepare(filters + "m.id > ? AND m.id < ? AND " + kVisible + " ORDER BY m.id DESC LIMIT ?");
            st.bindAll(viewer, folded, chatId, chatId, indexedTo, cursor, viewer, wanted);
            list = messages(viewer, st);
            cursor = indexedTo + 1;
        }
        while (static_cast<std::int64_t>(list.size()) < wanted) {
            std::int64_t newest = 0;
            std::int64_t oldest = 0;
            {
                // Only the bounds of up to 1000 candidates are fetched; the query below then picks
                // from that range what the viewer may see. Limiting the candidates keeps a common
                // word from collecting its matches through the entire history.
                auto batch = ctx_.db.prepare("SELECT max(rowid), min(rowid) FROM (SELECT rowid FROM messages_fts "
                                             "WHERE messages_fts MATCH ? AND rowid < ? ORDER BY rowid DESC LIMIT 1000)");
                batch.bindAll(phrase, cursor);
                // An aggregate over no rows still yields one row, of nulls. That is the sign that
                // no candidates are left and the page stays short.
                if (!batch.step() || batch.isNull(0)) {
                    break;
                }
                newest = batch.integer(0);
                oldest = batch.integer(1);
            }
            auto st = ctx_.db.prepare(filters +
                                      "m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ? AND "
                                      "rowid BETWEEN ? AND ?) AND " +
                                      kVisible + " ORDER BY m.id DESC LIMIT ?");
            // Asks just for what the page still lacks, since earlier batches have filled part of
            // it.
            st.bindAll(viewer, folded, chatId, chatId, phrase, oldest, newest, viewer,
                       wanted - static_cast<std::int64_t>(list.size()));
            for (auto &m : messages(viewer, st)) {
                list.push_back(std::move(m));
            }
            // The next batch takes ids below this one, so the cursor falls with each round and the
            // loop ends even when the filters reject every candidate.
            cursor = oldest;
        }
    }
    const bool more = list.size() > static_cast<size_t>(kPageSize);
    if (more) {
        // The rows run from new to old here, so the surplus one is the last, where page() drops
        // the first.
        list.erase(list.end() - 1);
    }
    return json{{"messages", list}, {"hasMore", more}};
}

// One section of a chat's shared content, newest first and in pages like search(). The type only
// selects one of the fixed conditions below; its own text does not become part of the SQL, and an
// unknown one is refused.
json ChatService::mediaOf(const std::string &viewer, const std::string &chatId, const std::string &type,
                          std::optional<std::int64_t> before) {
    std::string filter;
    if (type == "media") {
        filter = "m.kind IN ('image', 'video', 'album')";
    } else if (type == "files") {
        filter = "m.kind = 'document'";
    } else if (type == "links") {
        filter = "m.kind = 'text' AND m.has_link = 1";
    } else if (type == "voice") {
        filter = "m.kind = 'voice'";
    } else {
        fail(400, "Неизвестный раздел");
    }
    ReadSnapshot snapshot(ctx_.db);
    requireMember(chatId, viewer);
    auto st = ctx_.db.prepare(std::string("SELECT ") + kMsgCols + " FROM messages m WHERE m.chat_id = ? AND " + filter +
                              " AND m.id < ? AND " + kVisible + " ORDER BY m.id DESC LIMIT ?");
    st.bindAll(chatId, before.value_or(INT64_MAX), viewer, kPageSize + 1);
    json list = messages(viewer, st);
    const bool more = list.size() > static_cast<size_t>(kPageSize);
    if (more) {
        list.erase(list.end() - 1);
    }
    return json{{"messages", list}, {"hasMore", more}};
}

// Creates a group owned by the viewer and adds those of the invited people who permit it. The
// answer does not say who was skipped, so the caller has to read the members to find out.
std::string ChatService::createGroup(const std::string &viewer, const json &body) {
    const std::string title = text::trim(bodyString(body, "title"));
    const size_t n = text::charLength(title);
    if (n < 1 || n > 80 || !text::validUtf8(title)) {
        fail(400, "Название группы: от 1 до 80 символов");
    }
    if (!text::isDisplaySafe(title)) {
        fail(400, "Название группы содержит недопустимые символы");
    }
    std::vector<std::string> invited;
    if (body.contains("members")) {
        if (!body["members"].is_array() || body["members"].size() > 200) {
            fail(400, "Неверный список участников");
        }
        // Starts with the viewer, so naming oneself among the members does not add a second row.
        // Repeated ids and entries that are not strings drop out in the same test.
        std::set<std::string> seen{viewer};
        for (const auto &m : body["members"]) {
            if (m.is_string() && seen.insert(m.get<std::string>()).second) {
                invited.push_back(m.get<std::string>());
            }
        }
    }
    const std::string id = crypto::uuid4();
    std::vector<std::string> all{viewer};
    {
        Transaction tx(ctx_.db);
        const std::int64_t now = nowMs();
        // The colour is a random byte cut to 0 to 127. The invitation token is made together with
        // the group, so a link is available from the start.
        ctx_.db.run("INSERT INTO chats(id, kind, title, color, invite_token, created_by, created_at, last_at) "
                    "VALUES(?,?,?,?,?,?,?,?)",
                    id, "group", title, static_cast<std::int64_t>(crypto::randomBytes(1)[0] & 0x7F),
                    crypto::randomId(24), viewer, now, now);
        ctx_.db.run("INSERT INTO chat_members(chat_id, user_id, role, joined_at) VALUES(?,?,?,?)", id, viewer, "owner",
                    now);
        for (const auto &u : invited) {
            // People who do not allow being added are skipped quietly.
            if (!people_.exists(u) || people_.isBlocked(u, viewer) || !people_.allowed(u, viewer, "groups")) {
                continue;
            }
            ctx_.db.run("INSERT INTO chat_members(chat_id, user_id, role, joined_at) VALUES(?,?,?,?)", id, u, "member",
                        now);
            // Only people who were really added are told about the group.
            all.push_back(u);
        }
        tx.commit();
    }
    ctx_.hub.toUsers(all, "chats", json::object());
    return id;
}

// Adds the viewer to the group the token belongs to and returns its id. Opening the link again as
// a member is no error and gives the same id.
std::string ChatService::join(const std::string &viewer, const std::string &token) {
    if (!text::isPathSafeId(token, 16, 100)) {
        fail(400, "Неверная ссылка-приглашение");
    }
    std::string id;
    bool added = false;
    {
        Transaction tx(ctx_.db);
        id = ctx_.db.scalarText("SELECT id FROM chats WHERE invite_token = ? AND kind = 'group'", token).value_or("");
        if (id.empty()) {
            fail(404, "Приглашение недействительно");
        }
        // An existing member's row is left as it is, so an owner or administrator who follows the
        // link keeps that role.
        ctx_.db.run("INSERT OR IGNORE INTO chat_members(chat_id, user_id, role, joined_at) VALUES(?,?,?,?)", id, viewer,
                    "member", nowMs());
        // Must be read before the next update, which would overwrite the count.
        added = ctx_.db.changes() > 0;
        // A member for whom the group is not listed gets it back by following the link.
        ctx_.db.run("UPDATE chat_members SET listed = 1 WHERE chat_id = ? AND user_id = ?", id, viewer);
        tx.commit();
    }
    if (added) {
        // A new member changes the count that everyone in the group sees, so all are told, the new
        // one included. For someone already in it there is no news.
        ctx_.hub.toUsers(members(id), "chats", json::object());
    }
    return id;
}

// Binds the HTTP paths to the service. The handlers hold a reference to it, so it has to outlive
// the Api. Every route requires a signed-in user and takes the viewer from the session, not from
// the request's own data.
void registerChatRoutes(Api &api, ChatService &s) {
    static const std::string chatRe = R"(([A-Za-z0-9_-]{1,64}))";
    // A missing and an empty parameter both mean "not given", which the paged reads take as
    // starting from the newest message.
    const auto optId = [](Ctx &c, const char *key) -> std::optional<std::int64_t> {
        if (!c.hasQuery(key) || c.query(key).empty()) {
            return std::nullopt;
        }
        return queryInt(c, key, 0);
    };
    const auto msgId = [](Ctx &c) {
        std::int64_t id = 0;
        // The path allows up to 16 digits, which fit into 64 bits. Zero passes the pattern but is
        // not a message, so it is answered like an unknown one.
        if (!text::parseInt(c.path(1), id) || id < 1) {
            fail(404, "Сообщение не найдено");
        }
        return id;
    };
    // The list is already written as JSON text, so it goes out through getText() and is not parsed
    // and written again.
    api.getText("/api/chats", Access::User, [&s](Ctx &c) { return s.listChats(c.userId()); });
    api.post("/api/chats", Access::User,
             [&s](Ctx &c) { return json{{"id", s.startDirect(c.userId(), bodyString(c.body, "peerId"))}}; });
    api.patch("/api/chats/" + chatRe + "/settings", Access::User, [&s](Ctx &c) {
        s.updateSettings(c.userId(), c.sessionId(), c.path(1), c.body);
        return json::object();
    });
    api.get("/api/chats/" + chatRe + "/messages", Access::User,
            [&s, optId](Ctx &c) { return s.page(c.userId(), c.path(1), optId(c, "before")); });
    api.get("/api/chats/" + chatRe + "/around", Access::User,
            [&s](Ctx &c) { return s.around(c.userId(), c.path(1), queryInt(c, "id", 0)); });
    // Sends wait for the writer on threads of their own: past what the writer keeps up with they
    // are refused quickly, and every other request still finds a worker.
    RouteOptions sending;
    sending.ownWorkers = 12;
    sending.shedAfter = std::chrono::milliseconds(20);
    api.post(
        "/api/chats/" + chatRe + "/messages", Access::User,
        [&s](Ctx &c) { return s.send(c.userId(), c.path(1), c.body, c.header("X-Pevra-Device")); }, sending);
    api.post("/api/chats/" + chatRe + "/receipt", Access::User, [&s](Ctx &c) {
        s.receipt(c.userId(), c.sessionId(), c.path(1), c.body, c.header("X-Pevra-Device"));
        return json::object();
    });
    api.get("/api/chats/" + chatRe + "/pin", Access::User, [&s](Ctx &c) { return s.pinned(c.userId(), c.path(1)); });
    api.post("/api/chats/" + chatRe + "/pin", Access::User, [&s](Ctx &c) {
        s.pin(c.userId(), c.path(1), c.body);
        return json::object();
    });
    api.get("/api/chats/" + chatRe + "/media", Access::User,
            [&s, optId](Ctx &c) { return s.mediaOf(c.userId(), c.path(1), c.query("type"), optId(c, "before")); });
    api.patch(R"(/api/messages/(\d{1,16}))", Access::User,
              [&s, msgId](Ctx &c) { return s.edit(c.userId(), msgId(c), c.body); });
    api.post(R"(/api/messages/(\d{1,16})/reaction)", Access::User,
             [&s, msgId](Ctx &c) { return s.react(c.userId(), msgId(c), c.body); });
    api.post(R"(/api/messages/(\d{1,16})/listened)", Access::User, [&s, msgId](Ctx &c) {
        s.listened(c.userId(), msgId(c));
        return json::object();
    });
    // The patterns with an id accept digits only, so this path and the one for forwarding cannot
    // be taken for a message id.
    api.post("/api/messages/delete", Access::User, [&s](Ctx &c) {
        s.remove(c.userId(), c.body);
        return json::object();
    });
    api.post("/api/messages/forward", Access::User, [&s](Ctx &c) {
        s.forward(c.userId(), c.body);
        return json::object();
    });
    api.get("/api/search/messages", Access::User, [&s, optId](Ctx &c) {
        return s.search(c.userId(), c.query("q"), c.query("chat"), optId(c, "before"));
    });
    api.post("/api/groups", Access::User, [&s](Ctx &c) { return json{{"id", s.createGroup(c.userId(), c.body)}}; });
    api.post("/api/groups/join", Access::User,
             [&s](Ctx &c) { return json{{"id", s.join(c.userId(), bodyString(c.body, "token"))}}; });
}

} // namespace pevra::server
