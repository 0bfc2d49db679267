// One request through the server's real route table, against a database with people, chats and
// messages in it. No request may get a server error, go unanswered, or get an answer that says
// it is JSON and is not (every refusal is a JSON object with an "error" text).
//
// An input is text: "<who> <METHOD> <target>", header lines, an empty line, the body. <who> is
// anna, boris or vera (sent with their session and a device) or anything else (no session).
// $ANNA, $BORIS and $VERA stand for their ids, $DIRECT and $GROUP for anna's chats with boris
// and with both, $MSG for the newest message of the direct chat.

#include "app/pevra_server.h"
#include "loopback.h"

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <strings.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

using namespace pevra;
using namespace pevra::server;
namespace http = boost::beast::http;
using json = nlohmann::json;

namespace {

constexpr const char *kPassword = "correct-horse-1";
const char *const kPeople[] = {"anna", "boris", "vera"};

struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
    std::string cookie; // a session cookie it set
    bool streams = false;
};

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
            return false;
    }
    return true;
}

// A request target as a client library would send it: bytes HTTP does not allow there escaped.
std::string asTarget(std::string_view s) {
    const std::string out = fuzz::percentEncoded(s, [](unsigned char c) {
        return c > 0x20 && c < 0x7F &&
               std::string_view("#\"<>\\^`{|}").find(char(c)) == std::string_view::npos;
    });
    return out.empty() || out[0] != '/' ? "/" + out : out;
}

// Enough of an event stream: its head.
bool streamStarted(const std::string &reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end != std::string::npos && reply.find("text/event-stream") < end;
}

// Sends one request on a connection of its own and reads the answer. An event stream is read up
// to its head only: it never ends by itself.
Answer send(int port, const std::string &method, const std::string &target,
            const std::vector<std::pair<std::string, std::string>> &headers, const std::string &body) {
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto &[k, v] : headers)
        req.insert(k, v);
    req.keep_alive(false);
    req.body() = body;
    req.prepare_payload();
    std::ostringstream wire;
    wire << req;
    const bool headOnly = method == "HEAD";
    const bool events = (method == "GET" || headOnly) && target.rfind("/api/events", 0) == 0;
    const fuzz::Exchange ex = fuzz::exchange(port, wire.str(), events ? streamStarted : nullptr);

    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(headOnly);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(ex.reply), ec);
    fuzz::require(parser.is_header_done(), "a request got no answer");
    Answer a;
    a.status = parser.get().result_int();
    a.contentType = std::string(parser.get()[http::field::content_type]);
    a.streams = a.contentType.rfind("text/event-stream", 0) == 0;
    if (!a.streams && !parser.is_done()) {
        parser.put_eof(ec);
        fuzz::require(parser.is_done(), "an answer is cut short");
    }
    a.body = parser.get().body();
    for (const auto &field : parser.get()) {
        const std::string value(field.value());
        if (field.name() == http::field::set_cookie && value.rfind("pevra_session=", 0) == 0)
            a.cookie = value.substr(14, value.find(';') - 14);
    }
    return a;
}

// The server of this process over its own data directory, with the demo people signed in.
struct World {
    World() {
        Config config;
        config.dataDir = dir.path().toStdString();
        config.quiet = true;
        config.passwordCost = 10;
        config.keepaliveSeconds = 1;
        config.ioThreads = 1;
        config.workerThreads = 2;
        server = std::make_unique<PevraServer>(config);
        server->seedDemo(kPassword, false);
        if (!server->bind()) std::abort();
        runner = std::thread([this] { server->run(); });
        for (const char *login : kPeople) {
            fuzz::require(signIn(login), "a demo person cannot sign in");
            const json me = json::parse(request(login, "GET", "/api/me").body);
            ids[QString::fromLatin1(login).toUpper().toStdString()] = me["user"]["id"].get<std::string>();
        }
        const json list = json::parse(request("anna", "GET", "/api/chats").body);
        for (const json &chat : list["chats"]) {
            if (chat.contains("group"))
                ids["GROUP"] = chat["id"].get<std::string>();
            else if (chat["peer"]["id"] == ids["BORIS"])
                ids["DIRECT"] = chat["id"].get<std::string>();
        }
        const json page =
            json::parse(request("anna", "GET", "/api/chats/" + ids["DIRECT"] + "/messages").body);
        for (const json &m : page["messages"])
            ids["MSG"] = std::to_string(m["id"].get<std::int64_t>());
        fuzz::require(ids.size() == 6, "the demo data is not there");
    }
    ~World() {
        server->stop();
        runner.join();
    }

