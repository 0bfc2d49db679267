// Raw bytes through the server's transport: whatever a client sends, the transport answers with
// well-formed responses and no server errors, lets go of the connection once the client has
// finished, and goes on serving others.

#include "core/crypto.h"
#include "core/event_hub.h"
#include "core/http_server.h"
#include "loopback.h"

#include <boost/beast/http.hpp>

#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

using namespace pevra;
using namespace pevra::server;
namespace http = boost::beast::http;

namespace {

// A transport with one route of each kind it handles: in-memory bodies, uploads to a file with a
// precheck and a limit, files, path groups, event streams and answers that close.
struct Transport {
    Transport() {
        // OpenSSL keeps what its first use sets up with the thread that used it: on an I/O thread
        // that is gone at exit, the leak check would report it.
        (void)crypto::randomId(1);
        const std::string dir = temp.path().toStdString();
        file = dir + "/served.txt";
        std::ofstream(file) << "served from a file\n";
        TransportConfig config;
        config.ioThreads = 1;
        config.workerThreads = 2;
        config.tempDir = dir + "/tmp";
        server = std::make_unique<HttpServer>(config);
        server->route("GET", "/",
                      [](const HttpRequest &, HttpResponse &res) { res.set_content("ok", "text/plain"); });
        server->route("POST", "/echo", [](const HttpRequest &req, HttpResponse &res) {
            sendJson(res, 200, json{{"size", req.body.size()}, {"params", req.params.size()}});
        });
        server->route("GET", "/items/([0-9]{1,8})", [](const HttpRequest &req, HttpResponse &res) {
            sendJson(res, 200, json{{"id", req.matches.at(1)}, {"headers", req.headers.size()}});
        });
        server->route("GET", "/file",
                      [this](const HttpRequest &, HttpResponse &res) { res.set_file(file, "text/plain"); });
        server->route("GET", "/close", [](const HttpRequest &, HttpResponse &res) {
            res.set_header("Connection", "close");
            sendJson(res, 200, json::object());
        });
        server->route("GET", "/events", [](const HttpRequest &, HttpResponse &res) {
            auto sub = std::make_shared<EventSubscriber>("user", "session");
            sub->push({EventHub::frame("ready", json::object()), "", 0});
            sub->close();
            res.status = 200;
            res.set_header("Content-Type", "text/event-stream");
            res.events = sub;
        });
        RouteOptions upload;
        upload.toFile = true;
        upload.bodyLimit = [](const HttpRequest &) { return std::int64_t(64 * 1024); };
        upload.precheck = [](const HttpRequest &req, HttpResponse &res) {
            if (!req.has_param("refuse")) return true;
            sendError(res, 401, "refused");
            return false;
        };
        server->route(
            "POST", "/upload",
            [](const HttpRequest &req, HttpResponse &res) {
                std::error_code ec;
                const auto size = req.bodyFile.empty() ? 0 : std::filesystem::file_size(req.bodyFile, ec);
                sendJson(res, 200, json{{"size", size}});
            },
            std::move(upload));
        if (!server->bind()) std::abort();
        runner = std::thread([this] { server->run(); });
    }
    ~Transport() {
        server->stop();
        runner.join();
    }
    QTemporaryDir temp;
    std::string file;
    std::unique_ptr<HttpServer> server;
    std::thread runner;
};

Transport &transport() {
    static Transport t;
    return t;
}

// Every answer parses as HTTP and none is a server error. An answer to HEAD announces a body it
// does not send: when the next answer starts where that body would, the body is taken as absent.
void checkReplies(const fuzz::Exchange &ex) {
    std::string_view rest = ex.reply;
    while (!rest.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        parser.eager(false);
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == http::error::need_more) {
            fuzz::require(ex.reset, "an answer is cut short");
            return;
        }
        fuzz::require(!ec && parser.is_header_done(), "an answer is not HTTP");
        // Refusing a transfer coding or version it does not implement is an answer, not a failure.
        const unsigned status = parser.get().result_int();
        fuzz::require(status < 500 || status == 501 || status == 505,
                      "the transport answered with a server error");
        rest.remove_prefix(used);
        if (parser.is_done()) continue;
        const auto declared = parser.content_length();
        if (declared && (rest.empty() || rest.substr(0, 7) == "HTTP/1.")) continue;
        parser.eager(true);
        used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec == http::error::need_more) {
            // The exchange closes its sending side once the input is sent, and a stream whose
            // client has closed is dropped at once, without its last chunk.
            const bool stream = parser.get()[http::field::content_type].starts_with("text/event-stream");
            fuzz::require(ex.reset || stream, "an answer's body is cut short");
            return;
        }
        fuzz::require(!ec && parser.is_done(), "an answer's body is malformed");
        rest.remove_prefix(used);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Transport &t = transport();
    const int port = t.server->port();
    checkReplies(fuzz::exchange(port, std::string_view(reinterpret_cast<const char *>(data), size)));
    const fuzz::Exchange next =
        fuzz::exchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    fuzz::require(next.reply.rfind("HTTP/1.1 200 ", 0) == 0, "the transport stopped serving after an input");
    return 0;
}
