#pragma once
// Chats and messages: the chat list, direct chats and groups, sending with de-duplication,
// receipts and delivery marks, pins, reactions, edits, deletes, forwards and search.

#include "areas/chats/chat_list_cache.h"
#include "areas/media/media_service.h"
#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"
#include "core/kept_map.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pevra::server {

class ChatService {
public:
    ChatService(Context &ctx, PeopleService &people, MediaService &media);
    ~ChatService();

    static constexpr int kPageSize = 50;
    // The client reads answers of up to 8 MiB; the chat list stays below that.
    static constexpr size_t kMaxListBytes = 7u << 20;

    // The answer of GET /api/chats as JSON text, written directly: it is the largest answer there is.
    std::string listChats(const std::string &viewer);
    json chat(const std::string &viewer, const std::string &chatId);
    std::string startDirect(const std::string &viewer, const std::string &peerId);
    void updateSettings(const std::string &viewer, const std::string &sessionId, const std::string &chatId,
                        const json &body);

    json page(const std::string &viewer, const std::string &chatId, std::optional<std::int64_t> before);
    json around(const std::string &viewer, const std::string &chatId, std::int64_t id);
    // `device` is the request's X-Pevra-Device (secret chats are bound to one device).
    json send(const std::string &viewer, const std::string &chatId, const json &body, const std::string &device = {});
    void receipt(const std::string &viewer, const std::string &sessionId, const std::string &chatId,
                 const json &body, const std::string &device = {});
    json pinned(const std::string &viewer, const std::string &chatId);
    void pin(const std::string &viewer, const std::string &chatId, const json &body);
    json edit(const std::string &viewer, std::int64_t id, const json &body);
    json react(const std::string &viewer, std::int64_t id, const json &body);
    void remove(const std::string &viewer, const json &body);
    void forward(const std::string &viewer, const json &body);
    void listened(const std::string &viewer, std::int64_t id);

    json search(const std::string &viewer, const std::string &q, const std::string &chatId,
                std::optional<std::int64_t> before);
    json mediaOf(const std::string &viewer, const std::string &chatId, const std::string &type,
                 std::optional<std::int64_t> before);

    std::string createGroup(const std::string &viewer, const json &body);
    std::string join(const std::string &viewer, const std::string &token);

    // Records that a message reached one of the user's streams; receipts follow in batches.
    void delivered(const std::string &userId, const std::string &chatId, std::int64_t messageId);

    // Resolves a sticker item id to message meta (sticker packs plug in here).
    std::function<std::optional<json>(const std::string &viewer, const std::string &itemId)> stickerResolver;
    // Kinds that other areas post into their own chats (secret chats plug in here).
    std::function<std::optional<json>(const std::string &viewer, const std::string &device, const std::string &chatId,
                                      const json &body)>
        secretSender;
    // Secret chats also add the chat's `secret` object, a sealed message's read and expiry marks,
    // and react to the recipient's reads.
    std::function<json(const std::string &chatId)> secretView;
    std::function<void(json &message)> secretMessageView;
    std::function<void(const std::string &viewer, const std::string &chatId, std::int64_t readId)> secretRead;
    // Refuses a request about a secret chat that does not come from the viewer's bound device.
    std::function<void(const std::string &viewer, const std::string &device, const std::string &chatId)>
        secretDevice;

