#pragma once
// People as others see them: privacy rules, contacts, blocking and user search.

#include "core/context.h"
#include "core/http.h"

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
    // The full own object.
    json self(const std::string &userId) { return person(userId, userId); }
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
