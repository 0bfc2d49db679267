/*
 * Publishes stories with a limited lifetime, decides who may see them and records views, reactions
 * and replies. Visibility rests on canSee(), which the lists, the media rule, the viewer actions
 * and the choice of whom to notify all share. Rows are read through query() into Story copies, so
 * checks run on a snapshot after the lock is gone. Actions by viewers start at requireVisible()
 * and those by the author at requireOwn(). A reply also becomes a message in the direct chat with
 * the author. Expiry is only a comparison with the clock, and removal only sets a flag.
 */
#include "areas/stories/story_service.h"

#include "core/crypto.h"
#include "core/text.h"

#include <algorithm>
#include <map>

namespace pevra::server {

namespace {
constexpr const char *kNotFound = "История не найдена";
// Reactions are compared byte for byte. The heart includes the variation selector U+FE0F, so a
// bare U+2764 is refused.
const std::set<std::string> kStoryEmoji = {"\u2764\uFE0F", "\U0001F525", "\u2728", "\U0001F60D", "\U0001F973",
                                           "\U0001F44D"};
// query() reads these columns by index, 0 to 10, so the order here and the order there must change
// together.
constexpr const char *kCols = "id, owner_id, media_id, caption, audience, selected, allow_replies, allow_reactions, "
                              "editor, created_at, expires_at";

// The fallback replaces only text that does not parse. Valid JSON of another type is returned as
// it is.
json parseObject(const std::string &raw, json fallback) {
    json v = parseJson(raw);
    return v.is_discarded() ? fallback : v;
}
} // namespace

StoryService::StoryService(Context &ctx, PeopleService &people, ChatService &chats, MediaService &media)
    : ctx_(ctx), people_(people), chats_(chats), media_(media) {
    // A story's picture or video is open to the story's audience while the story exists.
    media_.accessRules.push_back([this](const std::string &userId, const UploadRecord &rec) {
        // The kind test comes first so that other uploads do not cost a query.
        if (rec.kind != "story") {
            return false;
        }
        for (const auto &s : query("media_id = ? AND deleted = 0", {rec.id})) {
            if (canSee(userId, s)) {
                return true;
            }
        }
        return false;
    });
}

// Checks the fields that create() and edit() share, and stops at the first bad one through fail().
// The lifetime is read only when withHours is set.
StoryService::Payload StoryService::parse(const json &body, bool withHours) {
    Payload p;
    p.caption = text::trim(bodyString(body, "caption"));
    if (!text::validUtf8(p.caption) || text::utf16Length(p.caption) > 2048) {
        fail(400, "Подпись должна быть до 2048 символов");
    }
    p.audience = bodyString(body, "audience");
    if (p.audience != "everyone" && p.audience != "contacts" && p.audience != "selected") {
        fail(400, "Выберите аудиторию");
    }
    p.selected = json::array();
    if (body.contains("selected") && body["selected"].is_array()) {
        std::set<std::string> seen;
        for (const auto &v : body["selected"]) {
            // Entries that are not strings, have an unsuitable id or repeat an earlier one are
            // dropped without an error: insert().second is true only the first time, so a valid id
            // sent twice followed by the number 7 leaves one entry. audienceOf() relies on the
            // result holding strings only.
            if (v.is_string() && text::isPathSafeId(v.get<std::string>()) && seen.insert(v.get<std::string>()).second) {
                p.selected.push_back(v);
            }
        }
    }
    // Tested after the filtering, so a list made up only of unusable entries is refused as well.
    if (p.audience == "selected" && p.selected.empty()) {
        fail(400, "Выберите хотя бы одного человека");
    }
    if (withHours) {
        // Missing hours become 0, which is not one of the four choices, so leaving the field out
        // is refused too.
        p.hours = bodyInt(body, "hours").value_or(0);
        if (p.hours != 6 && p.hours != 12 && p.hours != 24 && p.hours != 48) {
            fail(400, "Выберите время показа истории");
        }
    }
    p.allowReplies = bodyBool(body, "allow_replies").value_or(true);
    p.allowReactions = bodyBool(body, "allow_reactions").value_or(true);
    p.editor = json::object();
    if (body.contains("editor") && body["editor"].is_object()) {
        // Only these five keys are copied, each as a string, so other editor fields sent by a
        // client are not stored.
        for (const char *key : {"text", "color", "position", "crop", "emoji"}) {
            p.editor[key] = bodyString(body["editor"], key);
        }
    }
    // The default covers a request without an editor object, where no key was copied.
    const std::string overlay = p.editor.value("text", "");
    if (!text::validUtf8(overlay) || text::utf16Length(overlay) > 120) {
        fail(400, "Текст поверх истории должен быть до 120 символов");
    }
    return p;
}

// The condition is pasted into the SQL, so it must be fixed text from this code, with outside
// values passed in args. It comes last in the statement, which lets callers append ORDER BY and
// LIMIT. Nothing is filtered here: leaving out deleted or expired stories is up to each caller.
std::vector<StoryService::Story> StoryService::query(const std::string &where, const std::vector<DbValue> &args) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare(std::string("SELECT ") + kCols + " FROM stories WHERE " + where);
    int i = 1;
    for (const auto &a : args) {
        // SQL parameters are numbered from 1, in the order of the question marks in the condition.
        st.bind(i++, a);
    }
    std::vector<Story> out;
    while (st.step()) {
        out.push_back(Story{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                            parseObject(st.text(5), json::array()), st.integer(6) != 0, st.integer(7) != 0,
                            parseObject(st.text(8), json::object()), st.integer(9), st.integer(10)});
    }
    return out;
}

