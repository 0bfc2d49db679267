/*
 * Lists, creates, installs and resolves sticker packs drawn from two sources: the compiled
 * catalogue and database rows owned by the viewer. Construction plugs the service into its
 * neighbours: chats get a resolver that turns an item id into message meta, and media gets a rule
 * that opens pack pictures. Install state lives in its own table, and a pack with no row there
 * counts as installed. Changes end with an empty "stickers" event to the user, sent once the
 * database scope has closed. Catalogue art is read from disk and served outside the JSON API.
 */
#include "areas/stickers/sticker_service.h"

#include "areas/stickers/builtin_packs.h"
#include "core/crypto.h"
#include "core/http_server.h"
#include "core/text.h"

#include <fstream>
#include <sstream>

#ifndef PEVRA_STICKER_ART_DIR
#define PEVRA_STICKER_ART_DIR ""
#endif

namespace pevra::server {

namespace {
using stickers::kBuiltinPacks;

// Catalogue ids are not stored in the catalogue but joined here: pack "pevra-faces" and key "joy"
// give "pevra-faces-joy". resolve() compares against the same join, so a new format would stop ids
// that clients already hold from matching.
std::string builtinItemId(const stickers::BuiltinPack &p, const stickers::BuiltinItem &i) {
    return std::string(p.id) + "-" + std::string(i.key);
}

// Returns the same fields as the packs list() builds from rows, so a client can read both kinds
// alike.
json builtinPack(const stickers::BuiltinPack &p, bool installed) {
    json items = json::array();
    for (const auto &i : p.items) {
        // The path must fit the art route's pattern of lower-case letters, digits and hyphens. A
        // key with an underscore would be listed here but never matched there.
        const std::string src = "/stickers/" + std::string(p.id) + "/" + std::string(i.key) + ".png";
        items.push_back(json{{"id", builtinItemId(p, i)}, {"title", i.title}, {"src", src}, {"poster", src}});
    }
    return json{{"id", p.id},       {"title", p.title},         {"kind", p.kind},
                {"items", items},   {"installed", installed},   {"builtin", true},
                {"description", p.description}, {"keywords", p.keywords}};
}

// The pointer refers to the constant catalogue, so it stays valid for the whole run. Null means
// the id is not a catalogue pack.
const stickers::BuiltinPack *findBuiltin(const std::string &id) {
    for (const auto &p : kBuiltinPacks) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}
} // namespace

StickerService::StickerService(Context &ctx, ChatService &chats, MediaService &media)
    : ctx_(ctx), chats_(chats), media_(media) {
    chats_.stickerResolver = [this](const std::string &viewer, const std::string &item) { return resolve(viewer, item); };
    // Pack pictures are public to every signed-in user, like the built-in art.
    Db &db = ctx_.db;
    // The rule captures the database and not this service, because it stays in the media service's
    // list after the destructor has run. The user argument is ignored; being an item of some pack
    // is what opens the picture, so a sticker upload not yet in a pack gains nothing here.
    media_.accessRules.push_back([&db](const std::string &, const UploadRecord &rec) {
        std::unique_lock lock(db.mutex());
        return rec.kind == "sticker" && db.scalar("SELECT 1 FROM sticker_items WHERE media_id = ?", rec.id).has_value();
    });
}

// The resolver captured this, so it has to be cleared before the object goes. The chat service
// must still be alive at this point.
StickerService::~StickerService() { chats_.stickerResolver = nullptr; }

// A stored row wins over the fallback, even when it holds 0. Takes no lock: list() already holds
// the database mutex around its calls.
bool StickerService::installed(const std::string &viewer, const std::string &packId, bool fallback) {
    auto v = ctx_.db.scalar("SELECT installed FROM sticker_installs WHERE user_id = ? AND pack_id = ?", viewer, packId);
    return v ? *v != 0 : fallback;
}

// The viewer's own packs come first in order of creation, with rowid settling equal timestamps,
// then the catalogue. Uninstalled packs are listed too and differ only in their flag.
json StickerService::list(const std::string &viewer) {
    std::unique_lock lock(ctx_.db.mutex());
    json packs = json::array();
    auto st = ctx_.db.prepare("SELECT id, title, kind FROM sticker_packs WHERE owner_id = ? ORDER BY created_at, rowid");
    st.bindAll(viewer);
    while (st.step()) {
        const std::string id = st.text(0);
        json items = json::array();
        auto it = ctx_.db.prepare("SELECT id, media_id, title FROM sticker_items WHERE pack_id = ? ORDER BY position");
        it.bindAll(id);
        while (it.step()) {
            const std::string media = "/api/media/" + it.text(1);
            items.push_back(json{{"id", it.text(0)}, {"title", it.text(2)}, {"src", media}, {"poster", media + "?thumb=1"}});
        }
        packs.push_back(json{{"id", id},
                             {"title", st.text(1)},
                             {"kind", st.text(2)},
                             {"items", items},
                             {"installed", installed(viewer, id, true)},
                             {"builtin", false},
                             {"description", ""},
                             {"keywords", ""}});
    }
    for (const auto &p : kBuiltinPacks) {
        packs.push_back(builtinPack(p, installed(viewer, std::string(p.id), true)));
    }
    return json{{"packs", packs}};
}

json StickerService::setInstalled(const std::string &viewer, const std::string &packId, const json &body) {
    const auto value = bodyBool(body, "installed");
    if (!value) {
        fail(400, "Укажите, установить ли набор");
    }
    {
        std::unique_lock lock(ctx_.db.mutex());
        const bool own = ctx_.db.scalar("SELECT 1 FROM sticker_packs WHERE id = ? AND owner_id = ?", packId, viewer)
                             .has_value();
        // Another user's pack gets the same answer as one that does not exist, so the reply does
        // not reveal it.
        if (!own && !findBuiltin(packId)) {
            fail(404, "Набор не найден");
        }
        // Uninstalling writes 0 and keeps the row. Deleting it would make the pack count as
        // installed again, since list() passes true as the fallback.
        ctx_.db.run("INSERT INTO sticker_installs(user_id, pack_id, installed) VALUES(?,?,?) "
                    "ON CONFLICT(user_id, pack_id) DO UPDATE SET installed = excluded.installed",
                    viewer, packId, *value);
    }
    ctx_.hub.toUser(viewer, "stickers", json::object());
    return list(viewer);
}

// Everything is checked before the first insert, so one bad item leaves no part of a pack behind.
void StickerService::create(const std::string &viewer, const json &body) {
    const std::string title = text::trim(bodyString(body, "title"));
    if (title.empty() || text::utf16Length(title) > 50 || !text::validUtf8(title)) {
        fail(400, "Название набора должно содержать от 1 до 50 символов");
    }
    const std::string kind = bodyString(body, "kind", "sticker");
    if (kind != "sticker" && kind != "emoji") {
        fail(400, "Неверный вид набора");
    }
    // The key and its type are tested before the array is touched, since indexing a const JSON
    // object by a missing key is undefined.
    if (!body.contains("items") || !body["items"].is_array() || body["items"].empty() ||
        body["items"].size() > static_cast<size_t>(kMaxItems)) {
        fail(400, "В наборе может быть от 1 до 40 стикеров");
    }
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto &item : body["items"]) {
        if (!item.is_object()) {
            fail(400, "Неверный стикер в наборе");
        }
        const std::string media = bodyString(item, "mediaId");
        std::string itemTitle = text::trim(bodyString(item, "title"));
        // This check guards other people's files: once a picture is in a pack, the media rule
        // opens it to others.
        if (!media_.isOwnUpload(viewer, media, "sticker")) {
            fail(403, "Стикер не найден среди ваших загрузок");
        }
        // A bad item title is blanked and the pack still goes through, while a bad pack title is
        // refused.
        if (!text::validUtf8(itemTitle) || text::utf16Length(itemTitle) > 200) {
            itemTitle.clear();
        }
        items.emplace_back(media, itemTitle);
    }
    {
        Transaction tx(ctx_.db);
        const std::string id = crypto::randomId(16);
        ctx_.db.run("INSERT INTO sticker_packs(id, owner_id, title, kind, created_at) VALUES(?,?,?,?,?)", id, viewer,
                    title, kind, nowMs());
        int position = 0;
        for (const auto &[media, itemTitle] : items) {
            // Positions count from 0 in request order, and list() sorts by them. The same upload
            // may appear twice, each time under its own id.
            ctx_.db.run("INSERT INTO sticker_items(id, pack_id, media_id, title, position) VALUES(?,?,?,?,?)",
                        crypto::randomId(16), id, media, itemTitle, position++);
        }
        tx.commit();
    }
    ctx_.hub.toUser(viewer, "stickers", json::object());
}

