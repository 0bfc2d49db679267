/*
 * Decides what one user may learn about another and builds the JSON that shows it. Rules are rows
 * of the privacy table, one per user and field, and a field without a row falls back to
 * defaultMode. ruleAllows judges a single rule; allowed applies it to one field and shownTo to a
 * whole profile, after which person or appendPerson leave out or blank what was refused. Contacts
 * and blocks are one-way rows that feed those checks, and a change to them is followed by a
 * "chats" event once it is committed. Methods that list people hold the database mutex while they
 * step, because further lookups run for the rows they find.
 */
#include "areas/people/people_service.h"

#include "core/json_text.h"
#include "core/text.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace pevra::server {

namespace {
// ruleAllows treats a mode other than the first three as "selected", so a mode added here needs a
// branch of its own there.
bool validMode(const std::string &m) { return m == "everyone" || m == "contacts" || m == "nobody" || m == "selected"; }
} // namespace

// A field must be listed here to be accepted by setPrivacy and to get a default in privacy. The
// list is built on the first call and shared afterwards.
const std::vector<std::string> &PeopleService::privacyFields() {
    static const std::vector<std::string> fields = {"discover", "presence", "status",   "bio",      "phone",
                                                    "phone_discover", "avatar", "messages", "calls", "groups"};
    return fields;
}

// Covers users who have stored no rule for the field. Names outside privacyFields get "everyone"
// too, so callers of allowed have to pass the exact stored spelling.
std::string PeopleService::defaultMode(const std::string &field) {
    return (field == "phone" || field == "phone_discover") ? "contacts" : "everyone";
}

// Fills in the default for each field first and then lays the stored rows over them, so the answer
// is complete even for a user without rows. Someone who has stored just "bio" as "nobody" gets
// that rule and nine defaults.
json PeopleService::privacy(const std::string &userId) {
    json out = json::object();
    for (const auto &f : privacyFields()) {
        out[f] = json{{"mode", defaultMode(f)}, {"selected", json::array()}};
    }
    auto st = ctx_.db.prepare("SELECT field, mode, selected FROM privacy WHERE user_id = ?");
    st.bindAll(userId);
    while (st.step()) {
        // A stored value that parses to something other than an array is shown as an empty list,
        // matching ruleAllows, which lets no one through for it.
        json sel = parseJson(st.text(2));
        out[st.text(0)] = json{{"mode", st.text(1)}, {"selected", sel.is_array() ? sel : json::array()}};
    }
    return out;
}

// Replaces mode and list together, so moving a field from "selected" to another mode also empties
// its stored list. The reply is the full rule set, read back after the commit.
json PeopleService::setPrivacy(const std::string &userId, const std::string &field, const std::string &mode,
                               const json &selected) {
    const auto &fields = privacyFields();
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
        fail(400, "Неизвестный параметр приватности");
    }
    if (!validMode(mode)) {
        fail(400, "Неизвестный режим приватности");
    }
    json ids = json::array();
    std::set<std::string> seen;
    if (mode == "selected" && selected.is_array()) {
        for (const auto &v : selected) {
            // Unusable entries are skipped without an error. The type test has to come first
            // because get<std::string>() throws on other types, and insert reports false for a
            // repeat, so the first occurrence keeps its place: ["a", 5, "a"] becomes ["a"] when
            // "a" passes the id check.
            if (v.is_string() && text::isPathSafeId(v.get<std::string>()) && seen.insert(v.get<std::string>()).second) {
                ids.push_back(v);
            }
        }
    }
    {
        Transaction tx(ctx_.db);
        ctx_.db.run("INSERT INTO privacy(user_id, field, mode, selected) VALUES(?,?,?,?) "
                    "ON CONFLICT(user_id, field) DO UPDATE SET mode = excluded.mode, selected = excluded.selected",
                    userId, field, mode, ids.dump());
        tx.commit();
    }
    return privacy(userId);
}

// One-way: `owner` may list `other` without being listed in return. The "contacts" mode asks this
// with the profile's owner first, so adding someone yourself does not open their fields to you.
bool PeopleService::hasContact(const std::string &owner, const std::string &other) {
    return ctx_.db.scalar("SELECT 1 FROM contacts WHERE owner_id = ? AND contact_id = ?", owner, other).has_value();
}

bool PeopleService::isBlocked(const std::string &blocker, const std::string &target) {
    return ctx_.db.scalar("SELECT 1 FROM blocked WHERE owner_id = ? AND blocked_id = ?", blocker, target).has_value();
}