// Skips deleted stories but still returns expired ones. requireVisible() adds the time check,
// while requireOwn() does not, so authors can still edit, remove and inspect stories in their
// archive.
std::optional<StoryService::Story> StoryService::load(const std::string &id) {
    auto v = query("id = ? AND deleted = 0", {id});
    if (v.empty()) {
        return std::nullopt;
    }
    return v.front();
}

// The order matters: authors see their own stories whatever the audience, and a block is tested
// before the audience so that it overrides even "everyone". Expiry is not considered here.
bool StoryService::canSee(const std::string &viewer, const Story &s) {
    if (viewer == s.owner) {
        return true;
    }
    if (people_.isBlocked(s.owner, viewer)) {
        return false;
    }
    if (s.audience == "everyone") {
        return true;
    }
    // The author's contact list decides, not the viewer's. If A has saved B, B sees A's story even
    // without having saved A.
    if (s.audience == "contacts") {
        std::unique_lock lock(ctx_.db.mutex());
        return ctx_.db.scalar("SELECT 1 FROM contacts WHERE owner_id = ? AND contact_id = ?", s.owner, viewer)
            .has_value();
    }
    return std::find(s.selected.begin(), s.selected.end(), json(viewer)) != s.selected.end();
}

// A missing, expired or forbidden story gives one and the same 404, so a viewer cannot learn that
// a hidden story exists. A story ends at the exact millisecond of expires_at, which agrees with
// the "expires_at > now" filters in list().
StoryService::Story StoryService::requireVisible(const std::string &viewer, const std::string &id) {
    auto s = load(id);
    if (!s || s->expiresAt <= nowMs() || !canSee(viewer, *s)) {
        fail(404, kNotFound);
    }
    return *s;
}

// Someone else's story is reported as not found, not as forbidden. Callers use the returned copy
// directly, which depends on fail() not returning.
StoryService::Story StoryService::requireOwn(const std::string &viewer, const std::string &id) {
    auto s = load(id);
    if (!s || s->owner != viewer) {
        fail(404, kNotFound);
    }
    return *s;
}

// The result depends on who asks: seen and reaction describe the viewer's own state, not totals,
// so one result must not be shared between users.
json StoryService::toJson(const std::string &viewer, const Story &s) {
    std::unique_lock lock(ctx_.db.mutex());
    // The upload record may be gone; the story is still returned, with an empty type.
    const auto rec = media_.record(s.mediaId);
    json j = {{"id", s.id},
              {"owner", people_.person(viewer, s.owner)},
              {"media", {{"id", s.mediaId}, {"mime", rec ? rec->mime : ""}}},
              {"caption", s.caption},
              {"editor", s.editor},
              {"allow_replies", s.allowReplies},
              {"allow_reactions", s.allowReactions},
              {"created_at", s.createdAt},
              {"expires_at", s.expiresAt},
              {"seen", ctx_.db.scalar("SELECT 1 FROM story_views WHERE story_id = ? AND viewer_id = ?", s.id, viewer)
                           .has_value()},
              {"reaction", ctx_.db.scalarText("SELECT value FROM story_activity WHERE story_id = ? AND user_id = ? "
                                              "AND kind = 'reaction'",
                                              s.id, viewer)
                               .value_or("")}};
    // Who a story is for is the author's business only.
    if (viewer == s.owner) {
        j["audience"] = s.audience;
        j["selected"] = s.selected;
        // The author is left out of the count, as in viewers(), so the number agrees with the
        // list.
        j["views"] = ctx_.db.scalar("SELECT COUNT(*) FROM story_views WHERE story_id = ? AND viewer_id <> ?", s.id,
                                    s.owner)
                         .value_or(0);
    }
    return j;
}

