/*
 * Turns a request into a lasting event stream: it authenticates, sets the headers, subscribes to
 * the hub and hands the subscription to the response. The rest happens in callbacks that run after
 * the handler's own Ctx is gone, so they capture the subscription or its user id instead.
 */
#include "areas/events/event_routes.h"

#include "core/http_server.h"

#include <algorithm>

namespace pevra::server {

void registerEventRoutes(Api &api, Context &ctx) {
    api.server().route("GET", "/api/events", [&api, &ctx](const HttpRequest &req, HttpResponse &res) {
        Ctx c(req, res);
        try {
            // A stream may be opened without the client header; it changes nothing.
            if (!api.authenticate(c, false)) {
                fail(401, "Сеанс завершён. Войдите снова.");
            }
        } catch (const HttpError &e) {
            sendError(res, e.status(), e.what());
            return;
        }
        res.status = 200;
        res.set_header("Content-Type", "text/event-stream; charset=utf-8");
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        if (req.method == "HEAD") {
            // The headers of a stream and nothing else: no subscription, no presence.
            return;
        }
        auto sub = ctx.hub.subscribe(c.userId(), c.sessionId());
        res.events = sub;
        // The interval is at least one second: a setting of 0 or less gives 1000 ms, 25 gives
        // 25000.
        res.keepalive = std::chrono::milliseconds(std::max(1, ctx.config.keepaliveSeconds) * 1000);
        // Frames without a message id are not reported as delivered.
        res.onFrameWritten = [userId = sub->userId, &ctx](const EventFrame &f) {
            if (f.messageId > 0 && ctx.hub.onDelivered) {
                ctx.hub.onDelivered(userId, f.chatId, f.messageId);
            }
        };
        res.onStreamEnd = [sub, &ctx] { ctx.hub.unsubscribe(sub); };
    });
}

} // namespace pevra::server