bool PeopleService::exists(const std::string &userId) {
    return ctx_.db.scalar("SELECT 1 FROM users WHERE id = ?", userId).has_value();
}

namespace {
using Rule = PeopleService::Rule;

// The contact check is a callback so that it costs nothing unless the mode is "contacts". The
// viewer being the owner is not handled here; allowed and shownTo settle that before they ask.
bool ruleAllows(const Rule &rule, const std::string &viewer, const std::function<bool()> &isContact) {
    if (rule.mode == "everyone") {
        return true;
    }
    if (rule.mode == "nobody") {
        return false;
    }
    if (rule.mode == "contacts") {
        return isContact();
    }
    json sel = parseJson(rule.selected);
    if (!sel.is_array()) {
        return false;
    }
    return std::any_of(sel.begin(), sel.end(),
                       [&](const json &v) { return v.is_string() && v.get<std::string>() == viewer; });
}
} // namespace

// Blocks are not considered here, so a caller for whom they matter also asks isBlocked, as
// announcePresence does. For example, with no row for "phone" the mode is "contacts", and the
// viewer passes when the owner has them as a contact.
bool PeopleService::allowed(const std::string &owner, const std::string &viewer, const std::string &field) {
    if (owner == viewer) {
        return true;
    }
    Rule rule{defaultMode(field), "[]"};
    auto st = ctx_.db.prepare("SELECT mode, selected FROM privacy WHERE user_id = ? AND field = ?");
    st.bindAll(owner, field);
    if (st.step()) {
        rule = {st.text(0), st.text(1)};
    }
    return ruleAllows(rule, viewer, [&] { return hasContact(owner, viewer); });
}

namespace {
// What a viewer may see of a person, from the owner's rules.
struct Shown {
    // Starts fully open because shownTo returns it unchanged to the person themselves.
    bool status = true, bio = true, avatar = true, phone = true, presence = true;
};

// `rules` holds just the stored rows, and a missing field takes its default. isContact can be
// called once for each of the five fields, so callers pass an answer that is cached or already
// known.
Shown shownTo(const std::string &viewer, std::string_view userId, const std::map<std::string, Rule> &rules,
              const std::function<bool()> &isContact, const std::function<bool()> &isBlocked) {
    Shown s;
    if (viewer == userId) {
        return s;
    }
    const auto may = [&](const std::string &field) {
        auto it = rules.find(field);
        return ruleAllows(it != rules.end() ? it->second : Rule{PeopleService::defaultMode(field), "[]"}, viewer,
                          isContact);
    };
    s.status = may("status");
    s.bio = may("bio");
    s.avatar = may("avatar");
    s.phone = may("phone");
    // A block hides presence alone; the other four flags depend on the rules. The block is looked
    // up after the rule has allowed the field, which saves a query when presence is hidden
    // already.
    s.presence = may("presence") && !isBlocked();
    return s;
}

// card reads these columns by position, so a new one belongs at the end or the indexes there must
// move with it.
constexpr const char *kPersonCols = "id, username, name, status, bio, avatar_id, color, phone, last_seen";
} // namespace

json PeopleService::person(const std::string &viewer, const std::string &userId) {
    Card c = card(userId);
    return person(viewer, c);
}

// The result is unfiltered and has to pass through person before a viewer gets it. An unknown id
// gives a card with `found` false, which person turns into an empty object.
PeopleService::Card PeopleService::card(const std::string &userId) {
    Card c;
    c.id = userId;
    auto st = ctx_.db.prepare(std::string("SELECT ") + kPersonCols + " FROM users WHERE id = ?");
    st.bindAll(userId);
    if (!st.step()) {
        return c;
    }
    c.found = true;
    c.base = {{"id", st.text(0)}, {"username", st.text(1)}, {"name", st.text(2)}, {"color", st.integer(6)}};
    c.status = st.text(3);
    c.bio = st.text(4);
    c.avatar = st.optText(5);
    c.phone = st.text(7);
    c.lastSeen = st.integer(8);
    return c;
}

