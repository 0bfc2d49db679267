#pragma once
// Sticker packs: the built-in catalogue with art served under /stickers/, packs users make from
// their own uploads, and which packs each user has installed.

#include "areas/chats/chat_service.h"
#include "areas/media/media_service.h"
#include "core/context.h"
#include "core/http.h"

namespace pevra::server {

class StickerService {
public:
    StickerService(Context &ctx, ChatService &chats, MediaService &media);
    ~StickerService();

    static constexpr int kMaxItems = 40;

    json list(const std::string &viewer);
    json setInstalled(const std::string &viewer, const std::string &packId, const json &body);
    void create(const std::string &viewer, const json &body);
    // Message meta for a sticker item the viewer may send; nothing when it is not theirs to send.
    std::optional<json> resolve(const std::string &viewer, const std::string &itemId);

    // Serves built-in art from the configured folder.
    void serveArt(const HttpRequest &req, HttpResponse &res) const;

private:
    bool installed(const std::string &viewer, const std::string &packId, bool fallback);

    Context &ctx_;
    ChatService &chats_;
    MediaService &media_;
};

void registerStickerRoutes(Api &api, StickerService &stickers);

} // namespace pevra::server
