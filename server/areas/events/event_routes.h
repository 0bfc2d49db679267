#pragma once

#include "core/context.h"
#include "core/http.h"

namespace pevra::server {

// GET /api/events: the server-sent event stream of the signed-in session.
void registerEventRoutes(Api &api, Context &ctx);

} // namespace pevra::server