// The card is not const because the first viewer other than its owner loads the rules into it, and
// later viewers reuse them. A rule changed after that is not noticed by the same card.
json PeopleService::person(const std::string &viewer, Card &card) {
    if (!card.found) {
        return json::object();
    }
    const std::string &userId = card.id;
    json p = card.base;
    const bool own = viewer == userId;
    // All of the owner's rules in one read; the contact check only when a rule needs it.
    std::optional<bool> contact;
    // Remembers the answer for the remaining fields: with all five on "contacts" the table is read
    // once. It belongs to this viewer, so it is kept here and not in the card.
    const auto isContact = [&] {
        if (!contact) {
            contact = hasContact(userId, viewer);
        }
        return *contact;
    };
    if (!own && !card.rules) {
        // Set before reading, so an owner without rows gets an empty map that counts as loaded and
        // the query is not repeated for the next viewer.
        auto &rules = card.rules.emplace();
        auto rs = ctx_.db.prepare("SELECT field, mode, selected FROM privacy WHERE user_id = ?");
        rs.bindAll(userId);
        while (rs.step()) {
            rules[rs.text(0)] = {rs.text(1), rs.text(2)};
        }
    }
    // When the owner looks at their own card its rules may not be loaded, and dereferencing the
    // empty optional would be undefined. This map stands in for them.
    static const std::map<std::string, Rule> none;
    const Shown shown = shownTo(viewer, userId, own ? none : *card.rules, isContact,
                                [&] { return isBlocked(userId, viewer); });
    if (shown.status) {
        p["status"] = card.status;
    }
    if (shown.bio) {
        p["bio"] = card.bio;
    }
    // The key is absent both when the avatar is hidden and when there is none, so the viewer
    // cannot tell which it is.
    if (shown.avatar && card.avatar) {
        p["avatar_id"] = *card.avatar;
    }
    if (shown.phone) {
        p["phone"] = card.phone;
    }
    // Unlike the fields above, hidden presence still writes its keys, with neutral values.
    // "presence_hidden" is what separates a hidden person from one who is offline.
    if (shown.presence) {
        p["online"] = ctx_.hub.isOnline(userId);
        p["last_seen"] = card.lastSeen;
        p["presence_hidden"] = false;
    } else {
        p["online"] = false;
        p["last_seen"] = 0;
        p["presence_hidden"] = true;
    }
    return p;
}

// Writes text directly for long lists, taking the contact and block answers from `f` instead of
// querying them. The keys run alphabetically, and a field added to person must be added here at
// its alphabetical place or the two outputs differ.
std::optional<bool> PeopleService::appendPerson(std::string &out, const std::string &viewer,
                                                const PersonFacts &f) {
    std::map<std::string, Rule> rules;
    // Without the rules query shownTo falls back to defaults, so a caller that leaves hasRules
    // false for someone with stored rows would have those rows ignored.
    if (f.hasRules && f.id != viewer) {
        auto rs = ctx_.db.prepare("SELECT field, mode, selected FROM privacy WHERE user_id = ?");
        rs.bindAll(f.id);
        while (rs.step()) {
            rules[rs.text(0)] = {rs.text(1), rs.text(2)};
        }
    }
    const Shown shown = shownTo(viewer, f.id, rules, [&] { return f.contact; }, [&] { return f.blocked; });
    // Read once, so the text and the returned value agree even if the person connects or leaves in
    // between.
    const bool online = shown.presence && ctx_.hub.isOnline(std::string(f.id));
    // The keys in the order person()'s object keeps them.
    jsontext::Object p(out);
    if (shown.avatar && f.avatar) {
        p.string("avatar_id", *f.avatar);
    }
    if (shown.bio) {
        p.string("bio", f.bio);
    }
    p.integer("color", f.color);
    p.string("id", f.id);
    p.integer("last_seen", shown.presence ? f.lastSeen : 0);
    p.string("name", f.name);
    p.boolean("online", online);
    if (shown.phone) {
        p.string("phone", f.phone);
    }
    p.boolean("presence_hidden", !shown.presence);
    if (shown.status) {
        p.string("status", f.status);
    }
    p.string("username", f.username);
    return shown.presence ? std::optional<bool>(online) : std::nullopt;
}

// UNION also drops duplicates between the three parts: someone who shares two chats with the user
// and is a contact as well is returned once. Contacts count in both directions, so people who
// merely listed this user are told about changes too.
std::vector<std::string> PeopleService::related(const std::string &userId) {
    auto st = ctx_.db.prepare("SELECT DISTINCT m2.user_id FROM chat_members m1 "
                              "JOIN chat_members m2 ON m2.chat_id = m1.chat_id "
                              "WHERE m1.user_id = ? AND m2.user_id <> ? "
                              "UNION SELECT owner_id FROM contacts WHERE contact_id = ? "
                              "UNION SELECT contact_id FROM contacts WHERE owner_id = ?");
    st.bindAll(userId, userId, userId, userId);
    std::vector<std::string> out;
    while (st.step()) {
        out.push_back(st.text(0));
    }
    return out;
}

