#pragma once
// The request layer shared by every area: JSON in and out, Russian errors, the cookie session,
// and the custom-header check on state-changing requests.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pevra::server {

using json = nlohmann::json;

class EventSubscriber;
struct EventFrame;
class HttpServer;

struct CaseLess {
    bool operator()(const std::string &a, const std::string &b) const;
};

// One request as the handlers see it: decoded path and query, headers by any case, the body
// (JSON routes) or the file it was streamed into (uploads).
struct HttpRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string, CaseLess> headers;
    std::multimap<std::string, std::string> params;
    std::vector<std::string> matches; // the route pattern's groups; [0] is the whole path
    std::string body;
    std::filesystem::path bodyFile;
    std::string remote_addr;

    [[nodiscard]] bool has_header(const std::string &key) const { return headers.count(key) > 0; }
    [[nodiscard]] std::string get_header_value(const std::string &key) const;
    [[nodiscard]] bool has_param(const std::string &key) const { return params.count(key) > 0; }
    [[nodiscard]] std::string get_param_value(const std::string &key) const;
};

// A handler's answer: a body, a file from disk, or an event stream that the transport writes
// as events come.
struct HttpResponse {
    int status = -1;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::filesystem::path file;
    std::shared_ptr<EventSubscriber> events;
    std::chrono::milliseconds keepalive{25000};
    std::function<void(const EventFrame &)> onFrameWritten; // on the I/O thread, keep it short
    std::function<void()> onStreamEnd;                      // on a worker
    // The request carried a valid session: the transport stops counting its connection as
    // anonymous.
    bool authenticated = false;

    void set_header(const std::string &key, const std::string &value);
    void set_content(std::string content, const std::string &type);
    void set_file(std::filesystem::path path, const std::string &type);
    [[nodiscard]] bool closes() const;
};

using RawHandler = std::function<void(const HttpRequest &, HttpResponse &)>;

inline constexpr const char *kSessionCookie = "pevra_session";
inline constexpr const char *kJsonType = "application/json; charset=utf-8";

class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string &message) : std::runtime_error(message), status_(status) {}
    [[nodiscard]] int status() const { return status_; }

private:
    int status_;
};

[[noreturn]] inline void fail(int status, const std::string &message) { throw HttpError(status, message); }

struct SessionInfo {
    std::string id;
    std::string userId;
    std::string device; // X-Pevra-Device recorded with the session
};

class Ctx {
public:
    Ctx(const HttpRequest &req, HttpResponse &res) : req(req), res(res) {}
    const HttpRequest &req;
    HttpResponse &res;
    json body = json::object();
    std::optional<SessionInfo> session;

    [[nodiscard]] const std::string &userId() const { return session->userId; }
    [[nodiscard]] const std::string &sessionId() const { return session->id; }
    [[nodiscard]] std::string path(size_t i) const { return req.matches.size() > i ? std::string(req.matches[i]) : ""; }
    [[nodiscard]] std::string query(const std::string &key) const {
        return req.has_param(key) ? req.get_param_value(key) : "";
    }
    [[nodiscard]] bool hasQuery(const std::string &key) const { return req.has_param(key); }
    [[nodiscard]] std::string header(const std::string &key) const { return req.get_header_value(key); }
    [[nodiscard]] std::string clientAddress() const { return req.remote_addr; }
};

// Deeper than this no body of the client goes. Copying and writing a value recurse once per
// level, so deeper text is refused before a value is built from it.
inline constexpr int kMaxJsonDepth = 32;
// False when an array or object in the text lies deeper than kMaxJsonDepth.
bool withinJsonDepth(std::string_view text);
// JSON from a request or from the store: discarded when it is not JSON or nested too deep.
json parseJson(std::string_view text);

// Whole numbers up to 2^53 - 1 either way: the clients read JSON numbers as doubles, and sums
// of such ids and times stay far from overflow.
inline constexpr std::int64_t kMaxJsonInt = 9007199254740991;
// A JSON number as a whole number, fractions cut off; nullopt when the value is no number, 400
// when it is one out of range.
std::optional<std::int64_t> jsonInt(const json &value);

// Body readers: a key of the wrong type is treated as missing.
std::string bodyString(const json &body, const char *key, const std::string &fallback = "");
bool bodyHas(const json &body, const char *key);
std::optional<bool> bodyBool(const json &body, const char *key);
std::optional<std::int64_t> bodyInt(const json &body, const char *key);
std::int64_t queryInt(const Ctx &ctx, const std::string &key, std::int64_t fallback);

std::string sessionTokenFromCookies(const std::string &cookieHeader);

void sendJson(HttpResponse &res, int status, const json &value);
void sendError(HttpResponse &res, int status, const std::string &message);

// The answer to a client that asks too often, or while the server is overloaded.
inline constexpr const char *kTooMany = "Слишком много попыток. Повторите позже.";

struct RouteOptions {
    // Uploads stream into a temporary file (HttpRequest::bodyFile) instead of memory.
    bool toFile = false;
    // The largest body the route takes; a larger one is refused with `tooBig`.
    std::function<std::int64_t(const HttpRequest &)> bodyLimit;
    std::string tooBig = "Слишком большой запрос";
    // Runs on a worker before the body is read; false when it has answered (the body is dropped).
    std::function<bool(const HttpRequest &, HttpResponse &)> precheck;
    // More than 0: the handler runs on a pool of this many threads of its own, so slow work there
    // (media probing) never holds the workers every other request waits for.
    int ownWorkers = 0;
    // With ownWorkers: while the oldest waiting request has waited longer than this for one of
    // them, new ones are answered 503 with `busy` at once instead of queueing, so what is
    // accepted stays fast and the client's outbox sends the rest again later. Zero queues
    // without bound.
    std::chrono::milliseconds shedAfter{0};
    std::string busy = kTooMany;
};

enum class Access { Public, User };

class Api {
public:
    using Handler = std::function<json(Ctx &)>;
    // A handler that returns its JSON object already written as text.
    using TextHandler = std::function<std::string(Ctx &)>;
    using SessionResolver = std::function<std::optional<SessionInfo>(const Ctx &)>;

    Api(HttpServer &server, SessionResolver resolver) : server_(server), resolve_(std::move(resolver)) {}

    void get(const std::string &pattern, Access access, Handler handler);
    void post(const std::string &pattern, Access access, Handler handler, RouteOptions options = {});
    void patch(const std::string &pattern, Access access, Handler handler);
    void del(const std::string &pattern, Access access, Handler handler);
    void getText(const std::string &pattern, Access access, TextHandler handler);

    // Runs the shared checks (header, session) for handlers that answer themselves (media, events).
    bool authenticate(Ctx &ctx, bool requireClientHeader);
    HttpServer &server() { return server_; }

    static constexpr size_t kMaxJsonBody = 1u << 20;

private:
    RawHandler wrap(Access access, bool stateChanging, TextHandler handler);
    static TextHandler dumped(Handler handler);

    HttpServer &server_;
    SessionResolver resolve_;
};

} // namespace pevra::server
