/*
 * Provides the request and response helpers, tolerant readers for JSON bodies, and the wrapper
 * that turns handlers into server routes. A route method wraps its handler, and on each request
 * the wrapper checks the client header and body, resolves the session, runs the handler and sends
 * its text as JSON. Handlers and readers report errors through fail(), which the wrapper turns
 * into a JSON error answer. Readers return an empty optional or a fallback for absent or unusable
 * values, but reject numbers out of range.
 */
#include "core/http.h"

#include "core/http_server.h"
#include "core/log.h"
#include "core/text.h"

#include <strings.h>

namespace pevra::server {

// Keys that differ only in case are neither less than the other, so an ordered container takes
// them as one key.
bool CaseLess::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// A missing header and an empty one look the same to the caller.
std::string HttpRequest::get_header_value(const std::string &key) const {
    auto it = headers.find(key);
    return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::get_param_value(const std::string &key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

void HttpResponse::set_header(const std::string &key, const std::string &value) {
    // Header values never carry line breaks: they would split the answer.
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
        // The whole header is dropped silently. Accepted ones are appended, so setting a name
        // twice leaves two entries.
        return;
    }
    headers.emplace_back(key, value);
}

void HttpResponse::set_content(std::string content, const std::string &type) {
    body = std::move(content);
    set_header("Content-Type", type);
}

void HttpResponse::set_file(std::filesystem::path path, const std::string &type) {
    file = std::move(path);
    set_header("Content-Type", type);
}

// Compares the whole value, ignoring case: "Close" matches, a list such as "close, foo" does not.
bool HttpResponse::closes() const {
    for (const auto &[k, v] : headers) {
        if (strcasecmp(k.c_str(), "Connection") == 0 && strcasecmp(v.c_str(), "close") == 0) {
            return true;
        }
    }
    return false;
}

// A value of another type, including null, gives the fallback just like a missing key.
std::string bodyString(const json &body, const char *key, const std::string &fallback) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return fallback;
    }
    return it->get<std::string>();
}

// True even for an explicit null, which lets a caller tell a field sent as null from one left out.
bool bodyHas(const json &body, const char *key) { return body.contains(key); }

std::optional<bool> bodyBool(const json &body, const char *key) {
    auto it = body.find(key);
    if (it == body.end()) {
        return std::nullopt;
    }
    if (it->is_boolean()) {
        return it->get<bool>();
    }
    // Accepts 0 and 1 as flags; any other integer also counts as true. Strings, fractions and null
    // give no value.
    if (it->is_number_integer()) {
        return it->get<std::int64_t>() != 0;
    }
    return std::nullopt;
}

namespace {
constexpr const char *kOutOfRange = "Число вне допустимого диапазона";
bool inJsonRange(std::int64_t v) { return v >= -kMaxJsonInt && v <= kMaxJsonInt; }
} // namespace

// Scans without recursion or building a tree, and leaves bracket matching to the parser. Brackets
// inside strings don't count: {"a":"[["} reaches depth 1. Exactly kMaxJsonDepth levels pass, one
// more fails.
bool withinJsonDepth(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (inString) {
            if (ch == '\\') {
                // Skips the escaped character, so \" does not end the string.
                ++i;
            } else if (ch == '"') {
                inString = false;
            }
        } else if (ch == '"') {
            inString = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return true;
}

// Text that is too deep and text that is malformed give the same discarded value, so callers must
// test is_discarded() before use.
json parseJson(std::string_view text) {
    if (!withinJsonDepth(text)) {
        return json(json::value_t::discarded);
    }
    return json::parse(text, nullptr, false);
}

std::optional<std::int64_t> jsonInt(const json &value) {
    // Must come before the signed case, because is_number_integer() is true for unsigned values
    // too. Read as signed, 18446744073709551615 would become -1 and pass the range check.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kMaxJsonInt)) {
            fail(400, kOutOfRange);
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (!inJsonRange(v)) {
            fail(400, kOutOfRange);
        }
        return v;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Also false for NaN, so the cast below is always defined.
        if (!(v >= -static_cast<double>(kMaxJsonInt) && v <= static_cast<double>(kMaxJsonInt))) {
            fail(400, kOutOfRange);
        }
        // The cast drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::optional<std::int64_t> bodyInt(const json &body, const char *key) {
    auto it = body.find(key);
    if (it == body.end()) {
        return std::nullopt;
    }
    if (it->is_number()) {
        return jsonInt(*it);
    }
    // Numbers sent as text are accepted, so "42" gives 42. Text that doesn't parse counts as
    // absent, while a parsed number out of range is a 400.
    if (it->is_string()) {
        std::int64_t v = 0;
        if (text::parseInt(it->get<std::string>(), v)) {
            if (!inJsonRange(v)) {
                fail(400, kOutOfRange);
            }
            return v;
        }
    }
    return std::nullopt;
}

// Stricter than bodyInt(): the fallback serves only a missing parameter, and a malformed one is a
// 400.
std::int64_t queryInt(const Ctx &ctx, const std::string &key, std::int64_t fallback) {
    if (!ctx.hasQuery(key)) {
        return fallback;
    }
    std::int64_t v = 0;
    if (!text::parseInt(ctx.query(key), v) || !inJsonRange(v)) {
        fail(400, "Неверный параметр запроса");
    }
    return v;
}

std::string sessionTokenFromCookies(const std::string &cookieHeader) {
    size_t pos = 0;
    const std::string name = std::string(kSessionCookie) + "=";
    while (pos < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', pos);
        if (end == std::string::npos) {
            end = cookieHeader.size();
        }
        std::string part = text::trim(std::string_view(cookieHeader).substr(pos, end - pos));
        // A prefix test at position 0. The "=" in `name` keeps out cookies whose names merely
        // begin the same way, and the trim above removes the space after each ";". For a cookie
        // named S, "a=1; S=tok" gives "tok"; the first match wins.
        if (part.rfind(name, 0) == 0) {
            return part.substr(name.size());
        }
        pos = end + 1;
    }
    return {};
}

namespace {
// Expects text that is already serialised and sends it unchecked.
void sendJsonText(HttpResponse &res, int status, std::string text) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(text), kJsonType);
}
} // namespace

