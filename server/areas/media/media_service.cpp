/*
 * Stores uploaded files, serves them back to those who may see them, and deletes the ones nothing
 * refers to. An upload moves from the transport's body file to the tmp folder, is checked and
 * processed there, then goes to its final path and gets a row in uploads; downloads start from
 * that row. One random id names the row, the file and the thumbnail. The kUnused condition decides
 * both what counts against the unsent quota and what may be deleted, so a new kind of reference to
 * media has to be added there.
 */
#include "areas/media/media_service.h"

#include "core/crypto.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/text.h"

#include <fstream>
#include <set>

namespace pevra::server {

namespace {
constexpr std::int64_t kMiB = 1024 * 1024;

// True for an upload `u` that no message, story, sticker or avatar refers to.
constexpr const char *kUnused =
    "NOT EXISTS (SELECT 1 FROM media_chats mc WHERE mc.media_id = u.id) "
    "AND NOT EXISTS (SELECT 1 FROM stories s WHERE s.owner_id = u.owner_id AND s.media_id = u.id AND s.deleted = 0) "
    "AND NOT EXISTS (SELECT 1 FROM sticker_items si WHERE si.media_id = u.id) "
    "AND NOT EXISTS (SELECT 1 FROM users us WHERE us.id = u.owner_id AND us.avatar_id = u.id)";

// A string shorter than the prefix simply compares unequal, so sniff can pass a short or empty
// head without a length check.
bool startsWith(const std::string &s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The picture or video type the first bytes show, or "".
std::string sniff(const std::string &head) {
    if (startsWith(head, "\xFF\xD8\xFF")) {
        return "image/jpeg";
    }
    if (startsWith(head, "\x89PNG\r\n\x1A\n")) {
        return "image/png";
    }
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) {
        return "image/gif";
    }
    // RIFF also opens WAV files, so the tag at offset 8 decides. The size test must come first,
    // because compare throws when its start lies past the end of the string.
    if (head.size() >= 12 && startsWith(head, "RIFF") && head.compare(8, 4, "WEBP") == 0) {
        return "image/webp";
    }
    // The first four bytes hold the length of the box, so the tag starts at offset 4; the brand
    // after it is not read.
    if (head.size() >= 12 && head.compare(4, 4, "ftyp") == 0) {
        return "video/mp4";
    }
    if (startsWith(head, "\x1A\x45\xDF\xA3")) {
        return "video/webm";
    }
    return "";
}

// The first bytes of a stored file, enough for `sniff`.
std::string readHead(const std::filesystem::path &path) {
    std::string head(32, '\0');
    std::ifstream in(path, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A 5-byte file gives a 5-byte head, and a file that can't be opened gives an empty one, for
    // which sniff finds no type.
    head.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
    return head;
}

std::string cleanName(const std::string &raw) {
    // Metadata only: keep the last path segment, drop what a display name may not hold, cap the length.
    const auto slash = raw.find_last_of("/\\");
    // "C:\photos\cat.png" becomes "cat.png"; a name that ends in a slash becomes empty.
    return text::displaySafePrefix(slash == std::string::npos ? raw : raw.substr(slash + 1), 200);
}

// Only the types the client uploads are kept; anything else is served as opaque bytes, so an
// upload can never be served back as a page of this origin.
std::string baseMime(const std::string &contentType) {
    static const std::set<std::string> known = {"audio/mp4",  "audio/wav",  "audio/x-wav", "image/jpeg",
                                                "image/png",  "image/webp", "image/gif",   "video/mp4",
                                                "video/webm", "audio/mpeg", "audio/ogg",   "audio/webm"};
    // "Image/PNG; q=1" becomes "image/png". Without a semicolon, find returns npos and substr
    // takes the whole text.
    std::string m = text::asciiLower(text::trim(contentType.substr(0, contentType.find(';'))));
    return known.count(m) ? m : "application/octet-stream";
}
} // namespace

// Needs at least the first 12 bytes to recognise WebP and MP4.
std::string seenMediaType(const std::string &head) { return sniff(head); }

// Kinds not named here, even unknown ones, get the 100 MiB limit, so callers test validKind first.
std::int64_t MediaService::sizeLimit(const std::string &kind) {
    if (kind == "voice") {
        return 10 * kMiB;
    }
    if (kind == "avatar" || kind == "sticker") {
        return 5 * kMiB;
    }
    if (kind == "story") {
        return 25 * kMiB;
    }
    return 100 * kMiB;
}

bool MediaService::validKind(const std::string &kind) {
    static const std::set<std::string> kinds = {"voice", "avatar", "sticker", "story", "image", "video", "document"};
    return kinds.count(kind) > 0;
}

// Reports a refusal by throwing HttpError, which the route's precheck turns into a response.
// handleUpload repeats both tests when the body has arrived.
void MediaService::checkUpload(Api &api, const HttpRequest &req, HttpResponse &res) {
    Ctx c(req, res);
    if (!api.authenticate(c, true)) {
        fail(401, "Сеанс завершён. Войдите снова.");
    }
    if (!validKind(c.query("kind"))) {
        fail(400, "Неизвестный вид файла");
    }
}

void MediaService::handleUpload(Api &api, const HttpRequest &req, HttpResponse &res) {
    Ctx c(req, res);
    // Stays empty until a temporary path is chosen and is cleared once the file has moved on; the
    // cleanup at the end goes by this.
    std::filesystem::path tmp;
    try {
        if (!api.authenticate(c, true)) {
            res.set_header("Connection", "close");
            fail(401, "Сеанс завершён. Войдите снова.");
        }
        const std::string kind = c.query("kind");
        if (!validKind(kind)) {
            fail(400, "Неизвестный вид файла");
        }
        const std::int64_t limit = sizeLimit(kind);
        std::string mime = baseMime(req.get_header_value("Content-Type"));
        const std::string id = crypto::randomId(22);
        std::filesystem::create_directories(ctx_.mediaDir / "tmp");
        tmp = ctx_.mediaDir / "tmp" / id;
        // The transport has streamed the body into a file within the kind's limit.
        std::error_code ec;
        const std::int64_t size =
            req.bodyFile.empty() ? 0 : static_cast<std::int64_t>(std::filesystem::file_size(req.bodyFile, ec));
        // A file of exactly the limit passes: an avatar may have 5242880 bytes, but not 5242881.
        if (size > limit) {
            fail(413, "Файл слишком большой");
        }
        if (size == 0) {
            fail(400, "Пустой файл");
        }
        // A rename can't cross file systems, so the transport's body files must lie on the same
        // one as the media folder; otherwise this throws and the upload ends with 500.
        std::filesystem::rename(req.bodyFile, tmp);
        const std::string seen = sniff(readHead(tmp));
        // For avatars, stickers and stories the type found in the bytes replaces the declared one,
        // and a type outside the kind's list is refused. The other kinds keep the declared type as
        // baseMime left it.
        if (kind == "avatar") {
            if (seen != "image/jpeg" && seen != "image/png" && seen != "image/webp") {
                fail(415, "Фотография профиля: JPG, PNG или WebP");
            }
            mime = seen;
        } else if (kind == "sticker") {
            if (seen != "image/png" && seen != "image/webp" && seen != "image/gif") {
                fail(415, "Стикер: PNG, WebP или GIF");
            }
            mime = seen;
        } else if (kind == "story") {
            if (seen.empty()) {
                fail(415, "История: JPEG, PNG, WebP, GIF, MP4 или WebM");
            }
            mime = seen;
        }
        MediaProcessor::Result info;
        // Without a processor, info stays as constructed and the file is stored without being
        // probed.
        if (processor_) {
            info = processor_->process(kind, mime, seen, tmp.string(), thumbPath(id).string());
        }
        // A document is kept as it is; only pictures meant to be shown are refused.
        if (info.tooManyPixels && kind != "document") {
            fail(413, "Изображение слишком большое: не больше 25 мегапикселей");
        }
        // The bound leaves a fraction of a second over the stated 60: a video of 60.9 s passes,
        // one of 61.0 s does not, and one of unknown length is let through. The thumbnail may
        // already be written, so it is removed here, while the temporary file is left to the
        // cleanup at the end.
        if (kind == "story" && startsWith(mime, "video/") && info.duration && *info.duration >= 61.0) {
            std::filesystem::remove(thumbPath(id));
            fail(400, "Видео для истории не длиннее 60 секунд");
        }
        // The file is in place before its row is inserted, so a row is not visible ahead of its
        // file. From here the end cleanup no longer covers the upload, which is why the quota
        // refusal below removes both files itself.
        std::filesystem::rename(tmp, filePath(id));
        tmp.clear();
        const std::string name = cleanName(c.query("name"));
        {
            Transaction tx(ctx_.db);
            // Adds up the user's recent uploads that nothing refers to yet; sent files and those
            // past the unsent lifetime don't count. The new file has no row yet, so its size is
            // added in the comparison. The sum and the insert share one transaction, so that two
            // uploads at once can't both be measured against the same old total.
            const std::int64_t unsent =
                ctx_.db
                    .scalar(std::string("SELECT COALESCE(SUM(u.size), 0) FROM uploads u WHERE u.owner_id = ? AND "
                                        "u.created_at >= ? AND ") +
                                kUnused,
                            c.userId(), nowMs() - kUnsentLifetimeMs)
                    .value_or(0);
            if (unsent + size > kUnsentQuotaBytes) {
                std::filesystem::remove(thumbPath(id));
                std::filesystem::remove(filePath(id));
                fail(413, "Слишком много неотправленных файлов: отправьте их или подождите сутки");
            }
            // A missing duration or missing peaks are stored as NULL, which record turns back into
            // an empty optional and a JSON null. Peaks are kept as JSON text.
            ctx_.db.run("INSERT INTO uploads(id, owner_id, kind, mime, name, size, duration, peaks, has_thumb, created_at) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?)",
                        id, c.userId(), kind, mime, name, size, info.duration ? DbValue(*info.duration) : DbValue(Null{}),
                        info.peaks.is_array() ? std::optional<std::string>(info.peaks.dump()) : std::nullopt,
                        !info.thumbPath.empty(), nowMs());
            tx.commit();
        }
        json out = {{"id", id}, {"mime", mime}, {"size", size}, {"name", name}};
        if (info.duration) {
            out["duration"] = *info.duration;
        }
        sendJson(res, 200, out);
    } catch (const HttpError &e) {
        sendError(res, e.status(), e.what());
    } catch (const std::exception &e) {
        log::error(std::string("upload failed: ") + e.what());
        sendError(res, 500, "Файл не загружен");
    }
    // Reached after success and failure alike. The error code keeps a failed removal from throwing
    // once the response has been set.
    if (!tmp.empty()) {
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
    }
}

std::optional<UploadRecord> MediaService::record(const std::string &id) {
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare(
        "SELECT id, owner_id, kind, mime, name, size, duration, peaks, has_thumb FROM uploads WHERE id = ?");
    st.bindAll(id);
    if (!st.step()) {
        return std::nullopt;
    }
    UploadRecord r{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.integer(5), std::nullopt,
                   json(), st.integer(8) != 0};
    if (!st.isNull(6)) {
        r.duration = st.real(6);
    }
    if (!st.isNull(7)) {
        r.peaks = parseJson(st.text(7));
        // Peaks that don't parse become a JSON null, so a damaged value costs the waveform data
        // and not the whole record.
        if (r.peaks.is_discarded()) {
            r.peaks = json();
        }
    }
    return r;
}

// The kind must match too, so an upload made as one kind can't be used as another, with that
// kind's own size and type rules. An unknown id gives false.
bool MediaService::isOwnUpload(const std::string &userId, const std::string &id, const std::string &kind) {
    auto r = record(id);
    return r && r->owner == userId && r->kind == kind;
}

// Linking gives the chat's members access through canAccess and makes the upload count as used.
// Linking the same pair again is meant to change nothing.
void MediaService::linkToChat(const std::string &mediaId, const std::string &chatId) {
    std::unique_lock lock(ctx_.db.mutex());
    ctx_.db.run("INSERT OR IGNORE INTO media_chats(media_id, chat_id) VALUES(?,?)", mediaId, chatId);
}

// The message being removed must already be marked deleted, or it keeps the link itself. If a
// picture was sent twice in a chat, deleting one message leaves the link and deleting the second
// drops it. The upload stays until removeIfUnused is called.
void MediaService::unlinkFromChat(const std::string &mediaId, const std::string &chatId) {
    // Media ids are long random texts, so a message's meta holding one refers to that media.
    ctx_.db.run("DELETE FROM media_chats WHERE media_id = ? AND chat_id = ? AND NOT EXISTS (SELECT 1 FROM messages "
                "m WHERE m.chat_id = ? AND m.deleted = 0 AND instr(m.meta, ?) > 0)",
                mediaId, chatId, chatId, mediaId);
}

// The ids are only candidates: the DELETE tests kUnused again, so an upload that was linked after
// the list was made is kept. The row goes first and the files follow after the commit, so an
// interruption leaves stray files and not a row that points to nothing. File errors are ignored.
void MediaService::removeIfUnused(const std::vector<std::string> &ids) {
    for (const auto &id : ids) {
        {
            Transaction tx(ctx_.db);
            ctx_.db.run(std::string("DELETE FROM uploads WHERE id IN (SELECT u.id FROM uploads u WHERE u.id = ? AND ") +
                            kUnused + ")",
                        id);
            // Must be read right after the DELETE, since another write on the connection would
            // change the count.
            const bool removed = ctx_.db.changes() > 0;
            tx.commit();
            if (!removed) {
                continue;
            }
        }
        std::error_code ec;
        std::filesystem::remove(filePath(id), ec);
        std::filesystem::remove(thumbPath(id), ec);
    }
}

// Looks only at uploads that passed the age limit since the last run: with expiredUpTo_ at 1000
// and a cutoff of 1600, those created from 1000 to 1599. An upload in use at that time is not
// visited again by later runs, so when its last reference goes, the code dropping it has to call
// removeIfUnused.
void MediaService::removeExpired() {
    const std::int64_t cutoff = nowMs() - kUnsentLifetimeMs;
    std::vector<std::string> ids;
    {
        auto st = ctx_.db.prepare(std::string("SELECT u.id FROM uploads u WHERE u.created_at >= ? AND "
                                              "u.created_at < ? AND ") +
                                  kUnused);
        st.bindAll(expiredUpTo_, cutoff);
        while (st.step()) {
            ids.push_back(st.text(0));
        }
    }
    removeIfUnused(ids);
    // Moved forward last, so if the removal throws, the next run covers the same span again.
    expiredUpTo_ = cutoff;
}

// Takes the whole folder, including the file of an upload still being processed, so it must run
// while no upload is under way. handleUpload creates the folder anew when needed.
void MediaService::removePartialUploads() {
    std::error_code ec;
    std::filesystem::remove_all(ctx_.mediaDir / "tmp", ec);
}

bool MediaService::canAccess(const std::string &userId, const UploadRecord &rec) {
    if (rec.owner == userId) {
        return true;
    }
    // The owner's avatar setting is final here: a refusal is not overruled by a shared chat or by
    // the rules below.
    if (rec.kind == "avatar") {
        return people_.allowed(rec.owner, userId, "avatar");
    }
    {
        // The lock covers this query only and is released before the rules run.
        std::unique_lock lock(ctx_.db.mutex());
        if (ctx_.db.scalar("SELECT 1 FROM media_chats mc JOIN chat_members m ON m.chat_id = mc.chat_id "
                           "WHERE mc.media_id = ? AND m.user_id = ? LIMIT 1",
                           rec.id, userId)) {
            return true;
        }
    }
    // A rule can only grant access: one yes is enough, and with no rules the answer is no.
    for (const auto &rule : accessRules) {
        if (rule(userId, rec)) {
            return true;
        }
    }
    return false;
}

void MediaService::handleDownload(Api &api, const HttpRequest &req, HttpResponse &res) {
    Ctx c(req, res);
    try {
        // Pictures are loaded with the cookie only, so no client header is required here.
        if (!api.authenticate(c, false)) {
            fail(401, "Сеанс завершён. Войдите снова.");
        }
        const auto rec = record(c.path(1));
        // A missing file and a forbidden one get the same 404, so the answer doesn't reveal which
        // ids exist.
        if (!rec || !canAccess(c.userId(), *rec)) {
            fail(404, "Файл недоступен");
        }
        const bool thumb = c.query("thumb") == "1";
        std::filesystem::path path = filePath(rec->id);
        std::string mime = rec->mime;
        if (thumb) {
            // The file is checked as well as the flag, so a JPEG, PNG or WebP whose thumbnail has
            // vanished falls back to the full picture. A GIF or a video without one gets 404.
            if (rec->hasThumb && std::filesystem::exists(thumbPath(rec->id))) {
                path = thumbPath(rec->id);
                // Pictures with transparent parts have PNG thumbnails.
                mime = sniff(readHead(path)) == "image/png" ? "image/png" : "image/jpeg";
            } else if (rec->mime == "image/jpeg" || rec->mime == "image/png" || rec->mime == "image/webp") {
                // Still pictures without a made thumbnail are served as they are.
            } else {
                fail(404, "Файл недоступен");
            }
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            fail(404, "Файл недоступен");
        }
        res.status = 200;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "private, max-age=86400");
        // Documents are offered for saving instead of being opened in the page; their thumbnails
        // are still shown in place.
        if (rec->kind == "document" && !thumb) {
            res.set_header("Content-Disposition", "attachment");
        }
        res.set_file(path, mime);
    } catch (const HttpError &e) {
        sendError(res, e.status(), e.what());
    } catch (const std::exception &e) {
        log::error(std::string("download failed: ") + e.what());
        sendError(res, 500, "Файл недоступен");
    }
}

void registerMediaRoutes(Api &api, MediaService &media) {
    RouteOptions upload;
    upload.toFile = true;
    upload.tooBig = "Файл слишком большой";
    // Probing media takes a while; it must never hold the workers of every other request.
    upload.ownWorkers = 4;
    // An unknown kind gets the small JSON limit here rather than the 100 MiB that sizeLimit would
    // return for it.
    upload.bodyLimit = [](const HttpRequest &req) {
        const std::string kind = req.get_param_value("kind");
        return MediaService::validKind(kind) ? MediaService::sizeLimit(kind) : HttpServer::kJsonLimit;
    };
    // Signed-out senders and unknown kinds are answered before a byte of the body is stored.
    upload.precheck = [&api, &media](const HttpRequest &req, HttpResponse &res) {
        try {
            media.checkUpload(api, req, res);
            return true;
        } catch (const HttpError &e) {
            sendError(res, e.status(), e.what());
            return false;
        }
    };
    api.server().route(
        "POST", "/api/uploads",
        [&api, &media](const HttpRequest &req, HttpResponse &res) { media.handleUpload(api, req, res); },
        std::move(upload));
    // The captured group is what handleDownload reads as path(1). It admits no dot or slash, so an
    // id can't name another folder.
    api.server().route("GET", R"(/api/media/([A-Za-z0-9_-]{1,64}))",
                       [&api, &media](const HttpRequest &req, HttpResponse &res) { media.handleDownload(api, req, res); });
}

} // namespace pevra::server