// Picks whom to notify, not everyone who could look: for "everyone" it covers the author, the
// people related() returns and the selected ones. Others find the story the next time they load
// the list.
std::set<std::string> StoryService::audienceOf(const Story &s) {
    std::set<std::string> out = {s.owner};
    std::vector<std::string> candidates = people_.related(s.owner);
    for (const auto &v : s.selected) {
        candidates.push_back(v.get<std::string>());
    }
    for (const auto &u : candidates) {
        // Candidates are only guesses, because a selected list may be stored with another
        // audience. Each must pass the same test as a real viewer, which also drops blocked
        // people.
        if (canSee(u, s)) {
            out.insert(u);
        }
    }
    return out;
}

// The event carries no story data, so what a user may see is still decided when the list is
// requested. The set gives each user one event.
void StoryService::announce(const std::set<std::string> &users) {
    ctx_.hub.toUsers(std::vector<std::string>(users.begin(), users.end()), "stories", json::object());
}

// Serves three views. The archive holds the viewer's own stories, expired ones included, newest
// first; an owner query gives one author's current stories, oldest first; otherwise the feed is
// grouped by author. The archive wins when both parameters are present, and hidden authors are
// left out only of the feed.
json StoryService::list(const std::string &viewer, const Ctx &c) {
    const std::int64_t now = nowMs();
    json out = json::array();
    if (c.query("archive") == "1") {
        for (const auto &s : query("owner_id = ? AND deleted = 0 ORDER BY created_at DESC, rowid DESC LIMIT ?",
                                   {viewer, std::int64_t{kMaxListed}})) {
            out.push_back(toJson(viewer, s));
        }
        return json{{"stories", out}};
    }
    if (c.hasQuery("owner")) {
        for (const auto &s : query("owner_id = ? AND deleted = 0 AND expires_at > ? ORDER BY created_at, rowid LIMIT ?",
                                   {c.query("owner"), now, std::int64_t{kMaxListed}})) {
            if (canSee(viewer, s)) {
                out.push_back(toJson(viewer, s));
            }
        }
        return json{{"stories", out}};
    }
    std::set<std::string> hiddenAuthors;
    {
        std::unique_lock lock(ctx_.db.mutex());
        auto st = ctx_.db.prepare("SELECT author_id FROM story_hidden WHERE user_id = ?");
        st.bindAll(viewer);
        while (st.step()) {
            hiddenAuthors.insert(st.text(0));
        }
    }
    // Grouped by author: the own stories first, then authors by their newest story.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Story>> byOwner;
    // Rows arrive newest first, so an author's first appearance is their newest story and fixes
    // their place. With A1 at 10:00, B1 at 11:00 and A2 at 12:00 the rows are A2, B1, A1, the
    // order is A, B and the output is A1, A2, B1.
    for (auto &s : query("deleted = 0 AND expires_at > ? ORDER BY created_at DESC, rowid DESC", {now})) {
        if (hiddenAuthors.count(s.owner) || !canSee(viewer, s)) {
            continue;
        }
        // Has to run before the line that stores the story: indexing the map creates the entry,
        // and moving the story takes its owner with it.
        if (!byOwner.count(s.owner)) {
            order.push_back(s.owner);
        }
        byOwner[s.owner].push_back(std::move(s));
    }
    // A stable partition moves the viewer to the front and leaves the other authors in order. If
    // the viewer has no current story, nothing moves.
    std::stable_partition(order.begin(), order.end(), [&](const std::string &o) { return o == viewer; });
    for (const auto &owner : order) {
        auto &stories = byOwner[owner];
        // Within one author the stories play from oldest to newest, the reverse of the query.
        std::reverse(stories.begin(), stories.end());
        for (const auto &s : stories) {
            // This leaves only the inner loop, but each later author meets the same test at the
            // first story, so the total stays within the limit.
            if (out.size() >= static_cast<size_t>(kMaxListed)) {
                break;
            }
            out.push_back(toJson(viewer, s));
        }
    }
    return json{{"stories", out}};
}