void sendJson(HttpResponse &res, int status, const json &value) {
    // Replacing invalid UTF-8 matters here because sendError() runs inside wrap()'s catch blocks,
    // where an exception from dump() would escape the route.
    sendJsonText(res, status, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void sendError(HttpResponse &res, int status, const std::string &message) {
    sendJson(res, status, json{{"error", message}});
}

// Unlike wrap(), it reports a missing session by returning false and leaves the answer to the
// caller.
bool Api::authenticate(Ctx &ctx, bool requireClientHeader) {
    if (requireClientHeader && ctx.header("X-Pevra-Client").empty()) {
        fail(403, "Запрос отклонён: нет заголовка клиента");
    }
    ctx.session = resolve_(ctx);
    return ctx.session.has_value();
}

Api::TextHandler Api::dumped(Handler handler) {
    return [handler = std::move(handler)](Ctx &ctx) {
        json out = handler(ctx);
        // The answer is an object in every case: a handler that returns null, or even an array,
        // sends {}.
        if (!out.is_object()) {
            out = json::object();
        }
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    };
}

// Captures `this`, so the Api must outlive the routes it registers. Cheap checks run first: client
// header, size, depth, then parsing and the session lookup.
RawHandler Api::wrap(Access access, bool stateChanging, TextHandler handler) {
    return [this, access, stateChanging, handler = std::move(handler)](const HttpRequest &req, HttpResponse &res) {
        Ctx ctx(req, res);
        try {
            // Cross-site forms cannot set custom headers, so this shuts out forged requests.
            if (stateChanging && ctx.header("X-Pevra-Client").empty()) {
                fail(403, "Запрос отклонён: нет заголовка клиента");
            }
            // An empty body is allowed and leaves ctx.body as Ctx set it up, so handlers must cope
            // with missing fields.
            if (!req.body.empty()) {
                if (req.body.size() > kMaxJsonBody) {
                    fail(413, "Слишком большой запрос");
                }
                if (!withinJsonDepth(req.body)) {
                    fail(400, "Слишком глубокая вложенность в запросе");
                }
                json parsed = json::parse(req.body, nullptr, false);
                if (parsed.is_discarded() || !parsed.is_object()) {
                    fail(400, "Неверный формат запроса");
                }
                ctx.body = std::move(parsed);
            }
            if (access == Access::User) {
                ctx.session = resolve_(ctx);
                if (!ctx.session) {
                    fail(401, "Сеанс завершён. Войдите снова.");
                }
            } else {
                // Other access levels resolve the session too, but the handler must expect it to
                // be empty.
                ctx.session = resolve_(ctx);
            }
            std::string out = handler(ctx);
            // -1 and 0 mean the handler chose no status; any other value it set is kept.
            if (res.status == -1 || res.status == 0) {
                res.status = 200;
            }
            sendJsonText(res, res.status, std::move(out));
        } catch (const HttpError &e) {
            // These messages go to the client as written, while the text of other exceptions is
            // only logged and the client gets a general 500.
            sendError(res, e.status(), e.what());
        } catch (const std::exception &e) {
            log::error(std::string("request failed: ") + req.method + " " + req.path + ": " + e.what());
            sendError(res, 500, "Внутренняя ошибка сервера");
        }
    };
}

void Api::get(const std::string &pattern, Access access, Handler handler) {
    server_.route("GET", pattern, wrap(access, false, dumped(std::move(handler))));
}
// The client header is required here, as in patch() and del(); the GET routes pass false.
void Api::post(const std::string &pattern, Access access, Handler handler, RouteOptions options) {
    server_.route("POST", pattern, wrap(access, true, dumped(std::move(handler))), std::move(options));
}
void Api::patch(const std::string &pattern, Access access, Handler handler) {
    server_.route("PATCH", pattern, wrap(access, true, dumped(std::move(handler))));
}
// Skips dumped(), so the handler must return valid JSON text itself; it is sent as is with the
// JSON content type.
void Api::getText(const std::string &pattern, Access access, TextHandler handler) {
    server_.route("GET", pattern, wrap(access, false, std::move(handler)));
}
void Api::del(const std::string &pattern, Access access, Handler handler) {
    server_.route("DELETE", pattern, wrap(access, true, dumped(std::move(handler))));
}

} // namespace pevra::server
