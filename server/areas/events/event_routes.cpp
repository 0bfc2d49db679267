#include "areas/events/event_routes.h"

namespace pevra::server {

void registerEventRoutes(Api &api, Context &ctx) {
    api.server().Get("/api/events", [&api, &ctx](const httplib::Request &req, httplib::Response &res) {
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
        auto sub = ctx.hub.subscribe(c.userId(), c.sessionId());
        const auto keepalive = std::chrono::milliseconds(std::max(1, ctx.config.keepaliveSeconds) * 1000);
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_chunked_content_provider(
            "text/event-stream; charset=utf-8",
            [sub, keepalive, &ctx](size_t, httplib::DataSink &sink) {
                bool closed = false;
                auto frames = sub->take(keepalive, closed);
                if (frames.empty() && !closed) {
                    static constexpr char kComment[] = ":\n\n";
                    return sink.write(kComment, sizeof kComment - 1);
                }
                for (const auto &f : frames) {
                    if (!sink.write(f.text.data(), f.text.size())) {
                        return false;
                    }
                    if (f.messageId > 0 && ctx.hub.onDelivered) {
                        ctx.hub.onDelivered(sub->userId, f.chatId, f.messageId);
                    }
                }
                if (closed) {
                    sink.done();
                }
                return true;
            },
            [sub, &ctx](bool) { ctx.hub.unsubscribe(sub); });
    });
}

} // namespace pevra::server