    // Lists the chat for every member who does not have it yet (a direct chat's peer before the
    // first message or call); true when someone's list changed. Called inside a transaction.
    // With `members`, also gives every member, in no particular order.
    bool listForMembers(const std::string &chatId, std::vector<std::string> *members = nullptr);
    std::optional<std::string> role(const std::string &chatId, const std::string &userId);
    std::string kindOf(const std::string &chatId);
    std::vector<std::string> members(const std::string &chatId);
    json message(const std::string &viewer, std::int64_t id);
    // Stores a message and announces it; used by sends, forwards and other areas (story replies).
    std::int64_t insertMessage(const std::string &chatId, const std::string &sender,
                               const std::optional<std::string> &clientId, const std::string &kind,
                               const std::string &body, const json &meta, std::optional<std::int64_t> replyTo,
                               const std::optional<std::string> &forwardedFrom);
    void announceMessage(const std::string &chatId, std::int64_t id, const std::string &sender);
    void requireCanPost(const std::string &viewer, const std::string &chatId);

private:
    // insertMessage; with `unlessRepeated`, 0 instead when the sender already sent `clientId`
    // into the chat. With `members`, gives every member of the chat too.
    std::int64_t insertRow(const std::string &chatId, const std::string &sender,
                           const std::optional<std::string> &clientId, const std::string &kind,
                           const std::string &body, const json &meta, std::optional<std::int64_t> replyTo,
                           const std::optional<std::string> &forwardedFrom, bool unlessRepeated,
                           std::vector<std::string> *members = nullptr);
    // What every member's copy of one message shares, read once for all of them: its author's
    // card and its reactions (each emoji with who chose it, in the order they first appeared).
    struct SharedView {
        PeopleService::Card author;
        std::vector<std::pair<std::string, std::vector<std::string>>> reactions;
        bool keptAuthor = false; // the author comes from keptPerson(), not from `author`
    };
    SharedView sharedView(std::int64_t id, const std::string &sender);
    // One message as stored: read from a row of kMsgCols, or known from the write that stored it.
    struct MessageRow {
        std::int64_t id = 0;
        std::string chatId, sender;
        std::optional<std::string> clientId;
        std::string kind, body;
        json meta = json::object();
        std::optional<std::int64_t> replyTo;
        std::optional<std::string> forwardedFrom;
        std::int64_t createdAt = 0, editedAt = 0;
    };
    static MessageRow rowOf(Statement &st);
    // `shared`, when given, is sharedView() of this row; without it the row's own is read.
    json messageFromRow(const std::string &viewer, Statement &st, SharedView *shared = nullptr);
    json messageFromRow(const std::string &viewer, const MessageRow &row, SharedView *shared = nullptr);
    json chatFromRow(const std::string &viewer, Statement &st);
    // The chat list's parts: who has the viewer as a contact and who blocked them, one row
    // written from kChatListRows, and the answer from the sorted rows.
    void readRelations(const std::string &viewer, ChatListCache::List &list);
    void writeListRow(const std::string &viewer, Statement &st, const ChatListCache::List &list,
                      std::optional<std::string> &self, ChatListCache::Row &row);
    static std::string writeList(const std::vector<ChatListCache::Row> &rows);
    json messages(const std::string &viewer, Statement &st);
    void requireMember(const std::string &chatId, const std::string &userId);
    // requireCanPost() for a member whose chat kind is already known.
    void requireCanPostAs(const std::string &viewer, const std::string &chatId, const std::string &kind);
    // The direct chat's other member takes the viewer's messages, given the blocks either way.
    void requirePeerTakes(const std::string &viewer, const std::string &peer, bool blockedByViewer,
                          bool blockedByPeer);
    std::optional<std::string> peerOf(const std::string &chatId, const std::string &userId);
    void markDeliveredUpTo(const std::string &viewer, const std::string &chatId, std::int64_t id);
    void sendReceipt(const std::string &userId, const std::string &chatId);
    void deliveryLoop();
    static constexpr size_t kDeliverySlice = 64;
    // Adds up to `limit` messages newer than the search index's mark to it; true when more wait.
    bool indexForSearch(std::int64_t limit);
    void indexLoop();
    static constexpr std::int64_t kIndexBatch = 5000;
    // While serving, a write indexes only a few messages: every send queued behind it waits for
    // it, and a batch of a second's messages held the writer for tens of milliseconds.
    static constexpr std::int64_t kIndexServingBatch = 64;
    static constexpr std::chrono::milliseconds kIndexPause{200};
    // Announces to every online member; returns the sender's own copy when they are online.
    json announce(const std::string &chatId, std::int64_t id, const std::string &sender);
    // Who a new message of the chat goes to; members() is the same in joining order.
    std::vector<std::string> recipients(const std::string &chatId);
    [[nodiscard]] std::vector<std::string> onlineOf(std::vector<std::string> members) const;
    // The message to each of `online` (inside a read snapshot); returns the sender's own copy.
    json announceTo(const std::vector<std::string> &online, const MessageRow &row, SharedView &shared,
                    const std::string &sender);
    // The person as the viewer sees them, kept until the person, their rules or the viewer's
    // contacts and blocks change; read outside any snapshot, otherwise as person() does.
    json keptPerson(const std::string &viewer, const std::string &userId);
    // Whether the viewer passed the send's checks in this chat since anything they read changed.
    bool keptPoster(const std::string &viewer, const std::string &chatId);
    // The send's write and announcements, once its checks have passed.
    json store(const std::string &viewer, const std::string &chatId, const std::string &clientId, const json &body,
               const std::string &kind, const std::string &text, json meta, const std::optional<std::string> &mediaId);

    Context &ctx_;
    PeopleService &people_;
    MediaService &media_;
    std::int64_t lastCreatedAt_ = 0;

    std::mutex deliveryMutex_;
    std::condition_variable deliveryCv_;
    std::map<std::pair<std::string, std::string>, std::int64_t> pendingDelivery_;
    bool stopping_ = false;
    std::thread deliveryThread_;
    std::condition_variable indexCv_;
    std::thread indexThread_;
    // Set by every stored message, so an idle server's pauses cost no write.
    std::atomic<bool> unindexed_{true};
    static constexpr size_t kListCacheBytes = 64u << 20;
    static constexpr size_t kMaxChangeMarks = 200000;
    ChatListCache listCache_{kListCacheBytes};
    struct KeptPerson {
        json person;           // without "online", which follows the streams
        bool presence = false; // whether "online" is shown
        std::uint64_t seq = 0;
    };
    KeptMap<KeptPerson> keptPeople_{100000}; // by viewer, '/', person
    struct KeptPoster {
        std::string peer; // a direct chat's other member
        std::uint64_t seq = 0;
    };
    KeptMap<KeptPoster> keptPosters_{100000}; // by viewer, '/', chat
};

void registerChatRoutes(Api &api, ChatService &chats);

} // namespace pevra::server