// The statement must be bound already and have the user id as its first column. person runs its
// own queries between steps, and the callers here hold the database mutex throughout.
json PeopleService::usersFrom(const std::string &viewer, Statement &st) {
    json users = json::array();
    while (st.step()) {
        users.push_back(person(viewer, st.text(0)));
    }
    return json{{"users", users}};
}

// Scans the users in login order and tries login, then name, then phone digits, asking for
// permission after a match so that rules are read just for hits. The viewer is left out of their
// own results.
json PeopleService::search(const std::string &viewer, const std::string &rawQuery) {
    std::string q = text::trim(rawQuery);
    if (q.empty() || text::charLength(q) > 100) {
        fail(400, "Введите от 1 до 100 символов");
    }
    const bool byLogin = q[0] == '@';
    // "@Ann" searches logins for "ann". A lone "@" leaves this empty and matches nobody, because
    // names and phones are not tried for queries that start with "@".
    const std::string login = text::asciiLower(byLogin ? q.substr(1) : q);
    const std::string folded = text::fold(q);
    std::string digits;
    for (char c : q) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT id, username_lc, name, phone FROM users WHERE id <> ? ORDER BY username_lc");
    st.bindAll(viewer);
    json users = json::array();
    // The limit counts people added to the result, not rows scanned, so matches hidden by their
    // rules do not use up places.
    while (st.step() && users.size() < 50) {
        const std::string id = st.text(0);
        const std::string phone = st.text(3);
        bool match = false;
        bool viaPhone = false;
        // find("") succeeds on any string, so without the empty test a lone "@" would match
        // everyone.
        if (!login.empty() && st.text(1).find(login) != std::string::npos) {
            match = true;
        } else if (!byLogin && text::fold(st.text(2)).find(folded) != std::string::npos) {
            match = true;
        } else if (!byLogin && digits.size() >= 3 && !phone.empty()) {
            // Compares digits alone, so formatting does not matter: the query "900-12" becomes
            // "90012" and is found in "+7 900 123", which becomes "7900123".
            std::string pd;
            for (char c : phone) {
                if (c >= '0' && c <= '9') {
                    pd.push_back(c);
                }
            }
            if (pd.find(digits) != std::string::npos) {
                match = viaPhone = true;
            }
        }
        if (!match) {
            continue;
        }
        // The rule follows the way the person was found. A login or name match is judged by
        // "discover" even if the phone would have matched too, since the phone branch is not
        // reached then.
        if (viaPhone ? !allowed(id, viewer, "phone_discover") : !allowed(id, viewer, "discover")) {
            continue;
        }
        // Being found by phone does not reveal the number; person still applies the "phone" rule.
        users.push_back(person(viewer, id));
    }
    return json{{"users", users}};
}

// Takes the exact login, with or without one leading "@". An unknown login and a person who may
// not be discovered give the same 404, so the reply does not tell them apart.
json PeopleService::byName(const std::string &viewer, const std::string &username) {
    std::string login = text::asciiLower(text::trim(username));
    if (!login.empty() && login[0] == '@') {
        login.erase(0, 1);
    }
    std::unique_lock lock(ctx_.db.mutex());
    auto id = ctx_.db.scalarText("SELECT id FROM users WHERE username_lc = ?", login);
    // The support account can always be found; others only when they let themselves be discovered.
    if (!id || (login != supportLogin && !allowed(*id, viewer, "discover"))) {
        fail(404, "Не удалось найти @" + login);
    }
    return json{{"user", person(viewer, *id)}};
}

json PeopleService::contacts(const std::string &viewer) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT contact_id FROM contacts WHERE owner_id = ? ORDER BY created_at, rowid");
    st.bindAll(viewer);
    return usersFrom(viewer, st);
}

// OR IGNORE lets a repeated request succeed. The other person gets no event about being added.
void PeopleService::addContact(const std::string &viewer, const std::string &other) {
    if (other == viewer) {
        fail(400, "Нельзя добавить себя в контакты");
    }
    if (!exists(other)) {
        fail(404, "Пользователь не найден");
    }
    {
        Transaction tx(ctx_.db);
        ctx_.db.run("INSERT OR IGNORE INTO contacts(owner_id, contact_id, created_at) VALUES(?,?,?)", viewer, other,
                    nowMs());
        tx.commit();
    }
    ctx_.hub.toUser(viewer, "chats", json::object());
}

void PeopleService::removeContact(const std::string &viewer, const std::string &other) {
    {
        Transaction tx(ctx_.db);
        ctx_.db.run("DELETE FROM contacts WHERE owner_id = ? AND contact_id = ?", viewer, other);
        tx.commit();
    }
    ctx_.hub.toUser(viewer, "chats", json::object());
}

