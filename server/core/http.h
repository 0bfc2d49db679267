#pragma once
// The request layer shared by every area: JSON in and out, Russian errors, the cookie session,
// and the custom-header check on state-changing requests.

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace pevra::server {

using json = nlohmann::json;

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
    Ctx(const httplib::Request &req, httplib::Response &res) : req(req), res(res) {}
    const httplib::Request &req;
    httplib::Response &res;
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

// Body readers: a key of the wrong type is treated as missing.
std::string bodyString(const json &body, const char *key, const std::string &fallback = "");
bool bodyHas(const json &body, const char *key);
std::optional<bool> bodyBool(const json &body, const char *key);
std::optional<std::int64_t> bodyInt(const json &body, const char *key);
std::int64_t queryInt(const Ctx &ctx, const std::string &key, std::int64_t fallback);

std::string sessionTokenFromCookies(const std::string &cookieHeader);

void sendJson(httplib::Response &res, int status, const json &value);
void sendError(httplib::Response &res, int status, const std::string &message);

enum class Access { Public, User };

class Api {
public:
    using Handler = std::function<json(Ctx &)>;
    using SessionResolver = std::function<std::optional<SessionInfo>(const Ctx &)>;

    Api(httplib::Server &server, SessionResolver resolver) : server_(server), resolve_(std::move(resolver)) {}

    void get(const std::string &pattern, Access access, Handler handler);
    void post(const std::string &pattern, Access access, Handler handler);
    void patch(const std::string &pattern, Access access, Handler handler);
    void del(const std::string &pattern, Access access, Handler handler);

    // Runs the shared checks (header, session) for handlers that answer themselves (media, events).
    bool authenticate(Ctx &ctx, bool requireClientHeader);
    httplib::Server &server() { return server_; }

    static constexpr size_t kMaxJsonBody = 1u << 20;

private:
    httplib::Server::Handler wrap(Access access, bool stateChanging, Handler handler);

    httplib::Server &server_;
    SessionResolver resolve_;
};

} // namespace pevra::server