json StoryService::create(const std::string &viewer, const json &body) {
    const Payload p = parse(body, true);
    const std::string media = bodyString(body, "mediaId");
    // Without this check a user could publish someone else's file, and the media rule would then
    // open it to the story's audience.
    if (!media_.isOwnUpload(viewer, media, "story")) {
        fail(403, "Файл не найден среди ваших загрузок");
    }
    std::string id;
    bool fresh = false;
    {
        Transaction tx(ctx_.db);
        // One story per upload: a retried publication finds the first one.
        if (auto existing = ctx_.db.scalarText("SELECT id FROM stories WHERE owner_id = ? AND media_id = ?", viewer, media)) {
            // The first publication stands as it was: the caption, audience and hours of the retry
            // are not applied.
            id = *existing;
        } else {
            id = crypto::randomId(20);
            // One clock reading serves both times, so the lifetime is exact: 24 hours give 24 *
            // 3600 * 1000 = 86400000 milliseconds.
            const std::int64_t now = nowMs();
            ctx_.db.run("INSERT INTO stories(id, owner_id, media_id, caption, audience, selected, allow_replies, "
                        "allow_reactions, editor, created_at, expires_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
                        id, viewer, media, p.caption, p.audience, p.selected.dump(), p.allowReplies, p.allowReactions,
                        p.editor.dump(), now, now + p.hours * 3600 * 1000);
            fresh = true;
        }
        tx.commit();
    }
    auto s = query("id = ?", {id});
    if (s.empty()) {
        fail(404, kNotFound);
    }
    // Sent after the commit, so a client that reloads at once finds the story. A retry adds
    // nothing new and stays silent.
    if (fresh) {
        announce(audienceOf(s.front()));
    }
    return json{{"story", toJson(viewer, s.front())}};
}

// Keeps a copy of the story from before the update, because the old audience has to be notified as
// well as the new one.
void StoryService::edit(const std::string &viewer, const std::string &id, const json &body) {
    const Story before = requireOwn(viewer, id);
    // The edit dialog always sends 24 hours: the lifetime stays as it was.
    const Payload p = parse(body, false);
    {
        std::unique_lock lock(ctx_.db.mutex());
        ctx_.db.run("UPDATE stories SET caption = ?, audience = ?, selected = ?, allow_replies = ?, allow_reactions = ?, "
                    "editor = ? WHERE id = ?",
                    p.caption, p.audience, p.selected.dump(), p.allowReplies, p.allowReactions, p.editor.dump(), id);
    }
    // People who lost access must hear of it too, or the story would stay on their screens. An
    // audience of A and B changed to A and C notifies A, B and C. Working this out after the
    // update is fine, since the audience and selection come from the copy.
    auto users = audienceOf(before);
    // The story can be removed between the update and this read; then only the old audience is
    // told.
    if (auto after = load(id)) {
        users.merge(audienceOf(*after));
    }
    announce(users);
}

void StoryService::remove(const std::string &viewer, const std::string &id) {
    const Story s = requireOwn(viewer, id);
    // Collected up front so that those who could see the story learn that it has gone.
    const auto users = audienceOf(s);
    {
        std::unique_lock lock(ctx_.db.mutex());
        // The row stays in the table, and load() and the lists skip it by this flag.
        ctx_.db.run("UPDATE stories SET deleted = 1 WHERE id = ?", id);
    }
    announce(users);
}

// Authors opening their own story leave no trace. Repeated views are ignored, which keeps the time
// of the first one and depends on a unique key over story and viewer.
void StoryService::view(const std::string &viewer, const std::string &id) {
    const Story s = requireVisible(viewer, id);
    if (s.owner == viewer) {
        return;
    }
    std::unique_lock lock(ctx_.db.mutex());
    ctx_.db.run("INSERT OR IGNORE INTO story_views(story_id, viewer_id, viewed_at) VALUES(?,?,?)", id, viewer, nowMs());
}