    bool signIn(const std::string &login) {
        const Answer a =
            request("-", "POST", "/api/login", {}, json{{"username", login}, {"password", kPassword}}.dump());
        if (a.status != 200 || a.cookie.empty()) return false;
        cookies[login] = a.cookie;
        return true;
    }

    Answer request(const std::string &who, const std::string &method, const std::string &target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string &body = "") {
        headers.emplace_back("X-Pevra-Client", "web");
        if (auto it = cookies.find(who); it != cookies.end()) {
            headers.emplace_back("Cookie", "pevra_session=" + it->second);
            headers.emplace_back("X-Pevra-Device", who + "-device");
        }
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        return send(server->port(), method, target, headers, body);
    }

    std::string substituted(std::string s) const {
        for (const auto &[name, value] : ids) {
            const std::string key = "$" + name;
            for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
                s.replace(at, key.size(), value);
        }
        return s;
    }

    QTemporaryDir dir;
    std::unique_ptr<PevraServer> server;
    std::thread runner;
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string> ids;
};

std::unique_ptr<World> gWorld;

// Headers that frame the message are the client library's to set, not the input's.
bool framing(const std::string &name) {
    static const char *const names[] = {
        "content-length", "transfer-encoding", "connection", "expect", "upgrade", "te", "trailer", "host"};
    for (const char *n : names)
        if (strcasecmp(name.c_str(), n) == 0) return true;
    return false;
}

void checkAnswer(const std::string &method, const std::string &target, const Answer &a) {
    fuzz::require(a.status < 500, "a request got a server error");
    if (method == "HEAD" || a.streams) return;
    const bool saysJson = a.contentType.rfind("application/json", 0) == 0;
    const json body = json::parse(a.body, nullptr, false);
    if (saysJson)
        fuzz::require(!body.is_discarded() && body.is_object(), "an answer that says JSON is not an object");
    if (a.status >= 400)
        fuzz::require(saysJson && body.contains("error") && body["error"].is_string(),
                      "a refusal has no JSON error text");
    else if (target.rfind("/api/", 0) == 0 && target.rfind("/api/media/", 0) != 0)
        fuzz::require(saysJson, "an API answer is not JSON");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Qt's image code wants an application object on the main thread, as in the server's main.
    static QCoreApplication app(*argc, *argv);
    gWorld = std::make_unique<World>();
    std::atexit([] { gWorld.reset(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t headEnd = input.find("\n\n");
    const std::string head = input.substr(0, headEnd);
    const std::string body = headEnd == std::string::npos ? "" : input.substr(headEnd + 2);

    std::vector<std::string> lines;
    for (size_t at = 0; at <= head.size();) {
        const size_t end = std::min(head.find('\n', at), head.size());
        lines.push_back(head.substr(at, end - at));
        at = end + 1;
    }
    const std::string &first = lines.front();
    const size_t sp1 = first.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return 0;
    const std::string who = first.substr(0, sp1);
    const std::string method = first.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!isToken(method)) return 0;

    World &world = *gWorld;
    const std::string target = asTarget(world.substituted(first.substr(sp2 + 1)));
    std::vector<std::pair<std::string, std::string>> headers;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lines[i].substr(0, colon);
        std::string value = world.substituted(lines[i].substr(colon + 1));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(0, 1);
        if (!isToken(name) || framing(name) || value.find_first_of("\r\0", 0, 2) != std::string::npos)
            continue;
        headers.emplace_back(name, value);
    }
    const Answer a = world.request(who, method, target, headers, world.substituted(body));
    checkAnswer(method, target, a);

    // Keep the people signed in for the next input; start over when one can no longer sign in.
    if (world.cookies.count(who) && world.request(who, "GET", "/api/me").status != 200 &&
        !world.signIn(who)) {
        gWorld.reset();
        gWorld = std::make_unique<World>();
    }
    return 0;
}
