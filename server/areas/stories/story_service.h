/*
 * Declares the service behind stories, with JSON going in and out of its public calls and a route
 * function that takes the service by reference. Each public call names the acting user as its
 * first argument, so the class keeps no current user of its own. Internally a request body becomes
 * a Payload, while a story already in the system is handled as a Story.
 */
#pragma once
// Stories: publishing from the author's own uploads, audiences, the feed and archive, views,
// reactions and replies (replies land in the direct chat with the author), hidden authors.

#include "areas/chats/chat_service.h"
#include "areas/media/media_service.h"
#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"

#include <set>

namespace pevra::server {

class StoryService {
public:
    StoryService(Context &ctx, PeopleService &people, ChatService &chats, MediaService &media);

    static constexpr int kPageSize = 50;
    static constexpr int kMaxListed = 500;

    json list(const std::string &viewer, const Ctx &c);
    json create(const std::string &viewer, const json &body);
    void edit(const std::string &viewer, const std::string &id, const json &body);
    void remove(const std::string &viewer, const std::string &id);
    void view(const std::string &viewer, const std::string &id);
    void react(const std::string &viewer, const std::string &id, const json &body);
    void reply(const std::string &viewer, const std::string &id, const json &body);
    json viewers(const std::string &viewer, const std::string &id, std::int64_t offset);
    json activity(const std::string &viewer, const std::string &id, std::int64_t before);
    json hidden(const std::string &viewer);
    void setHidden(const std::string &viewer, const json &body);

private:
    // A story holds a fixed end in expiresAt, whereas Payload holds a length in hours.
    struct Story {
        std::string id;
        std::string owner;
        std::string mediaId;
        std::string caption;
        std::string audience;
        json selected;
        bool allowReplies = true;
        bool allowReactions = true;
        json editor;
        std::int64_t createdAt = 0;
        std::int64_t expiresAt = 0;
    };
    // Fields left untouched keep these defaults: 24 hours, with replies and reactions allowed.
    struct Payload {
        std::string caption;
        std::string audience;
        json selected;
        std::int64_t hours = 24;
        bool allowReplies = true;
        bool allowReactions = true;
        json editor;
    };
    static Payload parse(const json &body, bool withHours);
    // May come back empty, so test the result before reading it.
    std::optional<Story> load(const std::string &id);
    // The values for the condition travel apart from its text, in args.
    std::vector<Story> query(const std::string &where, const std::vector<DbValue> &args);
    bool canSee(const std::string &viewer, const Story &s);
    // A story the viewer may act on: active, visible, not deleted.
    Story requireVisible(const std::string &viewer, const std::string &id);
    Story requireOwn(const std::string &viewer, const std::string &id);
    json toJson(const std::string &viewer, const Story &s);
    // Being a set, it holds a user once even when several rules lead to them.
    std::set<std::string> audienceOf(const Story &s);
    void announce(const std::set<std::string> &users);

    // These are references, so the context and the three services must outlive this object.
    Context &ctx_;
    PeopleService &people_;
    ChatService &chats_;
    MediaService &media_;
};

void registerStoryRoutes(Api &api, StoryService &stories);

} // namespace pevra::server