json PeopleService::blocked(const std::string &viewer) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT blocked_id FROM blocked WHERE owner_id = ? ORDER BY created_at, rowid");
    st.bindAll(viewer);
    return usersFrom(viewer, st);
}

// Both sides are told, unlike with contacts, because a block also changes what the blocked person
// sees. The events go out after the commit, so a client that reloads at once reads the new state.
void PeopleService::setBlocked(const std::string &viewer, const std::string &other, bool block) {
    if (other == viewer) {
        fail(400, "Нельзя заблокировать себя");
    }
    if (!exists(other)) {
        fail(404, "Пользователь не найден");
    }
    {
        Transaction tx(ctx_.db);
        if (block) {
            ctx_.db.run("INSERT OR IGNORE INTO blocked(owner_id, blocked_id, created_at) VALUES(?,?,?)", viewer, other,
                        nowMs());
        } else {
            ctx_.db.run("DELETE FROM blocked WHERE owner_id = ? AND blocked_id = ?", viewer, other);
        }
        tx.commit();
    }
    ctx_.hub.toUser(viewer, "chats", json::object());
    ctx_.hub.toUser(other, "chats", json::object());
}

// The object is built separately for each online recipient, since the owner's rules can show each
// of them different fields.
void PeopleService::announceProfile(const std::string &userId) {
    ctx_.hub.toUser(userId, "profile", self(userId));
    for (const auto &other : related(userId)) {
        if (ctx_.hub.isOnline(other)) {
            ctx_.hub.toUser(other, "profile", person(other, userId));
        }
    }
}

// The time is stored before the event is sent, so someone who reloads the profile on "offline"
// gets the new last_seen.
void PeopleService::announcePresence(const std::string &userId, bool online) {
    if (!online) {
        Transaction tx(ctx_.db);
        ctx_.db.run("UPDATE users SET last_seen = ? WHERE id = ?", nowMs(), userId);
        tx.commit();
    }
    for (const auto &other : related(userId)) {
        // Has to stay in step with the presence test in shownTo, or an event would reveal what the
        // profile hides. The online check comes first because it spares the queries for people who
        // would receive nothing.
        if (ctx_.hub.isOnline(other) && allowed(userId, other, "presence") && !isBlocked(userId, other)) {
            ctx_.hub.toUser(other, "presence", json{{"user", userId}, {"online", online}});
        }
    }
}

// The handlers keep a reference to `people`, which therefore has to outlive their use by the Api.
void registerPeopleRoutes(Api &api, PeopleService &people) {
    api.get("/api/users", Access::User, [&](Ctx &c) { return people.search(c.userId(), c.query("q")); });
    api.get("/api/users/by-name", Access::User,
            [&](Ctx &c) { return people.byName(c.userId(), c.query("username")); });
    api.get("/api/contacts", Access::User, [&](Ctx &c) { return people.contacts(c.userId()); });
    api.post(R"(/api/contacts/([A-Za-z0-9_-]{1,128}))", Access::User, [&](Ctx &c) {
        people.addContact(c.userId(), c.path(1));
        return json::object();
    });
    api.del(R"(/api/contacts/([A-Za-z0-9_-]{1,128}))", Access::User, [&](Ctx &c) {
        people.removeContact(c.userId(), c.path(1));
        return json::object();
    });
    api.get("/api/blocked", Access::User, [&](Ctx &c) { return people.blocked(c.userId()); });
    api.post("/api/blocked", Access::User, [&](Ctx &c) {
        const std::string user = bodyString(c.body, "user");
        const auto block = bodyBool(c.body, "blocked");
        // A missing "blocked" is refused and not taken as false, which would lift a block.
        if (user.empty() || !block) {
            fail(400, "Укажите пользователя");
        }
        people.setBlocked(c.userId(), user, *block);
        return json::object();
    });
    api.get("/api/privacy", Access::User, [&](Ctx &c) { return json{{"privacy", people.privacy(c.userId())}}; });
    api.patch("/api/privacy", Access::User, [&](Ctx &c) {
        // A missing list becomes an empty one, so "selected" without ids closes the field to
        // everyone but its owner.
        const json selected = c.body.contains("selected") ? c.body["selected"] : json::array();
        return json{{"privacy", people.setPrivacy(c.userId(), bodyString(c.body, "field"), bodyString(c.body, "mode"),
                                                  selected)}};
    });
}

} // namespace pevra::server
