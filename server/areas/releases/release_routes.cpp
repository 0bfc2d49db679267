#include "areas/releases/release_routes.h"

#include "core/http.h"

#include <fstream>
#include <sstream>

namespace pevra::server {

namespace {
void serveFile(const std::filesystem::path &file, const char *type, httplib::Response &res) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        sendError(res, 404, "Обновления ещё не опубликованы");
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
        sendError(res, 500, "Файл обновления недоступен");
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(ss.str(), type);
}
} // namespace

void registerReleaseRoutes(httplib::Server &server, const std::filesystem::path &dir) {
    server.Get("/releases/native/stable.json", [dir](const httplib::Request &, httplib::Response &res) {
        if (dir.empty()) {
            sendError(res, 404, "Обновления ещё не опубликованы");
            return;
        }
        serveFile(dir / "stable.json", "application/json", res);
    });
    // The pattern admits no separators or dots beyond the file's own, so no path leaves the folder.
    server.Get(R"(/releases/native/([0-9]{1,5}\.[0-9]{1,5}\.[0-9]{1,5}-[0-9]{1,10})/(PEVRA-[A-Za-z0-9][A-Za-z0-9.\-]{0,120}\.exe))",
               [dir](const httplib::Request &req, httplib::Response &res) {
                   const std::string folder = req.matches[1];
                   const std::string name = req.matches[2];
                   if (dir.empty() || name.find("..") != std::string::npos) {
                       sendError(res, 404, "Файл не найден");
                       return;
                   }
                   serveFile(dir / folder / name, "application/octet-stream", res);
               });
}

} // namespace pevra::server
