#pragma once
// People as others see them: privacy rules, contacts, blocking and user search.

#include "core/context.h"
#include "core/http.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pevra::server {

class PeopleService {
public:
    explicit PeopleService(Context &ctx) : ctx_(ctx) {}

    static const std::vector<std::string> &privacyFields();
    static std::string defaultMode(const std::string &field);

    json privacy(const std::string &userId);
    json setPrivacy(const std::string &userId, const std::string &field, const std::string &mode,
                    const json &selected);

    // Whether `viewer` may see `owner`'s `field` under the owner's rule.
    bool allowed(const std::string &owner, const std::string &viewer, const std::string &field);
    bool hasContact(const std::string &owner, const std::string &other);
    bool isBlocked(const std::string &blocker, const std::string &target);
    bool exists(const std::string &userId);

    // The person filtered for the viewer; an empty object when unknown.
    json person(const std::string &viewer, const std::string &userId);
    // A person's row and rules, read once and shown to several viewers (the members a message
    // goes to) within one read snapshot.
    struct Rule {
        std::string mode;
        std::string selected;
    };
    struct Card {
        std::string id;
        bool found = false;
        json base; // id, username, name, color
        std::string status, bio, phone;
        std::optional<std::string> avatar;
        std::int64_t lastSeen = 0;
        std::optional<std::map<std::string, Rule>> rules; // read when a viewer other than the person needs them
    };
    Card card(const std::string &userId);
    json person(const std::string &viewer, Card &card);
    // The full own object.
    json self(const std::string &userId) { return person(userId, userId); }
    // A person's row and the facts about the viewer that the rules look at, read by a caller
    // that lists many people in one statement (the chat list).
    // Views into the row being read: valid while it is.
    struct PersonFacts {
        std::string_view id, username, name, status, bio, phone;
        std::optional<std::string_view> avatar;
        std::int64_t color = 0, lastSeen = 0;
        bool hasRules = false; // any privacy row: read only then
        bool contact = false;  // the person has the viewer as a contact
        bool blocked = false;  // the person blocked the viewer
    };
    // The same text as person(viewer, f.id).dump(). When it shows the person's presence, returns
    // the "online" it wrote (which follows the event streams); none when presence is hidden.
    std::optional<bool> appendPerson(std::string &out, const std::string &viewer, const PersonFacts &f);
    // Users who share a chat or a contact with this user.
    std::vector<std::string> related(const std::string &userId);

    json search(const std::string &viewer, const std::string &query);
    json byName(const std::string &viewer, const std::string &username);
    json contacts(const std::string &viewer);
    void addContact(const std::string &viewer, const std::string &other);
    void removeContact(const std::string &viewer, const std::string &other);
    json blocked(const std::string &viewer);
    void setBlocked(const std::string &viewer, const std::string &other, bool blocked);

    // Sends `profile` to the user's own sessions (full object) and to related users (filtered).
    void announceProfile(const std::string &userId);
    void announcePresence(const std::string &userId, bool online);

    std::string supportLogin = "support";

private:
    json usersFrom(const std::string &viewer, Statement &st);
    Context &ctx_;
};

void registerPeopleRoutes(Api &api, PeopleService &people);

} // namespace pevra::server