void StoryService::react(const std::string &viewer, const std::string &id, const json &body) {
    const Story s = requireVisible(viewer, id);
    const std::string reaction = bodyString(body, "reaction");
    // An empty reaction is allowed and means taking the earlier one back.
    if (!reaction.empty() && !kStoryEmoji.count(reaction)) {
        fail(400, "Неизвестная реакция");
    }
    if (s.owner == viewer) {
        fail(400, "Нельзя реагировать на свою историю");
    }
    if (!s.allowReactions) {
        fail(403, "Автор отключил реакции");
    }
    Transaction tx(ctx_.db);
    // Deleting first keeps at most one reaction per person, and the transaction joins both steps
    // so that a failed insert does not lose the old one. The kind filter leaves this person's
    // replies to the story alone.
    ctx_.db.run("DELETE FROM story_activity WHERE story_id = ? AND user_id = ? AND kind = 'reaction'", id, viewer);
    if (!reaction.empty()) {
        ctx_.db.run("INSERT INTO story_activity(story_id, user_id, kind, value, created_at) VALUES(?,?,?,?,?)", id,
                    viewer, "reaction", reaction, nowMs());
    }
    tx.commit();
}

// Stores a reply twice, as a chat message and as story activity, both under the client's id so
// that a repeated request can be recognised.
void StoryService::reply(const std::string &viewer, const std::string &id, const json &body) {
    const Story s = requireVisible(viewer, id);
    const std::string clientId = bodyString(body, "clientId");
    const std::string textBody = text::trim(bodyString(body, "body"));
    if (!text::isPathSafeId(clientId, 1, 64)) {
        fail(400, "Неверный идентификатор сообщения");
    }
    if (textBody.empty() || !text::validUtf8(textBody) || text::utf16Length(textBody) > 3900) {
        fail(400, "Ответ должен содержать от 1 до 3900 символов");
    }
    if (s.owner == viewer) {
        fail(400, "Нельзя ответить на свою историю");
    }
    if (!s.allowReplies) {
        fail(403, "Автор отключил ответы");
    }
    {
        // Checked before the chat is touched, so a retry succeeds quietly even if posting there is
        // no longer allowed.
        std::unique_lock lock(ctx_.db.mutex());
        // A retried reply is already stored: nothing new is posted.
        if (ctx_.db.scalar("SELECT 1 FROM story_activity WHERE user_id = ? AND client_id = ? AND kind = 'reply'", viewer,
                           clientId) ||
            ctx_.db.scalar("SELECT 1 FROM messages WHERE sender_id = ? AND client_id = ?", viewer, clientId)) {
            return;
        }
    }
    const std::string chat = chats_.startDirect(viewer, s.owner);
    // Being in the story's audience is not enough: the chat's own posting rules apply too.
    chats_.requireCanPost(viewer, chat);
    std::int64_t messageId = 0;
    {
        Transaction tx(ctx_.db);
        // Checked again because the lock was released while the chat was being prepared, and the
        // same request may have been stored meanwhile. Nothing has been written yet, so leaving
        // without a commit loses nothing.
        if (ctx_.db.scalar("SELECT 1 FROM messages WHERE sender_id = ? AND client_id = ?", viewer, clientId)) {
            return;
        }
        // The meta carries the story id, which ties the chat message to the story it answers.
        messageId = chats_.insertMessage(chat, viewer, clientId, "text", textBody, json{{"story", id}}, std::nullopt,
                                         std::nullopt);
        ctx_.db.run("INSERT INTO story_activity(story_id, user_id, kind, value, client_id, created_at) "
                    "VALUES(?,?,?,?,?,?)",
                    id, viewer, "reply", textBody, clientId, nowMs());
        tx.commit();
    }
    // Comes after the commit, so receivers are not told of a message that could still be undone.
    chats_.announceMessage(chat, messageId, viewer);
}

json StoryService::viewers(const std::string &viewer, const std::string &id, std::int64_t offset) {
    requireOwn(viewer, id);
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT viewer_id, viewed_at FROM story_views WHERE story_id = ? AND viewer_id <> ? "
                              "ORDER BY viewed_at DESC, rowid DESC LIMIT ? OFFSET ?");
    // One row more than a page is requested, only to learn whether another page exists. A negative
    // offset is treated as 0.
    st.bindAll(id, viewer, kPageSize + 1, std::max<std::int64_t>(offset, 0));
    json list = json::array();
    while (st.step()) {
        list.push_back(json{{"user", people_.person(viewer, st.text(0))}, {"viewed_at", st.integer(1)}});
    }
    const bool more = list.size() > static_cast<size_t>(kPageSize);
    // The extra row only signalled that more follow. It is cut off here and comes back as the
    // first row of the next page.
    if (more) {
        list.erase(list.end() - 1);
    }
    return json{{"viewers", list}, {"hasMore", more}};
}

