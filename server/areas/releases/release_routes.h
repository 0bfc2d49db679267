#pragma once
// The update feed: the signed manifest and the installers, served from a folder as published.
// The server never signs anything; the release tooling does that offline.

#include "core/http_server.h"

#include <filesystem>

namespace pevra::server {

void registerReleaseRoutes(HttpServer &server, const std::filesystem::path &dir);

} // namespace pevra::server
