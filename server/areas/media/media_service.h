#pragma once
// Uploads stored under generated ids, and media served to those allowed to see them.

#include "areas/people/people_service.h"
#include "core/context.h"
#include "core/http.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pevra::server {

struct UploadRecord {
    std::string id;
    std::string owner;
    std::string kind;
    std::string mime;
    std::string name;
    std::int64_t size = 0;
    std::optional<double> duration;
    json peaks; // null when none
    bool hasThumb = false;
};

// The picture or video type that a file's first bytes show, or "".
std::string seenMediaType(const std::string &head);

// Works out what the server can tell about a stored file (thumbnail, duration, peaks).
class MediaProcessor {
public:
    virtual ~MediaProcessor() = default;
    // Pictures with more pixels are not decoded (25 megapixels: 6000 x 4000 still passes).
    static constexpr std::int64_t kMaxPixels = 25'000'000;
    struct Result {
        std::optional<double> duration;
        json peaks;             // array of 0..100, or null
        std::string thumbPath;  // written when a still could be made
        bool tooManyPixels = false;
    };
    // `mime` is the stored type, `seenMime` the picture type the first bytes show ("" when none).
    virtual Result process(const std::string &kind, const std::string &mime, const std::string &seenMime,
                           const std::string &path, const std::string &thumbPath) = 0;
};

class MediaService {
public:
    MediaService(Context &ctx, PeopleService &people, MediaProcessor *processor)
        : ctx_(ctx), people_(people), processor_(processor) {}

    // Uploads that nothing refers to (no message, story, sticker or avatar) are removed after a
    // day, and until then count against their owner's share.
    static constexpr std::int64_t kUnsentLifetimeMs = 24LL * 3600 * 1000;
    static constexpr std::int64_t kUnsentQuotaBytes = 1024LL * 1024 * 1024;

    static std::int64_t sizeLimit(const std::string &kind);
    static bool validKind(const std::string &kind);

    // Before the body is read: the session and the kind (throws HttpError).
    void checkUpload(Api &api, const HttpRequest &req, HttpResponse &res);
    void handleUpload(Api &api, const HttpRequest &req, HttpResponse &res);
    void handleDownload(Api &api, const HttpRequest &req, HttpResponse &res);

    std::optional<UploadRecord> record(const std::string &id);
    bool isOwnUpload(const std::string &userId, const std::string &id, const std::string &kind);
    // Lets the members of a chat see media sent there.
    void linkToChat(const std::string &mediaId, const std::string &chatId);
    // A message of the chat that referred to the media is gone for everyone: the chat's members
    // lose the media unless another message there still refers to it. Inside the caller's write.
    void unlinkFromChat(const std::string &mediaId, const std::string &chatId);
    // Removes each upload, its file and thumbnail, when nothing refers to it any more.
    void removeIfUnused(const std::vector<std::string> &ids);
    // Removes the uploads that nothing came to refer to within their lifetime.
    void removeExpired();
    // Files of uploads a stop cut short; only at start, before anything is served.
    void removePartialUploads();
    bool canAccess(const std::string &userId, const UploadRecord &rec);

    // Further access rules added by other areas (stories, sticker packs).
    std::vector<std::function<bool(const std::string &userId, const UploadRecord &rec)>> accessRules;

    std::filesystem::path filePath(const std::string &id) const { return ctx_.mediaDir / id; }
    std::filesystem::path thumbPath(const std::string &id) const { return ctx_.mediaDir / (id + ".thumb"); }

private:
    Context &ctx_;
    PeopleService &people_;
    MediaProcessor *processor_;
    // Uploads created before this were looked at by removeExpired already.
    std::int64_t expiredUpTo_ = 0;
};

void registerMediaRoutes(Api &api, MediaService &media);

} // namespace pevra::server
