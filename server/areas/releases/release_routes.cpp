/*
 * Serves the update manifest and the installers from one folder: two GET routes build a path under
 * it, answer 404 when no folder is configured, and leave the rest to serveFile, which replies with
 * an error if the file is absent or cannot be opened.
 */
#include "areas/releases/release_routes.h"

#include "core/http.h"

#include <fstream>

namespace pevra::server {

namespace {
void serveFile(const std::filesystem::path &file, const char *type, HttpResponse &res) {
    // With an error code the check returns false where it would otherwise throw, so a path that
    // cannot be examined gives 404.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        sendError(res, 404, "Обновления ещё не опубликованы");
        return;
    }
    if (!std::ifstream(file, std::ios::binary)) {
        sendError(res, 500, "Файл обновления недоступен");
        return;
    }
    res.status = 200;
    // Makes clients revalidate a stored copy before reuse, so a newly published manifest is
    // noticed.
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_file(file, type);
}
} // namespace

void registerReleaseRoutes(HttpServer &server, const std::filesystem::path &dir) {
    server.route("GET", "/releases/native/stable.json", [dir](const HttpRequest &, HttpResponse &res) {
        if (dir.empty()) {
            sendError(res, 404, "Обновления ещё не опубликованы");
            return;
        }
        serveFile(dir / "stable.json", "application/json", res);
    });
    // The pattern admits no separators or dots beyond the file's own, so no path leaves the folder.
    server.route("GET", R"(/releases/native/([0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}-[0-9]{1,10})/(PEVRA-[A-Za-z0-9][A-Za-z0-9.\-]{0,120}\.exe))",
               [dir](const HttpRequest &req, HttpResponse &res) {
                   const std::string folder = req.matches[1];
                   const std::string name = req.matches[2];
                   // The pattern allows dots inside the name, so "PEVRA-1..2.exe" matches it and
                   // is refused here.
                   if (dir.empty() || name.find("..") != std::string::npos) {
                       sendError(res, 404, "Файл не найден");
                       return;
                   }
                   serveFile(dir / folder / name, "application/octet-stream", res);
               });
}

} // namespace pevra::server