// Returns reactions and replies together, newest first, with the emoji or the reply text as the
// value. Pages continue from an id instead of an offset, so activity added between two requests
// does not shift them: the next call passes the last id received.
json StoryService::activity(const std::string &viewer, const std::string &id, std::int64_t before) {
    requireOwn(viewer, id);
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT id, user_id, value FROM story_activity WHERE story_id = ? AND id < ? "
                              "ORDER BY id DESC LIMIT ?");
    st.bindAll(id, before, kPageSize + 1);
    json list = json::array();
    while (st.step()) {
        list.push_back(json{{"id", st.integer(0)}, {"user", people_.person(viewer, st.text(1))}, {"value", st.text(2)}});
    }
    const bool more = list.size() > static_cast<size_t>(kPageSize);
    if (more) {
        list.erase(list.end() - 1);
    }
    return json{{"activity", list}, {"hasMore", more}};
}

json StoryService::hidden(const std::string &viewer) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT author_id FROM story_hidden WHERE user_id = ? ORDER BY rowid");
    st.bindAll(viewer);
    json users = json::array();
    while (st.step()) {
        // An author who no longer exists is left out of the answer, while the row itself stays.
        if (people_.exists(st.text(0))) {
            users.push_back(people_.person(viewer, st.text(0)));
        }
    }
    return json{{"users", users}};
}

void StoryService::setHidden(const std::string &viewer, const json &body) {
    const std::string author = bodyString(body, "user");
    const auto hide = bodyBool(body, "hidden");
    // The flag must be present, since a missing one could mean either choice. Hiding oneself is
    // refused.
    if (!hide || author.empty() || author == viewer || !people_.exists(author)) {
        fail(400, "Неверный пользователь");
    }
    {
        std::unique_lock lock(ctx_.db.mutex());
        // Both branches can be repeated without harm: hiding twice adds no second row, given a
        // unique key over the pair, and showing an author who was not hidden deletes nothing.
        if (*hide) {
            ctx_.db.run("INSERT OR IGNORE INTO story_hidden(user_id, author_id) VALUES(?,?)", viewer, author);
        } else {
            ctx_.db.run("DELETE FROM story_hidden WHERE user_id = ? AND author_id = ?", viewer, author);
        }
    }
    // Only the viewer's own sessions are told; the author gets no sign of being hidden.
    ctx_.hub.toUser(viewer, "stories", json::object());
}

void registerStoryRoutes(Api &api, StoryService &s) {
    static const std::string idRe = R"(([A-Za-z0-9_-]{1,64}))";
    // Wraps handlers that return nothing so that the route answers with an empty JSON object. The
    // handler is captured by copy because the wrapper is called long after this function has
    // returned.
    auto none = [](auto fn) {
        return [fn](Ctx &c) {
            fn(c);
            return json::object();
        };
    };
    api.get("/api/stories", Access::User, [&s](Ctx &c) { return s.list(c.userId(), c); });
    api.post("/api/stories", Access::User, [&s](Ctx &c) { return s.create(c.userId(), c.body); });
    api.get("/api/stories/hidden", Access::User, [&s](Ctx &c) { return s.hidden(c.userId()); });
    api.post("/api/stories/hidden", Access::User, none([&s](Ctx &c) { s.setHidden(c.userId(), c.body); }));
    api.patch("/api/stories/" + idRe, Access::User, none([&s](Ctx &c) { s.edit(c.userId(), c.path(1), c.body); }));
    api.del("/api/stories/" + idRe, Access::User, none([&s](Ctx &c) { s.remove(c.userId(), c.path(1)); }));
    api.post("/api/stories/" + idRe + "/view", Access::User, none([&s](Ctx &c) { s.view(c.userId(), c.path(1)); }));
    api.post("/api/stories/" + idRe + "/react", Access::User,
             none([&s](Ctx &c) { s.react(c.userId(), c.path(1), c.body); }));
    api.post("/api/stories/" + idRe + "/reply", Access::User,
             none([&s](Ctx &c) { s.reply(c.userId(), c.path(1), c.body); }));
    api.get("/api/stories/" + idRe + "/viewers", Access::User,
            [&s](Ctx &c) { return s.viewers(c.userId(), c.path(1), queryInt(c, "offset", 0)); });
    api.get("/api/stories/" + idRe + "/activity", Access::User, [&s](Ctx &c) {
        // The default is 2^53 - 1, above any id expected here, so a request without "before"
        // starts at the newest entry.
        return s.activity(c.userId(), c.path(1), queryInt(c, "before", 9007199254740991LL));
    });
}

} // namespace pevra::server