// Tries the catalogue first, which needs no lock, then the viewer's own packs. Install state plays
// no part, and an item from someone else's pack yields nothing.
std::optional<json> StickerService::resolve(const std::string &viewer, const std::string &itemId) {
    for (const auto &p : kBuiltinPacks) {
        for (const auto &i : p.items) {
            if (builtinItemId(p, i) == itemId) {
                // There is no mediaId here because catalogue art is not an upload.
                return json{{"sticker", itemId}, {"title", i.title}, {"variant", p.kind == "emoji" ? "emoji" : "sticker"}};
            }
        }
    }
    std::unique_lock lock(ctx_.db.mutex());
    auto st = ctx_.db.prepare("SELECT i.media_id, i.title, p.kind FROM sticker_items i JOIN sticker_packs p ON "
                              "p.id = i.pack_id WHERE i.id = ? AND p.owner_id = ?");
    st.bindAll(itemId, viewer);
    if (!st.step()) {
        return std::nullopt;
    }
    // Receivers without this pack draw the sticker from its media.
    return json{{"sticker", itemId},
                {"mediaId", st.text(0)},
                {"title", st.text(1)},
                {"variant", st.text(2) == "emoji" ? "emoji" : "sticker"}};
}

void StickerService::serveArt(const HttpRequest &req, HttpResponse &res) const {
    const std::string pack = req.matches[1];
    const std::string key = req.matches[2];
    const auto *p = findBuiltin(pack);
    bool known = false;
    if (p) {
        for (const auto &i : p->items) {
            known = known || i.key == key;
        }
    }
    // A configured folder takes precedence over the one set at build time.
    std::filesystem::path dir = ctx_.config.stickersDir.empty() ? std::filesystem::path(PEVRA_STICKER_ART_DIR)
                                                                : ctx_.config.stickersDir;
    // Only names from the catalogue reach the file system.
    std::ifstream in(dir / pack / (key + ".png"), std::ios::binary);
    // A catalogue item whose picture is absent from the folder gets the same 404 as an unknown
    // name.
    if (!known || !in) {
        sendError(res, 404, "Стикер не найден");
        return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    res.set_header("X-Content-Type-Options", "nosniff");
    // 86400 seconds is 24 hours, so a replaced picture can keep showing in its old form for up to
    // a day.
    res.set_header("Cache-Control", "public, max-age=86400");
    res.set_content(ss.str(), "image/png");
}

void registerStickerRoutes(Api &api, StickerService &s) {
    api.get("/api/stickers", Access::User, [&s](Ctx &c) { return s.list(c.userId()); });
    api.post("/api/stickers", Access::User, [&s](Ctx &c) {
        s.create(c.userId(), c.body);
        return json::object();
    });
    // The pattern admits capitals and underscores as well, since catalogue ids and generated pack
    // ids share this route.
    api.patch(R"(/api/stickers/([A-Za-z0-9_-]{1,64}))", Access::User,
              [&s](Ctx &c) { return s.setInstalled(c.userId(), c.path(1), c.body); });
    // Registered on the server itself because the answer is an image, not JSON. Neither name can
    // hold a dot or a slash, so the joined path stays inside one pack folder.
    api.server().route("GET", R"(/stickers/([a-z0-9-]{1,64})/([a-z0-9-]{1,64})\.png)",
                       [&s](const HttpRequest &req, HttpResponse &res) { s.serveArt(req, res); });
}

} // namespace pevra::server
